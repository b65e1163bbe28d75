#pragma once

#include "ico.hpp"

namespace kestro::icon {

// The Kestro POS mark drawn at `size` x `size` pixels: a receipt on a teal tile.
// Drawn as vectors at every size, so the small icons stay sharp.
Rgba draw_icon(unsigned size);

}  // namespace kestro::icon
