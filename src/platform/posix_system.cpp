/*
 * Gives the POSIX forms of the platform helpers: the machine's IPv4 addresses, capturing a
 * program's output, and the open-file limit. run_captured spawns the program with its output and
 * error on two pipes. It drains both with poll until each reaches end of file, then reaps the
 * child. The Windows-only conversions become nothing or a plain copy here.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/system.hpp"

extern char** environ;

namespace kestro::platform {

std::vector<std::string> ipv4_interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // If the interface list cannot be read, the result is an empty list.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

namespace {

// Closes a descriptor once, however the function is left.
struct Fd {
  // -1 means there is nothing to close; reset() leaves it at -1, so a second reset does nothing.
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

std::optional<std::string> run_captured(std::string_view program) {
  Fd out[2], err[2];
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  out[0].fd = p[0];
  out[1].fd = p[1];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  err[0].fd = p[0];
  err[1].fd = p[1];

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1].fd, 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1].fd, 2);

  const std::string name(program);
  char* argv[] = {const_cast<char*>(name.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, name.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  // The parent's write ends must be closed, or the reads below would never see end of file.
  out[1].reset();
  err[1].reset();

  // Both pipes are drained together so that a chatty standard error cannot
  // block the child while we wait on its standard output.
  std::string captured;
  bool out_open = true, err_open = true;
  char buf[4096];
  while (out_open || err_open) {
    // poll skips a negative descriptor, so a pipe that has ended drops out without reshaping the
    // array.
    pollfd fds[2] = {{out_open ? out[0].fd : -1, POLLIN, 0}, {err_open ? err[0].fd : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error closes that pipe. Bytes from standard error are read only to
      // be dropped.
      if (n <= 0) {
        (k == 0 ? out_open : err_open) = false;
      } else if (k == 0) {
        captured.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  // Reaps the child; its exit status is not used.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return captured;
}

void raise_open_file_limit(unsigned long wanted) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= wanted) return;
  // Example: soft limit 1024, hard limit 4096 and wanted 8192 give 4096.
  const rlim_t target = r.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(r.rlim_max, wanted);
  if (target <= r.rlim_cur) return;
  r.rlim_cur = target;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

std::optional<unsigned long> open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<unsigned long>(r.rlim_cur);
}

void use_binary_stdio() {}

// Skips the program name whenever argc is positive.
std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv + (argc > 0), argv + argc}; }

}  // namespace kestro::platform
