#include <gtest/gtest.h>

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
  EXPECT_EQ(caja.jobs()[0], std::string("\x1b\x40Hola\x1b\x64\x03\x1d\x56\x01"));

  r = cli({"Print_ticket"});
  EXPECT_EQ(r.out, "{\"err\":\"Command Print_ticket not found\"}\n");
  EXPECT_EQ(r.exit_code, 1);
  for (const auto& usage : std::vector<std::vector<std::string>>{{}, {"a", "{}", "b"}, {"--raw"}}) {
    r = cli(usage);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("usage: kestro-pos-cli"), std::string::npos);
    EXPECT_TRUE(r.out.empty());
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
      {"{", R"({"err":"invalid args: the arguments are not valid JSON"})"},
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

}  // namespace
}  // namespace kestro
