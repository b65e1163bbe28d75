// The outbox across processes: tills killed with SIGKILL at random moments
// while their printer is off, and a rush of four tills on one kitchen printer
// that is switched off and restarted. Every ticket whose id was answered
// comes out whole; a ticket that comes out twice carries the duplicate banner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "support/answering_printer.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kestro {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::AnsweringPrinter;

const std::string init = "\x1b\x40"s;
const std::string trailer = "\x1b\x64\x03\x1d\x56\x01"s;
const std::string duplicate_banner = "REIMPRESIÓN — posible duplicado\n";

// One outbox_till process with its own APPDATA; its standard output goes to a file.
class Till {
 public:
  Till(const std::filesystem::path& appdata, const std::vector<std::string>& args, const std::string& out)
      : out_(appdata / out) {
    std::vector<std::string> argv{KESTRO_OUTBOX_TILL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    std::vector<std::string> env{"APPDATA=" + appdata.string()};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("APPDATA=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Till() {
    if (pid_ > 0) kill9();
  }
  Till(const Till&) = delete;
  Till& operator=(const Till&) = delete;

  void kill9() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits for its end (it was started --until-done); its exit status.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The ticket numbers whose ids it answered.
  std::set<int> answered() const {
    std::set<int> n;
    std::istringstream lines(test::read_file(out_));
    std::string word, id;
    int number = 0;
    while (lines >> word >> number >> id)
      if (word == "queued") n.insert(number);
    return n;
  }
  // Without an outbox: the ticket numbers the cashier was told "Impreso OK" for.
  std::set<int> told_printed() const {
    std::set<int> n;
    std::istringstream lines(test::read_file(out_));
    std::string word;
    int number = 0;
    while (lines >> word >> number)
      if (word == "printed") n.insert(number);
    return n;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

// What came out, per ticket text: how many copies, and how many of those
// carried the duplicate banner. A copy that is not a whole ticket fails.
struct Paper {
  std::map<std::string, int> copies, marked;
  int banners = 0;
};

Paper read_paper(const std::vector<std::string>& printed) {
  Paper paper;
  const std::regex ticket(
      R"(((?:\x1b@REIMPRESIÓN — posible duplicado\n)?)\x1b@([a-z0-9 ]+ ticket \d+\n)\x1b\x64\x03\x1d\x56\x01)");
  for (const auto& copy : printed) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(copy, m, ticket))
        << "not one whole ticket: " << testing::PrintToString(copy);
    if (m.empty()) continue;
    ++paper.copies[m[2]];
    if (m[1].length() > 0) {
      ++paper.marked[m[2]];
      ++paper.banners;
    }
  }
  return paper;
}

// Every answered ticket came out; any copy beyond the first is marked.
void expect_every_ticket_once_or_marked(const Paper& paper, const std::string& label,
                                        const std::set<int>& answered) {
  for (int n : answered) {
    const std::string text = label + " ticket " + std::to_string(n) + "\n";
    const auto copies = paper.copies.count(text) ? paper.copies.at(text) : 0;
    const auto marked = paper.marked.count(text) ? paper.marked.at(text) : 0;
    EXPECT_GE(copies, 1) << text << " was answered and never came out";
    EXPECT_LE(copies - marked, 1) << text << " came out twice unmarked";
  }
}

TEST(OutboxProcess, TwentyKillsWhileFiftyJobsWaitForAPrinterThatIsOffThenAllPrint) {
  AnsweringPrinter printer("127.0.0.61");
  printer.off();
  test::TempDir appdata;
  std::mt19937 random(26);
  // Each start queues the tickets earlier ones did not get answered, under a
  // label of its own: a job stored but killed before its id was answered is
  // another job, which the page would queue again.
  std::map<std::string, std::set<int>> answered;
  int next = 0;
  const auto start = [&](int round, bool until_done) {
    std::vector<std::string> args{"--printer", printer.address(),    "--queue", "50",
                                  "--from",    std::to_string(next), "--label", "r" + std::to_string(round)};
    if (until_done) args.push_back("--until-done");
    return std::make_unique<Till>(appdata.path(), args, "round-" + std::to_string(round));
  };
  const auto collect = [&](int round, const Till& till) {
    const auto mine = till.answered();
    answered["r" + std::to_string(round)] = mine;
    if (!mine.empty()) next = *mine.rbegin() + 1;
  };
  for (int round = 0; round < 20; ++round) {
    auto till = start(round, false);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(random)));
    till->kill9();
    collect(round, *till);
  }
  printer.on();
  auto last = start(20, true);
  EXPECT_EQ(last->wait(), 0);
  collect(20, *last);
  EXPECT_EQ(next, 50);
  const Paper paper = read_paper(printer.printed());
  std::size_t count = 0;
  for (const auto& [label, numbers] : answered) {
    expect_every_ticket_once_or_marked(paper, label, numbers);
    count += numbers.size();
  }
  std::printf("kill -9 x20: %zu tickets answered, %zu copies printed, %d with the duplicate banner\n", count,
              printer.printed().size(), paper.banners);
}

// The rush: four tills queue their tickets to one kitchen printer that serves
// one session at a time, is switched off in the middle and restarted once
// with sessions in its accept queue. As a test it is scaled down in time with
// the same shape; KESTRO_RUSH_FULL=1 (the outbox_rush_bench target) runs it
// whole: 50 tickets a till over 30 s, the printer off for 20 s.
struct RushShape {
  int tickets, every_ms;
  std::chrono::milliseconds before_off, off_for, before_freeze, frozen_for;
};

RushShape rush_shape() {
  if (std::getenv("KESTRO_RUSH_FULL") != nullptr) return {50, 600, 4s, 20s, 2s, 1s};
  return {12, 250, 800ms, 1200ms, 300ms, 300ms};  // 3 s of tickets per till
}

constexpr int rush_tills = 4;

// Four tills on `printer` through the rush's off, on, freeze and restart; each
// till's process has ended when this returns.
std::vector<std::unique_ptr<Till>> run_rush(AnsweringPrinter& printer, bool direct,
                                            std::vector<std::unique_ptr<test::TempDir>>& dirs) {
  const RushShape shape = rush_shape();
  std::vector<std::unique_ptr<Till>> running;
  for (int t = 0; t < rush_tills; ++t) {
    dirs.push_back(std::make_unique<test::TempDir>());
    std::vector<std::string> args{"--printer",
                                  printer.address(),
                                  "--queue",
                                  std::to_string(shape.tickets),
                                  "--every",
                                  std::to_string(shape.every_ms),
                                  "--label",
                                  "till" + std::to_string(t),
                                  direct ? "--direct" : "--until-done"};
    running.push_back(std::make_unique<Till>(dirs.back()->path(), args, "out"));
  }
  std::this_thread::sleep_for(shape.before_off);
  printer.off();
  std::this_thread::sleep_for(shape.off_for);
  printer.on();
  std::this_thread::sleep_for(shape.before_freeze);
  printer.freeze();  // sessions pile up in the accept queue, then the restart drops them
  std::this_thread::sleep_for(shape.frozen_for);
  printer.restart();
  for (auto& till : running) EXPECT_EQ(till->wait(), 0);
  return running;
}

const char* session_name(AnsweringPrinter::Session session) {
  return session == AnsweringPrinter::Session::wait ? "others wait" : "others reset";
}

void rush(AnsweringPrinter::Session session, const char* host) {
  constexpr int tills = rush_tills;
  const int tickets = rush_shape().tickets;
  AnsweringPrinter printer(host);
  printer.set_session(session);
  std::vector<std::unique_ptr<test::TempDir>> dirs;
  const auto running = run_rush(printer, false, dirs);
  const Paper paper = read_paper(printer.printed());
  std::size_t answered = 0;
  for (int t = 0; t < tills; ++t) {
    const auto mine = running[t]->answered();
    answered += mine.size();
    EXPECT_EQ(mine.size(), static_cast<std::size_t>(tickets));
    expect_every_ticket_once_or_marked(paper, "till" + std::to_string(t), mine);
  }
  std::printf("rush (%s): %zu tickets, %zu copies printed, %d with the duplicate banner\n",
              session_name(session), answered, printer.printed().size(), paper.banners);
}

// The same rush without an outbox, each ticket by print_ticket, the baseline
// the outbox's figures are read against: what the cashiers were told, and
// what came out. Only with the benchmark; it asserts nothing of the paper.
void rush_without_outbox(AnsweringPrinter::Session session, const char* host) {
  if (std::getenv("KESTRO_RUSH_FULL") == nullptr) GTEST_SKIP() << "the baseline runs with outbox_rush_bench";
  AnsweringPrinter printer(host);
  printer.set_session(session);
  std::vector<std::unique_ptr<test::TempDir>> dirs;
  const auto running = run_rush(printer, true, dirs);
  const std::string printed_all = [&] {
    std::string all;
    for (const auto& copy : printer.printed()) all += copy + '\0';
    return all;
  }();
  std::size_t told = 0, lost = 0;
  for (int t = 0; t < rush_tills; ++t)
    for (int n : running[t]->told_printed()) {
      ++told;
      const std::string whole =
          init + "till" + std::to_string(t) + " ticket " + std::to_string(n) + "\n" + trailer;
      if (printed_all.find(whole) == std::string::npos) ++lost;
    }
  const std::size_t ordered = static_cast<std::size_t>(rush_tills) * rush_shape().tickets;
  std::printf(
      "rush (%s) without the outbox: %zu tickets, %zu told \"Impreso OK\" (%.2f of them), %zu failed "
      "for the cashier to send again, %zu told \"Impreso OK\" that never came out\n",
      session_name(session), ordered, told, static_cast<double>(told) / static_cast<double>(ordered),
      ordered - told, lost);
}

TEST(OutboxProcess, ARushWithoutTheOutboxOnAPrinterWhoseOtherSessionsWait) {
  rush_without_outbox(AnsweringPrinter::Session::wait, "127.0.0.64");
}

TEST(OutboxProcess, ARushWithoutTheOutboxOnAPrinterThatResetsOtherSessions) {
  rush_without_outbox(AnsweringPrinter::Session::reset_others, "127.0.0.65");
}

TEST(OutboxProcess, ARushOfFourTillsOnAPrinterWhoseOtherSessionsWait) {
  rush(AnsweringPrinter::Session::wait, "127.0.0.62");
}

TEST(OutboxProcess, ARushOfFourTillsOnAPrinterThatResetsOtherSessions) {
  rush(AnsweringPrinter::Session::reset_others, "127.0.0.63");
}

}  // namespace
}  // namespace kestro
