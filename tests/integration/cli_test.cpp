#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/command_reference.hpp"
#include "commands/router.hpp"
#include "printing/escpos.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestro {
namespace {

class Cli : public ::testing::Test {
 protected:
  test::ProcessResult cli(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), KESTRO_CLI_PATH);
    return test::run_process(args, input, {{"APPDATA", dir_.path().string()}});
  }
  test::TempDir dir_;
};

TEST_F(Cli, ASavedListIsWhatTheNextRunLoads) {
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
    const auto r = cli({"set_printers", c.args});
    EXPECT_EQ(r.out, c.out + "\n");
    EXPECT_EQ(r.exit_code, 1);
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
    const auto r = cli(c.args, c.input);
    EXPECT_EQ(r.exit_code, 2) << c.says;
    EXPECT_EQ(r.out, "") << c.says;
    EXPECT_EQ(r.err.substr(0, c.says.size()), c.says);
    EXPECT_NE(r.err.find("usage: kestro-pos-cli"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kestro
