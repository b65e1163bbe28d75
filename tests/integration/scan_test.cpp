#include "printers/scan.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "commands/app_state.hpp"
#include "commands/router.hpp"
#include "kestro/build_config.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using List = std::vector<std::string>;

// Every scan here stays on loopback, whatever the build pinned.
constexpr const char* loopback = "127.0.0";

sockaddr_in v4(const std::string& host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

// A host that answers only late: its accept queue is full at first, so the
// kernel drops the first SYN of a connect; once start_accepting() has been
// called it takes every connection, so the client's SYN retry (about a second
// after its connect began) gets through.
// SYNs the kernel dropped at full accept queues, on this machine so far.
long listen_drops() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "ListenDrops") return std::stol(value);
  }
  return -1;
}

class LateHost {
 public:
  LateHost(const std::string& host, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = v4(host, port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0)
      throw std::runtime_error("cannot listen on " + host);
    for (int i = 0; i < 4; ++i) {
      const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(f);
    }
    std::this_thread::sleep_for(50ms);  // let the first filler reach the queue
  }
  ~LateHost() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int f : fillers_) ::close(f);
    ::close(fd_);
  }
  void start_accepting() {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    });
  }

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port free on every address a test is about to use.
std::uint16_t common_port(const std::vector<std::string>& hosts) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::uint16_t port = test::unused_port(hosts.front());
    bool free = true;
    for (const auto& h : hosts) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = v4(h, port);
      free = free && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    }
    if (free) return port;
  }
  throw std::runtime_error("no common free port");
}

List scan(ScanRuntime& runtime, std::uint16_t port, std::chrono::milliseconds limit = probe_limit,
          std::string subnet = loopback) {
  auto done = std::make_shared<std::promise<List>>();
  auto found = done->get_future();
  scan_hosts(runtime, {std::move(subnet), port, limit}, [done](Result<List> f) {
    done->set_value(f.ok() ? std::move(f).value() : List{"error: " + f.error()});
  });
  return found.get();
}

class Scan : public ::testing::Test {
 protected:
  ScanRuntime runtime_{{.threads = 2, .subnet = loopback}};
};

TEST_F(Scan, AnswersInHostOrderNotInTheOrderOfTheAnswers) {
  const std::uint16_t port = common_port({"127.0.0.20", "127.0.0.87"});
  LateHost late("127.0.0.20", port);
  test::FakePrinter early("127.0.0.87", port);
  // A limit long enough for the late host's SYN retry to be answered.
  auto result = std::async(std::launch::async, [&] { return scan(runtime_, port, 3s); });
  std::this_thread::sleep_for(400ms);  // .20 has dropped our first SYN by now
  const std::size_t early_answers = early.accepted();
  late.start_accepting();
  EXPECT_EQ(result.get(), (List{"127.0.0.20", "127.0.0.87"}));
  EXPECT_EQ(early_answers, 1u) << ".87 should have answered before .20 could";
  // Accepted, then closed without a byte either way.
  ASSERT_TRUE(early.wait_for_jobs(1));
  EXPECT_EQ(early.jobs(), List{""});
}

TEST_F(Scan, AHostThatAcceptsOnlyAfterTheLimitIsNotReported) {
  const std::uint16_t port = common_port({"127.0.0.20", "127.0.0.87"});
  LateHost late("127.0.0.20", port);
  test::FakePrinter printer("127.0.0.87", port);
  const long drops = listen_drops();
  auto result = std::async(std::launch::async, [&] { return scan(runtime_, port); });
  // Accept only once the probe's first SYN was dropped (however slowly this
  // machine started the scan); .20 would take the retry, about a second in.
  for (int i = 0; i < 200 && listen_drops() == drops; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  late.start_accepting();
  EXPECT_EQ(result.get(), List{"127.0.0.87"});
}

TEST_F(Scan, NetworkAndBroadcastAddressesAreNeverProbed) {
  const std::uint16_t port = common_port({"127.0.0.0", "127.0.0.1", "127.0.0.254", "127.0.0.255"});
  test::FakePrinter zero("127.0.0.0", port), first("127.0.0.1", port), last("127.0.0.254", port),
      broadcast("127.0.0.255", port);
  EXPECT_EQ(scan(runtime_, port), (List{"127.0.0.1", "127.0.0.254"}));
  EXPECT_EQ(zero.accepted(), 0u);
  EXPECT_EQ(broadcast.accepted(), 0u);
}

TEST_F(Scan, NothingToFindIsAnEmptyAnswer) {
  // Port 0 can accept nothing; a silent host waits out its limit.
  test::SilentHost silent("127.0.0.60");
  EXPECT_EQ(scan(runtime_, 0), List{});
  EXPECT_EQ(scan(runtime_, silent.port()), List{});
  // Targets that do not parse are not found, and nothing is resolved.
  for (const char* subnet : {"127.0.00", "localhost", "127.0", ""}) {
    SCOPED_TRACE(subnet);
    EXPECT_EQ(scan(runtime_, 9100, probe_limit, subnet), List{});
  }
}

struct Answer {
  bool handled = false;
  std::future<std::pair<bool, std::string>> reply;
  std::thread::id replied_on;
};

// Calls the router and returns once it does; the reply comes later.
std::shared_ptr<Answer> call(const Router& router, const CallArgs& args) {
  auto answer = std::make_shared<Answer>();
  auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  answer->reply = done->get_future();
  answer->handled = router.handle("scan_printers", args, [answer, done](bool ok, std::string text) {
    answer->replied_on = std::this_thread::get_id();
    done->set_value({ok, std::move(text)});
  });
  return answer;
}

class ScanCommand : public Scan {
 protected:
  AppState state_{{}};
  Router router_{state_, &runtime_};
};

TEST_F(ScanCommand, MissingNullAndExplicitPortAllScan9100) {
  test::FakePrinter printer("127.0.0.191", 9100);
  for (const json& args : {json::object(), json{{"port", nullptr}}, json{{"port", 9100}},
                           json{{"port", nullptr}, {"state", 1}}}) {
    SCOPED_TRACE(args.dump());
    const auto a = call(router_, args);
    ASSERT_TRUE(a->handled);
    const auto [ok, text] = a->reply.get();
    EXPECT_TRUE(ok);
    // Other suites may run a 9100 listener on loopback too; ours must be there.
    EXPECT_THAT(json::parse(text).get<List>(), ::testing::Contains("127.0.0.191"));
    EXPECT_NE(a->replied_on, std::this_thread::get_id()) << "the scan runs as a task of its own";
  }
  // Each probe was closed at once, without a byte sent.
  ASSERT_TRUE(printer.wait_for_jobs(4));
  EXPECT_EQ(printer.jobs(), List(4, ""));
}

TEST_F(ScanCommand, UndecodablePortIsRefusedByTheTask) {
  const std::string frame = "invalid args `port` for command `scan_printers`: ";
  const std::pair<CallArgs, std::string> cases[] = {
      {json{{"port", "9100"}}, frame + "invalid type: string \"9100\", expected u16"},
      {json{{"port", 65536}}, frame + "invalid value: integer `65536`, expected u16"},
      {RawPayload{"9100"}, frame +
                               "command scan_printers expected a value for key port but the IPC call used "
                               "a bytes payload"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(error);
    const auto a = call(router_, args);
    ASSERT_TRUE(a->handled);
    EXPECT_EQ(a->reply.get(), std::make_pair(false, json(error).dump()));
  }
}

TEST_F(ScanCommand, TwoScansStartedTogetherBothAnswerFully) {
  const std::uint16_t port = common_port({"127.0.0.20", "127.0.0.87", "127.0.0.50"});
  test::FakePrinter a("127.0.0.20", port), b("127.0.0.87", port);
  test::SilentHost silent("127.0.0.50", port);  // keeps both scans in flight together
  const json args{{"port", port}};
  const auto first = call(router_, args);
  const auto second = call(router_, args);
  const std::string expected = R"(["127.0.0.20","127.0.0.87"])";
  EXPECT_EQ(first->reply.get(), std::make_pair(true, expected));
  EXPECT_EQ(second->reply.get(), std::make_pair(true, expected));
}

TEST(ScanCommandWithoutRuntime, IsRefusedWithAnError) {
  AppState state{{}};
  const Router router(state, nullptr);
  const auto a = call(router, json::object());
  EXPECT_TRUE(a->handled);
  EXPECT_EQ(a->reply.get(),
            std::make_pair(false, json("Error: busqueda de impresoras no disponible").dump()));
}

TEST(ScanCli, ScansThePinnedSubnetAndReportsIt) {
  const auto subnet = test::run_process({KESTRO_CLI_PATH, "--subnet"});
  EXPECT_EQ(subnet.exit_code, 0);
  EXPECT_NE(subnet.out.find("detected: "), std::string::npos) << subnet.out;
  if (build::scan_subnet != loopback) GTEST_SKIP() << "this build does not pin the scan to loopback";
  EXPECT_NE(subnet.out.find("pinned: 127.0.0\nscan: 127.0.0.1 to 127.0.0.254 (pinned)\n"), std::string::npos)
      << subnet.out;

  test::FakePrinter printer("127.0.0.87");
  const auto r = test::run_process(
      {KESTRO_CLI_PATH, "scan_printers", R"({"port":)" + std::to_string(printer.port()) + "}"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"ok\":[\"127.0.0.87\"]}\n");
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

// 32 scans at once under a 1024 open-file limit once left the later ones with
// no socket, and they answered a silent []. Now they share the runtime's
// sockets and wait their turn; without that pool, a scan that cannot get a
// socket says so.
TEST(ScanUnderLoad, ConcurrentScansShareSocketsOrReportAnError) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low{1024, 1024};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::uint16_t port = common_port({"127.0.0.33", "127.0.0.34"});
  test::FakePrinter a("127.0.0.33", port), b("127.0.0.34", port);
  const List both{"127.0.0.33", "127.0.0.34"};

  auto run = [&](ScanRuntime::Options options) {
    ScanRuntime runtime(options);
    std::vector<std::future<List>> scans;
    for (int i = 0; i < 32; ++i) {
      scans.push_back(std::async(std::launch::async, [&] { return scan(runtime, port, 2000ms); }));
    }
    std::vector<List> results;
    for (auto& s : scans) results.push_back(s.get());
    return results;
  };
  for (const List& found : run({.threads = 2, .subnet = loopback})) EXPECT_EQ(found, both);
  std::size_t errors = 0;
  for (const List& found : run({.threads = 2, .subnet = loopback, .max_sockets = 100000})) {
    if (found.size() == 1 &&
        found[0].rfind("error: no se pudo abrir un socket para sondear 127.0.0.", 0) == 0) {
      ++errors;
    } else {
      EXPECT_EQ(found, both);
    }
  }
  EXPECT_GT(errors, 0u);  // the limit did bite
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace kestro
