// The virtual printer fed with the shell's own jobs over loopback: the test
// page, a ticket with accented letters and a drawer pulse, sent by the real
// send_to_printer, print_test, print_ticket and open_drawer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "picture.hpp"
#include "platform/net.hpp"
#include "printer_server.hpp"
#include "printing/escpos.hpp"
#include "printing/print_commands.hpp"
#include "printing/send_to_printer.hpp"
#include "running_printer.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace kestro::vprinter {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::Picture;

fs::path with(const fs::path& base, const char* ext) {
  fs::path p = base;
  p += ext;
  return p;
}

// Renders are compared with the committed references within a small
// tolerance, for antialiasing noise between library versions: same size, and
// at most 1 dot in 10,000 differs by more than 64 gray levels (one changed
// character moves well over a hundred).
// KESTRO_UPDATE_REFERENCES=1 writes the new render over the reference instead.
void expect_matches_reference(const fs::path& render, const std::string& name) {
  const fs::path reference = fs::path(KESTRO_VPRINTER_DATA_DIR) / name;
  if (std::getenv("KESTRO_UPDATE_REFERENCES")) {
    fs::copy_file(render, reference, fs::copy_options::overwrite_existing);
    return;
  }
  const Picture want = test::load_picture(reference), got = test::load_picture(render);
  ASSERT_GT(want.width, 0) << "cannot read " << reference;
  const long differing = test::differing_pixels(want, got, 64);
  const fs::path kept = fs::current_path() / ("last-" + name);
  fs::copy_file(render, kept, fs::copy_options::overwrite_existing);
  EXPECT_EQ(got.width, want.width) << name << "; the new render is " << kept;
  EXPECT_EQ(got.height, want.height) << name << "; the new render is " << kept;
  EXPECT_LE(differing, static_cast<long>(want.width) * want.height / 10000)
      << name << " differs from its reference; the new render is " << kept;
}

const std::string rule(32, '=');

TEST(VirtualPrinter, TestPageFromTheShell) {
  test::TempDir out;
  RunningPrinter printer({"127.0.0.1:0"}, Paper::mm80, out.path());
  // A fixed address and time so that the picture can be compared; the bytes
  // are the shell's own test page, sent by the shell's own send_to_printer.
  const std::string page = test_page("192.168.1.87", 9100, "14:05:09 UTC");
  ASSERT_TRUE(send_to_printer("127.0.0.1", printer.port(0), page).ok());

  const auto jobs = printer.wait_for_jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  const JobRecord& job = jobs[0];
  EXPECT_EQ(job.number, 1u);
  EXPECT_EQ(test::read_file(with(job.base, ".bin")),
            std::string(escpos::initialise) + page + escpos::job_trailer());
  EXPECT_EQ(test::read_file(with(job.base, ".txt")),
            "KESTRO POS\n" + rule + "\nImpresora detectada!\nIP: 192.168.1.87:9100\nFecha: 14:05:09 UTC\n" +
                rule + "\nAsignar como:\nCAJA / COCINA / BARRA\n" + rule + "\n\n\n\n[partial cut]\n");
  EXPECT_EQ(job.log_line, printer.station(0) +
                              " job 1: 229 bytes, 9 lines, partial cut, no drawer pulse -> " +
                              with(job.base, ".png").string());
  EXPECT_NE(test::read_file(out.path() / "jobs.log").find(job.log_line + "\n"), std::string::npos);

  ASSERT_TRUE(job.picture);
  const Picture pic = test::load_picture(with(job.base, ".png"));
  // 16-dot margins, a 54-dot double-height banner, eight 30-dot lines, three
  // fed lines and the cut.
  EXPECT_EQ(pic.width, 576);
  EXPECT_EQ(pic.height, 16 + 54 + 8 * 30 + 3 * 30 + 24 + 16);
  const auto bands = pic.inked_bands();
  ASSERT_GE(bands.size(), 10u);
  // The banner: twice as tall as a line, centred.
  const auto [banner_top, banner_end] = bands.front();
  EXPECT_GE(banner_end - banner_top, 28);
  const int left = pic.first_dark_x(banner_top, banner_end), right = pic.last_dark_x(banner_top, banner_end);
  EXPECT_NEAR(left + right, 576, 16) << left << ".." << right;
  EXPECT_GT(right - left, 200);  // ten characters at double width
  // The body is aligned to the left edge again.
  EXPECT_LE(pic.first_dark_x(banner_end, pic.height - 60), 4);
  // Three fed lines of blank paper, then a dashed cut with the partial tab uncut.
  const auto [cut_top, cut_end] = bands.back();
  const auto body_end = bands[bands.size() - 2].second;
  EXPECT_GE(cut_top - body_end, 90);
  EXPECT_LE(cut_end - cut_top, 3);
  EXPECT_FALSE(pic.dark(288, cut_top));
  EXPECT_TRUE(pic.dark(0, cut_top));

  expect_matches_reference(with(job.base, ".png"), "test-page-80mm.png");
}

TEST(VirtualPrinter, PrintTestWithTheClock) {
  test::TempDir out;
  RunningPrinter printer({"127.0.0.1:0"}, Paper::mm80, out.path());
  const std::uint16_t port = printer.port(0);
  auto reply = print_test("127.0.0.1", port);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), "Test enviado a 127.0.0.1:" + std::to_string(port));

  const auto jobs = printer.wait_for_jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  const std::string text = test::read_file(with(jobs[0].base, ".txt"));
  EXPECT_NE(text.find("\nIP: 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\nFecha: [0-2][0-9]:[0-5][0-9]:[0-5][0-9] UTC\n"))) << text;
}

// A 58 mm ticket: 32 columns, the amount pushed to the right edge.
std::string item(const std::string& what, const std::string& amount) {
  auto columns = [](const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xc0) != 0x80;
    return n;
  };
  return what + std::string(32 - columns(what) - columns(amount), ' ') + amount + "\n";
}

TEST(VirtualPrinter, TicketAndDrawerOnTwoStations) {
  test::TempDir out;
  RunningPrinter printer({"127.0.0.10:0", "127.0.0.11:0"}, Paper::mm58, out.path());
  PrinterList state(
      {{"127.0.0.10", printer.port(0), "Caja", "caja"}, {"127.0.0.11", printer.port(1), "Cocina", "cocina"}});
  const std::string dashes(32, '-');
  const std::string ticket =
      escpos::align(escpos::Align::centre) + escpos::character_size(2, 2) + "MESA 4\n" +
      escpos::character_size(1, 1) + "Camarero: Íñigo\n" + escpos::align(escpos::Align::left) + dashes +
      "\n" + item("2 x Café con leche", "6,00") + item("1 x Jamón ibérico", "12,50") +
      item("1 x Piña colada", "5,50") + dashes + "\n" + escpos::bold(true) + item("TOTAL", "24,00") +
      escpos::bold(false) + escpos::align(escpos::Align::right) + "¡Gracias por su visita!\n";

  auto printed = print_ticket(ticket, "cocina", state);
  ASSERT_TRUE(printed.ok()) << printed.error();
  EXPECT_EQ(printed.value(), "Impreso OK en Cocina (127.0.0.11)");
  ASSERT_EQ(printer.wait_for_jobs(1).size(), 1u);
  auto opened = open_drawer(state);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened.value(), "Cajon abierto");

  const auto jobs = printer.wait_for_jobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  const JobRecord& kitchen = jobs[0];
  const JobRecord& desk = jobs[1];
  EXPECT_EQ(kitchen.station, printer.station(1));
  EXPECT_EQ(test::read_file(with(kitchen.base, ".txt")),
            "MESA 4\nCamarero: Íñigo\n" + dashes + "\n" + item("2 x Café con leche", "6,00") +
                item("1 x Jamón ibérico", "12,50") + item("1 x Piña colada", "5,50") + dashes + "\n" +
                item("TOTAL", "24,00") + "¡Gracias por su visita!\n\n\n\n[partial cut]\n");
  ASSERT_TRUE(kitchen.picture);
  const Picture pic = test::load_picture(with(kitchen.base, ".png"));
  EXPECT_EQ(pic.width, 384);
  EXPECT_EQ(pic.height, 16 + 54 + 8 * 30 + 3 * 30 + 24 + 16);
  // The last text line is right-aligned: its ink ends at the paper's edge.
  const auto bands = pic.inked_bands();
  ASSERT_GE(bands.size(), 2u);
  const auto [thanks_top, thanks_end] = bands[bands.size() - 2];
  EXPECT_GE(pic.last_dark_x(thanks_top, thanks_end), 384 - 6);
  EXPECT_GE(pic.first_dark_x(thanks_top, thanks_end), 384 - 23 * 12 - 2);
  expect_matches_reference(with(kitchen.base, ".png"), "ticket-58mm.png");

  // The drawer pulse goes to the caja station: 5 bytes, nothing on paper.
  EXPECT_EQ(desk.station, printer.station(0));
  EXPECT_EQ(test::read_file(with(desk.base, ".bin")), std::string(escpos::drawer_pulse));
  EXPECT_EQ(test::read_file(with(desk.base, ".txt")), "[drawer pulse: pin 2, on 50 ms, off 50 ms]\n");
  EXPECT_FALSE(desk.picture);
  EXPECT_FALSE(fs::exists(with(desk.base, ".png")));
  EXPECT_EQ(desk.log_line, printer.station(0) +
                               " job 1: 5 bytes, 0 lines, no cut, drawer pulse (pin 2, 50 ms) -> " +
                               with(desk.base, ".txt").string());
}

TEST(VirtualPrinter, EndlessFeedsAreBounded) {
  // 3 kB of ESC d 255 would feed 255,000 lines.
  std::string feeds;
  for (int i = 0; i < 1000; ++i) feeds += escpos::feed_lines(255);
  const Job job = decode_escpos(feeds + "fin\n" + std::string(escpos::partial_cut));
  EXPECT_EQ(job.events.size(), 20000u + 2u);  // the lines, the note, the cut
  EXPECT_EQ(std::get<Note>(job.events[20000]).text, "more than 20000 lines; the rest are dropped");
  EXPECT_EQ(job.cuts(), 1u);

  test::TempDir out;
  auto picture = render_png(job, Paper::mm80, out.path() / "long.png");
  ASSERT_TRUE(picture.ok()) << picture.error();
  EXPECT_TRUE(picture.value().truncated);
  EXPECT_LE(picture.value().height, 32000);
  EXPECT_EQ(test::load_picture(out.path() / "long.png").height, picture.value().height);

  // One line of 1 MB wraps into more rows than a picture holds.
  auto wide =
      render_png(decode_escpos(std::string(1 << 20, 'x') + "\n"), Paper::mm58, out.path() / "wide.png");
  ASSERT_TRUE(wide.ok()) << wide.error();
  EXPECT_TRUE(wide.value().truncated);
}

TEST(VirtualPrinter, ProbesAreNoJobsAndNumbersCarryOn) {
  test::TempDir out;
  const std::uint16_t port = test::unused_port("127.0.0.1");
  const std::string station = "127.0.0.1:" + std::to_string(port);
  fs::create_directories(out.path() / station_folder(station));
  test::write_file(out.path() / station_folder(station) / "job-0041.txt", "from an earlier run\n");

  RunningPrinter printer({station}, Paper::mm80, out.path());
  // What the discovery scan does: connect, then close without a byte.
  {
    auto probe = platform::connect_tcp(*platform::parse_socket_address(station), std::chrono::seconds(5));
    ASSERT_TRUE(probe.ok()) << probe.error();
  }
  ASSERT_TRUE(send_to_printer("127.0.0.1", port, "Hola\n").ok());
  const auto jobs = printer.wait_for_jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].number, 42u);
  EXPECT_EQ(jobs[0].base, out.path() / station_folder(station) / "job-0042");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(out.path() / station_folder(station)))
    ++files;
  EXPECT_EQ(files, 4u);  // the earlier file, and .bin .txt .png of job 42
}

// Text, double width and a tab from an odd column: the job that once never ended.
TEST(VirtualPrinter, OddTabAtDoubleWidthIsServedAndTheNextJobToo) {
  test::TempDir out;
  RunningPrinter printer({"127.0.0.1:0"}, Paper::mm80, out.path());
  ASSERT_TRUE(send_to_printer("127.0.0.1", printer.port(0), "a\x1d\x21\x10\t").ok());
  ASSERT_TRUE(send_to_printer("127.0.0.1", printer.port(0), "siguiente\n").ok());
  const auto jobs = printer.wait_for_jobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(test::read_file(with(jobs[0].base, ".txt")), "a\n\n\n[partial cut]\n");
  EXPECT_TRUE(jobs[0].picture);
  EXPECT_TRUE(fs::exists(with(jobs[0].base, ".png")));
  EXPECT_EQ(jobs[1].job.lines(), 1u);
}

// Raw connections, for senders that stop half-way.
platform::Socket connect_to(std::uint16_t port) {
  auto s = platform::connect_tcp(*platform::parse_socket_address("127.0.0.1:" + std::to_string(port)),
                                 std::chrono::seconds(5));
  EXPECT_TRUE(s.ok()) << s.error();
  return s.ok() ? std::move(s.value()) : platform::Socket();
}

// Idle senders are closed, and while they fill every slot a good job waits
// in the backlog instead of being refused or spun on.
TEST(VirtualPrinter, IdleConnectionsAreClosedAndSlotsFreed) {
  test::TempDir out;
  ServerOptions options = RunningPrinter::options_for({"127.0.0.1:0"}, Paper::mm80, out.path());
  options.idle_limit = std::chrono::milliseconds(300);
  options.max_connections = 8;
  RunningPrinter printer(options);

  platform::Socket half = connect_to(printer.port(0));
  ASSERT_TRUE(platform::send_all(half, "medio ticket\n", std::chrono::seconds(10)).ok());
  const auto first = printer.wait_for_jobs(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(test::read_file(with(first[0].base, ".txt")),
            "medio ticket\n[connection ended: closed after 300 ms without a byte]\n");

  std::vector<platform::Socket> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(connect_to(printer.port(0)));
  ASSERT_TRUE(send_to_printer("127.0.0.1", printer.port(0), "bueno\n").ok());
  const auto jobs = printer.wait_for_jobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].job.lines(), 1u);
  EXPECT_TRUE(jobs[1].picture);
}

// Hundreds of connections that send nothing, past the connection limit and
// far past what the shared budget could give each a read: a ticket sent
// meanwhile is drawn long before any of them times out, the silent ones
// closed to make room for it.
TEST(VirtualPrinter, SilentConnectionsDoNotStarveANewOne) {
  test::TempDir out;
  ServerOptions options = RunningPrinter::options_for({"127.0.0.1:0"}, Paper::mm80, out.path());
  options.idle_limit = std::chrono::seconds(120);  // past wait_for_jobs' bound
  options.max_connections = 50;
  options.max_held_bytes = 64 * 1024;
  RunningPrinter printer(options);
  std::vector<platform::Socket> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(connect_to(printer.port(0)));
  ASSERT_TRUE(send_to_printer("127.0.0.1", printer.port(0), "bueno\n").ok());
  const auto jobs = printer.wait_for_jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].job.lines(), 1u);
}

// Senders together may hold no more than the shared cap; the others wait,
// and every job still arrives whole.
TEST(VirtualPrinter, SharedByteCapDelaysButKeepsEveryJob) {
  test::TempDir out;
  ServerOptions options = RunningPrinter::options_for({"127.0.0.1:0"}, Paper::mm80, out.path());
  options.max_held_bytes = 256 * 1024;
  RunningPrinter printer(options);
  const std::string body = std::string(1 << 20, '\x07');  // one control-byte note, no paper
  std::vector<std::thread> senders;
  for (int i = 0; i < 6; ++i) {
    senders.emplace_back([&] {
      platform::Socket s = connect_to(printer.port(0));
      EXPECT_TRUE(platform::send_all(s, body, std::chrono::seconds(30)).ok());
    });
  }
  for (std::thread& t : senders) t.join();
  const auto jobs = printer.wait_for_jobs(6);
  ASSERT_EQ(jobs.size(), 6u);
  for (const JobRecord& job : jobs) {
    EXPECT_EQ(job.job.bytes, body.size());
    EXPECT_EQ(test::read_file(with(job.base, ".bin")).size(), body.size());
  }
}

// What zbarimg reads in a picture, one "TYPE:data" per symbol.
using test::scan_symbols;

// A receipt as a page builds it with an encoder library from the npm registry
// (tests/data/receipt-encoder: the library and version that made the bytes),
// sent as they are: code-page text, box rules and the € through ESC t, a QR
// code a phone can read and an EAN-13 with its digits.
TEST(VirtualPrinter, AnEncoderReceiptSentAsBytes) {
  test::TempDir out;
  RunningPrinter printer({"127.0.0.1:0"}, Paper::mm80, out.path());
  const std::string bytes =
      test::read_file(fs::path(KESTRO_VPRINTER_DATA_DIR) / "../receipt-encoder/receipt.bin");
  ASSERT_EQ(bytes.size(), 343u);
  auto reply =
      print_to_ip(PrintJob{PrintJob::Form::bytes, bytes, std::nullopt}, "127.0.0.1", printer.port(0));
  ASSERT_TRUE(reply.ok()) << reply.error();
  const auto jobs = printer.wait_for_jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(test::read_file(with(jobs[0].base, ".bin")), bytes);
  const std::string text = test::read_file(with(jobs[0].base, ".txt"));
  EXPECT_NE(text.find("Caf\u00e9 con leche"), std::string::npos) << text;
  EXPECT_NE(text.find("1,80 \u20ac\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\u2500\u2500\u2500\u2500"), std::string::npos) << text;
  EXPECT_NE(text.find("[QR code: https://pos.example/ticket/1042]"), std::string::npos) << text;
  EXPECT_NE(text.find("[EAN-13 4006381333931]"), std::string::npos) << text;
  EXPECT_NE(text.find("\u00a1Gracias! Vuelva pronto, se\u00f1or."), std::string::npos) << text;
  EXPECT_EQ(text.find("\ufffd"), std::string::npos) << text;
  ASSERT_TRUE(jobs[0].picture);
  const std::string symbols = scan_symbols(with(jobs[0].base, ".png"));
  EXPECT_NE(symbols.find("QR-Code:https://pos.example/ticket/1042"), std::string::npos) << symbols;
  EXPECT_NE(symbols.find("EAN-13:4006381333931"), std::string::npos) << symbols;
  expect_matches_reference(with(jobs[0].base, ".png"), "encoder-receipt-80mm.png");
}

// The same encoder's receipts with a logo, a double-size header, a table of €
// prices, ¡…! and ¿…?, a QR code, EAN-13 and CODE128, a drawer pulse and a
// cut: in each of its image modes (raster, column) and in its automatic code
// pages, which pick PC857 for the euro sign.
TEST(VirtualPrinter, EncoderReceiptsInEveryImageAndCodePageMode) {
  test::TempDir out;
  RunningPrinter printer({"127.0.0.1:0"}, Paper::mm80, out.path());
  const char* modes[] = {"raster", "column", "auto"};
  for (const char* mode : modes) {
    const std::string bytes = test::read_file(fs::path(KESTRO_VPRINTER_DATA_DIR) / "../receipt-encoder" /
                                              ("receipt-" + std::string(mode) + ".bin"));
    ASSERT_GT(bytes.size(), 1000u) << mode;
    ASSERT_TRUE(
        print_to_ip(PrintJob{PrintJob::Form::bytes, bytes, std::nullopt}, "127.0.0.1", printer.port(0)).ok());
  }
  ASSERT_NE(test::read_file(fs::path(KESTRO_VPRINTER_DATA_DIR) / "../receipt-encoder/receipt-auto.bin")
                .find("\x1bt\x0d"),
            std::string::npos);
  const auto jobs = printer.wait_for_jobs(3);
  ASSERT_EQ(jobs.size(), 3u);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(modes[i]);
    const std::string text = test::read_file(with(jobs[i].base, ".txt"));
    EXPECT_NE(text.find("2 x Caf\u00e9 con leche                        3,60 \u20ac\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\u00a1Gracias! \u00bfVuelve ma\u00f1ana?"), std::string::npos) << text;
    EXPECT_EQ(text.find("\ufffd"), std::string::npos) << text;
    EXPECT_EQ(text.find("passed over"), std::string::npos) << text;
    EXPECT_NE(text.find("[drawer pulse: pin 2, on 100 ms, off 500 ms]"), std::string::npos) << text;
    EXPECT_EQ(jobs[i].job.notes(), 0u) << text;
    ASSERT_TRUE(jobs[i].picture);
    const std::string symbols = scan_symbols(with(jobs[i].base, ".png"));
    EXPECT_NE(symbols.find("QR-Code:https://pos.example/ticket/1042"), std::string::npos) << symbols;
    EXPECT_NE(symbols.find("EAN-13:4006381333931"), std::string::npos) << symbols;
    EXPECT_NE(symbols.find("CODE-128:MESA-12"), std::string::npos) << symbols;
    // The logo: a 96-dot frame centred at the top, its disc in the middle.
    const Picture pic = test::load_picture(with(jobs[i].base, ".png"));
    const auto [top, end] = pic.inked_bands().at(0);
    EXPECT_EQ(end - top, 48);
    EXPECT_EQ(pic.first_dark_x(top, end), 240);
    EXPECT_EQ(pic.last_dark_x(top, end), 335);
    EXPECT_TRUE(pic.dark(288, top + 24));
    EXPECT_FALSE(pic.dark(260, top + 24));
  }
}

// A printer set to cp858: the shell's UTF-8 text prints as two wrong glyphs per
// accented letter, and right once the page names the code page.
TEST(VirtualPrinter, ACodePagePrinterWithAndWithoutEncoding) {
  test::TempDir out;
  ServerOptions options;
  options.listen.push_back(*platform::parse_socket_address("127.0.0.1:0"));
  options.out = out.path();
  options.code_page = CodePage::cp858;
  RunningPrinter printer(options);
  const std::string text = "Caf\u00e9 3,00 \u20ac\n";
  ASSERT_TRUE(print_to_ip(text, "127.0.0.1", printer.port(0)).ok());
  ASSERT_TRUE(
      print_to_ip(PrintJob{PrintJob::Form::text, text, CodePage::cp858}, "127.0.0.1", printer.port(0)).ok());
  const auto jobs = printer.wait_for_jobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(test::read_file(with(jobs[0].base, ".txt")),
            "Caf\u251c\u00ae 3,00 \u00d4\u00e9\u00bc\n\n\n\n[partial cut]\n");
  EXPECT_EQ(test::read_file(with(jobs[1].base, ".txt")), "Caf\u00e9 3,00 \u20ac\n\n\n\n[partial cut]\n");
}

}  // namespace
}  // namespace kestro::vprinter
