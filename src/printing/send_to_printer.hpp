#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/job_trace.hpp"
#include "common/result.hpp"
#include "platform/net.hpp"
#include "printing/code_page.hpp"

namespace kestro {

inline constexpr std::chrono::milliseconds printer_connect_limit{5000};

// How long a printer may take no byte before its job fails: a stalled printer
// must not hold the caller (and the printer-list lock) for ever.
inline constexpr std::chrono::milliseconds printer_stall_limit{10000};

// "{ip}:{port}", the address text before it is parsed.
std::string address_text(std::string_view ip, std::uint16_t port);

// address_text() parsed strictly; the error is "IP invalida: invalid socket address syntax".
Result<platform::SocketAddress> printer_address(std::string_view ip, std::uint16_t port);

// The lane of the printer at `ip`:`port` (its canonical address), or empty when
// the address does not parse: such a job fails at once and needs no lane.
std::string printer_lane(std::string_view ip, std::uint16_t port);

// Writes the pieces, joined in order, in one send, then waits until the printer has
// acknowledged every byte: only then did it take the job. The error is the
// socket layer's text; after it nothing more is sent and the connection is reset.
// `trace`, when given, gets the bytes sent, however far it got.
Status write_job(platform::Socket& socket, std::initializer_list<std::string_view> pieces,
                 JobTrace* trace = nullptr, std::chrono::milliseconds stall_limit = printer_stall_limit);

// A fresh connection to `ip`:`port` for a job, within printer_connect_limit.
// The error is the address error or "No se pudo conectar a {address}: {why}".
// `trace`, when given, gets the address.
Result<platform::Socket> connect_printer(std::string_view ip, std::uint16_t port, JobTrace* trace = nullptr);

// A text job as it goes on the wire: ESC @, the text's UTF-8 (or, with `page`,
// ESC t selecting that table and the text converted to it), ESC d 3 and GS V 1.
std::string text_job(std::string_view text, const CodePage* page);

// The framed text job of send_to_printer, on a socket already connected; with
// `page`, converted and selected as below.
Status write_text_job(platform::Socket& socket, std::string_view text, const CodePage* page,
                      JobTrace* trace = nullptr);

// Delivers one job: ESC @, the body's bytes, then ESC d 3 and GS V 1 (the job
// trailer), in one send on a fresh connection, then closed. Blocks the caller.
// `trace`, when given, gets the address and the bytes sent, however far it got.
Status send_to_printer(std::string_view ip, std::uint16_t port, std::string_view text,
                       JobTrace* trace = nullptr);

// As above with the text converted to `page`, and ESC t selecting that table
// right after ESC @, so the printer reads the body through it.
Status send_to_printer(std::string_view ip, std::uint16_t port, std::string_view text, CodePage page,
                       JobTrace* trace = nullptr);

// The page's own job, exactly: nothing before or after it, since its encoder
// writes its own initialise and cut. Same address, connect and write rules.
Status send_bytes_to_printer(std::string_view ip, std::uint16_t port, std::string_view bytes,
                             JobTrace* trace = nullptr);

}  // namespace kestro
