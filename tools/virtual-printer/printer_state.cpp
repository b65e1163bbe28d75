/*
 * Turns control-file words into a PrinterState and back, builds the answer bytes for status,
 * paper, process-ID and identity requests from that state, and finds those requests in a
 * connection's bytes. RequestScanner keeps the unfinished start of a request and a running byte
 * count across feed() calls, so each Request it returns carries its end offset in the whole
 * connection. only_requests uses those offsets to tell a pure query from a job. StateSource
 * rereads its file on each current() call, parses only when the text changed, and keeps the last
 * good state when the file is missing or bad.
 */
#include "printer_state.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace kestro::vprinter {
namespace {

constexpr unsigned char dle = 0x10, eot = 0x04;

// Every answer has bits 1 and 4 set and bits 0 and 7 clear.
constexpr std::uint8_t fixed_bits = 0x12;

}  // namespace

// Later paper-level and power words override earlier ones, while flag words can only set a flag,
// never clear it. "ready" is accepted and changes nothing, so "ready cover-open" means cover open.
Result<PrinterState> parse_state(std::string_view text) {
  PrinterState state;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t\r\n", i);
    if (start == std::string_view::npos) break;
    // find_first_of gives npos after the last word, and min clamps that to the text's end.
    const std::size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
    const std::string_view word = text.substr(start, end - start);
    i = end;
    if (word == "paper-level=ok") {
      state.paper = PaperSupply::ok;
    } else if (word == "paper-level=near-end") {
      state.paper = PaperSupply::near_end;
    } else if (word == "paper-level=out") {
      state.paper = PaperSupply::out;
    } else if (word == "cover-open") {
      state.cover_open = true;
    } else if (word == "error") {
      state.error = true;
    } else if (word == "drawer-open") {
      state.drawer_open = true;
    } else if (word == "no-status") {
      state.silent = true;
    } else if (word == "no-print-status") {
      state.no_print_status = true;
    } else if (word == "power=on") {
      state.power = Power::on;
    } else if (word == "power=off") {
      state.power = Power::off;
    } else if (word == "power=off-silent") {
      state.power = Power::off_silent;
    } else if (word.rfind("restarts=", 0) == 0 && word.size() > 9 && word.size() <= 18 &&
               word.find_first_not_of("0123456789", 9) == std::string_view::npos) {
      state.restarts = static_cast<unsigned>(std::stoul(std::string(word.substr(9))));
    } else if (word != "ready") {
      return make_error(
          "unknown state word " + std::string(word) +
          " (use paper-level=ok|near-end|out, cover-open, error, drawer-open, no-status, no-print-status, "
          "power=on|off|off-silent, restarts=N)");
    }
  }
  return state;
}

// Default values (paper ok, power on, zero restarts) produce no word, so parse_state of the result
// gives back an equal state.
std::string describe(const PrinterState& s) {
  std::string out;
  const auto add = [&out](std::string_view word) {
    if (!out.empty()) out += ' ';
    out += word;
  };
  if (s.paper == PaperSupply::near_end) add("paper-level=near-end");
  if (s.paper == PaperSupply::out) add("paper-level=out");
  if (s.cover_open) add("cover-open");
  if (s.error) add("error");
  if (s.drawer_open) add("drawer-open");
  if (s.silent) add("no-status");
  if (s.no_print_status) add("no-print-status");
  if (s.power == Power::off) add("power=off");
  if (s.power == Power::off_silent) add("power=off-silent");
  if (s.restarts != 0) add("restarts=" + std::to_string(s.restarts));
  return out.empty() ? "ready" : out;
}

std::optional<std::uint8_t> status_answer(const PrinterState& s, int n) {
  // Example: n 1 with the drawer open and the cover open gives 0x12 | 0x04 | 0x08 = 0x1e.
  std::uint8_t b = fixed_bits;
  switch (n) {
    case 1:  // printer: drawer pin 3, offline
      if (s.drawer_open) b |= 0x04;
      if (!s.prints()) b |= 0x08;
      return b;
    case 2:  // offline cause: cover, stopped by paper end, error
      if (s.cover_open) b |= 0x04;
      if (s.paper == PaperSupply::out) b |= 0x20;
      if (s.error) b |= 0x40;
      return b;
    case 3:  // error cause: auto-cutter
      if (s.error) b |= 0x08;
      return b;
    case 4:  // roll paper sensor: near-end sensor, end sensor (an empty roll is near its end too)
      // Example: paper out gives 0x12 | 0x0c | 0x60 = 0x7e, and near-end alone gives 0x1e.
      if (s.paper != PaperSupply::ok) b |= 0x0c;
      if (s.paper == PaperSupply::out) b |= 0x60;
      return b;
    default:
      return std::nullopt;
  }
}

std::optional<std::uint8_t> paper_answer(const PrinterState& s, int n) {
  // n is taken both as a number and as its ASCII digit ('1' is 49). No fixed bits are set here, so
  // paper out answers 0x03 | 0x0c = 0x0f.
  if (n == 1 || n == 49) {
    std::uint8_t b = 0;
    if (s.paper != PaperSupply::ok) b |= 0x03;   // near-end sensor
    if (s.paper == PaperSupply::out) b |= 0x0c;  // end sensor
    return b;
  }
  if (n == 2 || n == 50) return static_cast<std::uint8_t>(s.drawer_open ? 0x01 : 0x00);
  return std::nullopt;
}

std::string process_id_answer(std::string_view id) {
  // The length is given so the two header bytes are copied as they are. The id follows as received
  // (four bytes from request_in), then a closing NUL.
  std::string out("\x37\x22", 2);
  out += id;
  out += '\0';
  return out;
}

std::optional<std::string> identity_answer(const Identity& identity, int n) {
  // Example: the maker "KESTRO" becomes "_KESTRO" followed by NUL.
  const auto text = [](const std::string& t) { return "_" + t + std::string(1, '\0'); };
  switch (n) {
    case 1:
    case 49:
      return std::string(1, '\x20');  // model ID
    case 2:
    case 50:
      return std::string(1, '\x02');  // type ID: an autocutter, no multi-byte characters
    case 3:
    case 51:
      return std::string(1, '\x01');  // ROM version ID
    case 65:
      return text(identity.firmware);
    case 66:
      return text(identity.maker);
    case 67:
      return text(identity.model);
    case 68:
      return text(identity.serial);
    case 69:
      return text("");  // no multi-byte font
    default:
      return std::nullopt;
  }
}

namespace {

enum class Match : std::uint8_t { none, start, whole };

constexpr unsigned char gs = 0x1d;
// GS ( H pL pH fn m d1..d4: six parameter bytes, function 48, m 48.
constexpr std::string_view process_id_head("\x1d(H\x06\x00\x30\x30", 7);
constexpr std::size_t process_id_size = process_id_head.size() + 4;

// Callers pass a non-empty p. A DLE or GS I/GS r candidate is whole at three bytes. A GS ( H
// candidate must match the seven-byte head byte by byte and is whole at eleven bytes, with the
// four ID bytes unchecked.
Match match(std::string_view p) {
  const auto b = [p](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  if (b(0) == dle) {
    if (p.size() >= 2 && b(1) != eot) return Match::none;
    return p.size() == 3 ? Match::whole : Match::start;
  }
  if (b(0) != gs) return Match::none;
  if (p.size() == 1) return Match::start;
  if (b(1) == 'I' || b(1) == 'r') return p.size() == 3 ? Match::whole : Match::start;
  if (p.size() <= process_id_head.size()) {
    return process_id_head.substr(0, p.size()) == p ? Match::start : Match::none;
  }
  return p.size() == process_id_size ? Match::whole : Match::start;
}

// p must be a whole match. n is its third byte, and for a process ID the four bytes after the head
// are the ID.
Request request_in(std::string_view p, std::size_t end) {
  Request r;
  r.end = end;
  r.size = p.size();
  const auto b1 = static_cast<unsigned char>(p[1]);
  if (static_cast<unsigned char>(p[0]) == dle) {
    r.kind = RequestKind::status;
  } else if (b1 == 'I') {
    r.kind = RequestKind::identity;
  } else if (b1 == 'r') {
    r.kind = RequestKind::paper;
  } else {
    r.kind = RequestKind::process_id;
    r.id = std::string(p.substr(process_id_head.size()));
    return r;
  }
  r.n = static_cast<unsigned char>(p[2]);
  return r;
}

}  // namespace

std::vector<Request> RequestScanner::feed(std::string_view bytes) {
  std::vector<Request> found;
  for (const char c : bytes) {
    // offset_ counts every byte ever fed, so a request split across reads still gets its absolute
    // end offset.
    ++offset_;
    partial_ += c;
    while (!partial_.empty()) {
      const Match m = match(partial_);
      if (m == Match::whole) {
        found.push_back(request_in(partial_, offset_));
        partial_.clear();
      } else if (m == Match::none) {
        partial_.erase(0, 1);
        continue;
      }
      break;
    }
  }
  return found;
}

// Requests must follow each other from offset 0 with no byte between or after them. DLE EOT 1 then
// GS I 1 gives covered 6 of 6, which is true, and one trailing byte makes it false. An empty input
// is not a query.
bool only_requests(std::string_view bytes) {
  if (bytes.empty()) return false;
  RequestScanner scanner;
  std::size_t covered = 0;
  for (const Request& r : scanner.feed(bytes)) {
    if (r.end - r.size != covered) return false;
    covered = r.end;
  }
  return covered == bytes.size();
}

StateSource::StateSource(PrinterState initial, std::optional<std::filesystem::path> file, std::ostream& log)
    : state_(initial), file_(std::move(file)), log_(log) {}

PrinterState StateSource::current() {
  if (!file_) return state_;
  std::ifstream in(*file_, std::ios::binary);
  if (!in) return state_;  // no file (yet): the state as it was
  // A control file is a line or two; more is not a control file.
  std::string text;
  // Only the first 4096 bytes are parsed, and gcount gives how many were actually read.
  text.resize(4096);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // read_once_ makes the first read parse even an empty file, whose text would otherwise equal the
  // initially empty last_text_ and be skipped.
  if (read_once_ && text == last_text_) return state_;
  read_once_ = true;
  last_text_ = text;
  auto parsed = parse_state(text);
  // last_text_ already holds the bad text, so the same error is logged once until the file
  // changes.
  if (!parsed) {
    log_ << "state file " << file_->string() << ": " << parsed.error() << "; still " << describe(state_)
         << std::endl;
    return state_;
  }
  if (parsed.value() != state_) log_ << "state now " << describe(parsed.value()) << std::endl;
  state_ = parsed.value();
  return state_;
}

}  // namespace kestro::vprinter
