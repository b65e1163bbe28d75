// Reading set_printers arguments as the CLI does (the window's reader, with its
// check for a member given twice, then the list's own reader), against parsing
// the same text once with nothing else, for growing lists: the ratio stays flat
// when the reading is linear in the number of records.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "host/call_args.hpp"
#include "printers/printer_config.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string printers_args(int records) {
  std::string text = R"({"printers":[)";
  for (int i = 0; i < records; ++i) {
    if (i > 0) text += ',';
    text += R"({"ip":"127.0.0.)" + std::to_string(1 + i % 254) + R"(","port":9100,"name":"Impresora )" +
            std::to_string(i) + R"(","role":"cocina"})";
  }
  return text + "]}";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int largest = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::printf("%10s %12s %12s %8s\n", "records", "reader ms", "parse ms", "ratio");
  for (int records = largest / 100; records <= largest; records *= 10) {
    const std::string text = printers_args(records);
    std::vector<double> ours, bare;
    for (int round = 0; round < 5; ++round) {
      auto start = Clock::now();
      auto args = kestro::host::parse_call_args(text, "set_printers");
      const auto& value = std::get<nlohmann::json>(args.value());
      const auto list = kestro::read_printer_list(value.at("printers"));
      ours.push_back(ms_since(start));
      if (!list || list.value().size() != static_cast<std::size_t>(records))
        return std::puts("wrong list"), 1;
      start = Clock::now();
      const auto plain = nlohmann::json::parse(text);
      bare.push_back(ms_since(start));
      if (plain.at("printers").size() != static_cast<std::size_t>(records)) return 1;
    }
    std::printf("%10d %12.1f %12.1f %8.2f\n", records, median(ours), median(bare),
                median(ours) / median(bare));
  }
  return 0;
}
