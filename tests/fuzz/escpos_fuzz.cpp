// The virtual printer's decoder: any bytes decode to a bounded job and a
// bounded transcript, and it accounts for every byte.
#include <cstdint>
#include <string_view>

#include "escpos_decoder.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const kestro::vprinter::Job job = kestro::vprinter::decode_escpos(bytes);
  FUZZ_CHECK(job.bytes == size);
  FUZZ_CHECK(job.events.size() <= 25001);
  FUZZ_CHECK(kestro::vprinter::transcript(job).size() <= 1200 * 1024);
  (void)kestro::vprinter::summary(job);
  return 0;
}
