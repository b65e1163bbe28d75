/*
 * Tests the Linux ARP table parser and MAC text forms, the choice of addresses matching a MAC, the
 * extraction of text from printer information replies and the JSON shape of found printer
 * identities.
 */
#include "platform/neighbours.hpp"

#include <gtest/gtest.h>

#include "printing/identify.hpp"
#include "printing/printer_moves.hpp"

namespace kestro {
namespace {

using platform::Neighbour;

TEST(NeighbourTable, KeepsOnlyCompleteEthernetRows) {
  // Kept rows have HW type 0x1, the complete flag 0x2 set (0x6 includes it), and a non-zero
  // six-group MAC, which is lowercased. A zero MAC, InfiniBand 0x20 rows and a five-group address
  // are all dropped.
  const std::string text =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "10.213.7.21      0x1         0x2         02:00:5E:10:00:21     *        eth0\n"
      "10.213.7.22      0x1         0x0         00:00:00:00:00:00     *        eth0\n"  // incomplete
      "10.213.7.23      0x1         0x6         02:00:5e:10:00:23     *        eth0\n"  // permanent
      "10.213.7.24      0x1         0x2         00:00:00:00:00:00     *        eth0\n"
      "10.213.7.25      0x20        0x2         80:00:02:08:fe:80:00:00:00:00     *        ib0\n"
      "10.213.7.26      0x1         0x2         02:00:5e:10:00     *        eth0\n"
      "\n";
  const std::vector<Neighbour> expected{{"10.213.7.21", "02:00:5e:10:00:21"},
                                        {"10.213.7.23", "02:00:5e:10:00:23"}};
  EXPECT_EQ(platform::parse_proc_net_arp(text), expected);
  EXPECT_TRUE(platform::parse_proc_net_arp("").empty());
  // A header line alone gives no rows.
  EXPECT_TRUE(platform::parse_proc_net_arp(text.substr(0, text.find('\n') + 1)).empty());
}

TEST(NeighbourTable, MacTextsHaveOneCanonicalForm) {
  // Colon or dash separators are accepted, and the output is always lowercase with colons.
  EXPECT_EQ(platform::canonical_mac("02:00:5E:10:00:2a"), "02:00:5e:10:00:2a");
  EXPECT_EQ(platform::canonical_mac("02-00-5E-10-00-2A"), "02:00:5e:10:00:2a");
  for (const char* bad : {"", "02:00:5e:10:00", "02:00:5e:10:00:2g", "02:00:5e:10:00:2a:", "0200.5e10.002a",
                          "02:00:5e:10:00:2a "})
    EXPECT_EQ(platform::canonical_mac(bad), std::nullopt) << bad;
  const std::uint8_t bytes[] = {0x02, 0x00, 0x5e, 0xff, 0x0a, 0x21};
  EXPECT_EQ(platform::format_mac(bytes, 6), "02:00:5e:ff:0a:21");
}

// Where the search may go: only reached addresses that the table puts at the MAC.
TEST(NeighbourTable, AMacIsOnlyWhereAReachedAddressHasIt) {
  const std::vector<Neighbour> table{{"10.0.0.1", "02:00:00:00:00:01"},
                                     {"10.0.0.2", "02:00:00:00:00:02"},
                                     {"10.0.0.3", "02:00:00:00:00:01"}};
  const std::string mac = "02:00:00:00:00:01";
  // Results follow the order of the reached list, not the table's, and only reached addresses
  // whose row carries the MAC count.
  EXPECT_EQ(addresses_of_mac(table, mac, {"10.0.0.3", "10.0.0.2", "10.0.0.1"}),
            (std::vector<std::string>{"10.0.0.3", "10.0.0.1"}));
  EXPECT_EQ(addresses_of_mac(table, mac, {"10.0.0.2", "10.0.0.4"}), std::vector<std::string>{});
  EXPECT_EQ(addresses_of_mac({}, mac, {"10.0.0.1"}), std::vector<std::string>{});
}

TEST(PrinterInformation, TakesTheTextBetweenHeaderAndNul) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  // Bytes before '_' are skipped, text runs up to the NUL with trailing spaces trimmed, and a
  // missing NUL gives nullopt. More than 80 characters gives an empty text even without a NUL,
  // while exactly 80 are kept.
  const Case cases[] = {
      {"_EPSON\0"s, "EPSON"},
      {"_TM-T88V  \0"s, "TM-T88V"},          // padded as some firmware sends it
      {"\x14\x00\x00\x0f_Star\0"s, "Star"},  // an unasked status block first
      {"_\0"s, ""},                          // a void answer
      {"_EPS"s, std::nullopt},               // not all there yet
      {""s, std::nullopt},
      {"_"s + std::string(81, 'x') + "\0"s, ""},  // past the longest answer read
      {"_"s + std::string(81, 'x'), ""},          // and still no end
      {"_"s + std::string(80, 'x') + "\0"s, std::string(80, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(take_information(c.bytes), c.text);
  }
}

TEST(PrinterInformation, RepliesWithNullForWhatIsUnknown) {
  const std::vector<PrinterIdentity> found{
      {"10.0.0.5", 9100, "EPSON", "TM-T20", "X5E1234", "02:00:5e:10:00:21"},
      {"10.0.0.6", 9101, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  // Unknown fields become JSON null, keys come in the order ip, port, maker, model, serial, mac,
  // and an empty list gives "[]".
  EXPECT_EQ(identities_json(found),
            R"([{"ip":"10.0.0.5","port":9100,"maker":"EPSON","model":"TM-T20","serial":"X5E1234",)"
            R"("mac":"02:00:5e:10:00:21"},{"ip":"10.0.0.6","port":9101,"maker":null,"model":null,)"
            R"("serial":null,"mac":null}])");
  EXPECT_EQ(identities_json({}), "[]");
}

}  // namespace
}  // namespace kestro
