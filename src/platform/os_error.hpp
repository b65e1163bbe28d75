#pragma once

#include <string>

namespace kestro::platform {

// The socket layer's text for a system error: "{message} (os error {code})".
std::string os_error_text(int code);

}  // namespace kestro::platform
