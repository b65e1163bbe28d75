/*
 * Provides loopback TCP fixtures for tests. FakePrinter binds its listener in the constructor, so
 * port() is known at once, then starts a thread running serve. That thread takes one connection at
 * a time and handles it by Mode, storing results in jobs_ or held_ under mutex_ and notifying
 * changed_ for the wait_for_* calls. The destructor writes a byte to a wake pipe that every poll
 * in serve also watches, joins the thread and only then closes descriptors. unused_port and
 * SilentHost reuse bind_listener to give a port where nothing answers and one whose connects hang.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kestro::test {
namespace {

// Throws when `host` is not IPv4 dotted text; no name lookup is done.
sockaddr_in make_addr(const std::string& host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad host " + host);
  return a;
}

// `port` is in and out: with 0 the kernel picks a free port, and getsockname writes the chosen one
// back.
int bind_listener(const std::string& host, std::uint16_t& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = make_addr(host, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on " + host);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

FakePrinter::FakePrinter(std::string host, std::uint16_t port, Mode mode, std::size_t amount)
    : host_(std::move(host)), port_(port), mode_(mode), amount_(amount) {
  listen_fd_ = bind_listener(host_, port_, 64);
  if (mode_ == Mode::never_read || mode_ == Mode::slow) {
    // Set on the listener so the window of each accepted connection starts small.
    const int buffer = 4096, segment = 1460;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(listen_fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  // The read end is watched by serve; the destructor writes its one byte to the write end.
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { serve(); });
}

// The wake byte is never read, so it stays pending and every later poll in serve sees it, wherever
// the thread is waiting. Joining first means serve is done with the descriptors before they are
// closed.
FakePrinter::~FakePrinter() {
  const char x = 0;
  (void)!::write(wake_fds_[1], &x, 1);
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

void FakePrinter::serve() {
  // One connection at a time, as a receipt printer does.
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Teardown wins over a pending connection when both are ready.
    if (p[1].revents) return;
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Counted before the mode is handled, so held and closed-at-once connections are included.
    ++accepted_;
    if (mode_ == Mode::never_read) {
      std::lock_guard lock(mutex_);
      held_.push_back(c);
      changed_.notify_all();
      continue;
    }
    // Records an empty job, so wait_for_jobs also counts connections closed this way.
    if (mode_ == Mode::close_at_once) {
      ::close(c);
      std::lock_guard lock(mutex_);
      jobs_.emplace_back();
      changed_.notify_all();
      continue;
    }
    std::string data;
    char buf[65536];
    for (;;) {
      pollfd q[2] = {{c, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
      if (::poll(q, 2, -1) < 0) continue;
      if (q[1].revents) {
        ::close(c);
        return;
      }
      std::size_t want = sizeof buf;
      // For example, with amount 100 and 60 bytes read, at most 40 more are read. Once the count
      // reaches amount, want is 0 and no read is made.
      if (mode_ == Mode::reset_after) want = std::min(want, amount_ - data.size());
      // With amount 0, want is 0, n is 0, and the connection ends at once as an empty job.
      if (mode_ == Mode::slow) want = std::min(want, amount_);
      const ssize_t n = want == 0 ? 0 : ::read(c, buf, want);
      if (n > 0) data.append(buf, static_cast<std::size_t>(n));
      if (mode_ == Mode::slow && n > 0) {
        // A second between reads, unless the fixture is being torn down.
        pollfd w{wake_fds_[0], POLLIN, 0};
        // Waiting on the wake pipe instead of sleeping lets teardown end a slow reader within the
        // second, without recording its job.
        if (::poll(&w, 1, 1000) > 0) {
          ::close(c);
          return;
        }
      }
      // A zero linger time makes the close below send a reset instead of a normal FIN.
      if (mode_ == Mode::reset_after && data.size() >= amount_) {
        linger l{1, 0};  // close with RST
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
      if (n <= 0) break;
    }
    ::close(c);
    std::lock_guard lock(mutex_);
    // A job is recorded only after its socket is closed.
    jobs_.push_back(std::move(data));
    changed_.notify_all();
  }
}

bool FakePrinter::wait_for_jobs(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return jobs_.size() >= count; });
}

bool FakePrinter::wait_for_held(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return held_.size() >= count; });
}

std::vector<std::string> FakePrinter::jobs() {
  std::lock_guard lock(mutex_);
  return jobs_;
}

// Nothing listens on the port once the descriptor is closed, so connects to it are refused.
std::uint16_t unused_port(const std::string& host) {
  std::uint16_t port = 0;
  const int fd = bind_listener(host, port, 1);
  ::close(fd);
  return port;
}

// The backlog is 0. The eight non-blocking connects fill the accept queue, and the 50 ms sleep
// gives them time to get there before the test connects.
SilentHost::SilentHost(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {
  listen_fd_ = bind_listener(host_, port_, 0);
  // Fill the accept queue; once it is full the kernel drops further SYNs.
  sockaddr_in a = make_addr(host_, port_);
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(fd);
  }
  ::usleep(50 * 1000);
}

// Closing the fillers and the listener releases the port.
SilentHost::~SilentHost() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

}  // namespace kestro::test
