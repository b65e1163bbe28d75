#include "printing/identify.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/neighbours.hpp"
#include "printing/escpos.hpp"
#include "printing/printer_status.hpp"
#include "printing/send_to_printer.hpp"

namespace kestro {
namespace {

// What one GS I request learnt: the text, an empty one (a void answer), or
// none when the printer said nothing in time.
std::optional<std::string> ask(platform::Socket& socket, escpos::Information what, JobTrace* trace) {
  if (!platform::send_all(socket, escpos::transmit_information(what), printer_stall_limit,
                          trace ? &trace->bytes : nullptr))
    return std::nullopt;
  std::string got;
  // One deadline for the whole answer: each receive waits only for the time left, so a trickle of
  // bytes cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + status_answer_limit;
  for (;;) {
    if (auto answer = take_information(got)) return answer;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    char buffer[128];
    auto n = platform::receive_some(socket, buffer, sizeof buffer, left);
    // An error, no count, or a count of zero all end the request unanswered.
    if (!n || !n.value() || *n.value() == 0) return std::nullopt;
    got.append(buffer, *n.value());
    // Unasked bytes without end are not an answer.
    if (got.size() > 4 * max_information_bytes) return std::string();
  }
}

std::optional<std::string> unless_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> take_information(std::string_view bytes) {
  const std::size_t header = bytes.find(escpos::information_header);
  if (header == std::string_view::npos) return std::nullopt;
  const std::size_t end = bytes.find('\0', header + 1);
  if (end == std::string_view::npos) {
    // With no NUL yet, text already past the limit can never become a valid answer, so it is taken
    // as a void one.
    if (bytes.size() - header - 1 > max_information_bytes) return std::string();
    return std::nullopt;
  }
  std::string_view text = bytes.substr(header + 1, end - header - 1);
  if (text.size() > max_information_bytes) return std::string();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Only spaces and tabs are trimmed; an all-blank answer becomes empty, which unless_empty turns
  // into none.
  return std::string(text);
}

PrinterIdentity identify_printer(std::string_view ip, std::uint16_t port, JobTrace* trace) {
  PrinterIdentity found{std::string(ip), port, {}, {}, {}, {}};
  // An address that does not parse, or a failed connect, leaves all three fields unset but still
  // looks up the MAC.
  if (auto address = printer_address(ip, port); address) {
    if (auto socket = platform::connect_tcp(address.value(), printer_connect_limit)) {
      std::optional<std::string>* fields[] = {&found.maker, &found.model, &found.serial};
      const escpos::Information asked[] = {escpos::Information::maker, escpos::Information::model,
                                           escpos::Information::serial};
      for (std::size_t i = 0; i < std::size(asked); ++i) {
        auto answer = ask(socket.value(), asked[i], trace);
        if (!answer) break;
        *fields[i] = unless_empty(std::move(answer));
      }
    }
  }
  // Read after the connection, which has just refreshed the entry.
  found.mac = platform::neighbour_mac(ip);
  return found;
}

std::string identities_json(const std::vector<PrinterIdentity>& found) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  const auto text = [](const std::optional<std::string>& t) {
    return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
  };
  for (const auto& p : found) {
    nlohmann::ordered_json o;
    o["ip"] = p.ip;
    o["port"] = p.port;
    o["maker"] = text(p.maker);
    o["model"] = text(p.model);
    o["serial"] = text(p.serial);
    o["mac"] = text(p.mac);
    list.push_back(std::move(o));
  }
  // Invalid UTF-8 from a printer is replaced instead of making dump throw; -1 gives no indentation
  // and false leaves non-ASCII unescaped.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestro
