#include "host/call_args.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "common/args.hpp"
#include "common/base64.hpp"

namespace kestro::host {
namespace {

// Depth of the deepest array or object, counted outside strings.
int nesting_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// The first member name given twice in the outermost object, if any.
class TopLevelKeys final : public nlohmann::json::json_sax_t {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    if (depth_ == 1 && !seen_.insert(k).second) {
      repeated = k;
      return false;  // the first one is enough
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<std::string> repeated;

 private:
  int depth_ = 0;
  std::set<std::string> seen_;
};

}  // namespace

Result<CallArgs> parse_call_args(std::string_view json_text) {
  if (nesting_depth(json_text) > max_json_depth)
    return make_error("invalid args: recursion limit exceeded (more than 128 levels)");
  auto value = nlohmann::json::parse(json_text, nullptr, false);
  if (value.is_discarded()) return make_error("invalid args: the arguments are not valid JSON");
  return CallArgs(std::move(value));
}

Result<CallArgs> parse_call_args(std::string_view json_text, std::string_view command) {
  auto parsed = parse_call_args(json_text);
  if (!parsed || !std::get<nlohmann::json>(parsed.value()).is_object()) return parsed;
  // A second pass over the text, which still has every member as written; a parser
  // callback would do it in one, but nlohmann's callback parser rescans each
  // container at every value's end, which is quadratic in a long printer list.
  TopLevelKeys keys;
  nlohmann::json::sax_parse(json_text, &keys);
  if (keys.repeated)
    return argument_error(command, *keys.repeated, "duplicate field `" + *keys.repeated + "`");
  return parsed;
}

Result<CallArgs> decode_raw_args(std::string_view base64) {
  std::optional<std::string> bytes = decode_base64(base64);
  if (!bytes) return make_error("invalid args: the byte payload is not valid base64");
  return CallArgs(RawPayload{std::move(*bytes)});
}

}  // namespace kestro::host
