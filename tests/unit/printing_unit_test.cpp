/*
 * Pins the byte output of the ESC/POS helpers and of the test page, checks which ip texts
 * printer_address accepts and how it canonicalises them, and checks utc_time_text. It also drives
 * platform::send_all through a scripted send function to cover partial writes, interruptions,
 * zero-byte writes and OS errors. The send tests swap the process-wide send function in SetUp and
 * restore it in TearDown. The scripted answers and the captured bytes live in file-level globals
 * that the fixture and scripted_send share.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>

#include "platform/net.hpp"
#include "printing/escpos.hpp"
#include "printing/print_commands.hpp"
#include "printing/send_to_printer.hpp"

namespace kestro {
namespace {

// The one place the bytes are spelled out; every other test uses the names.
TEST(EscPos, NamesAreTheDocumentedBytes) {
  using namespace std::string_literals;
  EXPECT_EQ(escpos::initialise, "\x1b\x40"s);
  EXPECT_EQ(escpos::feed_lines(3), "\x1b\x64\x03"s);
  EXPECT_EQ(escpos::partial_cut, "\x1d\x56\x01"s);
  // job_trailer equals feed_lines(3) followed by partial_cut, as the byte strings above show.
  EXPECT_EQ(escpos::job_trailer(), "\x1b\x64\x03\x1d\x56\x01"s);
  EXPECT_EQ(escpos::drawer_pulse, "\x1b\x70\x00\x19\x19"s);
  EXPECT_EQ(escpos::align(escpos::Align::left), "\x1b\x61\x00"s);
  EXPECT_EQ(escpos::align(escpos::Align::centre), "\x1b\x61\x01"s);
  EXPECT_EQ(escpos::align(escpos::Align::right), "\x1b\x61\x02"s);
  EXPECT_EQ(escpos::character_size(1, 1), "\x1d\x21\x00"s);
  EXPECT_EQ(escpos::character_size(2, 2), "\x1d\x21\x11"s);
  EXPECT_EQ(escpos::bold(true), "\x1b\x45\x01"s);
  EXPECT_EQ(escpos::bold(false), "\x1b\x45\x00"s);
}

TEST(PrinterAddress, ParsesOnlyStrictSocketAddresses) {
  struct Case {
    const char* ip;
    std::uint16_t port;
    const char* canonical;  // nullptr: refused
  };
  // Only bare dotted IPv4 without padding or leading zeros, and bracketed IPv6 without a zone, are
  // accepted. Host names, bare IPv6, embedded ports and wrong piece counts are refused. Accepted
  // IPv6 comes back lower case with its zero groups compressed, e.g. [2001:DB8:0:0:0:0:0:1]
  // becomes [2001:db8::1].
  const Case cases[] = {
      {"192.168.1.50", 9100, "192.168.1.50:9100"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"255.255.255.255", 65535, "255.255.255.255:65535"},
      {"[::1]", 9100, "[::1]:9100"},
      {"[2001:DB8:0:0:0:0:0:1]", 1, "[2001:db8::1]:1"},
      {"192.168.1.300", 9100, nullptr},
      {"192.168.001.050", 9100, nullptr},
      {"192.168.1.50:9100", 9100, nullptr},
      {"impresora.local", 9100, nullptr},
      {"localhost", 9100, nullptr},
      {"::1", 9100, nullptr},
      {" 192.168.1.50", 9100, nullptr},
      {"192.168.1.50 ", 9100, nullptr},
      {"192.168.1", 9100, nullptr},
      {"192.168.1.50.1", 9100, nullptr},
      {"+1.2.3.4", 9100, nullptr},
      {"[fe80::1%eth0]", 9100, nullptr},
      {"", 9100, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const auto a = printer_address(c.ip, c.port);
    if (c.canonical) {
      ASSERT_TRUE(a.ok());
      EXPECT_EQ(a.value().canonical, c.canonical);
    } else {
      ASSERT_FALSE(a.ok());
      // All refusals share one message, whatever rule the input broke.
      EXPECT_EQ(a.error(), "IP invalida: invalid socket address syntax");
    }
  }
}

TEST(TestPage, IsLaidOutByteForByte) {
  const std::string rule(32, '=');
  using namespace std::string_literals;
  using escpos::Align;
  const std::string expected = escpos::align(Align::centre) + escpos::character_size(2, 2) + "KESTRO POS\n" +
                               escpos::character_size(1, 1) + escpos::align(Align::left) + rule +
                               "\nImpresora detectada!\n" + "IP: 10.0.0.7:9100\nFecha: 14:05:09 UTC\n" +
                               rule + "\nAsignar como:\n" + "CAJA / COCINA / BARRA\n" + rule + "\n";
  // The time text is passed in, so the page is fixed and can be compared byte for byte.
  const std::string page = test_page("10.0.0.7", 9100, "14:05:09 UTC");
  EXPECT_EQ(page, expected);
  // The page length grows only by the address text, so a longer IP changes nothing else in the
  // layout.
  EXPECT_EQ(page.size(), 205 + std::string("10.0.0.7").size() + 4);
}

TEST(TestPage, TimeTextIsUtcTimeOfDay) {
  EXPECT_EQ(utc_time_text(0), "00:00:00 UTC");
  EXPECT_EQ(utc_time_text(7), "00:00:07 UTC");
  EXPECT_EQ(utc_time_text(14 * 3600 + 5 * 60 + 9), "14:05:09 UTC");
  // Only the time of day is kept; whole days are dropped, so day 20000 plus 86399 seconds reads
  // the same as 86399 alone.
  EXPECT_EQ(utc_time_text(20000LL * 86400 + 86399), utc_time_text(86399));
  EXPECT_EQ(utc_time_text(86399), "23:59:59 UTC");
  // A negative time comes out as midnight, not as the end of the previous day.
  EXPECT_EQ(utc_time_text(-1), "00:00:00 UTC");
}

// Scripted answers for the send seam: >0 bytes taken, 0, or -errno.
std::deque<long> script;
// Bytes the scripted send accepted, in order. SetUp clears both this and the script.
std::string taken;

// Stands in for the OS send, with each call consuming one scripted step. A negative step reports
// -step through *error and returns -1. Otherwise the call takes min(step, size) bytes, e.g. a step
// of 100 with 6 bytes left takes 6. An empty script accepts the whole buffer.
long scripted_send(platform::native_socket, const char* data, std::size_t size, int* error) {
  const long step = script.empty() ? static_cast<long>(size) : script.front();
  if (!script.empty()) script.pop_front();
  if (step < 0) {
    *error = static_cast<int>(-step);
    return -1;
  }
  const long n = std::min<long>(step, static_cast<long>(size));
  taken.append(data, static_cast<std::size_t>(n));
  return n;
}

class SendAll : public ::testing::Test {
 protected:
  void SetUp() override {
    script.clear();
    taken.clear();
    // set_send_function returns the previous function. TearDown puts it back, so later tests use
    // the real send again.
    old_ = platform::detail::set_send_function(scripted_send);
  }
  void TearDown() override { platform::detail::set_send_function(old_); }
  // A default Socket only fills the parameter; scripted_send ignores the handle.
  platform::Socket none_;
  platform::detail::SendFn old_ = nullptr;
};

TEST_F(SendAll, RepeatsPartialAndInterruptedSends) {
  // Trace: 3 bytes (abc), an interrupt that is retried, 1 byte (d), another interrupt, then 100
  // capped to the 6 bytes left (efghij).
  script = {3, -EINTR, 1, -EINTR, 100};
  ASSERT_TRUE(platform::send_all(none_, "abcdefghij", std::chrono::seconds(1)).ok());
  EXPECT_EQ(taken, "abcdefghij");
}

TEST_F(SendAll, ZeroBytesAndErrorsFailWithTheirTexts) {
  // Two bytes go, then a zero-byte write ends the send with a fixed message instead of looping.
  script = {2, 0};
  EXPECT_EQ(platform::send_all(none_, "abcdef", std::chrono::seconds(1)).error(),
            "failed to write whole buffer");
  // Other errors are not retried, and the OS text for the error number becomes the failure text.
  script = {-EPIPE};
  EXPECT_EQ(platform::send_all(none_, "abc", std::chrono::seconds(1)).error(),
            platform::os_error_text(EPIPE));
  // Pins the text format: the system message followed by the error number in parentheses.
  EXPECT_EQ(platform::os_error_text(EPIPE), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace kestro
