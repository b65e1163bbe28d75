// Printers behind the system's queues, against a CUPS scheduler of the test's
// own whose raw queues hand their jobs to loopback listeners standing in for
// the USB printers.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/router.hpp"
#include "common/base64.hpp"
#include "joblog/job_log.hpp"
#include "platform/printer_queue.hpp"
#include "printers/printer_store.hpp"
#include "printing/code_page.hpp"
#include "printing/escpos.hpp"
#include "printing/lanes.hpp"
#include "support/arrivals.hpp"
#include "support/cups_server.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakePrinter;

const std::string init(escpos::initialise);
const std::string trailer = escpos::job_trailer();

struct Answer {
  bool ok = false;
  json value;
};

Answer call(const Router& router, std::string_view name, const json& args) {
  Answer a;
  int replies = 0;
  EXPECT_TRUE(router.handle(name, args, [&](bool ok, std::string j) {
    ++replies;
    a = {ok, json::parse(j)};
  }));
  EXPECT_EQ(replies, 1) << name;
  return a;
}

std::string socket_uri(const FakePrinter& p) {
  return "socket://" + p.host() + ":" + std::to_string(p.port());
}

TEST(SystemQueues, JobsReachTheDeviceUnchangedAndTheDrawerOpens) {
  test::CupsServer cups;
  // Nothing of the scheduler faces the network: its only listener is the socket.
  EXPECT_TRUE(cups.inet_listeners().empty()) << ::testing::PrintToString(cups.inet_listeners());
  FakePrinter usb("127.0.0.151"), kitchen("127.0.0.152"), tcp("127.0.0.153");
  cups.add_raw_queue("Caja", socket_uri(usb));
  cups.add_raw_queue("Cocina_USB", socket_uri(kitchen));
  cups.admin({"lpadmin", "-d", "Cocina_USB"});

  test::TempDir logs;
  JobLog log(logs.path());
  AppState state({{tcp.host(), tcp.port(), "Barra", "barra", std::nullopt},
                  {"", 0, "Caja", "caja", "Caja"},
                  {"", 0, "Cocina", "cocina", "Cocina_USB"}});
  const Router router(state, nullptr, &log);

  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::string receipt =
      test::read_file(fs::path(KESTRO_TEST_DATA_DIR) / "receipt-encoder" / "receipt.bin");
  const std::string text = "Café con leche 2,50 €\n";

  const std::vector<std::pair<std::string, json>> calls = {
      {"print_to_queue", {{"bytes", encode_base64(every_byte)}, {"queue", "Caja"}}},
      {"print_to_queue", {{"bytes", encode_base64(receipt)}, {"queue", "Caja"}}},
      {"print_to_queue", {{"text", text}, {"encoding", "cp858"}, {"queue", "Caja"}}},
      {"print_ticket", {{"text", text}, {"role", "cocina"}}},
      {"print_ticket", {{"text", "Barra\n"}, {"role", "barra"}}},
      {"open_drawer", json::object()},
  };
  const std::vector<std::string> replies = {"Impreso OK en Caja",
                                            "Impreso OK en Caja",
                                            "Impreso OK en Caja",
                                            "Impreso OK en Cocina (Cocina_USB)",
                                            "Impreso OK en Barra (" + tcp.host() + ")",
                                            "Cajon abierto"};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Answer a = call(router, calls[i].first, calls[i].second);
    EXPECT_TRUE(a.ok) << calls[i].first << ": " << a.value << "\n" << cups.log();
    EXPECT_EQ(a.value, replies[i]) << calls[i].first;
  }
  // Printed means the system finished the job, so the device has had it all.
  ASSERT_TRUE(usb.wait_for_jobs(4));
  ASSERT_TRUE(kitchen.wait_for_jobs(1));
  ASSERT_EQ(usb.jobs().size(), 4u);
  EXPECT_EQ(usb.jobs()[0], every_byte);
  EXPECT_EQ(usb.jobs()[1], receipt);
  EXPECT_EQ(usb.jobs()[2], init + "\x1bt\x13" + to_code_page(text, CodePage::cp858) + trailer);
  EXPECT_EQ(usb.jobs()[3], std::string(escpos::drawer_pulse));
  ASSERT_EQ(kitchen.jobs().size(), 1u);
  EXPECT_EQ(kitchen.jobs()[0], init + text + trailer);
  ASSERT_TRUE(tcp.wait_for_jobs(1));
  EXPECT_EQ(tcp.jobs()[0], init + "Barra\n" + trailer);

  const Answer listed = call(router, "list_system_printers", json::object());
  EXPECT_TRUE(listed.ok);
  EXPECT_EQ(listed.value,
            json::parse(R"([{"name":"Caja","default":false},{"name":"Cocina_USB","default":true}])"));

  // The job log keeps the queue as the printer's address, with the bytes the system took.
  const auto lines = last_log_lines(*log.file(), 6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find(R"(print_to_queue printer="" address="Caja" bytes=256 )"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[3].find(R"(print_ticket printer="Cocina" address="Cocina_USB" )"), std::string::npos)
      << lines[3];
  EXPECT_NE(lines[5].find(R"(open_drawer printer="Caja" address="Caja" bytes=5 )"), std::string::npos)
      << lines[5];
}

TEST(SystemQueues, EachFailureGivesItsExactReplyAndAHeldJobHoldsUpOnlyItsQueue) {
  test::CupsServer cups;
  FakePrinter usb("127.0.0.154");
  const auto off = test::unused_port("127.0.0.155");
  cups.add_raw_queue("Lista", socket_uri(usb));
  cups.add_raw_queue("Pausada", socket_uri(usb));
  cups.admin({"cupsdisable", "Pausada"});
  cups.add_raw_queue("Cerrada", socket_uri(usb));
  cups.admin({"cupsreject", "Cerrada"});
  cups.add_raw_queue("Apagada", "socket://127.0.0.155:" + std::to_string(off));

  // The printer that is off costs the finish limit; the rest runs meanwhile.
  Lanes lanes;
  AppState state({{"", 0, "Caja", "caja", "Apagada"}});
  const Router laned(state, nullptr, nullptr, &lanes);
  test::Arrivals arrivals;
  const auto start = [&](std::string label, std::string_view name, const json& args) {
    laned.handle(name, args, [&arrivals, label](bool ok, std::string j) {
      arrivals.add(label + (ok ? " ok " : " err ") + j);
    });
  };
  start("held", "print_ticket", {{"text", "x"}, {"role", "caja"}});
  start("status", "printer_status", {{"queue", "Apagada"}});  // behind the held job on its lane
  start("other", "print_to_queue", {{"text", "y"}, {"queue", "Lista"}});

  const Router router(state, nullptr);
  struct Row {
    const char* what;
    json args;
    std::string reply;
  };
  const std::vector<Row> rows = {
      {"no such queue", {{"text", "x"}, {"queue", "Nada"}}, "Error: La cola Nada no existe"},
      {"disabled queue", {{"text", "x"}, {"queue", "Pausada"}}, "Error: La cola Pausada esta pausada"},
      {"queue that rejects jobs",
       {{"bytes", "eA=="}, {"queue", "Cerrada"}},
       "Error: La cola Cerrada rechazo el trabajo: Destination \"Cerrada\" is not accepting jobs."},
  };
  for (const Row& row : rows) {
    const Answer a = call(router, "print_to_queue", row.args);
    EXPECT_FALSE(a.ok) << row.what;
    EXPECT_EQ(a.value, row.reply) << row.what;
  }
  const Answer status = call(router, "printer_status", {{"queue", "Pausada"}});
  EXPECT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.value, json::parse(R"({"queue":"Pausada","paused":true,"accepting":true,"offline":false,)"
                                      R"("jobs_waiting":0,"message":"Paused"})"));
  EXPECT_EQ(call(router, "printer_status", {{"queue", "Nada"}}).value, "Error: La cola Nada no existe");

  // The other queue's job is done first; the held one is said to be held, never
  // "Impreso OK", and it is still waiting in its queue when its lane asks next.
  const auto got = arrivals.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "other ok \"Impreso OK en Lista\"");
  const std::string held = "held err \"Error imprimiendo: El trabajo sigue en la cola Apagada sin imprimir: ";
  EXPECT_EQ(got[1].rfind(held, 0), 0u) << got[1];
  EXPECT_GT(got[1].size(), held.size() + 1) << "the system's reason is kept";
  EXPECT_EQ(got[2].rfind("status ok ", 0), 0u) << got[2];
  const json waiting = json::parse(got[2].substr(10));
  EXPECT_EQ(waiting["jobs_waiting"], 1) << waiting;
  EXPECT_EQ(waiting["paused"], false);
  ASSERT_TRUE(usb.wait_for_jobs(1));
  EXPECT_EQ(usb.jobs(), std::vector<std::string>{init + "y" + trailer});
}

TEST(SystemQueues, WithoutASchedulerTheReplySaysSo) {
  test::TempDir dir;
  test::ScopedEnv server("CUPS_SERVER", (dir.path() / "none.sock").string());
  // A fresh thread reads the variable afresh.
  auto replies = std::async(std::launch::async, [] {
                   AppState state({});
                   const Router router(state, nullptr);
                   return std::pair(call(router, "print_to_queue", {{"text", "x"}, {"queue", "Caja"}}),
                                    call(router, "list_system_printers", json::object()));
                 }).get();
  EXPECT_FALSE(replies.first.ok);
  EXPECT_EQ(replies.first.value.get<std::string>().rfind("Error: No se pudo usar la cola Caja: ", 0), 0u)
      << replies.first.value;
  EXPECT_FALSE(replies.second.ok);
  EXPECT_EQ(replies.second.value.get<std::string>().rfind("Error: ", 0), 0u) << replies.second.value;
}

TEST(SystemQueues, AMixedListRoundTripsThroughTheFileByteForByte) {
  test::TempDir dir;
  test::ScopedEnv appdata("APPDATA", dir.path().string());
  const std::string file =
      "[\n"
      "  {\n"
      "    \"ip\": \"127.0.0.1\",\n"
      "    \"port\": 9100,\n"
      "    \"name\": \"Cocina\",\n"
      "    \"role\": \"cocina\"\n"
      "  },\n"
      "  {\n"
      "    \"ip\": \"\",\n"
      "    \"port\": 0,\n"
      "    \"name\": \"Caja\",\n"
      "    \"role\": \"caja\",\n"
      "    \"queue\": \"EPSON TM-T20III Receipt\"\n"
      "  }\n"
      "]";
  fs::create_directories(dir.path() / "KestroPOS");
  test::write_file(dir.path() / "KestroPOS" / "printers.json", file);
  AppState state(load_printers());
  ASSERT_EQ(state.printers.lock()->size(), 2u);
  const Router router(state, nullptr);
  const Answer got = call(router, "get_printers", json::object());
  EXPECT_EQ(call(router, "set_printers", {{"printers", got.value}}).value, "2 impresoras configuradas");
  EXPECT_EQ(test::read_file(dir.path() / "KestroPOS" / "printers.json"), file);
  // The page may leave the address out of a queue printer; the file still gets one.
  EXPECT_EQ(call(router, "set_printers",
                 {{"printers",
                   json::parse(R"([{"name":"Caja","role":"caja","queue":"EPSON TM-T20III Receipt"}])")}})
                .value,
            "1 impresoras configuradas");
  EXPECT_EQ(
      call(router, "get_printers", json::object()).value,
      json::parse(R"([{"ip":"","port":0,"name":"Caja","role":"caja","queue":"EPSON TM-T20III Receipt"}])"));
}

}  // namespace
}  // namespace kestro
