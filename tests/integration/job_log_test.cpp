// The job log as the router writes it: read back with a parser (the times are
// checked for range, never matched as text), bounded under a long run, silent
// when it cannot be written, free of ticket text; and the start-up account of
// an unreadable printers.json, whose bytes a later set_printers keeps aside.
#include "joblog/job_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "commands/app_state.hpp"
#include "commands/router.hpp"
#include "common/utc_time.hpp"
#include "printers/printer_store.hpp"
#include "printing/print_commands.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::system_clock;

// One line as read back.
struct LogLine {
  // Time is rebuilt from the stamp to the millisecond; role is set only on lines that carry role=.
  Clock::time_point time;
  std::string command, printer, address, note;
  std::optional<std::string> role;
  bool fallback = false;
  std::size_t bytes = 0;
  long long ms = 0;
  bool ok = false;
  json reply;
};

// Takes one JSON string from the front of `rest`.
std::optional<std::string> take_json_string(std::string_view& rest) {
  // Scans to the closing quote, skipping the character after each backslash so an escaped quote
  // does not end the string, then lets the JSON parser decode the escapes; for "a\"b" address= the
  // scan stops at index 5, the value is a"b and rest becomes " address=".
  if (rest.empty() || rest[0] != '"') return std::nullopt;
  std::size_t i = 1;
  for (; i < rest.size() && rest[i] != '"'; ++i)
    if (rest[i] == '\\') ++i;
  // With no closing quote, nothing is taken and rest is left as it was.
  if (i >= rest.size()) return std::nullopt;
  const json s = json::parse(rest.substr(0, i + 1), nullptr, false);
  if (!s.is_string()) return std::nullopt;
  rest.remove_prefix(i + 1);
  return s.get<std::string>();
}

// Consumes word only when rest starts with it; otherwise rest stays unchanged, which lets optional
// parts be tried in turn.
bool take(std::string_view& rest, std::string_view word) {
  if (rest.substr(0, word.size()) != word) return false;
  rest.remove_prefix(word.size());
  return true;
}

// Reads a line as stamp, command, printer=, address=, an optional role= with an optional fallback
// flag, bytes= and ms=, an optional note=, then ok or error and one JSON reply that runs to the
// end of the line; any deviation gives nullopt.
std::optional<LogLine> parse_line(const std::string& text) {
  static const std::regex head(
      R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{3})Z ([a-z_]+) printer=)");
  std::smatch m;
  if (!std::regex_search(text, m, head)) return std::nullopt;
  using namespace std::chrono;
  const auto n = [&m](int i) { return std::stoi(m[i].str()); };
  const year_month_day date{year(n(1)), month(static_cast<unsigned>(n(2))), day(static_cast<unsigned>(n(3)))};
  // Rejects impossible fields: date.ok() catches a day such as April 31, and hour, minute and
  // second are bounded by hand.
  if (!date.ok() || n(4) > 23 || n(5) > 59 || n(6) > 59) return std::nullopt;
  LogLine l;
  l.time = sys_days(date) + hours(n(4)) + minutes(n(5)) + seconds(n(6)) + milliseconds(n(7));
  l.command = m[8].str();
  // rest begins right after "printer=", where the quoted printer name starts.
  std::string_view rest = std::string_view(text).substr(static_cast<std::size_t>(m.length(0)));
  auto printer = take_json_string(rest);
  if (!printer || !take(rest, " address=")) return std::nullopt;
  auto address = take_json_string(rest);
  if (take(rest, " role=")) {
    l.role = take_json_string(rest);
    if (!l.role) return std::nullopt;
    // fallback is looked for only after a role, so the flag cannot appear without one.
    l.fallback = take(rest, " fallback");
  }
  static const std::regex counts(R"(^ bytes=(\d+) ms=(\d+))");
  std::match_results<std::string_view::const_iterator> c;
  // The counts pattern is anchored with ^, so bytes= must follow the address or role part
  // directly.
  if (!address || !std::regex_search(rest.begin(), rest.end(), c, counts)) return std::nullopt;
  l.printer = *printer;
  l.address = *address;
  l.bytes = std::stoul(c[1].str());
  l.ms = std::stoll(c[2].str());
  rest.remove_prefix(static_cast<std::size_t>(c.length(0)));
  if (take(rest, " note=")) {
    auto note = take_json_string(rest);
    if (!note) return std::nullopt;
    l.note = *note;
  }
  if (take(rest, " ok "))
    l.ok = true;
  else if (!take(rest, " error "))
    return std::nullopt;
  // Whatever is left after " ok " or " error " must parse as a single JSON value.
  l.reply = json::parse(rest, nullptr, false);
  if (l.reply.is_discarded()) return std::nullopt;
  return l;
}

std::vector<LogLine> read_log(const fs::path& file) {
  std::vector<LogLine> lines;
  // A count of 1 << 30 asks for every line; an unparsable line fails the test but the others are
  // still returned.
  for (const std::string& text : last_log_lines(file, 1u << 30)) {
    auto l = parse_line(text);
    EXPECT_TRUE(l) << "not a log line: " << text;
    if (l) lines.push_back(*l);
  }
  return lines;
}

struct Answer {
  bool ok = false;
  std::string json;
  bool operator==(const Answer&) const = default;
};

// The reply given while handle runs is read as soon as handle returns; a false return from handle
// fails the test.
Answer call(const Router& router, const std::string& name, const json& args) {
  Answer a;
  EXPECT_TRUE(router.handle(name, args, [&a](bool ok, std::string text) { a = {ok, std::move(text)}; }));
  return a;
}

// Every printer command and set_printers, each way it can end.
struct Step {
  std::string name;
  json args;
};

// Twelve calls: tickets to a listening role, a refused role and no role; print_to_ip to a good
// address, with a port given as a string and with an address that does not parse; a test page; a
// drawer opened before and after the list is emptied; a status query to a refused port; and a list
// read and save.
std::vector<Step> all_commands(std::uint16_t caja, std::uint16_t refused, const std::string& text) {
  return {
      {"print_ticket", {{"text", text}, {"role", "caja"}}},
      {"print_ticket", {{"text", text}, {"role", "cocina"}}},
      {"print_ticket", {{"text", text}}},
      {"print_to_ip", {{"text", text}, {"ip", "127.0.0.61"}, {"port", caja}}},
      {"print_to_ip", {{"text", text}, {"ip", "127.0.0.61"}, {"port", "9100"}}},
      {"print_to_ip", {{"text", text}, {"ip", "no es una ip"}, {"port", caja}}},
      {"print_test", {{"ip", "127.0.0.61"}, {"port", caja}}},
      {"open_drawer", json::object()},
      {"printer_status", {{"ip", "127.0.0.62"}, {"port", refused}}},
      {"get_printers", json::object()},
      {"set_printers", {{"printers", json::array()}}},
      {"open_drawer", json::object()},
  };
}

class JobLogTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Pointing APPDATA into the temp dir makes both job_log_folder() and the CLI write under
  // folder_.
  test::ScopedEnv appdata_{"APPDATA", dir_.path().string()};
  fs::path folder_ = dir_.path() / "KestroPOS" / "logs";
  fs::path file_ = folder_ / "kestro-pos.log";
};

TEST_F(JobLogTest, ASequenceOfCommandsLeavesOneLinePerPrinterCommandAndSave) {
  test::FakePrinter caja("127.0.0.61");
  const std::uint16_t refused = test::unused_port("127.0.0.62");
  const std::string name = "Caja \"1\"\nbis";  // a page-given name cannot break a line
  AppState state({{"127.0.0.61", caja.port(), name, "caja"}, {"127.0.0.62", refused, "Cocina", "cocina"}});
  JobLog log(job_log_folder());
  const Router router(state, nullptr, &log);

  const auto before = Clock::now();
  std::vector<Answer> answers;
  for (const Step& s : all_commands(caja.port(), refused, "Hola"))
    answers.push_back(call(router, s.name, s.args));
  const auto after = Clock::now();

  const std::string at = "127.0.0.61:" + std::to_string(caja.port());
  const std::string cocina = "127.0.0.62:" + std::to_string(refused);
  // The test page length at a fixed time plus 8, the same overhead that makes the four bytes of
  // "Hola" count as 12.
  const std::size_t page = test_page("127.0.0.61", caja.port(), "00:00:00 UTC").size() + 8;
  // Eleven lines for twelve calls: get_printers, call 9, writes none, so the answer indices skip
  // it.
  const struct {
    const char* command;
    std::string printer, address;
    std::size_t bytes;
    std::size_t answer;  // the call whose reply the line holds
  } expected[] = {
      {"print_ticket", name, at, 12, 0},
      {"print_ticket", "Cocina", cocina, 0, 1},
      {"print_ticket", "", "", 0, 2},
      {"print_to_ip", "", at, 12, 3},
      {"print_to_ip", "", "", 0, 4},
      {"print_to_ip", "", "no es una ip:" + std::to_string(caja.port()), 0, 5},
      {"print_test", "", at, page, 6},
      {"open_drawer", name, at, 5, 7},
      {"printer_status", "", cocina, 0, 8},
      {"set_printers", "", "", 2, 10},
      {"open_drawer", "", "", 0, 11},
  };
  const std::vector<LogLine> lines = read_log(file_);
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = expected[i];
    const LogLine& l = lines[i];
    EXPECT_EQ(l.command, e.command);
    EXPECT_EQ(l.printer, e.printer);
    EXPECT_EQ(l.address, e.address);
    EXPECT_EQ(l.bytes, e.bytes);
    EXPECT_EQ(l.ok, answers[e.answer].ok);
    EXPECT_EQ(l.reply, json::parse(answers[e.answer].json));
    EXPECT_EQ(l.note, "");
    EXPECT_FALSE(l.fallback);
    // The log keeps only milliseconds, so before is floored to match.
    EXPECT_GE(l.time, std::chrono::floor<std::chrono::milliseconds>(before));
    EXPECT_LE(l.time, after);
    if (i > 0) {
      EXPECT_GE(l.time, lines[i - 1].time);
    }
    // No single job can take longer than the whole run.
    EXPECT_LE(l.ms, std::chrono::duration_cast<std::chrono::milliseconds>(after - before).count());
  }
  // An object reply (a status) ends its line exactly as the page got it, members in order.
  const std::string status =
      R"({"online":true,"cover_open":false,"paper":"ok","error":false,"drawer_open":false})";
  // An object reply is formatted directly; the last status.size() + 4 characters must be " ok "
  // followed by the object exactly as given.
  const std::string line = format_job_line({"printer_status", {}, true, status, {}}, Clock::now());
  EXPECT_EQ(line.substr(line.size() - status.size() - 4), " ok " + status);
  // After the empty list was saved the drawer has no printer: the reply says so.
  EXPECT_EQ(lines.back().reply, "No hay impresora de caja configurada");
}

TEST_F(JobLogTest, ATicketForARoleNoPrinterHasIsMarkedAsFallenBack) {
  test::FakePrinter caja("127.0.0.61");
  test::FakePrinter cocina("127.0.0.62");
  AppState state(
      {{"127.0.0.61", caja.port(), "Caja", "caja"}, {"127.0.0.62", cocina.port(), "Cocina", "cocina"}});
  JobLog log(job_log_folder());
  const Router router(state, nullptr, &log);
  // Printed all the same, and told so: the rule pages rely on.
  EXPECT_EQ(call(router, "print_ticket", {{"text", "x"}, {"role", "barra"}}).json,
            R"x("Impreso OK en Caja (127.0.0.61)")x");
  call(router, "print_ticket", {{"text", "x"}, {"role", "cocina"}});
  call(router, "print_ticket", {{"text", "x"}, {"role", "Caja"}});  // roles match byte for byte
  call(router, "print_ticket", {{"text", "x"}, {"role", "caja"}});
  const std::vector<LogLine> lines = read_log(file_);
  const struct {
    const char* role;
    bool fallback;
    const char* printer;
  } expected[] = {
      {"barra", true, "Caja"}, {"cocina", false, "Cocina"}, {"Caja", true, "Caja"}, {"caja", false, "Caja"}};
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].role, expected[i].role);
    EXPECT_EQ(lines[i].fallback, expected[i].fallback);
    EXPECT_EQ(lines[i].printer, expected[i].printer);
    EXPECT_TRUE(lines[i].ok);
  }
  // In the raw text fallback sits between the role and bytes=; the first of the last four lines is
  // the "barra" ticket.
  EXPECT_NE(last_log_lines(file_, 4)[0].find(R"( role="barra" fallback bytes=)"), std::string::npos);
}

#ifndef _WIN32
// A FIFO (or any file that is not a regular one) where the log should be is
// never opened for writing or reading: nothing waits for a reader that never comes.
TEST_F(JobLogTest, AFifoInPlaceOfTheLogIsLeftAloneAndHoldsNoCommand) {
  test::FakePrinter caja("127.0.0.61");
  fs::create_directories(folder_);
  // The FIFO takes the log file's place before the JobLog is made.
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  AppState state({{"127.0.0.61", caja.port(), "Caja", "caja"}});
  JobLog log(job_log_folder());
  const Router router(state, nullptr, &log);
  EXPECT_EQ(call(router, "print_ticket", {{"text", "x"}, {"role", "caja"}}).json,
            R"x("Impreso OK en Caja (127.0.0.61)")x");
  // The ticket still prints, and the reply above is the normal one.
  EXPECT_TRUE(caja.wait_for_jobs(1));
  // No line is read back from the FIFO, and it is still a FIFO afterwards.
  EXPECT_TRUE(last_log_lines(file_, 10).empty());
  EXPECT_TRUE(fs::is_fifo(file_));
  // The support tool's log reader does not wait on it either.
  const auto r = test::run_process({KESTRO_CLI_PATH, "log"}, "", {{"APPDATA", dir_.path().string()}});
  EXPECT_EQ(r.out, "");
}
#endif

TEST_F(JobLogTest, AHundredThousandJobsKeepTheLogWithinSixMebibytes) {
  AppState state({});
  JobLog log(job_log_folder());
  const Router router(state, nullptr, &log);
  // Each address carries 300 characters of padding, so the hundred thousand lines force many
  // rotations.
  const std::string padding(300, 'x');
  constexpr int jobs = 100000;
  for (int i = 0; i < jobs; ++i) {
    // No socket is opened for an address that does not parse, so this is the log's own cost.
    call(router, "print_to_ip",
         {{"text", "t"}, {"ip", "job-" + std::to_string(i) + "-" + padding}, {"port", 1}});
  }
  std::uintmax_t total = 0;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    names.push_back(entry.path().filename().string());
    // No file, current or rotated, may exceed job_log_rotate_bytes.
    EXPECT_LE(entry.file_size(), job_log_rotate_bytes);
    total += entry.file_size();
  }
  std::sort(names.begin(), names.end());
  // Exactly the current file and four rotated ones remain.
  EXPECT_EQ(names, (std::vector<std::string>{"kestro-pos.log", "kestro-pos.log.1", "kestro-pos.log.2",
                                             "kestro-pos.log.3", "kestro-pos.log.4"}));
  EXPECT_LE(total, 6u * 1024 * 1024);
  // The newest lines come back in order, across the rotated files.
  const std::vector<std::string> last = last_log_lines(file_, 5000);
  ASSERT_EQ(last.size(), 5000u);
  for (std::size_t i = 0; i < last.size(); ++i) {
    const auto l = parse_line(last[i]);
    ASSERT_TRUE(l) << last[i];
    // The last 5000 lines are jobs 95000 through 99999 in order: i = 0 gives job 95000, i = 4999
    // gives job 99999.
    ASSERT_EQ(l->address, "job-" + std::to_string(jobs - 5000 + static_cast<int>(i)) + "-" + padding + ":1");
  }
}

TEST_F(JobLogTest, ALogThatCannotBeWrittenChangesNoReply) {
  test::FakePrinter caja("127.0.0.61");
  const std::uint16_t refused = test::unused_port("127.0.0.62");
  const std::vector<PrinterConfig> list{{"127.0.0.61", caja.port(), "Caja", "caja"}};
  const auto run = [&](JobLog* log) {
    AppState state(list);
    const Router router(state, nullptr, log);
    std::vector<Answer> answers;
    for (const Step& s : all_commands(caja.port(), refused, "Hola"))
      answers.push_back(call(router, s.name, s.args));
    return answers;
  };
  // The replies with no log at all are the baseline every logged run must match.
  const auto unlogged = run(nullptr);
  // The folder cannot be made (a file stands in its place), then the file
  // cannot be opened (a folder stands in its place).
  test::write_file(folder_, "x");
  JobLog no_folder(job_log_folder());
  EXPECT_EQ(run(&no_folder), unlogged);
  fs::remove(folder_);
  // A folder named like the log file stops the file from being opened.
  fs::create_directories(file_);
  JobLog no_file(job_log_folder());
  EXPECT_EQ(run(&no_file), unlogged);
  // The folder standing in for the log file is left in place.
  EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(JobLogTest, TicketTextNeverReachesTheLog) {
  test::FakePrinter caja("127.0.0.61");
  const std::uint16_t refused = test::unused_port("127.0.0.62");
  const std::string secret = "Cliente Ana Perez-7781";
  AppState state({{"127.0.0.61", caja.port(), "Caja", "caja"}, {"127.0.0.62", refused, "Cocina", "cocina"}});
  JobLog log(job_log_folder());
  const Router router(state, nullptr, &log);
  for (const Step& s : all_commands(caja.port(), refused, secret)) call(router, s.name, s.args);
  // Wrongly typed and raw arguments too: their errors name the key, never the text.
  call(router, "print_to_ip", {{"text", secret}, {"ip", json::array({secret})}, {"port", 1}});
  Answer raw;
  // A raw payload carrying the text is handled like the other calls, and its line must not show
  // the text either.
  router.handle("print_ticket", RawPayload{secret}, [&raw](bool ok, std::string t) { raw = {ok, t}; });
  ASSERT_TRUE(caja.wait_for_jobs(2));
  // The text did reach the printer, so its absence from the log is not just an unsent job.
  ASSERT_NE(caja.jobs()[0].find(secret), std::string::npos);  // it did go to the printer
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
    ++files;
    EXPECT_EQ(test::read_file(entry.path()).find("Ana Perez"), std::string::npos) << entry.path();
  }
  // Only one file exists, so no rotation hid text in another file.
  EXPECT_EQ(files, 1u);
  // Thirteen lines: eleven from the command list plus the mistyped print_to_ip and the raw
  // print_ticket.
  EXPECT_EQ(read_log(file_).size(), 13u);
}

class StartupLog : public JobLogTest {
 protected:
  // Runs the CLI binary with the same APPDATA, so it uses this test's printers.json and log
  // folder.
  test::ProcessResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), KESTRO_CLI_PATH);
    return test::run_process(args, "", {{"APPDATA", dir_.path().string()}});
  }
  fs::path printers_ = dir_.path() / "KestroPOS" / "printers.json";
};

TEST_F(StartupLog, AnUnreadablePrinterFileIsLoggedAndKeptBeforeASaveReplacesIt) {
  // The entry has no role, so the list cannot be read as printers.
  const std::string bad = "[\n  {\"ip\": \"127.0.0.61\", \"port\": 9100, \"name\": \"Caja\"}\n]";
  test::write_file(printers_, bad);
  EXPECT_EQ(cli({"get_printers"}).out, "{\"ok\":[]}\n");  // empty, as before
  auto lines = read_log(file_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].command, "startup");
  EXPECT_FALSE(lines[0].ok);
  EXPECT_EQ(lines[0].reply, "printers.json no es una lista de impresoras: missing field `role`");
  // The note of the start-up line holds the full path of the file that could not be read.
  EXPECT_EQ(lines[0].note, printers_.string());
  EXPECT_EQ(test::read_file(printers_), bad);  // untouched until a save

  const auto before = Clock::now();
  EXPECT_EQ(cli({"set_printers", R"({"printers":[["127.0.0.61",9100,"Caja","caja"]]})"}).out,
            "{\"ok\":\"1 impresoras configuradas\"}\n");
  const auto after = Clock::now();
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(printers_.parent_path()))
    if (entry.path().filename().string().rfind("printers.json.bad-", 0) == 0) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::read_file(kept[0]), bad);
  // The name carries the time of the save, in UTC; stamps sort as times do.
  const std::string stamp = kept[0].filename().string().substr(std::string("printers.json.bad-").size());
  // Stamps of equal length compare as text in the same order as the times they stand for, so the
  // save's stamp lies between before and after.
  EXPECT_GE(stamp, utc_file_stamp(before));
  EXPECT_LE(stamp, utc_file_stamp(after));
  EXPECT_EQ(stamp.size(), utc_file_stamp(after).size());
  EXPECT_EQ(cli({"get_printers"}).out,
            R"({"ok":[{"ip":"127.0.0.61","port":9100,"name":"Caja","role":"caja"}]})"
            "\n");
  lines = read_log(file_);
  // The first start, the save that kept the file, and its own start-up line;
  // the last start found a good list and logged nothing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].command, "startup");
  EXPECT_EQ(lines[2].command, "set_printers");
  // The save's note names the kept copy, so the two can be matched.
  EXPECT_EQ(lines[2].note, "lista ilegible guardada como " + kept[0].filename().string());

  // A good list replaced by a save is not kept.
  cli({"set_printers", R"({"printers":[]})"});
  std::size_t bad_files = 0;
  for (const auto& entry : fs::directory_iterator(printers_.parent_path()))
    bad_files += entry.path().filename().string().rfind("printers.json.bad-", 0) == 0;
  // Still the one kept copy: the good list that was replaced made no new one.
  EXPECT_EQ(bad_files, 1u);
}

TEST_F(StartupLog, TheCliPrintsTheLastLinesOfTheLog) {
  auto r = cli({"log"});
  // With no log yet, the command exits with 1 and names the missing path.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no log yet at " + file_.string()), std::string::npos) << r.err;
  for (int i = 0; i < 3; ++i)
    cli({"print_to_ip", R"({"text":"x","ip":"bad)" + std::to_string(i) + R"(","port":1})"});
  r = cli({"log", "--lines", "2"});
  EXPECT_EQ(r.exit_code, 0);
  const auto all = last_log_lines(file_, 10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(r.out, all[1] + "\n" + all[2] + "\n");
  // Without --lines, all three lines are printed.
  EXPECT_EQ(cli({"log"}).out, all[0] + "\n" + all[1] + "\n" + all[2] + "\n");
  // A count that is not a number, or an extra argument, ends with exit code 2.
  EXPECT_EQ(cli({"log", "--lines", "two"}).exit_code, 2);
  EXPECT_EQ(cli({"log", "extra"}).exit_code, 2);
}

}  // namespace
}  // namespace kestro
