/*
 * Drives printing end to end over loopback sockets: the framing done by send_to_printer and
 * send_job, the print commands that pick a printer from a PrinterList, and the Router's single
 * reply for each kind of printer failure. FakePrinter and SilentHost listen on 127.0.0.x
 * addresses, a different one in each test, and unused_port gives a port where nothing listens.
 * Some tests replace the socket send call through platform::detail::set_send_function to count,
 * hold or throw from sends, and put the previous function back afterwards. Every framed job on the
 * wire is checked as the initialise sequence, then the body, then the job trailer.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "commands/app_state.hpp"
#include "commands/router.hpp"
#include "platform/net.hpp"
#include "printers/printer_store.hpp"
#include "printing/code_page.hpp"
#include "printing/escpos.hpp"
#include "printing/print_commands.hpp"
#include "printing/send_to_printer.hpp"
#include "support/loopback.hpp"

namespace kestro {
namespace {

using nlohmann::json;
using test::FakePrinter;
using namespace std::string_literals;

// A framed job is init + body + trailer; the drawer pulse travels alone, without that framing.
const std::string init(escpos::initialise);
const std::string trailer = escpos::job_trailer();
const std::string pulse(escpos::drawer_pulse);

// Ignores its argument and returns the OS text for ECONNREFUSED, so expected messages use the
// platform's own wording.
std::string refused_text(int) { return platform::os_error_text(ECONNREFUSED); }

TEST(SendToPrinter, PutsTheFramedJobOnTheWire) {
  FakePrinter printer("127.0.0.21");
  // The body goes out byte for byte: no line feed is added and the raw ESC sequence is not
  // filtered.
  const std::string body = "Mesa 4\nCafé con leche ñ\x1b\x45\x01";  // no final line feed, raw ESC kept
  ASSERT_TRUE(send_to_printer(printer.host(), printer.port(), body).ok());
  // An empty body is still sent, as a job of framing only.
  ASSERT_TRUE(send_to_printer(printer.host(), printer.port(), "").ok());
  ASSERT_TRUE(printer.wait_for_jobs(2));
  EXPECT_EQ(printer.jobs()[0], init + body + trailer);
  EXPECT_EQ(printer.jobs()[1], init + trailer);
  EXPECT_EQ(printer.jobs()[1].size(), 8u);  // 1b 40, 1b 64 03, 1d 56 01
}

TEST(SendToPrinter, ConnectFailuresNameTheCanonicalAddress) {
  const auto port = test::unused_port("127.0.0.22");
  // The error names the host and port as connected, followed by the OS reason.
  EXPECT_EQ(send_to_printer("127.0.0.22", port, "x").error(),
            "No se pudo conectar a 127.0.0.22:" + std::to_string(port) + ": " + refused_text(0));
  // A bracketed IPv6 host keeps its brackets in the message. Only the prefix is compared, so the
  // reason text is left open.
  EXPECT_EQ(send_to_printer("[::1]", test::unused_port("127.0.0.1"), "x")
                .error()
                .rfind("No se pudo conectar a [::1]:", 0),
            0u);
  // Port 0 is not refused up front: it reaches the connect and gets the same refused text.
  EXPECT_EQ(send_to_printer("127.0.0.22", 0, "x").error(),
            "No se pudo conectar a 127.0.0.22:0: " + refused_text(0));
}

TEST(SendToPrinter, ABracketedIpv6AddressConnectsOverIpv6) {
  // An IPv6 listener on ::1 bound to port 0, so the OS assigns the port; getsockname reads it
  // back.
  const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // getsockname needs the buffer size in and returns the used size in the same variable.
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin6_port);
  // Reads until end of stream, so received completes only after the sender has closed, and it
  // holds the whole framed job.
  auto received = std::async(std::launch::async, [listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    std::string data;
    char buf[256];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
    ::close(c);
    return data;
  });
  EXPECT_TRUE(send_to_printer("[::1]", port, "v6").ok());
  EXPECT_EQ(received.get(), init + "v6" + trailer);
  ::close(listener);
}

TEST(SendToPrinter, AResetMidJobGivesTheBareSocketText) {
  FakePrinter printer("127.0.0.23", 0, FakePrinter::Mode::reset_after, 1);
  // 32 << 20 bytes, that is 32 MiB, against a peer that resets after 1 byte.
  const std::string big(32 << 20, 'x');  // far more than the socket buffers hold
  const auto r = send_to_printer(printer.host(), printer.port(), big);
  ASSERT_FALSE(r.ok());
  // The reset can surface as ECONNRESET or as EPIPE depending on timing. Either way the reply is
  // the bare OS text with no connect prefix.
  EXPECT_TRUE(r.error() == platform::os_error_text(ECONNRESET) || r.error() == platform::os_error_text(EPIPE))
      << r.error();
}

TEST(SendToPrinter, ASilentHostTimesOutAfterTheConnectLimit) {
  test::SilentHost silent("127.0.0.24");
  PrinterList state({{silent.host(), silent.port(), "Caja", "caja"}});
  // Both time-outs run at once so the test costs one limit.
  auto ticket =
      std::async(std::launch::async, [&] { return send_to_printer(silent.host(), silent.port(), "x"); });
  auto drawer = std::async(std::launch::async, [&] { return open_drawer(state); });
  // The ticket error names host and port; the drawer error below names no address.
  EXPECT_EQ(ticket.get().error(), "No se pudo conectar a " + silent.host() + ":" +
                                      std::to_string(silent.port()) + ": connection timed out");
  EXPECT_EQ(drawer.get().error(), "No se pudo conectar: connection timed out");
}

TEST(PrintCommands, DirectAndTestPagesReportTheAddressAsGiven) {
  FakePrinter printer("127.0.0.25");
  const auto port = std::to_string(printer.port());
  // Empty text still prints a framed job. The reply quotes the address as given, plus the port.
  EXPECT_EQ(print_to_ip("", "127.0.0.25", printer.port()).value(), "Impreso OK en 127.0.0.25:" + port);
  EXPECT_EQ(print_test("127.0.0.25", printer.port()).value(), "Test enviado a 127.0.0.25:" + port);
  ASSERT_TRUE(printer.wait_for_jobs(2));
  EXPECT_EQ(printer.jobs()[0], init + trailer);
  const std::string page = printer.jobs()[1];
  // The 12 characters after "Fecha: " are the time, cut from the printed page and fed back to
  // test_page so the comparison does not depend on the clock.
  const std::string time_text = page.substr(page.find("Fecha: ") + 7, 12);
  EXPECT_EQ(page, init + test_page("127.0.0.25", printer.port(), time_text) + trailer);
  // The text has 12 characters: eight of time followed by " UTC".
  EXPECT_EQ(time_text.substr(8), " UTC");

  const auto refused = test::unused_port("127.0.0.26");
  // Failures of these commands are prefixed "Error: ", unlike the "Error imprimiendo: " of
  // print_ticket.
  EXPECT_EQ(print_test("127.0.0.26", refused).error(),
            "Error: No se pudo conectar a 127.0.0.26:" + std::to_string(refused) + ": " + refused_text(0));
  // A zero-padded octet is not accepted as an address.
  EXPECT_EQ(print_to_ip("x", "127.0.0.026", 9100).error(),
            "Error: IP invalida: invalid socket address syntax");
}

TEST(PrintCommands, TicketsAndPulsesGoToTheFirstPrinterOfTheRole) {
  FakePrinter bar("127.0.0.31"), cash("127.0.0.32"), cash2("127.0.0.33");
  PrinterList state({{bar.host(), bar.port(), "Barra", "barra"},
                     {cash.host(), cash.port(), "Caja 1", "caja"},
                     {cash2.host(), cash2.port(), "Caja 2", "caja"}});
  EXPECT_EQ(print_ticket("T1", "caja", state).value(), "Impreso OK en Caja 1 (127.0.0.32)");
  // Role matching is case-sensitive: "CAJA" and the empty role match nothing and fall back to the
  // first printer in the list, Barra.
  EXPECT_EQ(print_ticket("T2", "CAJA", state).value(), "Impreso OK en Barra (127.0.0.31)");
  EXPECT_EQ(print_ticket("T3", "", state).value(), "Impreso OK en Barra (127.0.0.31)");
  // The pulse goes to the first "caja" printer, Caja 1, unframed.
  EXPECT_EQ(open_drawer(state).value(), "Cajon abierto");
  ASSERT_TRUE(cash.wait_for_jobs(2));
  ASSERT_TRUE(bar.wait_for_jobs(2));
  EXPECT_EQ(cash.jobs(), (std::vector<std::string>{init + "T1" + trailer, pulse}));
  EXPECT_EQ(bar.jobs(), (std::vector<std::string>{init + "T2" + trailer, init + "T3" + trailer}));
  // The second caja printer is never contacted.
  EXPECT_EQ(cash2.accepted(), 0u);

  // With no printer whose role is exactly "caja", the drawer pulse still goes to the only printer
  // listed.
  PrinterList no_cash({{bar.host(), bar.port(), "Barra", "Caja"}});
  EXPECT_EQ(open_drawer(no_cash).value(), "Cajon abierto");
  ASSERT_TRUE(bar.wait_for_jobs(3));
  EXPECT_EQ(bar.jobs()[2], pulse);
}

TEST(PrintCommands, ListProblemsFailWithoutNetworkActivity) {
  PrinterList empty({});
  // An empty list fails at once, with a different text for tickets and for the drawer.
  EXPECT_EQ(print_ticket("x", "caja", empty).error(), "No hay impresoras configuradas");
  EXPECT_EQ(open_drawer(empty).error(), "No hay impresora de caja configurada");
  const auto port = test::unused_port("127.0.0.34");
  PrinterList bad({{"127.0.0.34", port, "Caja", "caja"}, {"10.0.0.1", 9100, "Otra", "caja"}});
  EXPECT_EQ(print_ticket("x", "caja", bad).error(), "Error imprimiendo: No se pudo conectar a 127.0.0.34:" +
                                                        std::to_string(port) + ": " + refused_text(0));
  EXPECT_EQ(open_drawer(bad).error(), "No se pudo conectar: " + refused_text(0));
  // Host names are not resolved: "caja.local" fails as invalid address syntax before any connect.
  PrinterList unparsable({{"caja.local", 9100, "Caja", "caja"}});
  EXPECT_EQ(print_ticket("x", "caja", unparsable).error(),
            "Error imprimiendo: IP invalida: invalid socket address syntax");
  // Drawer errors carry no "Error imprimiendo: " frame and no address.
  EXPECT_EQ(open_drawer(unparsable).error(), "IP invalida: invalid socket address syntax");
}

// Holds every send until released, to observe who waits for the lock.
std::mutex gate_mutex;
// Shared by gated_send and the test thread, which opens the gate under gate_mutex and then
// notifies.
std::condition_variable gate_changed;
bool gate_open = false;
// Counts sends that have arrived at the gate, so the test can tell when a ticket is blocked inside
// its send.
std::atomic<int> sends_waiting{0};

// Counts itself first, then blocks until gate_open, then does the real send. MSG_NOSIGNAL makes a
// closed peer give EPIPE as an error instead of a SIGPIPE signal. On failure errno goes out
// through error.
long gated_send(platform::native_socket s, const char* data, std::size_t size, int* error) {
  ++sends_waiting;
  std::unique_lock lock(gate_mutex);
  gate_changed.wait(lock, [] { return gate_open; });
  const long n = static_cast<long>(::send(s, data, size, MSG_NOSIGNAL));
  if (n < 0) *error = errno;
  return n;
}

// Throws from inside the exchange, to see how the router reports an exception escaping a command.
long throwing_send(platform::native_socket, const char*, std::size_t, int*) {
  throw std::runtime_error("fallo inesperado");
}

std::mutex sends_mutex;
// Holds the size of each send call in order, guarded by sends_mutex.
std::vector<std::size_t> send_sizes;

// Records each send's size under the lock, then sends as gated_send does, but without waiting.
long counting_send(platform::native_socket s, const char* data, std::size_t size, int* error) {
  {
    std::lock_guard lock(sends_mutex);
    send_sizes.push_back(size);
  }
  const long n = static_cast<long>(::send(s, data, size, MSG_NOSIGNAL));
  if (n < 0) *error = errno;
  return n;
}

// A tiny first segment (ESC @ alone) is what a busy printer's stack drops, so
// every form of job leaves in one send.
TEST(SendToPrinter, EachFormOfJobLeavesInOneSend) {
  // One text job, one converted through code page cp858, and one of raw bytes. Each must cross in
  // a single send whose size equals the whole job the printer received.
  FakePrinter printer("127.0.0.37");
  const auto old = platform::detail::set_send_function(counting_send);
  const PrintJob text{PrintJob::Form::text, "Hola\n", std::nullopt};
  const PrintJob converted{PrintJob::Form::text, "Caf\u00e9\n", code_page_named("cp858")};
  const PrintJob bytes{PrintJob::Form::bytes, "\x1b@raw\x1dV\x01", std::nullopt};
  for (const PrintJob* job : {&text, &converted, &bytes})
    ASSERT_TRUE(send_job(printer.host(), printer.port(), *job).ok());
  // The real send is restored before waiting on the printer.
  platform::detail::set_send_function(old);
  ASSERT_TRUE(printer.wait_for_jobs(3));
  const auto jobs = printer.jobs();
  std::lock_guard lock(sends_mutex);
  ASSERT_EQ(send_sizes.size(), 3u);
  // Each recorded size must equal the full received job, so no job was split over several sends.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(send_sizes[i], jobs[i].size()) << "job " << i;
  EXPECT_EQ(jobs[0], init + "Hola\n" + trailer);
}

TEST(PrintCommands, TheListIsFreeWhileATicketIsInItsWrites) {
  FakePrinter cash("127.0.0.35");
  PrinterList state({{cash.host(), cash.port(), "Caja", "caja"}});
  // Every send of the ticket now blocks at the gate until the test opens it.
  const auto old = platform::detail::set_send_function(gated_send);
  auto first = std::async(std::launch::async, [&] { return print_ticket("A", "caja", state); });
  while (sends_waiting == 0) std::this_thread::yield();
  // The printer was chosen under the lock; its exchange holds nothing of the list.
  EXPECT_EQ(get_printers(state).size(), 1u);
  // The ticket is still pending, so the size check above ran while its send was held.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  {
    std::lock_guard lock(gate_mutex);
    gate_open = true;
  }
  gate_changed.notify_all();
  // Opening the gate lets the held send finish, and the ticket succeeds.
  EXPECT_TRUE(first.get().ok());
  platform::detail::set_send_function(old);
  ASSERT_TRUE(cash.wait_for_jobs(1));
  EXPECT_EQ(cash.jobs()[0], init + "A" + trailer);
}

TEST(PrintCommands, AFaultInAnExchangeGetsOneReplyAndAFaultUnderTheLockPoisonsIt) {
  FakePrinter cash("127.0.0.36");
  // Each command goes through a Router built on an AppState that holds the printer list.
  AppState state({{cash.host(), cash.port(), "Caja", "caja"}});
  const Router router(state, nullptr);
  const auto old = platform::detail::set_send_function(throwing_send);
  int replies = 0;
  std::string answer;
  // handle returns true and calls the reply once, with ok false.
  ASSERT_TRUE(
      router.handle("print_ticket", json{{"text", "x"}, {"role", "caja"}}, [&](bool ok, std::string j) {
        ++replies;
        EXPECT_FALSE(ok);
        answer = j;
      }));
  platform::detail::set_send_function(old);
  EXPECT_EQ(replies, 1);
  // An exception escaping the exchange becomes "Error interno: " plus its message, given as JSON
  // text.
  EXPECT_EQ(answer, json("Error interno: fallo inesperado").dump());
  EXPECT_EQ(get_printers(state.printers).size(), 1u) << "the exchange ran outside the lock";

  // The guard from lock() leaves its scope by an exception; the checks below show that this marks
  // the list poisoned.
  try {
    auto list = state.printers.lock();
    throw std::runtime_error("fallo bajo el candado");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "poisoned lock: another task failed inside";
  // Every command that takes the list now returns the poisoned text, and get_printers gives an
  // empty list.
  EXPECT_EQ(print_ticket("x", "caja", state.printers).error(), poisoned);
  EXPECT_EQ(open_drawer(state.printers).error(), poisoned);
  EXPECT_EQ(set_printers({}, state.printers).error(), poisoned);
  EXPECT_TRUE(get_printers(state.printers).empty());
  // Commands that do not use the list are unaffected.
  EXPECT_TRUE(print_to_ip("y", cash.host(), cash.port()).ok());
}

// --- Printer faults through the router -------------------------------------

// Descriptors this process has open; a job must leave none behind.
std::size_t open_descriptors() {
  // Counts the entries of /proc/self/fd. The iterator's own descriptor is counted in both
  // measurements alike.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// One reply from the router: whether it succeeded and its value as JSON text.
struct Answer {
  bool ok = false;
  std::string text;  // the reply's value as JSON text
};

// The reply must come before handle returns, because the count is checked right after. A missing
// or repeated reply fails the test under the command's name.
Answer call(const Router& router, std::string_view name, const json& args) {
  Answer a;
  int replies = 0;
  EXPECT_TRUE(router.handle(name, args, [&](bool ok, std::string j) {
    ++replies;
    a = {ok, std::move(j)};
  }));
  EXPECT_EQ(replies, 1) << name;
  return a;
}

// Each fault is a way a printer can behave.
enum class Fault { refused, silent, never_reads, reads_slowly, resets_mid_job, closes_at_once };

// One fault case: the host it listens on, the command to send and the body size.
struct FaultRow {
  const char* what;
  Fault fault;
  const char* host;
  const char* command;   // print_ticket, print_to_ip or open_drawer
  std::size_t job_size;  // bytes of the body
};

// The printer for a fault, or none where nothing may answer.
struct FaultyPrinter {
  std::unique_ptr<FakePrinter> printer;
  std::unique_ptr<test::SilentHost> silent;
  std::uint16_t port = 0;

  FaultyPrinter(Fault fault, const std::string& host) {
    using Mode = FakePrinter::Mode;
    // Creates a FakePrinter in the given mode on an OS-assigned port and reads that port back.
    const auto fake = [&](Mode mode, std::size_t amount) {
      printer = std::make_unique<FakePrinter>(host, 0, mode, amount);
      port = printer->port();
    };
    switch (fault) {
      case Fault::refused:
        port = test::unused_port(host);
        break;
      case Fault::silent:
        silent = std::make_unique<test::SilentHost>(host);
        port = silent->port();
        break;
      case Fault::never_reads:
        fake(Mode::never_read, 0);
        break;
      case Fault::reads_slowly:
        // Reads 1024 bytes per second, matching the row named "reads 1 KiB per second".
        fake(Mode::slow, 1024);
        break;
      case Fault::resets_mid_job:
        // Resets after 64 << 10 bytes, that is 64 KiB, well short of the 1 MiB body.
        fake(Mode::reset_after, 64 << 10);
        break;
      case Fault::closes_at_once:
        fake(Mode::close_at_once, 0);
        break;
    }
  }
};

// The replies a row may give (two where the system's timing picks the error).
std::vector<std::string> expected_replies(const FaultRow& row, std::uint16_t port) {
  const std::string at = std::string(row.host) + ":" + std::to_string(port);
  const std::string command = row.command;
  const std::string frame = command == "print_ticket" ? "Error imprimiendo: " : "Error: ";
  const std::string reset = platform::os_error_text(ECONNRESET), pipe = platform::os_error_text(EPIPE);
  std::vector<std::string> texts;
  switch (row.fault) {
    case Fault::refused:
      texts = {frame + "No se pudo conectar a " + at + ": " + refused_text(0)};
      break;
    case Fault::silent:
      texts = {frame + "No se pudo conectar a " + at + ": connection timed out"};
      break;
    case Fault::never_reads:
      // A printer that never reads gives the same text whether the send stalls among its writes (1
      // MiB) or after them (8 KiB).
      texts = {frame + "write timed out"};
      break;
    case Fault::reads_slowly:
      // A slow reader is a success: 24 KiB at 1 KiB per second is about 24 s, under the 90 s bound
      // below.
      texts = {"Impreso OK en " + at};
      break;
    case Fault::resets_mid_job:
      texts = {frame + reset};
      break;
    case Fault::closes_at_once:
      // Reset when our bytes were there before its close, a broken pipe when its close came first.
      texts = {frame + reset, frame + pipe};
      break;
  }
  std::vector<std::string> replies;
  for (const auto& t : texts) replies.push_back(json(t).dump());
  return replies;
}

TEST(PrinterFaults, EachFaultGivesItsExactReplyInItsFrameAndLeavesNothingBehind) {
  const std::vector<FaultRow> rows = {
      {"refused", Fault::refused, "127.0.0.41", "print_ticket", 10},
      {"silent", Fault::silent, "127.0.0.42", "print_to_ip", 10},
      {"never reads, stalled in the writes", Fault::never_reads, "127.0.0.43", "print_ticket", 1 << 20},
      {"never reads, stalled before the last acknowledgement", Fault::never_reads, "127.0.0.44",
       "print_to_ip", 8 << 10},
      {"reads 1 KiB per second", Fault::reads_slowly, "127.0.0.45", "print_to_ip", 24 << 10},
      {"resets mid-job", Fault::resets_mid_job, "127.0.0.46", "print_ticket", 1 << 20},
      {"closes at once", Fault::closes_at_once, "127.0.0.47", "print_to_ip", 256 << 10},
  };
  // Counted before any listener opens, so the final count must return to this value once every row
  // has finished.
  const std::size_t descriptors = open_descriptors();
  const auto started = std::chrono::steady_clock::now();
  // The rows run at once, each with its own list, so the suite waits for the slowest only.
  std::vector<std::future<void>> running;
  for (const FaultRow& row : rows) {
    running.push_back(std::async(std::launch::async, [&row, started] {
      // Each row has its own listener, list and router, so concurrent rows share no state.
      FaultyPrinter target(row.fault, row.host);
      AppState state({{row.host, target.port, "Caja", "caja"}});
      const Router router(state, nullptr);
      const std::string body(row.job_size, 'x');
      // Every command gets the same arguments, and each uses only the ones it needs.
      const Answer a = call(router, row.command,
                            json{{"text", body}, {"role", "caja"}, {"ip", row.host}, {"port", target.port}});
      const auto took = std::chrono::steady_clock::now() - started;
      const auto expected = expected_replies(row, target.port);
      // Only the slow reader may succeed.
      EXPECT_EQ(a.ok, row.fault == Fault::reads_slowly) << row.what;
      EXPECT_NE(std::find(expected.begin(), expected.end(), a.text), expected.end())
          << row.what << ": " << a.text;
      // The lock is free: the list answers at once.
      auto list =
          std::async(std::launch::async, [&] { return call(router, "get_printers", json::object()); });
      EXPECT_EQ(list.wait_for(std::chrono::seconds(1)), std::future_status::ready) << row.what;
      EXPECT_TRUE(list.get().ok);
      if (row.fault == Fault::reads_slowly) {
        ASSERT_TRUE(target.printer->wait_for_jobs(1));
        EXPECT_EQ(target.printer->jobs()[0], init + body + trailer);
      }
      // Generous bounds, only to show that the limits fired.
      EXPECT_LT(took, std::chrono::seconds(row.fault == Fault::reads_slowly ? 90 : 30)) << row.what;
      // Prints one line per row with its elapsed time and reply.
      std::printf("  %-55s %5.1f s  %s\n", row.what, std::chrono::duration<double>(took).count(),
                  a.text.c_str());
    }));
  }
  // Waits for every row, so that all listeners are gone before descriptors are counted.
  for (auto& r : running) r.get();
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(PrinterFaults, FiftyJobsToAPrinterThatHangsUpAllFailAndFiftyToAGoodOneAllSucceed) {
  using Mode = FakePrinter::Mode;
  // One printer behaviour, the body size sent to it and whether all 50 tickets must succeed.
  struct Run {
    Mode mode;
    std::size_t amount;
    std::size_t job_size;
    bool ok;
  };
  // A 1 MiB ticket to one that resets after 64 KiB, and one larger than its
  // buffer to one that closes at once: both used to be "Impreso OK" mostly.
  const std::vector<Run> runs = {{Mode::reset_after, 64 << 10, 1 << 20, false},
                                 {Mode::close_at_once, 0, 256 << 10, false},
                                 {Mode::record, 0, 1 << 20, true},
                                 {Mode::record, 0, 100, true}};
  const std::size_t descriptors = open_descriptors();
  for (const Run& run : runs) {
    // The runs go one after another on one address, each with a fresh printer.
    FakePrinter printer("127.0.0.49", 0, run.mode, run.amount);
    AppState state({{printer.host(), printer.port(), "Caja", "caja"}});
    const Router router(state, nullptr);
    const json args{{"text", std::string(run.job_size, 'x')}, {"role", "caja"}};
    const std::string success = json("Impreso OK en Caja (127.0.0.49)").dump();
    int succeeded = 0;
    for (int i = 0; i < 50; ++i) {
      const Answer a = call(router, "print_ticket", args);
      // A reply is ok exactly when it is the success text, so an ok reply with any other text
      // fails.
      EXPECT_EQ(a.ok, a.text == success);
      if (a.ok) ++succeeded;
      if (!a.ok) {
        // Any failure must be a reset or a broken pipe, never a timeout or a connect error.
        EXPECT_TRUE(a.text == json("Error imprimiendo: " + platform::os_error_text(ECONNRESET)).dump() ||
                    a.text == json("Error imprimiendo: " + platform::os_error_text(EPIPE)).dump())
            << a.text;
      }
    }
    // All or nothing: 50 successes for a recording printer, none for one that hangs up.
    EXPECT_EQ(succeeded, run.ok ? 50 : 0) << "mode " << static_cast<int>(run.mode);
    if (run.ok) {
      ASSERT_TRUE(printer.wait_for_jobs(50));
      // The fiftieth job arrived whole, framing included.
      EXPECT_EQ(printer.jobs()[49], init + std::string(run.job_size, 'x') + trailer);
    }
  }
  // Fifty jobs per run, two hundred in all, leave no descriptor open.
  EXPECT_EQ(open_descriptors(), descriptors);
}

}  // namespace
}  // namespace kestro
