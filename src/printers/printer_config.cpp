#include "printers/printer_config.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

namespace kestro {
namespace {

using nlohmann::json;

constexpr std::size_t max_depth = 128;
// The four every record has (the array form has only these), then the optional
// ones, in the order they are written.
constexpr std::array<std::string_view, 6> field_names{"ip", "port", "name", "role", "queue", "mac"};
constexpr std::size_t required_fields = 4;
constexpr std::size_t ip_field = 0, port_field = 1, queue_field = 4, mac_field = 5;
constexpr std::size_t skip_field = field_names.size();

// Reads the list event by event, so member order, duplicates and nesting
// depth are seen as written (a JSON object type would sort and merge them).
class ListReader final : public json::json_sax_t {
 public:
  bool null() override {
    // An optional member given as null is a member not given.
    if (depth_ == 2 && current_field() == mac_field) {
      seen_[mac_field] = true;
      value_done();
      return true;
    }
    return scalar("null", nullptr);
  }
  bool boolean(bool v) override {
    return scalar(std::string("boolean `") + (v ? "true" : "false") + "`", nullptr);
  }
  bool number_integer(number_integer_t v) override {
    // Signed integers are the negative ones, and "-0".
    return scalar("integer `" + (v == 0 ? std::string("-0") : std::to_string(v)) + "`", nullptr,
                  /*is_port_value=*/true, false);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= 65535) port_value_ = static_cast<std::uint16_t>(v);
    return scalar("integer `" + std::to_string(v) + "`", nullptr, true, v <= 65535);
  }
  bool number_float(number_float_t, const string_t& raw) override {
    return scalar("floating point `" + raw + "`", nullptr);
  }
  bool string(string_t& v) override { return scalar("string " + json(v).dump(), &v); }
  bool binary(binary_t&) override { return scalar("byte array", nullptr); }

  bool start_object(std::size_t) override { return open("map", true); }
  bool start_array(std::size_t) override { return open("sequence", false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ != 2) return true;  // a key inside a skipped value
    field_ = skip_field;
    for (std::size_t i = 0; i < field_names.size(); ++i)
      if (k == field_names[i]) field_ = i;
    if (field_ != skip_field && seen_[field_])
      return fail("duplicate field `" + std::string(field_names[field_]) + "`");
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const auto end = what.find("] "); what.rfind("[json.exception", 0) == 0 && end != std::string::npos)
      what.erase(0, end + 2);
    return fail(what);
  }

  std::optional<std::string> error;
  std::vector<PrinterConfig> list;

 private:
  static const char* expected(std::size_t field) { return field == port_field ? "u16" : "a string"; }

  bool fail(std::string text) {
    if (!error) error = std::move(text);
    return false;
  }

  // A scalar: the whole input, a whole element, a member value, or part of a skipped value.
  bool scalar(const std::string& what, string_t* text, bool is_port_value = false,
              bool port_in_range = false) {
    if (depth_ == 0) return fail("invalid type: " + what + ", expected a sequence");
    if (depth_ == 1) return fail("invalid type: " + what + ", expected struct PrinterConfig");
    if (depth_ > 2) return true;
    const std::size_t field = current_field();
    if (field != skip_field) {
      if (field == port_field) {
        if (!is_port_value) return fail("invalid type: " + what + ", expected u16");
        if (!port_in_range) return fail("invalid value: " + what + ", expected u16");
        record_.port = port_value_;
      } else {
        if (!text) return fail("invalid type: " + what + ", expected a string");
        if (field == mac_field)
          record_.mac = std::move(*text);
        else if (field == queue_field)
          record_.queue = std::move(*text);
        else
          (field == 0 ? record_.ip : field == 2 ? record_.name : record_.role) = std::move(*text);
      }
      seen_[field] = true;
    }
    value_done();
    return true;
  }

  bool open(const char* what, bool is_object) {
    if (++depth_ > max_depth) return fail("recursion limit exceeded");
    if (depth_ == 1)
      return is_object ? fail(std::string("invalid type: ") + what + ", expected a sequence") : true;
    if (depth_ == 2) {
      record_ = PrinterConfig{};
      seen_ = {};
      record_is_object_ = is_object;
      index_ = 0;
      field_ = skip_field;
      return true;
    }
    if (depth_ == 3 && current_field() != skip_field)
      return fail(std::string("invalid type: ") + what + ", expected " + expected(current_field()));
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 2) {  // a skipped container value has ended
      value_done();
      return true;
    }
    if (depth_ != 1) return true;
    if (record_is_object_) {
      // A queue printer needs no address; the writer still gives it one, so
      // versions without queues read the file (and fail that printer's jobs).
      for (std::size_t i = 0; i < required_fields; ++i) {
        const bool optional = seen_[queue_field] && (i == ip_field || i == port_field);
        if (!seen_[i] && !optional) return fail("missing field `" + std::string(field_names[i]) + "`");
      }
    } else if (index_ != required_fields) {
      return fail("invalid length " + std::to_string(index_) +
                  ", expected struct PrinterConfig with 4 elements");
    }
    list.push_back(std::move(record_));
    return true;
  }

  std::size_t current_field() const {
    if (record_is_object_) return field_;
    return index_ < required_fields ? index_ : skip_field;
  }

  void value_done() {
    if (record_is_object_)
      field_ = skip_field;
    else
      ++index_;
  }

  std::size_t depth_ = 0;
  PrinterConfig record_;
  std::array<bool, field_names.size()> seen_{};
  bool record_is_object_ = false;
  std::size_t index_ = 0;
  std::size_t field_ = skip_field;
  std::uint16_t port_value_ = 0;
};

// Hands a parsed value to the reader as the parser would have. The reader
// refuses the 129th level, so the recursion ends there.
bool walk(const json& v, ListReader& reader) {
  switch (v.type()) {
    case json::value_t::null:
      return reader.null();
    case json::value_t::boolean:
      return reader.boolean(v.get<bool>());
    case json::value_t::number_integer: {
      // Parsed text keeps non-negative integers unsigned; a signed zero comes
      // from "-0", which the file reader refuses. Values built in code are
      // signed whatever their sign, so a positive one is passed on as such.
      const auto n = v.get<json::number_integer_t>();
      if (n > 0) return reader.number_unsigned(static_cast<json::number_unsigned_t>(n));
      return reader.number_integer(n);
    }
    case json::value_t::number_unsigned:
      return reader.number_unsigned(v.get<json::number_unsigned_t>());
    case json::value_t::number_float: {
      std::string raw = v.dump();
      return reader.number_float(v.get<json::number_float_t>(), raw);
    }
    case json::value_t::string: {
      std::string text = v.get<std::string>();
      return reader.string(text);
    }
    case json::value_t::array:
      if (!reader.start_array(v.size())) return false;
      for (const json& element : v) {
        if (!walk(element, reader)) return false;
      }
      return reader.end_array();
    case json::value_t::object:
      if (!reader.start_object(v.size())) return false;
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string key = it.key();
        if (!reader.key(key) || !walk(it.value(), reader)) return false;
      }
      return reader.end_object();
    case json::value_t::binary: {
      json::binary_t bytes = v.get_binary();
      return reader.binary(bytes);
    }
    case json::value_t::discarded:
      break;
  }
  return false;
}

nlohmann::ordered_json to_json(const PrinterConfig& p) {
  nlohmann::ordered_json o;
  o["ip"] = p.ip;
  o["port"] = p.port;
  o["name"] = p.name;
  o["role"] = p.role;
  if (p.queue) o["queue"] = *p.queue;
  if (p.mac) o["mac"] = *p.mac;
  return o;
}

std::string render(const std::vector<PrinterConfig>& list, int indent) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& p : list) a.push_back(to_json(p));
  return a.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Result<std::vector<PrinterConfig>> parse_printer_list(std::string_view text) {
  // The library would skip a byte-order mark; the file format does not allow one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return make_error("expected value at line 1 column 1");
  ListReader reader;
  const bool ok = json::sax_parse(text.begin(), text.end(), &reader);
  if (!ok || reader.error) return make_error(reader.error.value_or("invalid printer list"));
  return std::move(reader.list);
}

std::string render_printer_list(const std::vector<PrinterConfig>& list) { return render(list, 2); }

std::string render_printer_list_compact(const std::vector<PrinterConfig>& list) { return render(list, -1); }

Result<std::vector<PrinterConfig>> read_printer_list(const json& value) {
  ListReader reader;
  const bool ok = walk(value, reader);
  if (!ok || reader.error) return make_error(reader.error.value_or("invalid printer list"));
  return std::move(reader.list);
}

}  // namespace kestro
