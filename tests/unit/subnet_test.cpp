/*
 * Covers how the scan subnet, the first three dotted pieces of an IPv4 address, is found. It can
 * come from an ipconfig report in English or Spanish, in the console code page or UTF-8, or from a
 * list of interface addresses. choose_scan_subnet then picks a pinned value, else a detected one,
 * else a fixed fallback. The file also tests decode_utf8_lossy, which replaces invalid byte
 * sequences with U+FFFD. Two tests call the real system, for interface addresses and for captured
 * child output.
 */
#include "printers/subnet.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "platform/system.hpp"
#include "printers/scan.hpp"

namespace kestro {
namespace {

using std::nullopt;

// Reports as ipconfig prints them: CR LF line ends, labels padded with dots,
// Spanish accents in the console code page (850: 0xA2 is o-acute, 0xA0 a-acute,
// 0xA1 i-acute), which are not UTF-8.
constexpr std::string_view english =
    "\r\nWindows IP Configuration\r\n\r\n\r\n"
    "Ethernet adapter Ethernet:\r\n\r\n"
    "   Connection-specific DNS Suffix  . : home\r\n"
    "   Link-local IPv6 Address . . . . . : fe80::1c2b:3d4e:5f60:7181%12\r\n"
    "   IPv4 Address. . . . . . . . . . . : 192.168.1.34\r\n"
    "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n"
    "   Default Gateway . . . . . . . . . : 192.168.1.1\r\n";

constexpr std::string_view spanish =
    "\r\nConfiguraci\xA2n IP de Windows\r\n\r\n\r\n"
    "Adaptador de Ethernet Ethernet:\r\n\r\n"
    "   Sufijo DNS espec\xA1"
    "fico para la conexi\xA2n. . : \r\n"
    "   V\xA1nculo: direcci\xA2n IPv6 local. . . : fe80::9a1:22ff:fe33:4455%7\r\n"
    "   Direcci\xA2n IPv4. . . . . . . . . . . . . . : 10.0.0.15\r\n"
    "   M\xA0scara de subred . . . . . . . . . . . : 255.255.255.0\r\n"
    "   Puerta de enlace predeterminada . . . . . : 10.0.0.1\r\n";

TEST(IpconfigReport, FirstQualifyingLineGivesThreePieces) {
  struct Case {
    const char* what;
    std::string report;
    std::optional<std::string> subnet;
  };
  // The first qualifying line that yields three pieces wins, and later adapters are ignored. The
  // pieces are copied as text, not checked as numbers, so "192.168.x" and an empty third piece
  // pass. Unlike subnet_of_addresses, no private-range filter applies here, so 172.217 is taken.
  // The marker match is case-sensitive, and a second colon in the value, a missing colon or a
  // non-space byte before the value gives nothing.
  const Case cases[] = {
      {"english", std::string(english), "192.168.1"},
      {"spanish, accent in the console code page", std::string(spanish), "10.0.0"},
      {"spanish read as UTF-8 (chcp 65001)",
       "   Direcci\xC3\xB3n IPv4. . . . . . . . . . . . . . : 10.0.0.15\r\n", "10.0.0"},
      {"older spanish label, no IPv4 marker",
       "   Direcci\xA2n IP. . . . . . . . . . . . . : 192.168.0.7\r\n"
       "   M\xA0scara de subred . . . . . . . . . . : 255.255.255.0\r\n",
       "192.168.0"},
      {"autoconfiguration only",
       "   Autoconfiguration IPv4 Address. . : 169.254.12.3\r\n"
       "   Subnet Mask . . . . . . . . . . . : 255.255.0.0\r\n",
       nullopt},
      {"172 outside 16 to 31", "   IPv4 Address. . . . . . . . . . . : 172.217.4.5\r\n", "172.217.4"},
      {"virtual adapter listed first wins",
       "Ethernet adapter vEthernet (WSL):\r\n\r\n"
       "   IPv4 Address. . . . . . . . . . . : 172.20.80.1\r\n"
       "   Subnet Mask . . . . . . . . . . . : 255.255.240.0\r\n\r\n"
       "Wireless LAN adapter Wi-Fi:\r\n\r\n"
       "   IPv4 Address. . . . . . . . . . . : 192.168.1.34\r\n",
       "172.20.80"},
      {"IPv6 lines with the spanish marker are passed over",
       "   Direcci\xA2n IPv6 . . . . . . . . . . : 2800:810:4f2:10::5\r\n"
       "   Direcci\xA2n IPv6 temporal. . . . . . : 2800:810:4f2:10:a1b2::9\r\n"
       "   Direcci\xA2n IPv4. . . . . . . . . . . : 192.168.100.12\r\n",
       "192.168.100"},
      {"lower-case marker does not qualify",
       "   ipv4 address. . . . . . . : 192.168.5.5\r\n"
       "   direcci\xA2n ip . . . . . . : 10.5.5.5\r\n",
       nullopt},
      {"fewer than three pieces, then a good line",
       "   IPv4 Address. . . . . . . . . . . : 10.0\r\n"
       "   IPv4 Address. . . . . . . . . . . : 10.\r\n"
       "   IPv4 Address. . . . . . . . . . . : 192.168.7.9\r\n",
       "192.168.7"},
      {"(Preferred) suffix stays in the fourth piece",
       "   IPv4 Address. . . . . . . . . . . : 192.168.1.34(Preferred)\r\n", "192.168.1"},
      {"value stops at a second colon", "IPv4 Address: 10.1:2.3.4\n", nullopt},
      {"no colon", "IPv4 Address 192.168.1.34\r\n", nullopt},
      {"pieces copied as they stand", "IPv4: 192.168.x.5\n", "192.168.x"},
      {"empty third piece", "IPv4: 192.168.\n", "192.168."},
      {"last line without line feed", "Windows IP Configuration\r\n   IPv4 Address. . : 10.9.8.7", "10.9.8"},
      {"unicode white space trimmed",
       "IPv4 Address. . :\xC2\xA0\xE3\x80\x80"
       "10.2.3.4\xE2\x80\xAF\r\n",
       "10.2.3"},
      {"invalid byte before the value is not white space",
       "IPv4 Address. . :\xFF"
       "10.2.3.4\r\n",
       nullopt},
      {"empty report", "", nullopt},
      {"ipconfig with no adapters", "\r\nWindows IP Configuration\r\n\r\n", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty or adapter-less report yields nullopt rather than an empty subnet.
    EXPECT_EQ(parse_ipconfig_report(c.report), c.subnet);
  }
}

TEST(IpconfigReport, DecodingReplacesEachInvalidSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // A cut-short sequence becomes a single replacement. Bytes that can never begin a valid
  // sequence, as in the overlong, surrogate and out-of-range cases, are replaced one by one, so
  // the three surrogate bytes give three replacements.
  const Case cases[] = {
      {"Direcci\xA2n", "Direcci" + fffd + "n"},
      {"Direcci\xC3\xB3n", "Direcci\xC3\xB3n"},  // valid UTF-8 stays
      {"\xF0\x9F\x96\xA8", "\xF0\x9F\x96\xA8"},
      {"a\xE2\x82z", "a" + fffd + "z"},                 // cut-short sequence: one replacement
      {"\xC0\xAF", fffd + fffd},                        // overlong form
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xE2\x82", fffd},                               // cut short by the end
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(InterfaceAddresses, FirstPrivateAddressInSystemOrderWins) {
  using List = std::vector<std::string>;
  EXPECT_EQ(subnet_of_addresses(List{"172.17.0.1", "192.168.1.34"}), "172.17.0");
  EXPECT_EQ(subnet_of_addresses(List{"192.0.2.2", "169.254.1.9", "10.8.0.6"}), "10.8.0");
  // Public and 100.64 addresses are not private, so nothing qualifies.
  EXPECT_EQ(subnet_of_addresses(List{"192.0.2.2", "8.8.4.4", "100.64.0.1"}), nullopt);
  EXPECT_EQ(subnet_of_addresses(List{}), nullopt);
}

TEST(InterfaceAddresses, LoopbackIsSkipped) {
  // Runs against the real machine; whatever interfaces exist, no returned address may be loopback.
  for (const auto& a : platform::ipv4_interface_addresses()) EXPECT_FALSE(a.starts_with("127.")) << a;
}

TEST(ScanSubnetChoice, PinThenDetectionThenFallback) {
  // A non-empty pin wins even over a detected subnet and is not range-checked, here a loopback
  // prefix.
  const auto pinned = choose_scan_subnet("127.0.0", std::string("10.0.0"));
  EXPECT_EQ(pinned.subnet, "127.0.0");
  EXPECT_EQ(pinned.source, SubnetSource::pinned);
  const auto detected = choose_scan_subnet("", std::string("10.0.0"));
  EXPECT_EQ(detected.subnet, "10.0.0");
  EXPECT_EQ(detected.source, SubnetSource::detected);
  // Only with no pin and no detection does the fixed 192.168.1 apply, and each result is tagged
  // with its source.
  const auto fallback = choose_scan_subnet("", nullopt);
  EXPECT_EQ(fallback.subnet, "192.168.1");
  EXPECT_EQ(fallback.source, SubnetSource::fallback);
}

TEST(RunCaptured, GivesStandardOutputWithEmptyInput) {
  // cat reads the child's standard input: it must be empty, not ours.
  EXPECT_EQ(platform::run_captured("cat"), "");
  // This test needs cat and pwd on the path.
  const auto pwd = platform::run_captured("pwd");
  ASSERT_TRUE(pwd.has_value());
  // Output comes back raw, with the trailing newline kept.
  EXPECT_TRUE(pwd->ends_with("\n"));
  // A program that cannot be started gives nullopt, not empty output.
  EXPECT_EQ(platform::run_captured("kestro-no-such-program"), nullopt);
}

}  // namespace
}  // namespace kestro
