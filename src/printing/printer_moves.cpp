#include "printing/printer_moves.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <optional>
#include <utility>

#include "printers/printer_store.hpp"
#include "printers/scan.hpp"
#include "printing/send_to_printer.hpp"

namespace kestro {
namespace {

struct Found {
  std::string ip;
  platform::Socket socket;
};

std::string listed(const std::vector<std::string>& addresses) {
  std::string text;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i != 0) text += i + 1 == addresses.size() ? " and " : ", ";
    text += addresses[i];
  }
  return text;
}

void add_note(JobTrace* trace, const std::string& note) {
  if (trace == nullptr) return;
  if (!trace->note.empty()) trace->note += "; ";
  trace->note += note;
}

// Connections to those of `addresses` that accept within the probe limit and
// that the table, read afterwards, puts at `mac`.
std::vector<Found> reach_with_mac(const std::vector<std::string>& addresses, std::uint16_t port,
                                  std::string_view mac, std::chrono::milliseconds limit) {
  std::vector<Found> reached;
  for (const auto& ip : addresses) {
    auto address = printer_address(ip, port);
    if (!address) continue;
    if (auto socket = platform::connect_tcp(address.value(), limit))
      reached.push_back({ip, std::move(socket).value()});
  }
  std::vector<std::string> ips;
  for (const auto& r : reached) ips.push_back(r.ip);
  const auto matching = addresses_of_mac(platform::ipv4_neighbours(), mac, ips);
  std::vector<Found> kept;
  for (auto& r : reached)
    for (const auto& ip : matching)
      if (r.ip == ip) kept.push_back(std::move(r));
  return kept;
}

// The one address other than the recorded one where `mac` answers on the
// printer's port; none, with a note, when it is nowhere or at several.
std::optional<Found> look_for(ScanRuntime& search, const PrinterConfig& printer, const std::string& mac,
                              JobTrace* trace) {
  // The table first: a printer that announced its new address is already there.
  std::vector<std::string> known;
  for (const auto& n : platform::ipv4_neighbours())
    if (n.mac == mac && n.ip != printer.ip) known.push_back(n.ip);
  auto found = reach_with_mac(known, printer.port, mac, probe_limit);
  if (found.empty()) {
    // Then one scan of the page's /24; its connections refresh the table.
    ScanTarget target;
    target.subnet = scan_subnet_of(search);
    target.port = printer.port;
    std::promise<Result<std::vector<std::string>>> done;
    auto answer = done.get_future();
    scan_hosts(search, target, [&done](Result<std::vector<std::string>> r) { done.set_value(std::move(r)); });
    auto accepted = answer.get();
    if (!accepted) {
      add_note(trace, "mac " + mac + " not looked for: " + accepted.error());
      return std::nullopt;
    }
    std::vector<std::string> others;
    for (auto& ip : accepted.value())
      if (ip != printer.ip) others.push_back(std::move(ip));
    found = reach_with_mac(addresses_of_mac(platform::ipv4_neighbours(), mac, others), printer.port, mac,
                           printer_connect_limit);
    if (found.empty()) {
      add_note(trace, "mac " + mac + " not found on " + target.subnet + ".0/24");
      return std::nullopt;
    }
  }
  if (found.size() > 1) {
    std::vector<std::string> ips;
    for (const auto& f : found) ips.push_back(f.ip);
    // In address order, whatever order the table or the scan gave.
    const auto key = [](const std::string& ip) {
      const auto parsed = platform::parse_socket_address(ip + ":0");
      return parsed ? parsed->ip : std::array<std::uint8_t, 16>{};
    };
    std::sort(ips.begin(), ips.end(),
              [&key](const std::string& a, const std::string& b) { return key(a) < key(b); });
    add_note(trace, "mac " + mac + " found at " + listed(ips) + ": nothing moved");
    return std::nullopt;
  }
  return std::move(found.front());
}

}  // namespace

std::vector<std::string> addresses_of_mac(const std::vector<platform::Neighbour>& table, std::string_view mac,
                                          const std::vector<std::string>& reached) {
  std::vector<std::string> matching;
  for (const auto& ip : reached)
    for (const auto& n : table)
      if (n.ip == ip && n.mac == mac) {
        matching.push_back(ip);
        break;
      }
  return matching;
}

Result<platform::Socket> reach_printer(PrinterConfig& printer, const PrinterSearch* search, JobTrace* trace) {
  auto socket = connect_printer(printer.ip, printer.port, trace);
  const auto mac = printer.mac ? platform::canonical_mac(*printer.mac) : std::nullopt;
  if (!mac || search == nullptr || search->scan == nullptr) return socket;
  std::string failure;
  if (socket) {
    // Read after the connection, which has just refreshed the entry. An address
    // with no entry (reached through a router, or this machine) is taken as it is.
    const auto there = platform::neighbour_mac(printer.ip);
    if (!there || *there == *mac) return socket;
    socket.value().close();  // nothing was sent
    failure = "En " + address_text(printer.ip, printer.port) + " responde otra impresora (MAC " + *there +
              ", no " + *mac + ")";
  } else {
    failure = socket.error();
  }

  auto found = look_for(*search->scan, printer, *mac, trace);
  if (!found) {
    if (trace) trace->address = address_text(printer.ip, printer.port);
    return make_error(failure);
  }
  const PrinterConfig before = printer;
  const PrinterMove move{printer.name, printer.ip, found->ip, printer.port};
  printer.ip = found->ip;
  if (trace) trace->address = address_text(printer.ip, printer.port);
  add_note(trace, "moved from " + move.from + " to " + move.to);
  if (search->printers != nullptr) {
    // Only entries that are still this record: a list the page replaced meanwhile is the page's.
    auto list = search->printers->lock();
    bool changed = false;
    if (!list.poisoned())
      for (auto& entry : *list)
        if (entry == before) {
          entry.ip = printer.ip;
          changed = true;
        }
    // Saved as set_printers saves, under the lock, without its byte count: the trace's bytes are the job's.
    if (changed)
      if (auto saved = save_printers(*list); !saved) add_note(trace, "not saved: " + saved.error());
  }
  if (search->moved) search->moved(move);
  return std::move(found->socket);
}

}  // namespace kestro
