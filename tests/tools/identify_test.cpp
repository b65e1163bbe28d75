// identify_printers through the router as the page calls it: the virtual
// printer's GS I answers, a listener that says nothing, a refused port. On
// loopback there is no neighbour table entry, so the MAC stays null here; the
// namespace test (tests/netns) sees real ones.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/app_state.hpp"
#include "commands/router.hpp"
#include "printing/lanes.hpp"
#include "running_printer.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace kestro::vprinter {
namespace {

using nlohmann::json;

// The reply's text: its member order is part of it.
std::string identify_text(const json& args) {
  AppState state({});
  const Router router(state, nullptr);
  bool ok = false;
  std::string text;
  EXPECT_TRUE(router.handle("identify_printers", args, [&](bool o, std::string t) {
    ok = o;
    text = std::move(t);
  }));
  EXPECT_TRUE(ok) << text;
  return text;
}

json identify(const json& args) { return json::parse(identify_text(args)); }

json unknown(const std::string& ip, std::uint16_t port) {
  return {{"ip", ip},         {"port", port},      {"maker", nullptr},
          {"model", nullptr}, {"serial", nullptr}, {"mac", nullptr}};
}

TEST(IdentifyPrinters, EachAddressAnswersWhatItsPrinterSaysInTheOrderGiven) {
  test::TempDir out;
  ServerOptions options = RunningPrinter::options_for({"127.0.0.1:0"}, Paper::mm80, out.path());
  options.identity.maker = "EPSON";
  options.identity.model = "TM-T20III";
  options.identity.serial = "X4BQ012345";
  RunningPrinter printer(options);
  test::FakePrinter mute("127.0.0.2");
  const std::uint16_t refused = test::unused_port("127.0.0.3");
  const std::uint16_t port = printer.port(0);

  // One port for every address: the mute one and the refused one are asked on
  // the virtual printer's port too, so each gets its own call.
  EXPECT_EQ(identify_text({{"addresses", {"127.0.0.1"}}, {"port", port}}),
            R"([{"ip":"127.0.0.1","port":)" + std::to_string(port) +
                R"(,"maker":"EPSON","model":"TM-T20III","serial":"X4BQ012345","mac":null}])");

  EXPECT_EQ(identify({{"addresses", {"127.0.0.2", "127.0.0.3"}}, {"port", mute.port()}}),
            json::array({unknown("127.0.0.2", mute.port()), unknown("127.0.0.3", mute.port())}));
  // After the first unanswered request nothing more was sent, and nothing that prints.
  ASSERT_TRUE(mute.wait_for_jobs(1));
  EXPECT_EQ(mute.jobs()[0], "\x1d\x49\x42");
  EXPECT_EQ(identify({{"addresses", {"127.0.0.3"}}, {"port", refused}}),
            json::array({unknown("127.0.0.3", refused)}));
  EXPECT_EQ(identify({{"addresses", json::array()}}), json::array());
}

// As the window runs it: each address on its own lane, the answers in the order given.
TEST(IdentifyPrinters, OnLanesTheAnswersKeepTheOrderOfTheAddresses) {
  test::TempDir out;
  RunningPrinter first(RunningPrinter::options_for({"127.0.0.1:0"}, Paper::mm80, out.path()));
  // One port for all addresses, as on a restaurant's network; other loopback addresses have it free.
  const std::uint16_t port = first.port(0);
  RunningPrinter second(
      RunningPrinter::options_for({"127.0.0.4:" + std::to_string(port)}, Paper::mm80, out.path()));
  test::FakePrinter mute("127.0.0.2", port);
  AppState state({});
  Lanes lanes;
  const Router router(state, nullptr, nullptr, &lanes);
  std::promise<std::string> answer;
  ASSERT_TRUE(router.handle("identify_printers",
                            json{{"addresses", {"127.0.0.2", "127.0.0.4", "127.0.0.1"}}, {"port", port}},
                            [&answer](bool, std::string text) { answer.set_value(std::move(text)); }));
  const json got = json::parse(answer.get_future().get());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], unknown("127.0.0.2", port));  // the slow one first, answered last
  EXPECT_EQ(got[1]["ip"], "127.0.0.4");
  EXPECT_EQ(got[1]["model"], "KVP-80");
  EXPECT_EQ(got[2]["ip"], "127.0.0.1");
  EXPECT_EQ(got[2]["serial"], "KVP00001");
}

}  // namespace
}  // namespace kestro::vprinter
