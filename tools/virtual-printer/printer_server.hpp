#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "escpos_decoder.hpp"
#include "platform/net.hpp"
#include "printer_state.hpp"
#include "receipt_render.hpp"

namespace kestro::vprinter {

// How a station takes a connection while another is open.
enum class SessionMode : std::uint8_t {
  free,   // every connection is read at once, side by side
  queue,  // a few are accepted, only the first is read; the others wait until it ends
  reset,  // every further connection is reset while one is open
};

// Connections a station in queue mode accepts at once, as an interface board's sockets.
inline constexpr std::size_t queue_sessions = 3;

struct ServerOptions {
  std::vector<platform::SocketAddress> listen;  // one station each
  Paper paper = Paper::mm80;
  std::filesystem::path out;                        // a folder per station below it, and jobs.log
  PrinterState state;                               // what status requests are answered with at start
  std::optional<std::filesystem::path> state_file;  // read afresh at each request when there
  CharTable code_page;                              // the default table; none reads text as UTF-8
  Identity identity;                                // what GS I answers, the same at every station
  SessionMode sessions = SessionMode::free;
  // A connection that brings no byte for this long is closed; what it sent is its job.
  std::chrono::milliseconds idle_limit{std::chrono::seconds(30)};
  // Bytes held across all connections and the jobs waiting to be drawn; past
  // it, connections are not read until earlier jobs are done.
  std::size_t max_held_bytes = 64 * 1024 * 1024;
  // Connections open at once; 0 leaves room below the open-file limit for the
  // files that jobs write.
  std::size_t max_connections = 0;
};

// What one connection left behind.
struct JobRecord {
  std::string station;  // the listening address, e.g. "127.0.0.10:9100"
  unsigned number = 0;  // 1, 2, ... per station, carried on across restarts
  Job job;
  std::filesystem::path base;  // <out>/<station>/job-0001; .bin, .txt and .png beside it
  bool picture = false;        // a .png was written (only for jobs that put something on paper)
  bool printed = true;         // false when the printer was offline: the bytes are kept, nothing is drawn
  std::string log_line;
};

// A raw-TCP receipt printer: each connection is one job, read until the peer
// closes or goes idle; status and identity requests (DLE EOT n, GS I n) are
// answered as they arrive, GS r n and GS ( H once what came before them is
// drawn (which ends a job there). The session mode says how a station takes
// further connections; the state file's power words switch it off and on.
// The network runs on the thread inside run(); jobs are decoded, written and
// drawn in arrival order on a render thread of its own, so no job holds up
// the network or a stop.
class VirtualPrinter {
 public:
  using JobHandler = std::function<void(const JobRecord&)>;

  VirtualPrinter(ServerOptions options, std::ostream& log, JobHandler on_job = {});
  ~VirtualPrinter();
  VirtualPrinter(const VirtualPrinter&) = delete;
  VirtualPrinter& operator=(const VirtualPrinter&) = delete;

  // Sets the fonts up, binds every listener and makes its folder. Gives the
  // bound addresses in the order given (a port 0 comes back as the port the
  // system chose).
  Result<std::vector<std::string>> open();

  void run();               // serves until stop()
  void run_until_signal();  // serves until stop(), SIGINT or SIGTERM
  // From any thread. run() returns soon after, whatever a job is doing: a job
  // being drawn is abandoned, and jobs not yet drawn are dropped.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The folder name of a station: its address with ':' '[' ']' made '_'.
std::string station_folder(const std::string& station);

}  // namespace kestro::vprinter
