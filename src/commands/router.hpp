#pragma once

#include <string_view>

#include "common/call.hpp"

namespace kestro {

struct AppState;
class ScanRuntime;

// The command router: matches the seven command names and calls their handlers.
class Router {
 public:
  // `scan` may be null only in builds or tests that never scan.
  Router(AppState& state, ScanRuntime* scan);

  // Returns false, without replying, when `name` is not one of the commands; the
  // caller then rejects with "Command {} not found". Otherwise `reply` has been
  // called, or will be called by a scan task, exactly once.
  bool handle(std::string_view name, const CallArgs& args, Reply reply) const;

 private:
  AppState& state_;
  ScanRuntime* scan_;
};

}  // namespace kestro
