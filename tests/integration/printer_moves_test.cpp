// A printer record with a MAC, on loopback: there is no neighbour table here,
// so a printer at its address prints as any other, and one that is away costs
// one search of the runtime's /24 and then fails exactly as a printer without a
// MAC does. Following a printer to a new address needs real MACs: tests/netns.
#include <gtest/gtest.h>

#include "printers/printer_store.hpp"
#include "printers/scan.hpp"
#include "printing/print_commands.hpp"
#include "support/loopback.hpp"

namespace kestro {
namespace {

TEST(PrinterMoves, OnLoopbackAMacChangesNothingButOneSearchForAPrinterThatIsAway) {
  test::FakePrinter here("127.0.0.51");
  const std::uint16_t away = test::unused_port("127.0.0.52");
  PrinterConfig cocina{"127.0.0.51", here.port(), "Cocina", "cocina"};
  cocina.mac = "02:00:5E:10:00:21";
  PrinterConfig barra{"127.0.0.52", away, "Barra", "barra"};
  barra.mac = "02:00:5e:10:00:22";
  const PrinterConfig plain{"127.0.0.52", away, "Sin MAC", "sin"};
  const std::vector<PrinterConfig> list{cocina, barra, plain};
  PrinterList printers(list);
  ScanRuntime::Options options;
  options.subnet = "127.0.0";
  ScanRuntime scan(options);
  int moves = 0;
  const PrinterSearch search{&scan, &printers, [&moves](const PrinterMove&) { ++moves; }};

  const PrintJob hola{PrintJob::Form::text, "Hola", std::nullopt};
  JobTrace at_home;
  const auto printed = print_ticket(hola, "cocina", printers, &at_home, &search);
  ASSERT_TRUE(printed.ok()) << printed.error();
  EXPECT_EQ(printed.value(), "Impreso OK en Cocina (127.0.0.51)");
  EXPECT_EQ(at_home.note, "");
  ASSERT_TRUE(here.wait_for_jobs(1));

  JobTrace searched, not_searched;
  const auto with_mac = print_ticket(hola, "barra", printers, &searched, &search);
  const auto without = print_ticket(hola, "sin", printers, &not_searched, &search);
  ASSERT_FALSE(with_mac.ok());
  EXPECT_EQ(with_mac.error(), without.error());
  EXPECT_EQ(with_mac.error().rfind("Error imprimiendo: No se pudo conectar a 127.0.0.52:", 0), 0u);
  EXPECT_EQ(searched.note, "mac 02:00:5e:10:00:22 not found on 127.0.0.0/24");
  EXPECT_EQ(searched.address, "127.0.0.52:" + std::to_string(away));
  EXPECT_EQ(not_searched.note, "");
  EXPECT_EQ(moves, 0);
  EXPECT_EQ(get_printers(printers), list);
}

}  // namespace
}  // namespace kestro
