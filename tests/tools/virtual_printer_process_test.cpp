// kestro-virtual-printer as a program: options, start-up lines, a job, SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/net.hpp"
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
std::string exchange(std::uint16_t port, std::string_view bytes, std::size_t want,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto address = *platform::parse_socket_address("127.0.0.1:" + std::to_string(port));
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

// The next line that holds `part`, passing over others; empty when none comes.
std::string line_with(Child& child, const std::string& part) {
  for (int i = 0; i < 100; ++i) {
    std::string l = child.line();
    if (l.empty() || l.find(part) != std::string::npos) return l;
  }
  return {};
}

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir out;
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--out", out.path().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(args);
    const std::uint16_t port = port_in(child.line(), "127.0.0.1");
    ASSERT_NE(port, 0);
    EXPECT_EQ(exchange(port, c.request, c.answer.size()), c.answer);
  }
  // Identity requests alone are a query, not a job; a printer told to stay silent says nothing.
  test::TempDir out;
  Child child({"--listen", "127.0.0.1:0", "--out", out.path().string(), "--no-status"});
  const std::string first = child.line();
  const std::uint16_t port = port_in(first, "127.0.0.1");
  ASSERT_NE(port, 0);
  EXPECT_EQ(exchange(port, "\x1dIC", 1, std::chrono::milliseconds(300)), "");
  EXPECT_EQ(line_with(child, "asked"), "127.0.0.1:" + std::to_string(port) + ": status asked (no-status)");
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
