// kestro-virtual-printer as a program: options, start-up lines, a job, SIGTERM,
// and the outbox against its session modes, power and restarts.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/app_state.hpp"
#include "outbox/outbox.hpp"
#include "platform/net.hpp"
#include "printing/lanes.hpp"
#include "printing/send_to_printer.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kestro {
namespace {

namespace fs = std::filesystem;

// The program running with its standard output on a pipe, killed at the end.
class Child {
 public:
  explicit Child(std::vector<std::string> args, bool program_first = true) {
    if (program_first) args.insert(args.begin(), KESTRO_VPRINTER_PATH);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The next line of its output; empty when none comes within 10 seconds.
  std::string line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string l = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Sends SIGTERM and gives the exit status (-1 when it died by a signal, -2
  // when it had not ended within `limit`, a generous bound).
  int terminate(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -2;
      ::usleep(20000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

std::uint16_t port_in(const std::string& line, const std::string& host) {
  const std::string head = "listening on " + host + ":";
  if (line.rfind(head, 0) != 0) return 0;
  return static_cast<std::uint16_t>(std::stoi(line.substr(head.size())));
}

// Sends `bytes` on a new connection and gives what comes back, up to `want`
// bytes or until nothing more comes within `limit`.
std::string exchange(const platform::SocketAddress& address, std::string_view bytes, std::size_t want,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto socket = platform::connect_tcp(address, std::chrono::seconds(5));
  EXPECT_TRUE(socket.ok()) << socket.error();
  if (!socket.ok()) return {};
  EXPECT_TRUE(platform::send_all(socket.value(), bytes, std::chrono::seconds(5)).ok());
  std::string got;
  char buf[512];
  while (got.size() < want) {
    auto n = platform::receive_some(socket.value(), buf, sizeof buf, limit);
    if (!n.ok() || !n.value() || *n.value() == 0) break;
    got.append(buf, *n.value());
  }
  return got;
}

// The next line that holds `part` (or is `part`, when `whole`), passing over
// others; empty when none comes.
std::string line_with(Child& child, const std::string& part, bool whole = false) {
  for (int i = 0; i < 100; ++i) {
    std::string l = child.line();
    if (l.empty() || (whole ? l == part : l.find(part) != std::string::npos)) return l;
  }
  return {};
}

// The program with one station on 127.0.0.1, its jobs in a scratch folder.
struct OneStation {
  explicit OneStation(const std::vector<std::string>& more = {})
      : child(arguments(more)),
        port(port_in(child.line(), "127.0.0.1")),
        address(*platform::parse_socket_address("127.0.0.1:" + std::to_string(port))),
        dir(out.path() / ("127.0.0.1_" + std::to_string(port))) {}

  std::vector<std::string> arguments(const std::vector<std::string>& more) const {
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--out", out.path().string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // The transcript of job n.
  std::string transcript(unsigned n) const {
    char name[32];
    std::snprintf(name, sizeof name, "job-%04u.txt", n);
    return test::read_file(dir / name);
  }

  test::TempDir out;
  Child child;
  std::uint16_t port;
  platform::SocketAddress address;
  fs::path dir;
};

// Cases with no options of their own share one printer; the others start their own.
class Stations {
 public:
  OneStation& with(const std::vector<std::string>& args) {
    if (!args.empty()) return *(own_ = std::make_unique<OneStation>(args));
    if (!plain_) plain_ = std::make_unique<OneStation>();
    return *plain_;
  }

 private:
  std::unique_ptr<OneStation> plain_, own_;
};

TEST(VirtualPrinterProgram, ServesStationsUntilTerminated) {
  test::TempDir out;
  Child child({"--listen", "127.0.0.10:0", "--listen", "127.0.0.11:0", "--paper", "58", "--out",
               out.path().string()});
  const std::string first = child.line(), second = child.line();
  const std::uint16_t caja = port_in(first, "127.0.0.10"), cocina = port_in(second, "127.0.0.11");
  ASSERT_NE(caja, 0) << first;
  ASSERT_NE(cocina, 0) << second;
  const std::string station = "127.0.0.11_" + std::to_string(cocina);
  EXPECT_EQ(second, "listening on 127.0.0.11:" + std::to_string(cocina) +
                        ", paper 58 mm (384 dots), jobs in " + (out.path() / station).string());

  ASSERT_TRUE(send_to_printer("127.0.0.11", cocina, "1 x Paella\n").ok());
  EXPECT_EQ(child.line(), "127.0.0.11:" + std::to_string(cocina) +
                              " job 1: 19 bytes, 1 line, partial cut, no drawer pulse -> " +
                              (out.path() / station / "job-0001.png").string());
  EXPECT_EQ(child.terminate(), 0);
  EXPECT_EQ(test::read_file(out.path() / station / "job-0001.txt"), "1 x Paella\n\n\n\n[partial cut]\n");
  EXPECT_TRUE(fs::exists(out.path() / station / "job-0001.png"));
  EXPECT_TRUE(fs::is_empty(out.path() / ("127.0.0.10_" + std::to_string(caja))));
}

// Wide lines take seconds to draw; SIGTERM does not wait for them.
TEST(VirtualPrinterProgram, SigtermEndsItDuringAHostileJob) {
  test::TempDir out;
  Child child({"--listen", "127.0.0.1:0", "--out", out.path().string()});
  const std::uint16_t port = port_in(child.line(), "127.0.0.1");
  ASSERT_NE(port, 0);
  const std::string wide = std::string(60000, 'W') + "\n";
  std::string job;
  for (int i = 0; i < 20; ++i) job += "\x1d\x21\x11" + wide;  // 20 pictures' worth of rows
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_to_printer("127.0.0.1", port, job).ok());
  ::usleep(300000);  // the first is being drawn
  // It ends in well under a second in a plain build; the bound leaves room for a
  // sanitizer build on a loaded machine, and still tells ending from never ending.
  EXPECT_EQ(child.terminate(std::chrono::seconds(10)), 0);
}

// At the open-file limit it stops accepting instead of spinning; idle senders
// are closed, and a real job is then served and drawn.
TEST(VirtualPrinterProgram, ServesAJobAtTheOpenFileLimit) {
  test::TempDir out;
  Child child({"/usr/bin/prlimit", "--nofile=128:128", KESTRO_VPRINTER_PATH, "--listen", "127.0.0.1:0",
               "--idle", "1", "--out", out.path().string()},
              false);
  const std::uint16_t port = port_in(child.line(), "127.0.0.1");
  ASSERT_NE(port, 0);
  const auto address = *platform::parse_socket_address("127.0.0.1:" + std::to_string(port));
  std::vector<platform::Socket> idle;
  for (int i = 0; i < 300; ++i) {
    auto s = platform::connect_tcp(address, std::chrono::seconds(5));
    ASSERT_TRUE(s.ok()) << i << ": " << s.error();
    idle.push_back(std::move(s.value()));
  }
  ASSERT_TRUE(send_to_printer("127.0.0.1", port, "al fin\n").ok());
  std::string line;
  for (int i = 0; i < 400 && line.find(" job ") == std::string::npos; ++i) line = child.line();
  EXPECT_NE(line.find("job 1: 15 bytes, 1 line, partial cut"), std::string::npos) << line;
  EXPECT_NE(line.find(".png"), std::string::npos) << line;
  EXPECT_EQ(child.terminate(), 0);
}

// Opens a connection that sends `bytes` and a status request, and waits for
// the answer: then this session is the one the printer reads.
platform::Socket holding(const platform::SocketAddress& address, std::string_view bytes) {
  auto s = platform::connect_tcp(address, std::chrono::seconds(5));
  EXPECT_TRUE(s.ok()) << s.error();
  if (!s.ok()) return {};
  EXPECT_TRUE(
      platform::send_all(s.value(), std::string(bytes) + "\x10\x04\x01", std::chrono::seconds(5)).ok());
  char answer = 0;
  auto got = platform::receive_some(s.value(), &answer, 1, std::chrono::seconds(5));
  EXPECT_TRUE(got.ok() && got.value() && *got.value() == 1);
  return std::move(s.value());
}

TEST(VirtualPrinterProgram, AnswersGsIWithItsIdentity) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string request, answer;
  } cases[] = {
      {"model ID", {}, "\x1dI\x01"s, "\x20"s},
      {"type ID, n as a digit", {}, "\x1dI2"s, "\x02"s},
      {"ROM version ID", {}, "\x1dI\x03"s, "\x01"s},
      {"firmware", {}, "\x1dI\x41"s, "_1.00 ESC/POS\0"s},
      {"default maker, model and serial", {}, "\x1dIB\x1dIC\x1dID"s, "_KESTRO\0_KVP-80\0_KVP00001\0"s},
      {"given maker, model and serial",
       {"--maker", "ACME POS", "--model=T-100", "--serial", "SN-0042"},
       "\x1dIB\x1dIC\x1dID"s,
       "_ACME POS\0_T-100\0_SN-0042\0"s},
      // An n it does not know gets nothing; the next request is still answered.
      {"unknown n first", {}, "\x1dI\x07\x1dI\x01"s, "\x20"s},
      // Answered as it arrives, in the middle of a job too, and split across writes.
      {"inside a job", {}, "Mesa 2\n\x1d"s + "I\x44 more\n"s, "_KVP00001\0"s},
  };
  Stations stations;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exchange(stations.with(c.args).address, c.request, c.answer.size()), c.answer);
  }
  // Identity requests alone are a query, not a job; a printer told to stay silent says nothing.
  OneStation silent({"--no-status"});
  EXPECT_EQ(exchange(silent.address, "\x1dIC", 1, std::chrono::milliseconds(300)), "");
  EXPECT_EQ(line_with(silent.child, "asked"),
            "127.0.0.1:" + std::to_string(silent.port) + ": status asked (no-status)");
}

// One connection holds a session while three more come and go; each mode
// prints them in its own order, or resets them.
TEST(VirtualPrinterProgram, SessionModesServeFurtherConnectionsAsBoardsDo) {
  const struct {
    const char* mode;
    std::string printed;    // the jobs' first letters, in job order
    unsigned before_close;  // jobs done while the session is held
    int resets;
  } cases[] = {
      {"free", "BCDA", 3, 0},
      {"queue", "ABCD", 0, 0},
      {"reset", "A", 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    OneStation printer({"--session-mode", c.mode});
    platform::Socket holder = holding(printer.address, "A\n");
    for (const char* letter : {"B\n", "C\n", "D\n"}) {
      // A reset one may take the bytes or fail; either way nothing of it prints.
      auto other = platform::connect_tcp(printer.address, std::chrono::seconds(5));
      ASSERT_TRUE(other.ok()) << other.error();
      (void)platform::send_all(other.value(), letter, std::chrono::seconds(5));
    }
    int resets = 0;
    while (resets < c.resets && !line_with(printer.child, "connection reset").empty()) ++resets;
    EXPECT_EQ(resets, c.resets);
    const auto job_done = [&printer](unsigned n) {
      EXPECT_NE(line_with(printer.child, " job " + std::to_string(n) + ": "), "") << n;
    };
    for (unsigned n = 1; n <= c.before_close; ++n) job_done(n);
    holder.close();
    std::string printed;
    for (unsigned n = 1; n <= c.printed.size(); ++n) {
      if (n > c.before_close) job_done(n);
      printed += printer.transcript(n).substr(0, 1);
    }
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(printer.child.terminate(), 0);
    EXPECT_FALSE(fs::exists(printer.dir / ("job-000" + std::to_string(c.printed.size() + 1) + ".bin")));
  }
}

// GS r and GS ( H are answered once what came before them is drawn: that much
// is a job of its own, on paper before the answer leaves.
TEST(VirtualPrinterProgram, AnswersGsRAndGsHOnceWhatCameBeforeIsDrawn) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string bytes, answer;
    const char* made;  // the job's file there before the answer, if any
  } cases[] = {
      {"paper sensors", {}, "Mesa 1\n\x1dr\x01"s, "\x00"s, "job-0001.png"},
      {"paper near its end, n as a digit",
       {"--paper-level", "near-end"},
       "Mesa 2\n\x1dr1"s,
       "\x03"s,
       "job-0001.png"},
      {"paper out: taken, not printed",
       {"--paper-level", "out"},
       "Mesa 3\n\x1dr\x01"s,
       "\x0f"s,
       "job-0001.bin"},
      {"drawer, asked alone", {"--drawer-open"}, "\x1dr\x02"s, "\x01"s, nullptr},
      {"process ID",
       {},
       "Mesa 4\n\x1d(H\x06\x00\x30\x30"s + "1234",
       "\x37\x22"s + "1234" + "\0"s,
       "job-0001.png"},
      // Real-time requests are still answered at once; these never are.
      {"a printer that does not answer them",
       {"--no-print-status"},
       "Mesa 5\n\x1dr\x01\x10\x04\x01"s,
       "\x12"s,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OneStation printer(c.args);
    EXPECT_EQ(exchange(printer.address, c.bytes, c.answer.size() + 1, std::chrono::milliseconds(200)),
              c.answer);
    if (c.made) {
      EXPECT_TRUE(fs::exists(printer.dir / c.made));
    } else {
      EXPECT_TRUE(fs::is_empty(printer.dir));
    }
  }
  // What comes after an answer on the same connection is the next job.
  OneStation printer;
  auto s = platform::connect_tcp(printer.address, std::chrono::seconds(5));
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(platform::send_all(s.value(), "uno\n\x1dr\x01"s, std::chrono::seconds(5)).ok());
  char answer = 1;
  auto got = platform::receive_some(s.value(), &answer, 1, std::chrono::seconds(5));
  ASSERT_TRUE(got.ok() && got.value() && *got.value() == 1);
  EXPECT_EQ(answer, 0);
  ASSERT_TRUE(platform::send_all(s.value(), "dos\n", std::chrono::seconds(5)).ok());
  s.value().close();
  EXPECT_NE(line_with(printer.child, " job 2: "), "");
  EXPECT_EQ(printer.transcript(1).rfind("uno\n", 0), 0u);
  EXPECT_EQ(printer.transcript(2).rfind("dos\n", 0), 0u);
}

// Replaces the state file whole, so a read never sees it half written.
void set_state(const fs::path& file, const std::string& words) {
  fs::path part = file;
  part += ".new";
  test::write_file(part, words);
  fs::rename(part, file);
}

TEST(VirtualPrinterProgram, TheStateFileSwitchesItOffAndOn) {
  test::TempDir scratch;
  const fs::path state = scratch.path() / "state";
  OneStation printer({"--state-file", state.string()});
  const struct {
    const char* words;
    const char* said;
    const char* connect_error;
  } cases[] = {
      {"power=off", "power off: connections are refused", "refused"},
      {"power=off-silent", "power off: connections are never answered", "timed out"},
      {"power=off restarts=1", "power off: connections are refused", "refused"},
  };
  int printed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    set_state(state, c.words);
    EXPECT_NE(line_with(printer.child, c.said), "");
    auto refused = platform::connect_tcp(printer.address, std::chrono::milliseconds(500));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find(c.connect_error), std::string::npos) << refused.error();
    set_state(state, "power=on");
    EXPECT_EQ(line_with(printer.child, "power on", true), "power on");
    ASSERT_TRUE(send_to_printer("127.0.0.1", printer.port, "de vuelta\n").ok());
    EXPECT_NE(line_with(printer.child, " job " + std::to_string(++printed) + ": "), "");
  }
  // A restart is one change of the count, with the power on throughout.
  set_state(state, "restarts=7");
  EXPECT_EQ(line_with(printer.child, "restarted", true), "restarted");
  ASSERT_TRUE(send_to_printer("127.0.0.1", printer.port, "otra vez\n").ok());
  EXPECT_NE(line_with(printer.child, " job " + std::to_string(++printed) + ": "), "");
}

// What a printer has read is on paper when it restarts; what waits in its
// buffers and accept queue, acknowledged but unread, is gone.
TEST(VirtualPrinterProgram, ARestartLosesWhatWaitsUnreadAndCutsTheJobBeingRead) {
  test::TempDir scratch;
  const fs::path state = scratch.path() / "state";
  OneStation printer({"--state-file", state.string(), "--session-mode", "queue"});
  platform::Socket holder = holding(printer.address, "A1\n");
  // Taken by the system at once, "printed" for a sender that trusts acknowledgements.
  ASSERT_TRUE(send_to_printer("127.0.0.1", printer.port, "B perdido\n").ok());
  ASSERT_TRUE(send_to_printer("127.0.0.1", printer.port, "C perdido\n").ok());
  set_state(state, "restarts=1");
  EXPECT_EQ(line_with(printer.child, "restarted", true), "restarted");
  // The session being read ends with a reset.
  char answer = 0;
  auto got = platform::receive_some(holder, &answer, 1, std::chrono::seconds(5));
  EXPECT_TRUE(!got.ok() || (got.value() && *got.value() == 0));
  ASSERT_TRUE(send_to_printer("127.0.0.1", printer.port, "D\n").ok());
  EXPECT_NE(line_with(printer.child, " job 2: "), "");
  EXPECT_EQ(printer.child.terminate(), 0);
  const std::string first = printer.transcript(1);
  EXPECT_EQ(first.rfind("A1\n", 0), 0u) << first;
  EXPECT_NE(first.find("[connection ended: printer restarted]"), std::string::npos) << first;
  EXPECT_EQ(printer.transcript(2).rfind("D\n", 0), 0u);
  EXPECT_FALSE(fs::exists(printer.dir / "job-0003.bin"));
}

// A till's outbox in a folder of its own, its final state per job.
class OutboxTill {
 public:
  explicit OutboxTill(std::uint16_t port)
      : state_({{"127.0.0.1", port, "Cocina", "cocina"}}),
        store_(OutboxStore::open(dir_.path() / "outbox.sqlite3")) {
    OutboxTiming timing;
    timing.first_pause = std::chrono::milliseconds(50);
    timing.max_pause = std::chrono::milliseconds(400);
    timing.answer = {std::chrono::seconds(10), std::chrono::seconds(1)};
    outbox_ = std::make_unique<Outbox>(
        store_, state_.printers, timing,
        [this](const OutboxJob& job) {
          const std::lock_guard lock(mutex_);
          states_[job.id] = job.state;
          changed_.notify_all();
        },
        [this](const std::string& lane, std::function<void()> work) { lanes_.post(lane, std::move(work)); });
    outbox_->start();
  }
  ~OutboxTill() { outbox_.reset(); }
  OutboxTill(const OutboxTill&) = delete;
  OutboxTill& operator=(const OutboxTill&) = delete;

  std::string queue(const std::string& text) {
    auto id = outbox_->queue(PrintJob{PrintJob::Form::text, text, std::nullopt}, "cocina");
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? id.value() : "";
  }
  std::size_t count(JobState state) {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(states_.begin(), states_.end(), [state](const auto& s) { return s.second == state; }));
  }
  // Waits until `n` jobs are printed or delivered.
  bool wait_finished(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(states_.begin(), states_.end(), [](const auto& s) {
               return s.second == JobState::printed || s.second == JobState::delivered;
             })) >= n;
    });
  }

 private:
  test::TempDir dir_;
  Lanes lanes_;
  AppState state_;
  OutboxStore store_;
  std::unique_ptr<Outbox> outbox_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, JobState> states_;
};

// Two tills on one kitchen printer that serves one session at a time, switched
// off, on, and restarted with sessions in its accept queue, in both session
// modes: every ticket comes out, a second copy only under the duplicate
// banner, and every job is `printed` on the printer's own answer, none only
// `delivered` (this printer answers GS r once it has drawn the job).
TEST(VirtualPrinterProgram, TheOutboxGetsEveryTicketOutThroughPowerOffAndARestartInEachSessionMode) {
  for (const char* mode : {"queue", "reset"}) {
    SCOPED_TRACE(mode);
    test::TempDir scratch;
    const fs::path state = scratch.path() / "state";
    set_state(state, "power=off");
    OneStation printer({"--state-file", state.string(), "--session-mode", mode});
    constexpr int per_till = 5;
    std::vector<std::unique_ptr<OutboxTill>> tills;
    for (int t = 0; t < 2; ++t) tills.push_back(std::make_unique<OutboxTill>(printer.port));
    for (int n = 0; n < per_till; ++n)
      for (int t = 0; t < 2; ++t)
        tills[t]->queue("till" + std::to_string(t) + " ticket " + std::to_string(n) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // refused a few times
    set_state(state, "power=on");
    ASSERT_TRUE(tills[0]->wait_finished(1, std::chrono::seconds(30)));
    set_state(state, "restarts=1");
    for (auto& till : tills) ASSERT_TRUE(till->wait_finished(per_till, std::chrono::seconds(60)));
    for (auto& till : tills) EXPECT_EQ(till->count(JobState::printed), static_cast<std::size_t>(per_till));
    tills.clear();
    EXPECT_EQ(printer.child.terminate(), 0);

    std::vector<std::string> drawn;
    for (const auto& entry : fs::directory_iterator(printer.dir))
      if (entry.path().extension() == ".txt") drawn.push_back(test::read_file(entry.path()));
    int banners = 0;
    for (int t = 0; t < 2; ++t)
      for (int n = 0; n < per_till; ++n) {
        const std::string ticket = "till" + std::to_string(t) + " ticket " + std::to_string(n) + "\n";
        int copies = 0, marked = 0;
        for (const auto& d : drawn)
          if (d.find(ticket) != std::string::npos) {
            ++copies;
            if (d.find("posible duplicado") != std::string::npos) ++marked;
          }
        EXPECT_GE(copies, 1) << ticket << " never came out";
        EXPECT_LE(copies - marked, 1) << ticket << " came out twice unmarked";
        banners += marked;
      }
    std::printf(
        "outbox on kestro-virtual-printer (--session-mode %s): %zu sessions drawn, %d duplicate banners\n",
        mode, drawn.size(), banners);
  }
}

TEST(VirtualPrinterProgram, RefusesBadOptions) {
  test::FakePrinter taken("127.0.0.1");
  const std::string busy = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{"--paper", "70"}, 2, "paper must be 80 or 58 (mm), not 70"},
      {{"--listen", "localhost:9100"}, 2, "--listen wants ADDR:PORT"},
      {{"--listen"}, 2, "--listen needs a value"},
      {{"--colour"}, 2, "unknown option --colour"},
      {{"--idle", "0"}, 2, "--idle wants a whole number of seconds, not 0"},
      {{"--serial="}, 2, "--serial wants 1 to 80 printable ASCII characters, not "},
      {{"--session-mode", "one"}, 2, "--session-mode wants free, queue or reset, not one"},
      {{"--model", "caf\xc3\xa9"}, 2, "--model wants 1 to 80 printable ASCII characters"},
      {{"--listen", busy}, 1, "cannot listen on " + busy},
  };
  test::TempDir out;
  for (const Case& c : cases) {
    std::vector<std::string> argv{KESTRO_VPRINTER_PATH, "--out", out.path().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = test::run_process(argv);
    EXPECT_EQ(r.exit_code, c.status) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kestro
