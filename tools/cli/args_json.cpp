/*
 * Gets the ARGS_JSON text from standard input, from a named file, or from the argument itself, and
 * turns a JSON reader's first complaint into a short message that says where it is. read_args_json
 * only fetches the text and never checks it. json_syntax_error makes one SAX pass through
 * FirstError, which accepts every event and stops at the first error, so no tree is built even for
 * large input.
 */
#include "args_json.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace kestro::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads without building anything; keeps the reader's first complaint.
struct FirstError : json::json_sax_t {
  // The offset the reader gives for its first error. It is set only when parsing fails.
  std::size_t byte = 0;
  std::string what;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false makes sax_parse stop here, so any later errors never replace the first one.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    byte = position;
    what = ex.what();
    return false;
  }
};

}  // namespace

Result<std::string> read_args_json(std::string_view given, std::istream& in) {
  if (given == "-") return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!given.starts_with('@')) return std::string(given);

  const std::string name(given.substr(1));
  // The argument is UTF-8 on every system; a char path would be the ANSI code page on Windows.
  const fs::path path(std::u8string(reinterpret_cast<const char8_t*>(name.data()), name.size()));
  std::error_code ec;
  // The error_code overload does not throw, so a missing path just gives false here and is
  // reported by the open below.
  if (fs::is_directory(path, ec))
    return make_error("cannot read ARGS_JSON file " + name + ": it is a folder");
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return make_error("cannot read ARGS_JSON file " + name + ": it does not exist or cannot be opened");
  std::string text(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>{});
  // Reaching the end of the file is the normal way out of the read, so only bad() counts as a
  // failed read.
  if (file.bad()) return make_error("cannot read ARGS_JSON file " + name);
  return text;
}

std::string json_syntax_error(std::string_view text) {
  FirstError sax;
  if (json::sax_parse(text, &sax)) return {};
  // what() reads "[json.exception.parse_error.101] parse error at line 1, column 13: <expected>".
  std::string where = "at byte " + std::to_string(sax.byte);
  const auto at = sax.what.find("at line ");
  const auto colon = sax.what.find(": ", at == std::string::npos ? 0 : at);
  if (at != std::string::npos && colon != std::string::npos)
    return where + " (" + sax.what.substr(at + 3, colon - at - 3) + ")" + sax.what.substr(colon);
  // If the message lacks that shape, it is appended whole.
  return where + ": " + sax.what;
}

}  // namespace kestro::cli
