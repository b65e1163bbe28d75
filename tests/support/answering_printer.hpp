#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro::test {

// A loopback printer that, as network receipt printers do, serves one session
// at a time and answers GS r 1 (with 0x00, paper present) only once it has
// taken every byte before it. It can be switched off (connects refused), made
// to stop taking sessions (they wait in its accept queue), and restarted,
// which drops that queue with a reset, as a printer's power cycle does. A
// session that asks for no status prints what it got once it ends, unless a
// restart cut it.
class AnsweringPrinter {
 public:
  enum class Answer {
    status,      // answers GS r 1
    never,       // takes everything, answers nothing (a printer without the command)
    reset_once,  // takes `reset_after` bytes of the next session, resets it, then answers again
  };

  // While one session is open, what further connections get: a wait in the
  // accept queue (the common Epson board), or a reset (the common Star board).
  enum class Session { wait, reset_others };

  explicit AnsweringPrinter(std::string host = "127.0.0.1", Answer answer = Answer::status);
  ~AnsweringPrinter();
  AnsweringPrinter(const AnsweringPrinter&) = delete;
  AnsweringPrinter& operator=(const AnsweringPrinter&) = delete;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }

  void set_answer(Answer answer, std::size_t reset_after = 0);
  void set_session(Session session);
  // Off: nothing listens (refused). On: listening again at the same port.
  void off();
  void on();
  // Stops taking sessions; those that connect wait in the accept queue.
  void freeze();
  // Closes the listener with its queue (each queued session is reset) and the
  // open session, then listens again.
  void restart();
  // Connections that sit in the accept queue now.
  std::size_t queued() const;

  // The bytes of every session that ended, in order.
  std::vector<std::string> sessions();
  // What came out on paper: each session's bytes up to its last answered status request.
  std::vector<std::string> printed();
  bool wait_for_printed(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void listen_();
  void serve();

  std::string host_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Answer answer_;
  Session session_ = Session::wait;
  int generation_ = 0;  // counts restarts
  std::size_t reset_after_ = 0;
  int listen_fd_ = -1;
  bool frozen_ = false;
  bool stopping_ = false;
  int wake_fds_[2] = {-1, -1};
  std::vector<std::string> sessions_;
  std::vector<std::string> printed_;
  std::thread thread_;
};

}  // namespace kestro::test
