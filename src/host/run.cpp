// Apart from the rest of the builder, so that what links kestro_host without a
// window backend (its tests, the CLI) never needs make_backend().
#include "host/backend.hpp"
#include "host/host.hpp"

namespace kestro::host {

Status Builder::run(const Context& context) {
  const auto backend = make_backend();
  return run(context, *backend);
}

}  // namespace kestro::host
