// Builder::run in a file of its own: only the window program links it, so the
// rest of the host links without a backend.
#include "host/backend.hpp"
#include "host/command_thread.hpp"

namespace kestro::host {

Status Builder::run(const Context& context) {
  // Declared first, so it outlives the backend and finishes the command it is running.
  CommandThread commands;
  return detail::run_backend(context, plugins_, on_command_thread(commands, handler_));
}

}  // namespace kestro::host
