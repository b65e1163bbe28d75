#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestro::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs `argv` with `input` on its standard input and waits for it. `env`
// entries are set (or, with nullopt, removed) in the child's environment.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace kestro::test
