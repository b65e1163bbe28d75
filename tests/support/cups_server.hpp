#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kestro::test {

// A CUPS scheduler of the test's own: its configuration, spool and logs in a
// temporary folder, listening only on a Unix socket there, browsing and sharing
// off, no web interface. CUPS_SERVER points at it for the test's lifetime (set
// before any CUPS call, which reads it once per thread). Ended by its pid.
class CupsServer {
 public:
  CupsServer();
  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  const std::string& socket_path() const { return socket_; }
  pid_t pid() const { return pid_; }

  // A raw queue (no driver) whose device is `device_uri`, enabled and accepting.
  void add_raw_queue(const std::string& name, const std::string& device_uri);
  // Runs a CUPS admin tool (cupsdisable, cupsreject, lpadmin...) against this scheduler.
  void admin(const std::vector<std::string>& argv);
  // The TCP and UDP ports the scheduler's process listens on (none is the point).
  std::vector<std::string> inet_listeners() const;
  // The scheduler's error log, for a failure's message.
  std::string log() const;

 private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace kestro::test
