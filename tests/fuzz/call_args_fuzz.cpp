// The call-argument reader: any text gives arguments or a refusal, never a
// crash, and nothing it accepts is nested past the limit.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_check.hpp"
#include "host/call_args.hpp"

namespace {

// Depth of a value, counted without recursion.
int depth_of(const nlohmann::json& root) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> todo{{&root, 1}};
  while (!todo.empty()) {
    const auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d);
    for (const auto& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto args = kestro::host::parse_call_args(text)) {
    FUZZ_CHECK(depth_of(std::get<nlohmann::json>(args.value())) <= kestro::host::max_json_depth);
  }
  if (auto raw = kestro::host::decode_raw_args(text)) {
    FUZZ_CHECK(std::holds_alternative<kestro::RawPayload>(raw.value()));
  }
  return 0;
}
