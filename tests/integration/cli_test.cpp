// kestro-pos-cli as a program, one table for both systems: by default the CLI
// this test was built with; with KESTRO_CLI_COMMAND the command it names in its
// place (words apart by spaces), as scripts/windows-check.sh runs this binary
// against kestro-pos-cli.exe under Wine. A Windows program under Wine takes
// APPDATA from its Wine prefix, whatever this environment says: there
// KESTRO_CLI_APPDATA names that folder, of a prefix the run made for itself, and
// each case starts and ends with the program's data in it (KestroPOS) removed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "commands/command_reference.hpp"
#include "commands/router.hpp"
#include "common/base64.hpp"
#include "printing/code_page.hpp"
#include "printing/escpos.hpp"
#include "support/cups_server.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "tools/running_printer.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> cli_command() {
  const char* named = std::getenv("KESTRO_CLI_COMMAND");
  if (!named || !*named) return {KESTRO_CLI_PATH};
  std::vector<std::string> words;
  std::istringstream in(named);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(appdata() / "KestroPOS"); }
  void TearDown() override { fs::remove_all(appdata() / "KestroPOS"); }

  test::ProcessResult cli(std::vector<std::string> args, const std::string& input = "") {
    const auto command = cli_command();
    args.insert(args.begin(), command.begin(), command.end());
    auto r = test::run_process(args, input, {{"APPDATA", appdata().string()}});
    // Windows writes standard error in text mode, its lines ending in CR LF (standard
    // output is binary: the same bytes as on Linux).
    if (windows())
      for (auto at = r.err.find("\r\n"); at != std::string::npos; at = r.err.find("\r\n", at))
        r.err.erase(at, 1);
    return r;
  }
  fs::path appdata() const {
    const char* named = std::getenv("KESTRO_CLI_APPDATA");
    return named && *named ? fs::path(named) : dir_.path();
  }
  // The CLI is the Windows program: what a case does differently there says why.
  static bool windows() {
    const std::string program = cli_command().back();
    return program.size() > 4 && program.substr(program.size() - 4) == ".exe";
  }
  // Under Wine each call starts a Windows process, most of a second; what is the
  // same code on both systems and meets nothing of the system's (the words of the
  // command line, the help texts) is left to the Linux run.
  static constexpr const char* same_on_both = "the same code on both systems: checked on Linux";
  test::TempDir dir_;
};

const std::string init(escpos::initialise);
const std::string trailer = escpos::job_trailer();

std::string all_byte_values() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

TEST_F(Cli, ASavedListIsWhatTheNextRunLoads) {
  // Under Wine the station case below saves a list and prints through it from the next run.
  if (windows()) GTEST_SKIP() << same_on_both;
  const std::string list =
      R"([{"ip":"127.0.0.41","port":9100,"name":"Caja","role":"caja"},["127.0.0.42",9101,"Cocina","cocina"]])";
  auto r = cli({"get_printers"});
  EXPECT_EQ(r.out, "{\"ok\":[]}\n");
  EXPECT_EQ(r.exit_code, 0);
  r = cli({"set_printers", R"({"printers":)" + list + "}"});
  EXPECT_EQ(r.out, "{\"ok\":\"2 impresoras configuradas\"}\n");
  r = cli({"get_printers"});
  EXPECT_EQ(r.out, R"({"ok":[{"ip":"127.0.0.41","port":9100,"name":"Caja","role":"caja"},)"
                   R"({"ip":"127.0.0.42","port":9101,"name":"Cocina","role":"cocina"}]})"
                   "\n");
  // A refused list changes neither the list nor the file.
  r = cli({"set_printers", R"({"printers":[{"ip":"x"}]})"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "{\"err\":\"invalid args `printers` for command `set_printers`: missing field `port`\"}\n");
  EXPECT_NE(cli({"get_printers"}).out.find("127.0.0.42"), std::string::npos);
}

TEST_F(Cli, PrintsThroughTheLoadedListAndReportsRejections) {
  test::FakePrinter caja("127.0.0.43");
  cli({"set_printers",
       R"({"printers":[["127.0.0.43",)" + std::to_string(caja.port()) + R"(,"Caja","caja"]]})"});
  auto r = cli({"print_ticket", R"({"text":"Hola","role":"caja"})"});
  EXPECT_EQ(r.out, "{\"ok\":\"Impreso OK en Caja (127.0.0.43)\"}\n");
  EXPECT_EQ(r.exit_code, 0);
  r = cli({"--raw", "print_ticket"}, "Hola");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("but the IPC call used a bytes payload"), std::string::npos);
  r = cli({"--raw", "open_drawer"}, "\x01\x02");
  EXPECT_EQ(r.out, "{\"ok\":\"Cajon abierto\"}\n");
  ASSERT_TRUE(caja.wait_for_jobs(2));
  EXPECT_EQ(caja.jobs()[0], std::string(escpos::initialise) + "Hola" + escpos::job_trailer());
  if (windows()) return;  // same_on_both

  // A name that is no command is a usage error naming the nearest one; nothing is called.
  for (const auto& slip : std::vector<std::vector<std::string>>{
           {"Print_ticket"}, {"print_tiket", R"({"text":"x","role":"caja"})"}, {"--raw", "print_tickets"}}) {
    r = cli(slip);
    EXPECT_EQ(r.exit_code, 2) << slip[0];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("did you mean `print_ticket`?"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Commands: print_ticket print_to_ip"), std::string::npos) << r.err;
  }
  r = cli({"xyzzy"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("no command is called `xyzzy`\n"), std::string::npos) << r.err;
  ASSERT_EQ(caja.jobs().size(), 2u);
  for (const auto& usage : std::vector<std::vector<std::string>>{
           {}, {"get_printers", "{"}, {"a", "{}", "b"}, {"--raw"}, {"get_printers", "@"}}) {
    r = cli(usage);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("usage: kestro-pos-cli"), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
}

// help COMMAND prints what the README's reference holds for it, help alone
// every command; a name that is no command is a usage error.
TEST_F(Cli, HelpNamesEachCommandsKeysAndReplies) {
  if (windows()) GTEST_SKIP() << same_on_both;
  auto r = cli({"help", "print_ticket"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, command_help_text(*find_command_doc("print_ticket")));
  for (const char* text :
       {"\n  text ", "\n  bytes ", "\n  encoding ", "\n  role ", "\"Impreso OK en {name} ({ip})\"",
        "\"No hay impresoras configuradas\"", "invalid args `{key}` for command `{name}`"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << " in\n" << r.out;
  r = cli({"help"});
  EXPECT_EQ(r.exit_code, 0);
  for (const Command& c : command_table())
    EXPECT_NE(r.out.find("  " + std::string(c.name) + " "), std::string::npos);
  EXPECT_EQ(cli({"help", "--markdown"}).out, command_reference_markdown());
  r = cli({"help", "print_tiket"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("did you mean `print_ticket`?"), std::string::npos) << r.err;
  EXPECT_EQ(cli({"help", "a", "b"}).exit_code, 2);
  // Each example's arguments are taken as written (aimed here at a port nothing listens on).
  const std::uint16_t nobody = test::unused_port("127.0.0.46");
  for (const CommandDoc& doc : command_reference()) {
    if (doc.example.empty()) continue;
    auto args = nlohmann::json::parse(doc.example);
    if (args.contains("ip")) args["ip"] = "127.0.0.46", args["port"] = nobody;
    r = cli({std::string(doc.name), args.dump()});
    EXPECT_EQ(r.out.find("invalid args"), std::string::npos) << doc.name << ": " << r.out;
  }
}

// Arguments go through the window's reader: what a page would be refused, the
// CLI refuses with the same text, and nothing nested without bound is written
// out again (60,000 levels once overflowed the stack).
TEST_F(Cli, ReadsArgumentsAsTheWindowDoes) {
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  const std::string rec = R"("ip":"127.0.0.1","name":"n","role":"r")";
  struct Case {
    std::string args;
    std::string out;
  };
  const Case cases[] = {
      {R"({"printers":)" + deep + "}",
       R"x({"err":"invalid args: recursion limit exceeded (more than 128 levels)"})x"},
      {R"({"printers":[{"port":-0,)" + rec + "}]}",
       R"({"err":"invalid args `printers` for command `set_printers`: invalid value: integer `-0`, expected u16"})"},
      {R"({"printers":[{"port":1,)" + rec + R"(}],"printers":[]})",
       R"({"err":"invalid args `printers` for command `set_printers`: duplicate field `printers`"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 80));
    // A Windows command line holds 32,767 characters: there they come on standard input.
    const auto r = windows() ? cli({"set_printers", "-"}, c.args) : cli({"set_printers", c.args});
    EXPECT_EQ(r.out, c.out + "\n");
    EXPECT_EQ(r.exit_code, 1);
    // The deepest is what Windows' smaller stack could fail; the rest is same_on_both.
    if (windows()) return;
  }
  EXPECT_EQ(cli({"get_printers"}).out, "{\"ok\":[]}\n");  // nothing was stored
}

// The system caps one argument near 128 KiB; a long ticket comes on standard
// input ("-") or from a file ("@PATH") and reaches the printer unchanged.
TEST_F(Cli, AFiveMegabyteTicketFromStandardInputOrAFileReachesThePrinterByteForByte) {
  test::FakePrinter caja("127.0.0.44");
  cli({"set_printers",
       R"({"printers":[["127.0.0.44",)" + std::to_string(caja.port()) + R"(,"Caja","caja"]]})"});
  std::string ticket;
  for (int line = 0; ticket.size() < 5 * 1024 * 1024; ++line)
    ticket += "Mesa " + std::to_string(line) + " \"Café\" \\ ½ ración\t2,50\n";
  const std::string args = nlohmann::json{{"text", ticket}, {"role", "caja"}}.dump();
  const auto file = dir_.path() / "ticket grande ñ.json";
  test::write_file(file, args);

  auto r = cli({"print_ticket", "-"}, args);
  EXPECT_EQ(r.out, "{\"ok\":\"Impreso OK en Caja (127.0.0.44)\"}\n") << r.err;
  EXPECT_EQ(r.exit_code, 0);
  r = cli({"print_ticket", "@" + file.string()});
  EXPECT_EQ(r.out, "{\"ok\":\"Impreso OK en Caja (127.0.0.44)\"}\n") << r.err;
  EXPECT_EQ(r.exit_code, 0);

  ASSERT_TRUE(caja.wait_for_jobs(2, std::chrono::seconds(30)));
  const std::string job = "\x1b\x40" + ticket + "\x1b\x64\x03\x1d\x56\x01";
  for (const auto& got : caja.jobs()) {
    EXPECT_EQ(got.size(), job.size());
    EXPECT_TRUE(got == job) << "the job differs from the ticket";
  }
}

TEST_F(Cli, HelpGoesToStandardOutputAndUsageErrorsToStandardError) {
  for (const std::string help : {"--help", "-h"}) {
    if (windows()) break;  // same_on_both
    const auto r = cli({help});
    EXPECT_EQ(r.exit_code, 0) << help;
    EXPECT_EQ(r.out.rfind("usage: kestro-pos-cli", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("@FILE"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string says;  // on standard error, before the usage text
  };
  const std::string missing = (dir_.path() / "no-such.json").string();
  const std::vector<Case> cases{
      {{}, "", "kestro-pos-cli: no command\n"},
      {{"--subnet", "x"}, "", "kestro-pos-cli: --subnet takes no arguments\n"},
      {{"get_printers", "@" + missing},
       "",
       "kestro-pos-cli: cannot read ARGS_JSON file " + missing + ": it does not exist or cannot be opened\n"},
      {{"get_printers", "@" + dir_.path().string()},
       "",
       "kestro-pos-cli: cannot read ARGS_JSON file " + dir_.path().string() + ": it is a folder\n"},
      // Where the JSON stops (the last byte the reader took) and what it expected there.
      {{"print_ticket", R"({"text":"x",)"},
       "",
       "kestro-pos-cli: ARGS_JSON is not valid JSON at byte 13 (line 1, column 13): syntax error while "
       "parsing "
       "object key - unexpected end of input; expected string literal\n"},
      {{"print_ticket", "-"},
       "{\n  \"text\": \"ñ\",\n  \"role\" \"caja\"\n}",
       "kestro-pos-cli: ARGS_JSON is not valid JSON at byte 33 (line 3, column 15): syntax error while "
       "parsing "
       "object separator - unexpected string literal; expected ':'\n"},
      {{"get_printers", "{} x"},
       "",
       "kestro-pos-cli: ARGS_JSON is not valid JSON at byte 4 (line 1, column 4): syntax error while "
       "parsing "
       "value "
       "- invalid literal; last read: '{} x'; expected end of input\n"},
      {{"get_printers", "-"},
       "",
       "kestro-pos-cli: ARGS_JSON is not valid JSON at byte 1 (line 1, column 1): "
       "syntax error while parsing value - unexpected end of input; expected '[', '{', "
       "or a literal\n"},
  };
  for (const auto& c : cases) {
    // Under Wine, only what opens a file; the rest is same_on_both.
    if (windows() && !(c.args.size() == 2 && c.args[1].starts_with("@"))) continue;
    const auto r = cli(c.args, c.input);
    EXPECT_EQ(r.exit_code, 2) << c.says;
    EXPECT_EQ(r.out, "") << c.says;
    EXPECT_EQ(r.err.substr(0, c.says.size()), c.says);
    EXPECT_NE(r.err.find("usage: kestro-pos-cli"), std::string::npos) << r.err;
  }
}

// The printer commands on a station of the virtual printer: accents as sent,
// the scan, the strict address, the status, an argument file with an accented
// name, and each call's line in the job log under APPDATA.
TEST_F(Cli, ThePrinterCommandsReachAStationAndTheJobLog) {
  vprinter::RunningPrinter caja({"127.0.0.47:0"}, vprinter::Paper::mm80, dir_.path() / "out");
  const std::string port = std::to_string(caja.port(0));
  EXPECT_EQ(cli({"set_printers",
                 R"({"printers":[{"ip":"127.0.0.47","port":)" + port + R"(,"name":"Caja","role":"caja"}]})"})
                .out,
            "{\"ok\":\"1 impresoras configuradas\"}\n");
  test::write_file(dir_.path() / "Año.json", R"({"ip":"127.0.0.47","port":)" + port + "}");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"print_ticket", R"({"text":"Cañas y café\n","role":"caja"})"},
       R"x({"ok":"Impreso OK en Caja (127.0.0.47)"})x"},
      {{"open_drawer"}, R"({"ok":"Cajon abierto"})"},
      {{"scan_printers", R"({"port":)" + port + "}"}, R"({"ok":["127.0.0.47"]})"},
      {{"print_to_ip", R"({"text":"x","ip":"127.0.0.047","port":)" + port + "}"},
       R"({"err":"Error: IP invalida: invalid socket address syntax"})"},
      {{"printer_status", R"({"ip":"127.0.0.47","port":)" + port + "}"},
       R"({"ok":{"online":true,"cover_open":false,"paper":"ok","error":false,"drawer_open":false}})"},
      {{"print_test", "@" + (dir_.path() / "Año.json").string()},
       R"({"ok":"Test enviado a 127.0.0.47:)" + port + "\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(cli(c.args).out, c.out + "\n") << c.args[0];

  const auto log = cli({"log", "--lines", "2"});
  EXPECT_EQ(log.exit_code, 0);
  EXPECT_TRUE(
      std::regex_search(log.out, std::regex(R"((^|\n)\S+ printer_status printer="" address="127\.0\.0\.47:)" +
                                            port + R"(" bytes=12 ms=[0-9]+ ok \{"online":true)")))
      << log.out;
  const auto jobs = caja.wait_for_jobs(1);
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(test::read_file(jobs[0].base.string() + ".bin"), init + "Cañas y café\n" + trailer);
}

// The page's `bytes` and `encoding` jobs: every byte value arrives unchanged, and
// each code page converts to the bytes this system's own tables give (under
// Wine: the Windows program's bytes against Linux's); what cannot be done is
// refused with the page's texts.
TEST_F(Cli, BytesAndCodePagesReachThePrinterAsTheTablesSay) {
  test::FakePrinter printer("127.0.0.48");
  const std::string port = std::to_string(printer.port());
  const std::string bytes = encode_base64(all_byte_values());
  cli({"set_printers", R"({"printers":[["127.0.0.48",)" + port + R"(,"Caja","caja"]]})"});
  const std::string at = R"("ip":"127.0.0.48","port":)" + port;
  EXPECT_EQ(cli({"print_to_ip", R"({"bytes":")" + bytes + "\"," + at + "}"}).out,
            "{\"ok\":\"Impreso OK en 127.0.0.48:" + port + "\"}\n");
  EXPECT_EQ(cli({"print_ticket", R"({"bytes":")" + bytes + R"(","role":"caja"})"}).out,
            "{\"ok\":\"Impreso OK en Caja (127.0.0.48)\"}\n");
  const std::string text = "Café ñ Ñ ¿¡ áéíóú ü € ☃ 😀\n";
  for (const std::string_view page : code_page_names) {
    const nlohmann::json args{
        {"text", text}, {"encoding", page}, {"ip", "127.0.0.48"}, {"port", printer.port()}};
    EXPECT_EQ(cli({"print_to_ip", args.dump()}).out, "{\"ok\":\"Impreso OK en 127.0.0.48:" + port + "\"}\n")
        << page;
  }
  ASSERT_TRUE(printer.wait_for_jobs(2 + code_page_names.size()));
  const auto jobs = printer.jobs();
  EXPECT_TRUE(jobs[0] == all_byte_values()) << "print_to_ip bytes";
  EXPECT_TRUE(jobs[1] == all_byte_values()) << "print_ticket bytes";
  for (std::size_t i = 0; i < code_page_names.size(); ++i) {
    const CodePage page = *code_page_named(code_page_names[i]);
    EXPECT_EQ(jobs[2 + i], init + "\x1bt" + static_cast<char>(escpos_table_number(page)) +
                               to_code_page(text, page) + trailer)
        << code_page_names[i];
  }
  // cp858: ESC t 19, the letters and the euro in its bytes, '?' for what it lacks.
  EXPECT_EQ(jobs[4],
            init + "\x1bt\x13" + "Caf\x82 \xa4 \xa5 \xa8\xad \xa0\x82\xa1\xa2\xa3 \x81 \xd5 ? ?\n" + trailer);

  const std::string names = "cp437, cp850, cp858, cp1252, iso-8859-15";
  struct Refusal {
    std::string command, args, key, reason;
  };
  const Refusal refusals[] = {
      {"print_to_ip", R"({"text":"x","bytes":"eA==",)" + at + "}", "bytes",
       "give exactly one of `text` and `bytes`, not both"},
      {"print_ticket", R"({"bytes":"eA","role":"caja"})", "bytes",
       "not standard base64 (RFC 4648, padding required)"},
      {"print_ticket", R"({"text":"x","encoding":"CP858","role":"caja"})", "encoding",
       "unknown code page \\\"CP858\\\", expected one of " + names},
      {"print_to_ip", R"({"bytes":"eA==","encoding":"cp858",)" + at + "}", "encoding",
       "applies only to `text`, not to `bytes`; with `text` expected one of " + names},
  };
  for (const Refusal& r : refusals) {
    const auto got = cli({r.command, r.args});
    EXPECT_EQ(got.out, "{\"err\":\"invalid args `" + r.key + "` for command `" + r.command +
                           "`: " + r.reason + "\"}\n");
    EXPECT_EQ(got.exit_code, 1);
  }
  EXPECT_EQ(printer.jobs().size(), 2 + code_page_names.size());
}

// A USB printer behind the system's queue, through a CUPS scheduler of the
// test's own (under Wine: Wine's spooler, OpenPrinterW, StartDocPrinterW with
// RAW, WritePrinter and EnumPrintersW, to that same scheduler).
TEST_F(Cli, PrintsEveryByteThroughASystemQueue) {
  test::CupsServer cups;
  EXPECT_TRUE(cups.inet_listeners().empty()) << ::testing::PrintToString(cups.inet_listeners());
  test::FakePrinter usb("127.0.0.49");
  cups.add_raw_queue("Caja", "socket://127.0.0.49:" + std::to_string(usb.port()));

  const auto listed = cli({"list_system_printers"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  std::string queue;  // Wine's spooler may put the scheduler's name before the queue's
  const auto queues = nlohmann::json::parse(listed.out);
  for (const auto& q : queues.at("ok")) {
    const std::string name = q.at("name");
    if (name == "Caja" || (name.size() > 5 && name.substr(name.size() - 5) == ":Caja")) queue = name;
  }
  ASSERT_FALSE(queue.empty()) << listed.out;
  const nlohmann::json args{{"bytes", encode_base64(all_byte_values())}, {"queue", queue}};
  EXPECT_EQ(cli({"print_to_queue", args.dump()}).out,
            (nlohmann::json{{"ok", "Impreso OK en " + queue}}.dump() + "\n"));
  EXPECT_EQ(cli({"print_to_queue", R"({"text":"x","queue":"Nada"})"}).out,
            "{\"err\":\"Error: La cola Nada no existe\"}\n");
  ASSERT_TRUE(usb.wait_for_jobs(1, std::chrono::seconds(20))) << cups.log();
  EXPECT_TRUE(usb.jobs()[0] == all_byte_values()) << "the queue's job";
}

}  // namespace
}  // namespace kestro
