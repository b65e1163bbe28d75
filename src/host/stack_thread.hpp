#pragma once

#include <cstddef>
#include <functional>

namespace kestro::host {

inline constexpr std::size_t context_thread_stack = std::size_t{8} * 1024 * 1024;

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it.
// False when the thread could not be created (then `fn` has not run).
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace kestro::host
