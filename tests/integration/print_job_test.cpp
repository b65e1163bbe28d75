// Jobs as a page sends them through the router: exact bytes with `bytes`, a
// code page with `encoding`, today's framing with neither; and each refusal,
// which leaves the printer untouched.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/router.hpp"
#include "common/base64.hpp"
#include "support/loopback.hpp"

namespace kestro {
namespace {

using nlohmann::json;
using test::FakePrinter;
using namespace std::string_literals;

// Every text job is expected to arrive wrapped between this prefix and the trailer below, as in
// `init + body + trailer`, so the byte checks further down compare whole jobs and not just their
// middles.
const std::string init = "\x1b\x40"s;
const std::string trailer = "\x1b\x64\x03\x1d\x56\x01"s;

// The router's answer as the reply gave it: `json` is the raw JSON text, compared against
// `ok_text` output rather than parsed.
struct Answer {
  bool ok = false;
  std::string json;
};

// The reply writes into a local that is returned right after `handle`, so this helper relies on
// the print commands answering before `handle` returns. It also expects `handle` to report true
// for every command name the tests use.
Answer call(const Router& router, std::string_view name, const json& args) {
  Answer a;
  EXPECT_TRUE(router.handle(name, args, [&a](bool ok, std::string text) { a = {ok, std::move(text)}; }));
  return a;
}

// Replies carry a JSON string, so expected messages are encoded the same way, quotes and escapes
// included; for example, `Impreso OK` becomes `"Impreso OK"`.
std::string ok_text(std::string_view text) { return json(std::string(text)).dump(); }

// Each value from 0 to 255 once, so a path that dropped NUL, changed high bytes or stopped early
// would show up as a different job.
std::string every_byte() {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  return all;
}

TEST(PrintJob, BytesArriveExactlyAsDecodedOnBothCommands) {
  FakePrinter printer("127.0.0.41");
  AppState state({{printer.host(), printer.port(), "Caja", "caja"}});
  const Router router(state, nullptr);
  const std::string all = every_byte();
  const json to_ip = {{"bytes", encode_base64(all)}, {"ip", printer.host()}, {"port", printer.port()}};
  EXPECT_EQ(call(router, "print_to_ip", to_ip).json,
            ok_text("Impreso OK en 127.0.0.41:" + std::to_string(printer.port())));
  const auto ticket = call(router, "print_ticket", {{"bytes", encode_base64(all)}, {"role", "caja"}});
  EXPECT_TRUE(ticket.ok);
  EXPECT_EQ(ticket.json, ok_text("Impreso OK en Caja (127.0.0.41)"));
  // An empty job is a connection with nothing on it; `encoding: null` means none.
  EXPECT_TRUE(call(router, "print_ticket", {{"bytes", ""}, {"encoding", nullptr}, {"role", "caja"}}).ok);
  // Three jobs: the two full ones and the empty one, which still opens a connection and is
  // recorded as "".
  ASSERT_TRUE(printer.wait_for_jobs(3));
  EXPECT_EQ(printer.jobs(), (std::vector<std::string>{all, all, ""}));
}

TEST(PrintJob, TheLargestJobIsSixteenMebibytes) {
  FakePrinter printer("127.0.0.42");
  AppState state({});
  const Router router(state, nullptr);
  // `16u << 20` is 16,777,216 bytes, exactly the limit. The second call adds one byte, which must
  // be refused.
  const std::string limit(16u << 20, '\xAA');
  const auto sent = call(router, "print_to_ip",
                         {{"bytes", encode_base64(limit)}, {"ip", printer.host()}, {"port", printer.port()}});
  EXPECT_TRUE(sent.ok) << sent.json;
  const auto over =
      call(router, "print_to_ip",
           {{"bytes", encode_base64(limit + "x")}, {"ip", printer.host()}, {"port", printer.port()}});
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.json,
            ok_text("invalid args `bytes` for command `print_to_ip`: the decoded job is larger than 16 MiB"));
  // Only one job arrives and `accepted` stays 1, so the oversized job was refused before any
  // connection was made.
  ASSERT_TRUE(printer.wait_for_jobs(1));
  EXPECT_EQ(printer.jobs()[0].size(), limit.size());
  EXPECT_EQ(printer.accepted(), 1u);
}

TEST(PrintJob, EachEncodingSelectsItsTableAndConvertsTheText) {
  FakePrinter printer("127.0.0.43");
  AppState state({{printer.host(), printer.port(), "Barra", "barra"}});
  const Router router(state, nullptr);
  // The literal is UTF-8. Each case below lists its select sequence, then the same text as that
  // code page encodes it; where a page has no euro sign, the expected body shows `?` in its place.
  const std::string text = "Caf\xC3\xA9 3,00 \xE2\x82\xAC \xC2\xA1\xC3\xB1!\n";  // Café 3,00 € ¡ñ!
  struct Case {
    const char* name;
    std::string select_and_body;
  };
  const std::vector<Case> cases{
      {"cp437",
       "\x1bt\x00"s
       "Caf\x82 3,00 ? \xAD\xA4!\n"s},
      {"cp850",
       "\x1bt\x02"s
       "Caf\x82 3,00 ? \xAD\xA4!\n"s},
      {"cp858",
       "\x1bt\x13"s
       "Caf\x82 3,00 \xD5 \xAD\xA4!\n"s},
      {"cp1252",
       "\x1bt\x10"s
       "Caf\xE9 3,00 \x80 \xA1\xF1!\n"s},
      {"iso-8859-15",
       "\x1bt\x28"s
       "Caf\xE9 3,00 \xA4 \xA1\xF1!\n"s},
  };
  // Every case is sent twice, first by role and then by address, so the printer's jobs arrive in
  // pairs: case i is at `jobs[2 * i]` and `jobs[2 * i + 1]`. With five cases plus the last call,
  // that is 11 jobs.
  for (const auto& c : cases) {
    EXPECT_TRUE(call(router, "print_ticket", {{"text", text}, {"encoding", c.name}, {"role", "barra"}}).ok);
    EXPECT_TRUE(call(router, "print_to_ip",
                     {{"text", text}, {"encoding", c.name}, {"ip", printer.host()}, {"port", printer.port()}})
                    .ok);
  }
  // Neither argument: the UTF-8 text framed as it always was.
  EXPECT_TRUE(call(router, "print_ticket", {{"text", text}, {"role", "barra"}}).ok);
  ASSERT_TRUE(printer.wait_for_jobs(2 * cases.size() + 1));
  const auto jobs = printer.jobs();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string expected = init + cases[i].select_and_body + trailer;
    EXPECT_EQ(jobs[2 * i], expected) << cases[i].name;
    EXPECT_EQ(jobs[2 * i + 1], expected) << cases[i].name;
  }
  // Without `encoding` the text gets no select sequence and no conversion: the UTF-8 bytes sit
  // between the usual framing.
  EXPECT_EQ(jobs.back(), init + text + trailer);
}

TEST(PrintJob, RefusalsNameTheArgumentAndPrintNothing) {
  FakePrinter printer("127.0.0.44");
  AppState state({{printer.host(), printer.port(), "Caja", "caja"}});
  const Router router(state, nullptr);
  const std::string names = "expected one of cp437, cp850, cp858, cp1252, iso-8859-15";
  struct Case {
    json args;
    std::string ticket_error;  // the reason after the frame; print_to_ip gives the same
  };
  // Each message holds `{}` where the command name goes, so one table serves both commands.
  const std::vector<Case> cases{
      {json::object(), "invalid args `text` for command `{}`: command {} missing required key text"},
      {{{"text", "a"}, {"bytes", "QQ=="}},
       "invalid args `bytes` for command `{}`: give exactly one of `text` and `bytes`, not both"},
      {{{"bytes", "QQ"}},
       "invalid args `bytes` for command `{}`: not standard base64 (RFC 4648, padding required)"},
      {{{"bytes", "QQ==garbage!"}},
       "invalid args `bytes` for command `{}`: not standard base64 (RFC 4648, padding required)"},
      {{{"bytes", "QU I="}},
       "invalid args `bytes` for command `{}`: not standard base64 (RFC 4648, padding required)"},
      {{{"bytes", 7}},
       "invalid args `bytes` for command `{}`: invalid type: integer `7`, expected a base64 string"},
      {{{"bytes", "QQ=="}, {"encoding", "cp858"}},
       "invalid args `encoding` for command `{}`: applies only to `text`, not to `bytes`; with `text` " +
           names},
      {{{"text", "a"}, {"encoding", "CP858"}},
       "invalid args `encoding` for command `{}`: unknown code page \"CP858\", " + names},
      {{{"text", "a"}, {"encoding", "utf-8"}},
       "invalid args `encoding` for command `{}`: unknown code page \"utf-8\", " + names},
      {{{"text", "a"}, {"encoding", 858}},
       "invalid args `encoding` for command `{}`: invalid type: integer `858`, " + names},
      {{{"text", "a"}, {"encoding", json::array({"cp858"})}},
       "invalid args `encoding` for command `{}`: invalid type: sequence, " + names},
  };
  // Replaces every `{}`, searching from the start each time; for example, `command {} missing
  // required key text` becomes `command print_ticket missing required key text`.
  const auto fill = [](std::string text, const std::string& command) {
    for (std::size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, command);
    return text;
  };
  for (const auto& c : cases) {
    // Each copy gets the target and port arguments its command needs, so the only fault left is
    // the one the case is testing.
    json ticket = c.args, to_ip = c.args;
    ticket["role"] = "caja";
    to_ip["ip"] = printer.host();
    to_ip["port"] = printer.port();
    const auto a = call(router, "print_ticket", ticket);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, ok_text(fill(c.ticket_error, "print_ticket"))) << c.args.dump();
    const auto b = call(router, "print_to_ip", to_ip);
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.json, ok_text(fill(c.ticket_error, "print_to_ip"))) << c.args.dump();
  }
  // A good job still needs the arguments after it.
  EXPECT_EQ(
      call(router, "print_ticket", {{"bytes", "QQ=="}}).json,
      ok_text(
          "invalid args `role` for command `print_ticket`: command print_ticket missing required key role"));
  // Zero connections accepted shows that no refused job, including the one missing `role`, reached
  // the printer.
  EXPECT_EQ(printer.accepted(), 0u);
}

}  // namespace
}  // namespace kestro
