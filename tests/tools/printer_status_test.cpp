// printer_status against the virtual printer in each state, a listener that
// never answers and a refused port, through the router as the page calls it;
// and a printer with paper out that takes a ticket and prints nothing.
#include "printing/printer_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/app_state.hpp"
#include "commands/router.hpp"
#include "printer_state.hpp"
#include "printing/escpos.hpp"
#include "running_printer.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace kestro::vprinter {
namespace {

using nlohmann::json;

struct Answer {
  bool ok = false;
  std::string json;
};

Answer call(const std::string& name, const json& args) {
  AppState state({});
  const Router router(state, nullptr);
  Answer a;
  EXPECT_TRUE(router.handle(name, args, [&a](bool ok, std::string text) { a = {ok, std::move(text)}; }));
  return a;
}

Answer status_of(const std::string& host, std::uint16_t port) {
  return call("printer_status", {{"ip", host}, {"port", port}});
}

ServerOptions options_in(const std::filesystem::path& out, PrinterState state = {}) {
  ServerOptions o;
  o.listen.push_back(*platform::parse_socket_address("127.0.0.1:0"));
  o.out = out;
  o.state = state;
  return o;
}

TEST(PrinterStatus, EachStateOfTheVirtualPrinterGivesItsReply) {
  const struct {
    const char* words;
    const char* reply;
  } cases[] = {
      {"", R"({"online":true,"cover_open":false,"paper":"ok","error":false,"drawer_open":false})"},
      {"cover-open", R"({"online":false,"cover_open":true,"paper":"ok","error":false,"drawer_open":false})"},
      {"paper-level=near-end",
       R"({"online":true,"cover_open":false,"paper":"near_end","error":false,"drawer_open":false})"},
      {"paper-level=out",
       R"({"online":false,"cover_open":false,"paper":"out","error":false,"drawer_open":false})"},
      {"drawer-open", R"({"online":true,"cover_open":false,"paper":"ok","error":false,"drawer_open":true})"},
      {"error", R"({"online":false,"cover_open":false,"paper":"ok","error":true,"drawer_open":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    test::TempDir out;
    RunningPrinter printer(options_in(out.path(), parse_state(c.words).value()));
    const Answer a = status_of("127.0.0.1", printer.port(0));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, c.reply);
    // A status query is not a job: nothing was printed or numbered.
    EXPECT_FALSE(std::filesystem::exists(out.path() / station_folder(printer.station(0)) / "job-0001.bin"));
  }
}

TEST(PrinterStatus, TheStateFileChangesTheAnswersWhileThePrinterRuns) {
  test::TempDir out;
  ServerOptions o = options_in(out.path());
  o.state_file = out.path() / "state";
  // The printer reads the file again when the last query's connection closes, which may
  // come after this returns: a truncate-then-write would let it see an empty file, a
  // valid state of its own. Replacing the file whole leaves it nothing in between.
  const auto replace_state = [&out](const std::string& text) {
    test::write_file(out.path() / "state.new", text);
    std::filesystem::rename(out.path() / "state.new", out.path() / "state");
  };
  RunningPrinter printer(o);
  EXPECT_EQ(json::parse(status_of("127.0.0.1", printer.port(0)).json)["paper"], "ok");
  replace_state("paper-level=near-end\ncover-open\n");
  const json now = json::parse(status_of("127.0.0.1", printer.port(0)).json);
  EXPECT_EQ(now["paper"], "near_end");
  EXPECT_EQ(now["cover_open"], true);
  // A file it cannot read as a state leaves the state as it was.
  replace_state("paper-level=empty");
  EXPECT_EQ(json::parse(status_of("127.0.0.1", printer.port(0)).json), now);
}

TEST(PrinterStatus, APrinterThatTakesTheRequestButNeverAnswersGivesNoStatus) {
  test::FakePrinter mute("127.0.0.1");
  const auto started = std::chrono::steady_clock::now();
  const Answer a = status_of("127.0.0.1", mute.port());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, json("Error: Sin estado de 127.0.0.1:" + std::to_string(mute.port()) +
                         ": la impresora no respondio a la consulta de estado en 1000 ms")
                        .dump());
  EXPECT_GE(took, status_answer_limit - std::chrono::milliseconds(50));
  EXPECT_LT(took, std::chrono::seconds(4));
  // Only the first request went out: nothing else is sent to a printer that says nothing.
  ASSERT_TRUE(mute.wait_for_jobs(1));
  EXPECT_EQ(mute.jobs()[0], std::string("\x10\x04\x01", 3));

  // The same with the virtual printer told to stay silent.
  test::TempDir out;
  RunningPrinter silent(options_in(out.path(), parse_state("no-status").value()));
  EXPECT_EQ(status_of("127.0.0.1", silent.port(0)).json,
            json("Error: Sin estado de 127.0.0.1:" + std::to_string(silent.port(0)) +
                 ": la impresora no respondio a la consulta de estado en 1000 ms")
                .dump());
}

TEST(PrinterStatus, RefusedPortsAndBadAddressesFailAsPrintTestDoes) {
  const std::uint16_t refused = test::unused_port("127.0.0.1");
  const Answer a = status_of("127.0.0.1", refused);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(json::parse(a.json).get<std::string>().rfind(
                "Error: No se pudo conectar a 127.0.0.1:" + std::to_string(refused) +
                    ": Connection refused (os error ",
                0),
            0u);
  EXPECT_EQ(status_of("192.168.001.050", 9100).json,
            json("Error: IP invalida: invalid socket address syntax").dump());
  EXPECT_EQ(
      call("printer_status", {{"ip", 5}, {"port", 9100}}).json,
      json("invalid args `ip` for command `printer_status`: invalid type: integer `5`, expected a string")
          .dump());
  EXPECT_EQ(
      call("printer_status", {{"ip", "127.0.0.1"}, {"port", 65536}}).json,
      json("invalid args `port` for command `printer_status`: invalid value: integer `65536`, expected u16")
          .dump());
}

TEST(PrinterStatus, AnswersThatAreNotStatusBytesGiveNoStatus) {
  // Every answer has bits 1 and 4 set and bits 0 and 7 clear; an echo of the
  // request (0x10) or a zero byte is some other device talking.
  EXPECT_TRUE(is_status_byte(0x12));
  EXPECT_TRUE(is_status_byte(0x7e));
  for (const int b : {0x00, 0x10, 0x02, 0x13, 0x92, 0xff})
    EXPECT_FALSE(is_status_byte(static_cast<std::uint8_t>(b))) << b;
}

TEST(PrinterStatus, TheVirtualPrinterAnswersWhatTheShellReadsBack) {
  // Every combination the virtual printer can be in decodes to the same state.
  for (int mask = 0; mask < 32; ++mask) {
    PrinterState s;
    s.paper = static_cast<PaperSupply>((mask & 3) % 3);
    s.cover_open = mask & 4;
    s.error = mask & 8;
    s.drawer_open = mask & 16;
    StatusAnswers answers{};
    for (int n = 1; n <= 4; ++n) answers[n - 1] = *status_answer(s, n);
    for (auto b : answers) EXPECT_TRUE(is_status_byte(b));
    const PrinterStatus got = decode_status(answers);
    EXPECT_EQ(got.online, s.prints()) << describe(s);
    EXPECT_EQ(got.cover_open, s.cover_open) << describe(s);
    EXPECT_EQ(got.error, s.error) << describe(s);
    EXPECT_EQ(got.drawer_open, s.drawer_open) << describe(s);
    EXPECT_EQ(static_cast<int>(got.paper), static_cast<int>(s.paper)) << describe(s);
  }
  EXPECT_FALSE(status_answer({}, 5));
}

TEST(PrinterStatus, RequestsAreFoundAcrossReadsAndInsideAJob) {
  using namespace std::string_literals;
  RequestScanner r;
  EXPECT_TRUE(r.feed("\x1b\x40text\x10"s).empty());
  EXPECT_TRUE(r.feed("\x04"s).empty());
  auto found = r.feed("\x02more\x10\x04\x04\x1dI\x43\x1d\x1d("s);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].kind, RequestKind::status);
  EXPECT_EQ(found[0].n, 2);
  EXPECT_EQ(found[0].end, 9u);
  EXPECT_EQ(found[1].n, 4);
  EXPECT_EQ(found[2].kind, RequestKind::identity);
  EXPECT_EQ(found[2].n, 0x43);
  EXPECT_EQ(found[2].end, 19u);
  // GS ( H function 48 carries four ID bytes; a GS ( of another kind is none.
  found = r.feed("H\x06\x00\x30\x30"s + "0042" + "\x1d(k\x03\x00\x31\x43\x05\x1dr\x01"s);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].kind, RequestKind::process_id);
  EXPECT_EQ(found[0].id, "0042");
  EXPECT_EQ(found[0].size, 11u);
  EXPECT_EQ(found[1].kind, RequestKind::paper);
  EXPECT_EQ(found[1].n, 1);

  EXPECT_TRUE(only_requests("\x10\x04\x01\x10\x04\x02"s));
  EXPECT_TRUE(only_requests("\x1dIB\x1dIC\x10\x04\x01"s));
  EXPECT_FALSE(only_requests("\x1b\x40\x10\x04\x01"s));
  EXPECT_FALSE(only_requests("\x10\x04"s));
  EXPECT_FALSE(only_requests(""));
}

TEST(PrinterStatus, WithPaperOutTheVirtualPrinterTakesTheJobAndPrintsNothing) {
  test::TempDir out;
  RunningPrinter printer(options_in(out.path(), parse_state("paper-level=out").value()));
  const Answer a =
      call("print_to_ip", {{"text", "Mesa 4\n"}, {"ip", "127.0.0.1"}, {"port", printer.port(0)}});
  // The printer took it, as a real one does; only the status can tell.
  EXPECT_EQ(a.json, json("Impreso OK en 127.0.0.1:" + std::to_string(printer.port(0))).dump());
  const auto jobs = printer.wait_for_jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(jobs[0].printed);
  EXPECT_FALSE(jobs[0].picture);
  auto with = [&](const char* ext) {
    auto p = jobs[0].base;
    p += ext;
    return p;
  };
  EXPECT_EQ(test::read_file(with(".bin")),
            std::string(escpos::initialise) + "Mesa 4\n" + escpos::job_trailer());
  EXPECT_FALSE(std::filesystem::exists(with(".png")));
  EXPECT_NE(jobs[0].log_line.find("nothing printed (paper-level=out)"), std::string::npos)
      << jobs[0].log_line;
}

}  // namespace
}  // namespace kestro::vprinter
