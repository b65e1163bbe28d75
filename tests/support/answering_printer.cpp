/*
 * Runs a fake receipt printer on a background thread. The constructor binds the listener and
 * starts serve, which polls the listener and a wake pipe, accepts one connection at a time and
 * reads it to its end, replying 0x00 to each status request while in status mode. When a session
 * ends, serve records its bytes and the part that counts as printed. All state sits under one
 * mutex. Control methods change flags and write a byte to the wake pipe so serve's poll returns at
 * once rather than after its 100 ms timeout, and restart bumps a generation counter that tells an
 * open session it was cut.
 */
#include "support/answering_printer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kestro::test {
namespace {

// GS r 1 as three raw bytes, searched for anywhere in a session's stream.
constexpr char status_request[] = {'\x1d', '\x72', '\x01'};

// A zero linger timeout makes close send a reset instead of a normal FIN, so the peer sees the
// connection cut as by a power cycle.
void reset_close(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

}  // namespace

AnsweringPrinter::AnsweringPrinter(std::string host, Answer answer)
    : host_(std::move(host)), answer_(answer) {
  // The pipe has to exist before the thread starts, since serve polls its read end from its first
  // pass.
  if (pipe2(wake_fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  listen_();
  thread_ = std::thread([this] { serve(); });
}

// The thread sees stopping_ at its next check after the wake; descriptors are closed only after
// join, so serve never polls a closed one.
AnsweringPrinter::~AnsweringPrinter() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  (void)!write(wake_fds_[1], "x", 1);
  thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  close(wake_fds_[0]);
  close(wake_fds_[1]);
}

// port_ starts at 0, so the first bind takes an ephemeral port, which getsockname stores; on and
// restart then bind that same port again. EADDRINUSE is retried every 20 ms for up to 101
// attempts, about two seconds; any other error throws at once. Calls from on and restart run with
// mutex_ held.
void AnsweringPrinter::listen_() {
  // Close-on-exec: a till the test starts must not keep the listener open
  // after the printer has closed it.
  for (int tries = 0;; ++tries) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0) {
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      listen_fd_ = fd;
      return;
    }
    const int error = errno;
    close(fd);
    if (error != EADDRINUSE || tries == 100)
      throw std::runtime_error("AnsweringPrinter: cannot listen on " + host_ + ": " + std::strerror(error));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// reset_after is the byte count of the next session at which reset_once cuts it.
void AnsweringPrinter::set_answer(Answer answer, std::size_t reset_after) {
  const std::lock_guard lock(mutex_);
  answer_ = answer;
  reset_after_ = reset_after;
}

void AnsweringPrinter::set_session(Session session) {
  const std::lock_guard lock(mutex_);
  session_ = session;
}

// Closing the listener makes connects refused; the wake makes serve rebuild its poll set without
// the closed descriptor.
void AnsweringPrinter::off() {
  std::unique_lock lock(mutex_);
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  (void)!write(wake_fds_[1], "x", 1);
}

void AnsweringPrinter::on() {
  std::unique_lock lock(mutex_);
  if (listen_fd_ < 0) listen_();
  // On also undoes freeze, so a printer that was frozen, then switched off, takes sessions again.
  frozen_ = false;
  (void)!write(wake_fds_[1], "x", 1);
}

void AnsweringPrinter::freeze() {
  const std::lock_guard lock(mutex_);
  frozen_ = true;
}

void AnsweringPrinter::restart() {
  std::unique_lock lock(mutex_);
  if (listen_fd_ >= 0) {
    // A listener closed with sessions in its queue resets each of them.
    close(listen_fd_);
    listen_fd_ = -1;
  }
  listen_();
  frozen_ = false;
  // An open session compares this counter with the value it saw at accept, and ends with a reset
  // when they differ.
  ++generation_;
  (void)!write(wake_fds_[1], "x", 1);
}

// Returns 0 while switched off or if the socket option cannot be read.
std::size_t AnsweringPrinter::queued() const {
  const std::lock_guard lock(mutex_);
  if (listen_fd_ < 0) return 0;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(listen_fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_unacked;  // of a listener: its accept queue
}

std::vector<std::string> AnsweringPrinter::sessions() {
  const std::lock_guard lock(mutex_);
  return sessions_;
}

std::vector<std::string> AnsweringPrinter::printed() {
  const std::lock_guard lock(mutex_);
  return printed_;
}

bool AnsweringPrinter::wait_for_printed(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return printed_.size() >= count; });
}

void AnsweringPrinter::serve() {
  for (;;) {
    int conn = -1, generation = 0;
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      // A frozen printer polls -1 in the listener's slot, which poll ignores, so new connections
      // stay in the accept queue.
      pollfd p[2] = {{wake_fds_[0], POLLIN, 0}, {frozen_ ? -1 : listen_fd_, POLLIN, 0}};
      // The lock is released during poll so control methods can run; they interrupt it through the
      // pipe.
      lock.unlock();
      poll(p, 2, 100);
      if (p[0].revents & POLLIN) {
        char drain[16];
        (void)!read(wake_fds_[0], drain, sizeof drain);
      }
      lock.lock();
      if (stopping_) return;
      // The listener may have been closed, replaced or frozen during poll, so the poll result
      // counts only if the polled descriptor is still the current listener.
      if (!frozen_ && listen_fd_ >= 0 && p[1].fd == listen_fd_ && (p[1].revents & POLLIN))
        conn = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      generation = generation_;
    }
    if (conn < 0) continue;

    // One session, to its end.
    std::string got;
    // scanned is where the next search for a status request starts; answered_up_to is the start of
    // the last answered request.
    std::size_t scanned = 0, answered_up_to = 0;
    bool answered_any = false, asked = false, reset = false, power_cycled = false;
    for (;;) {
      int others = -1;
      {
        const std::lock_guard lock(mutex_);
        // In reset_others mode the listener is watched during a session, so extra connections are
        // accepted and reset at once; in wait mode they stay queued.
        if (session_ == Session::reset_others && !frozen_) others = listen_fd_;
      }
      pollfd p[2] = {{conn, POLLIN, 0}, {others, POLLIN, 0}};
      poll(p, 2, 100);
      {
        const std::lock_guard lock(mutex_);
        if (stopping_) break;
        if (generation_ != generation) {
          power_cycled = true;  // what it had not printed is gone with the session
          break;
        }
        if (others >= 0 && others == listen_fd_ && (p[1].revents & POLLIN)) {
          const int other = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (other >= 0) reset_close(other);
        }
      }
      char buf[4096];
      // conn is non-blocking, so when poll times out recv gives EAGAIN and the loop goes round,
      // checking stopping_ and the generation again.
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
      std::unique_lock lock(mutex_);
      // Fires on the first read that brings got to reset_after bytes, then reverts to status for
      // later sessions; with reset_after 10 and two 6-byte reads it fires on the second, keeping
      // all 12 bytes.
      if (answer_ == Answer::reset_once && got.size() >= reset_after_) {
        answer_ = Answer::status;
        reset = true;
        break;
      }
      for (;;) {
        const auto at = got.find(std::string_view(status_request, 3), scanned);
        if (at == std::string::npos) break;
        scanned = at + 3;
        asked = true;
        // In never mode a request is noted as asked but gets no reply.
        if (answer_ == Answer::status) {
          const char ok = 0x00;
          (void)!send(conn, &ok, 1, MSG_NOSIGNAL);
          // The printed part stops at the request's own start: for got "AB" followed by GS r 1,
          // printed is "AB".
          answered_up_to = at;
          answered_any = true;
        }
      }
      // Leaves the last two bytes to be searched again, so a request split across reads is still
      // found; with 10 bytes received, the next search starts no later than offset 8.
      if (got.size() > 3) scanned = std::max(scanned, got.size() - 2);
    }
    if (reset || power_cycled)
      reset_close(conn);
    else
      close(conn);
    const std::lock_guard lock(mutex_);
    sessions_.push_back(got);
    // Anything past the last answered request is not printed. A session with no answers prints
    // everything it got in never mode, when reset_once cut it, or when it asked nothing and no
    // restart cut it; an empty session prints nothing.
    if (answered_any)
      printed_.push_back(got.substr(0, answered_up_to));
    else if (!got.empty() && (answer_ == Answer::never || reset || (!asked && !power_cycled)))
      printed_.push_back(got);  // a session that asked nothing and ended as sessions do prints
    // Wakes wait_for_printed, which rechecks the size of printed_.
    changed_.notify_all();
  }
}

}  // namespace kestro::test
