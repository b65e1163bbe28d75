#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "commands/app_state.hpp"
#include "commands/router.hpp"
#include "platform/net.hpp"
#include "printers/printer_store.hpp"
#include "printing/escpos.hpp"
#include "printing/print_commands.hpp"
#include "printing/send_to_printer.hpp"
#include "support/loopback.hpp"

namespace kestro {
namespace {

using nlohmann::json;
using test::FakePrinter;
using namespace std::string_literals;

const std::string init(escpos::initialise);
const std::string trailer = escpos::job_trailer();
const std::string pulse(escpos::drawer_pulse);

std::string refused_text(int) { return platform::os_error_text(ECONNREFUSED); }

TEST(SendToPrinter, PutsTheFramedJobOnTheWire) {
  FakePrinter printer("127.0.0.21");
  const std::string body = "Mesa 4\nCafé con leche ñ\x1b\x45\x01";  // no final line feed, raw ESC kept
  ASSERT_TRUE(send_to_printer(printer.host(), printer.port(), body).ok());
  ASSERT_TRUE(send_to_printer(printer.host(), printer.port(), "").ok());
  ASSERT_TRUE(printer.wait_for_jobs(2));
  EXPECT_EQ(printer.jobs()[0], init + body + trailer);
  EXPECT_EQ(printer.jobs()[1], init + trailer);
  EXPECT_EQ(printer.jobs()[1].size(), 8u);  // 1b 40, 1b 64 03, 1d 56 01
}

TEST(SendToPrinter, ConnectFailuresNameTheCanonicalAddress) {
  const auto port = test::unused_port("127.0.0.22");
  EXPECT_EQ(send_to_printer("127.0.0.22", port, "x").error(),
            "No se pudo conectar a 127.0.0.22:" + std::to_string(port) + ": " + refused_text(0));
  EXPECT_EQ(send_to_printer("[::1]", test::unused_port("127.0.0.1"), "x")
                .error()
                .rfind("No se pudo conectar a [::1]:", 0),
            0u);
  EXPECT_EQ(send_to_printer("127.0.0.22", 0, "x").error(),
            "No se pudo conectar a 127.0.0.22:0: " + refused_text(0));
}

TEST(SendToPrinter, ABracketedIpv6AddressConnectsOverIpv6) {
  const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin6_port);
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
  const std::string big(32 << 20, 'x');  // far more than the socket buffers hold
  const auto r = send_to_printer(printer.host(), printer.port(), big);
  ASSERT_FALSE(r.ok());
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
  EXPECT_EQ(ticket.get().error(), "No se pudo conectar a " + silent.host() + ":" +
                                      std::to_string(silent.port()) + ": connection timed out");
  EXPECT_EQ(drawer.get().error(), "No se pudo conectar: connection timed out");
}

TEST(PrintCommands, DirectAndTestPagesReportTheAddressAsGiven) {
  FakePrinter printer("127.0.0.25");
  const auto port = std::to_string(printer.port());
  EXPECT_EQ(print_to_ip("", "127.0.0.25", printer.port()).value(), "Impreso OK en 127.0.0.25:" + port);
  EXPECT_EQ(print_test("127.0.0.25", printer.port()).value(), "Test enviado a 127.0.0.25:" + port);
  ASSERT_TRUE(printer.wait_for_jobs(2));
  EXPECT_EQ(printer.jobs()[0], init + trailer);
  const std::string page = printer.jobs()[1];
  const std::string time_text = page.substr(page.find("Fecha: ") + 7, 12);
  EXPECT_EQ(page, init + test_page("127.0.0.25", printer.port(), time_text) + trailer);
  EXPECT_EQ(time_text.substr(8), " UTC");

  const auto refused = test::unused_port("127.0.0.26");
  EXPECT_EQ(print_test("127.0.0.26", refused).error(),
            "Error: No se pudo conectar a 127.0.0.26:" + std::to_string(refused) + ": " + refused_text(0));
  EXPECT_EQ(print_to_ip("x", "127.0.0.026", 9100).error(),
            "Error: IP invalida: invalid socket address syntax");
}

TEST(PrintCommands, TicketsAndPulsesGoToTheFirstPrinterOfTheRole) {
  FakePrinter bar("127.0.0.31"), cash("127.0.0.32"), cash2("127.0.0.33");
  PrinterList state({{bar.host(), bar.port(), "Barra", "barra"},
                     {cash.host(), cash.port(), "Caja 1", "caja"},
                     {cash2.host(), cash2.port(), "Caja 2", "caja"}});
  EXPECT_EQ(print_ticket("T1", "caja", state).value(), "Impreso OK en Caja 1 (127.0.0.32)");
  EXPECT_EQ(print_ticket("T2", "CAJA", state).value(), "Impreso OK en Barra (127.0.0.31)");
  EXPECT_EQ(print_ticket("T3", "", state).value(), "Impreso OK en Barra (127.0.0.31)");
  EXPECT_EQ(open_drawer(state).value(), "Cajon abierto");
  ASSERT_TRUE(cash.wait_for_jobs(2));
  ASSERT_TRUE(bar.wait_for_jobs(2));
  EXPECT_EQ(cash.jobs(), (std::vector<std::string>{init + "T1" + trailer, pulse}));
  EXPECT_EQ(bar.jobs(), (std::vector<std::string>{init + "T2" + trailer, init + "T3" + trailer}));
  EXPECT_EQ(cash2.accepted(), 0u);

  PrinterList no_cash({{bar.host(), bar.port(), "Barra", "Caja"}});
  EXPECT_EQ(open_drawer(no_cash).value(), "Cajon abierto");
  ASSERT_TRUE(bar.wait_for_jobs(3));
  EXPECT_EQ(bar.jobs()[2], pulse);
}

TEST(PrintCommands, ListProblemsFailWithoutNetworkActivity) {
  PrinterList empty({});
  EXPECT_EQ(print_ticket("x", "caja", empty).error(), "No hay impresoras configuradas");
  EXPECT_EQ(open_drawer(empty).error(), "No hay impresora de caja configurada");
  const auto port = test::unused_port("127.0.0.34");
  PrinterList bad({{"127.0.0.34", port, "Caja", "caja"}, {"10.0.0.1", 9100, "Otra", "caja"}});
  EXPECT_EQ(print_ticket("x", "caja", bad).error(), "Error imprimiendo: No se pudo conectar a 127.0.0.34:" +
                                                        std::to_string(port) + ": " + refused_text(0));
  EXPECT_EQ(open_drawer(bad).error(), "No se pudo conectar: " + refused_text(0));
  PrinterList unparsable({{"caja.local", 9100, "Caja", "caja"}});
  EXPECT_EQ(print_ticket("x", "caja", unparsable).error(),
            "Error imprimiendo: IP invalida: invalid socket address syntax");
  EXPECT_EQ(open_drawer(unparsable).error(), "IP invalida: invalid socket address syntax");
}

// Holds every send until released, to observe who waits for the lock.
std::mutex gate_mutex;
std::condition_variable gate_changed;
bool gate_open = false;
std::atomic<int> sends_waiting{0};

long gated_send(platform::native_socket s, const char* data, std::size_t size, int* error) {
  ++sends_waiting;
  std::unique_lock lock(gate_mutex);
  gate_changed.wait(lock, [] { return gate_open; });
  const long n = static_cast<long>(::send(s, data, size, MSG_NOSIGNAL));
  if (n < 0) *error = errno;
  return n;
}

long throwing_send(platform::native_socket, const char*, std::size_t, int*) {
  throw std::runtime_error("fallo inesperado");
}

TEST(PrintCommands, TheListLockIsHeldThroughTheExchange) {
  FakePrinter cash("127.0.0.35");
  PrinterList state({{cash.host(), cash.port(), "Caja", "caja"}});
  const auto old = platform::detail::set_send_function(gated_send);
  auto first = std::async(std::launch::async, [&] { return print_ticket("A", "caja", state); });
  while (sends_waiting == 0) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] { return print_ticket("B", "caja", state); });
  auto reader = std::async(std::launch::async, [&] { return get_printers(state); });
  // Neither can get past the lock while the first ticket is in its writes.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(sends_waiting, 1);
  {
    std::lock_guard lock(gate_mutex);
    gate_open = true;
  }
  gate_changed.notify_all();
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(reader.get().size(), 1u);
  platform::detail::set_send_function(old);
  ASSERT_TRUE(cash.wait_for_jobs(2));
  EXPECT_EQ(cash.jobs()[0], init + "A" + trailer);
}

TEST(PrintCommands, AFaultInsideTheLockPoisonsItForTheRestOfTheRun) {
  FakePrinter cash("127.0.0.36");
  AppState state({{cash.host(), cash.port(), "Caja", "caja"}});
  const Router router(state, nullptr);
  const auto old = platform::detail::set_send_function(throwing_send);
  int replies = 0;
  std::string answer;
  ASSERT_TRUE(
      router.handle("print_ticket", json{{"text", "x"}, {"role", "caja"}}, [&](bool ok, std::string j) {
        ++replies;
        EXPECT_FALSE(ok);
        answer = j;
      }));
  platform::detail::set_send_function(old);
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(answer, json("Error interno: fallo inesperado").dump());

  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(print_ticket("x", "caja", state.printers).error(), poisoned);
  EXPECT_EQ(open_drawer(state.printers).error(), poisoned);
  EXPECT_EQ(set_printers({}, state.printers).error(), poisoned);
  EXPECT_TRUE(get_printers(state.printers).empty());
  // Commands that do not use the list are unaffected.
  EXPECT_TRUE(print_to_ip("y", cash.host(), cash.port()).ok());
}

}  // namespace
}  // namespace kestro
