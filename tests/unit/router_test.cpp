/*
 * Drives the command Router with JSON or raw byte arguments and records what comes back through
 * the reply callback. Unknown names must be left unhandled and unanswered. Argument errors must be
 * answered exactly once with an error encoded as a JSON string, before the handler runs. Valid
 * arguments must reach the handler whatever extra keys come with them. Each test gets a fresh
 * AppState built from an empty initialiser, whose printer list reads back as [], and a Router over
 * it. Handlers that would print therefore stop at the configuration or address checks without
 * reaching the network.
 */
#include "commands/router.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/app_state.hpp"

namespace kestro {
namespace {

using nlohmann::json;

// Collects one routing outcome: whether the router claimed the name, how many times the callback
// fired, and the last reply's ok flag and text.
struct Answer {
  bool handled = false;
  int replies = 0;
  bool ok = false;
  std::string json;
};

// The callback only records. Counting replies lets tests demand exactly one answer for a handled
// call and none for an unknown name.
Answer call(const Router& router, std::string_view name, const CallArgs& args) {
  Answer a;
  a.handled = router.handle(name, args, [&a](bool ok, std::string text) {
    ++a.replies;
    a.ok = ok;
    a.json = std::move(text);
  });
  return a;
}

// Replies carry the message encoded as a JSON string, quotes and escapes included, so expected
// texts go through the same dump.
std::string err(std::string_view text) { return json(std::string(text)).dump(); }

class RouterTest : public ::testing::Test {
 protected:
  AppState state{{}};
  Router router{state, nullptr};
};

TEST_F(RouterTest, UnknownNamesAreNotHandledAndNotAnswered) {
  // Names must match exactly; case changes, a trailing space, prefixes and dotted names all miss.
  for (const char* name : {"Print_ticket", "print_ticket ", "print", "", "PRINT_TEST", "app.name"}) {
    SCOPED_TRACE(name);
    const auto a = call(router, name, json::object());
    EXPECT_FALSE(a.handled);
    EXPECT_EQ(a.replies, 0);
  }
  // The not-found text splices the name in verbatim, hence the double space from the trailing
  // blank.
  EXPECT_EQ(command_not_found_text("print_ticket "), "Command print_ticket  not found");
}

TEST_F(RouterTest, ArgumentErrorsStopBeforeTheHandler) {
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  // Every argument error is framed as "invalid args `key` for command `name`: " followed by the
  // reason.
  const std::string ticket_frame = "invalid args `text` for command `print_ticket`: ";
  // The first failing key is reported, in the command's key order. So print_ticket with no
  // arguments, or with a JSON array, names text rather than role. Keys are case-sensitive, so
  // "Role" counts as missing.
  const Case cases[] = {
      {"print_ticket",
       {{"text", "x"}},
       "invalid args `role` for command `print_ticket`: command print_ticket missing required key role"},
      {"print_ticket", json::object(), ticket_frame + "command print_ticket missing required key text"},
      {"print_ticket", json::array({"x", "caja"}),
       ticket_frame + "command print_ticket missing required key text"},
      {"print_ticket",
       {{"text", nullptr}, {"role", "caja"}},
       ticket_frame + "invalid type: null, expected a string"},
      {"print_ticket",
       {{"text", "x"}, {"Role", "caja"}},
       "invalid args `role` for command `print_ticket`: command print_ticket missing required key role"},
      {"print_test",
       {{"ip", 5}, {"port", 9100}},
       "invalid args `ip` for command `print_test`: invalid type: integer `5`, expected a string"},
      {"print_to_ip",
       {{"text", "x"}, {"ip", "a"}, {"port", 65536}},
       "invalid args `port` for command `print_to_ip`: invalid value: integer `65536`, expected u16"},
      {"print_to_ip",
       {{"text", "x"}, {"ip", "a"}, {"port", -1}},
       "invalid args `port` for command `print_to_ip`: invalid value: integer `-1`, expected u16"},
      {"print_to_ip",
       {{"text", "x"}, {"ip", "a"}, {"port", 9100.5}},
       "invalid args `port` for command `print_to_ip`: invalid type: floating point `9100.5`, expected u16"},
      {"print_to_ip",
       {{"text", "x"}, {"ip", "a"}, {"port", "9100"}},
       "invalid args `port` for command `print_to_ip`: invalid type: string \"9100\", expected u16"},
      {"print_to_ip",
       {{"text", "x"}, {"ip", "a"}, {"port", nullptr}},
       "invalid args `port` for command `print_to_ip`: invalid type: null, expected u16"},
      {"print_to_ip",
       {{"text", "x"}, {"ip", "a"}, {"port", true}},
       "invalid args `port` for command `print_to_ip`: invalid type: boolean `true`, expected u16"},
      {"identify_printers", json::object(),
       "invalid args `addresses` for command `identify_printers`: command identify_printers missing "
       "required key addresses"},
      {"identify_printers",
       {{"addresses", "127.0.0.1"}},
       "invalid args `addresses` for command `identify_printers`: invalid type: string \"127.0.0.1\", "
       "expected a sequence of IPv4 addresses"},
      {"identify_printers",
       {{"addresses", {"127.0.0.1", "[::1]"}}},
       "invalid args `addresses` for command `identify_printers`: invalid value: string \"[::1]\", expected "
       "an IPv4 address"},
      {"identify_printers",
       {{"addresses", {"127.0.0.1", 5}}},
       "invalid args `addresses` for command `identify_printers`: invalid value: integer `5`, expected an "
       "IPv4 address"},
      {"identify_printers",
       {{"addresses", {"127.0.0.1:9100"}}},
       "invalid args `addresses` for command `identify_printers`: invalid value: string \"127.0.0.1:9100\", "
       "expected an IPv4 address"},
      {"identify_printers",
       {{"addresses", json::array()}, {"port", 70000}},
       "invalid args `port` for command `identify_printers`: invalid value: integer `70000`, expected u16"},
      {"set_printers", json::object(),
       "invalid args `printers` for command `set_printers`: command set_printers missing required key "
       "printers"},
      {"set_printers",
       {{"printers", json::object()}},
       "invalid args `printers` for command `set_printers`: invalid type: map, expected a sequence"},
      {"set_printers",
       {{"printers", json::array({{{"ip", "a"}, {"port", 1}, {"name", "n"}}})}},
       "invalid args `printers` for command `set_printers`: missing field `role`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto a = call(router, c.name, c.args);
    // Refused calls still count as handled and are answered exactly once with ok false.
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.replies, 1);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, err(c.error));
  }
}

TEST_F(RouterTest, RawPayloadFailsOnTheFirstKeyOnly) {
  // A bytes payload has no keys, so a command that reads any key fails on its first one.
  const RawPayload raw{"\x1b\x40hola"};
  EXPECT_EQ(
      call(router, "print_ticket", raw).json,
      err("invalid args `text` for command `print_ticket`: command print_ticket expected a value for key "
          "text but the IPC call used a bytes payload"));
  EXPECT_EQ(
      call(router, "print_test", raw).json,
      err("invalid args `ip` for command `print_test`: command print_test expected a value for key ip but "
          "the IPC call used a bytes payload"));
  // No key to read: they run.
  const auto printers = call(router, "get_printers", raw);
  EXPECT_TRUE(printers.ok);
  EXPECT_EQ(printers.json, "[]");
  // open_drawer reads no key, so it runs and then fails for lack of a caja printer in the empty
  // list.
  EXPECT_EQ(call(router, "open_drawer", raw).json, err("No hay impresora de caja configurada"));
}

TEST_F(RouterTest, ValidArgumentsReachTheHandlerWhateverElseIsPassed) {
  // An unparsable ip proves the handler ran without touching the network.
  const auto a = call(router, "print_to_ip",
                      json{{"text", ""}, {"ip", "host"}, {"port", 65535}, {"extra", {1, 2}}, {"state", "x"}});
  // The extra keys, including one named state, are ignored. An empty text and port 65535 pass the
  // argument checks, and the handler's own address check then gives this "Error:"-prefixed
  // message.
  EXPECT_EQ(a.json, err("Error: IP invalida: invalid socket address syntax"));
  EXPECT_EQ(call(router, "print_test", json{{"ip", "host"}, {"port", 0}}).json,
            err("Error: IP invalida: invalid socket address syntax"));
  // A state key in the arguments does not change the printers the handler sees; the list stays
  // empty.
  EXPECT_EQ(call(router, "print_ticket", json{{"text", ""}, {"role", ""}, {"state", {{"printers", 1}}}}).json,
            err("No hay impresoras configuradas"));
  // get_printers ignores any keys given and still answers with the empty list.
  const auto got = call(router, "get_printers", json{{"state", nullptr}, {"x", 1}});
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, "[]");
}

}  // namespace
}  // namespace kestro
