// Strict base64: a text is accepted only as the encoding of what it decodes
// to, and every byte string encodes to a text that decodes back.
#include <cstdint>
#include <string_view>

#include "common/base64.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = kestro::decode_base64(input)) FUZZ_CHECK(kestro::encode_base64(*bytes) == input);
  FUZZ_CHECK(kestro::decode_base64(kestro::encode_base64(input)) == input);
  return 0;
}
