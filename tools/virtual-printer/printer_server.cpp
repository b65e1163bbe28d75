#include "printer_server.hpp"

#include <array>
#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/asio_endpoint.hpp"
#include "platform/system.hpp"

namespace kestro::vprinter {
namespace {

using asio::ip::tcp;

// A job is kept in memory until its connection closes; past this much the rest
// is counted but dropped, so one endless sender cannot exhaust memory.
constexpr std::size_t max_job_bytes = 16 * 1024 * 1024;
constexpr std::size_t read_size = 16384;

// Answers waiting for a peer that does not read them; past this they are dropped.
constexpr std::size_t max_pending_answers = 4096;

std::string endpoint_text(const tcp::endpoint& e) {
  const std::string host =
      e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string();
  return host + ":" + std::to_string(e.port());
}

bool write_whole(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path part = path;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  return !ec;
}

// The next job number: one past the highest job-NNNN file already there.
unsigned next_number(const std::filesystem::path& dir) {
  unsigned highest = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    unsigned n = 0;
    if (name.size() >= 8 && name.compare(0, 4, "job-") == 0 && std::sscanf(name.c_str() + 4, "%u", &n) == 1) {
      highest = std::max(highest, n);
    }
  }
  return highest + 1;
}

struct Station {
  explicit Station(asio::io_context& io) : acceptor(io), retry(io), filler(io) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // while out of descriptors
  tcp::socket filler;        // switched off silently: fills the accept queue, so SYNs go unanswered
  tcp::endpoint bound;
  bool listening = false;  // switched on
  bool waiting = false;    // not accepting until a connection closes
  std::string name;
  std::filesystem::path dir;
  unsigned next = 1;
};

// Descriptors left for the job files, the log and the listeners.
constexpr std::size_t spare_descriptors = 64;

std::size_t connection_limit(std::size_t wanted) {
  if (wanted > 0) return wanted;
  const std::optional<unsigned long> files = platform::open_file_limit();
  if (!files) return 1024;
  return *files > 2 * spare_descriptors ? *files - spare_descriptors : spare_descriptors;
}

// What a connection brought, waiting for the render thread.
struct Pending {
  Station* station = nullptr;
  std::string bytes;
  std::size_t dropped = 0;
  std::string ended_by;
  PrinterState state;  // as the connection ended
  bool query = false;  // only requests: nothing to draw
  // Sends the answer to a request that waits for the printing (GS r, GS ( H);
  // posted to the network once everything before it is drawn.
  std::function<void()> reply;
};

}  // namespace

struct VirtualPrinter::Impl {
  Impl(ServerOptions o, std::ostream& l, JobHandler h)
      : options(std::move(o)),
        log(l),
        on_job(std::move(h)),
        max_connections(connection_limit(options.max_connections)) {}

  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Impl& i, Station& s, tcp::socket so)
        : impl(i), station(s), socket(std::move(so)), idle(i.io) {}
    Impl& impl;
    Station& station;
    tcp::socket socket;
    asio::steady_timer idle;
    bool went_idle = false;
    std::string bytes;
    std::size_t dropped = 0;
    std::array<char, read_size> buffer{};
    RequestScanner requests;
    std::string answers;  // waiting to be written
    bool writing = false;
    bool reading = false;  // a read is under way
    bool evicted = false;  // closed silent to make room for a new connection
    std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
    std::size_t taken = 0;   // bytes of the connection that went to earlier jobs
    std::string lost;        // why the power took it, when it did
    std::size_t unread = 0;  // bytes the system had taken for it and it never read

    // Status and identity requests are answered as they arrive, in the middle
    // of a job too. GS r and GS ( H wait until what came before them is drawn:
    // that much is a job of its own, and the answer follows it.
    void answer(std::string_view received) {
      for (const Request& r : requests.feed(received)) {
        const PrinterState state = impl.current_state();
        if (state.silent || answers.size() >= max_pending_answers) continue;
        if (r.kind == RequestKind::status) {
          if (const auto byte = status_answer(state, r.n)) answers += static_cast<char>(*byte);
        } else if (r.kind == RequestKind::identity) {
          if (const auto text = identity_answer(impl.options.identity, r.n)) answers += *text;
        } else if (!state.no_print_status && dropped == 0) {
          checkpoint(r, state);
        }
      }
      write();
    }

    void checkpoint(const Request& r, const PrinterState& state) {
      const std::size_t upto = r.end - taken;
      Pending piece{&station, bytes.substr(0, upto), 0, {}, state, false, {}};
      bytes.erase(0, upto);
      taken = r.end;
      piece.query = only_requests(piece.bytes);
      piece.reply = [self = shared_from_this(), r] {
        const PrinterState now = self->impl.current_state();
        if (now.silent || now.no_print_status || self->answers.size() >= max_pending_answers) return;
        if (r.kind == RequestKind::paper) {
          if (const auto byte = paper_answer(now, r.n)) self->answers += static_cast<char>(*byte);
        } else {
          self->answers += process_id_answer(r.id);
        }
        self->write();
      };
      impl.enqueue(std::move(piece));
    }

    void write() {
      if (writing || answers.empty()) return;
      writing = true;
      auto out = std::make_shared<std::string>(std::move(answers));
      answers.clear();
      asio::async_write(socket, asio::buffer(*out),
                        [self = shared_from_this(), out](std::error_code ec, std::size_t) {
                          self->writing = false;
                          if (!ec) self->write();
                        });
    }

    void start() {
      ++impl.connections;
      impl.live.insert(this);
      Sessions& at = impl.sessions[&station];
      ++at.open;
      if (impl.options.sessions == SessionMode::free) return read();
      if (at.active) {
        at.waiting.push_back(shared_from_this());  // accepted; its bytes wait in the system's buffer
        return;
      }
      at.active = this;
      read();
    }

    // Waits for bytes before taking room for them: a connection that sends
    // nothing holds none of the shared budget, however many such there are.
    void read() {
      idle.expires_after(impl.options.idle_limit);
      idle.async_wait([self = shared_from_this()](std::error_code ec) {
        if (ec) return;
        self->went_idle = true;
        self->socket.close(ec);
      });
      reading = true;
      socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
        self->reading = false;
        if (ec || !self->socket.is_open()) {
          self->idle.cancel();
          return self->done(ec);
        }
        self->read_now();
      });
    }

    // Reads the next piece, once the shared budget has room for it.
    void read_now() {
      const bool keeping = bytes.size() < max_job_bytes;
      if (!keeping && impl.overdraft == this) impl.give_back_overdraft();
      if (keeping && !impl.reserve(buffer.size(), this)) {
        idle.cancel();
        impl.starved.push_back(shared_from_this());
        return;  // resumed by Impl::wake; no idle clock meanwhile
      }
      idle.expires_after(impl.options.idle_limit);  // again, after a wait for room
      idle.async_wait([self = shared_from_this()](std::error_code ec) {
        if (ec) return;
        self->went_idle = true;
        self->socket.close(ec);
      });
      reading = true;
      socket.async_read_some(
          asio::buffer(buffer), [self = shared_from_this(), keeping](std::error_code ec, std::size_t n) {
            self->reading = false;
            self->idle.cancel();
            const std::size_t keep =
                keeping ? std::min(n, max_job_bytes - std::min(max_job_bytes, self->bytes.size())) : 0;
            self->bytes.append(self->buffer.data(), keep);
            self->dropped += n - keep;
            if (keeping) self->impl.release(self->buffer.size() - keep);
            self->answer(std::string_view(self->buffer.data(), n));
            if (!ec && self->socket.is_open()) return self->read();
            self->done(ec);
          });
    }

    // The power went: what it read is its job, what waits in the system's
    // buffers for it is lost with a reset, as a printer that restarts loses it.
    void drop(const std::string& why) {
      std::error_code ec;
      lost = why;
      unread = socket.available(ec);
      socket.set_option(asio::socket_base::linger(true, 0), ec);
      if (reading) {
        socket.close(ec);  // the read ends, and with it the job
        return;
      }
      const auto self = shared_from_this();
      std::erase(impl.starved, self);
      std::erase(impl.sessions[&station].waiting, self);
      done({});
    }

    // End of the job: the peer closed (or reset) the connection, it went idle, or the power went.
    void done(std::error_code ec) {
      std::error_code ignored;
      socket.close(ignored);
      impl.live.erase(this);
      std::string ended_by;
      if (!lost.empty()) {
        ended_by = lost;
        if (unread > 0)
          impl.say(station.name + ": " + lost + ": " + std::to_string(unread) +
                       " bytes received and never read are lost",
                   true);
      } else if (evicted) {
        ended_by = "closed without a byte to make room for a new connection";
      } else if (went_idle) {
        const auto ms = impl.options.idle_limit.count();
        ended_by = "closed after " +
                   (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
                   " without a byte";
      } else if (ec && ec != asio::error::eof) {
        ended_by = ec.message();
      }
      if (impl.overdraft == this) impl.give_back_overdraft();
      Sessions& at = impl.sessions[&station];
      --at.open;
      if (at.active == this) {
        at.active = nullptr;
        if (!at.waiting.empty()) {
          auto next = std::move(at.waiting.front());
          at.waiting.pop_front();
          at.active = next.get();
          next->read();
        }
      }
      const bool quiet = !lost.empty() || taken > 0;
      impl.closed(station, Pending{&station, std::move(bytes), dropped, std::move(ended_by), {}, false, {}},
                  quiet);
    }
  };

  // A station's sessions, for the queue and reset modes.
  struct Sessions {
    std::size_t open = 0;                             // connections accepted and not yet ended
    const Connection* active = nullptr;               // the one being read
    std::deque<std::shared_ptr<Connection>> waiting;  // queue mode: in the order they came
  };

  // The shared budget; only the network thread touches it. When it is spent,
  // one connection at a time may go on past it until its job ends: otherwise
  // jobs that each hold part of the budget would wait for each other for ever.
  // So at most max_held_bytes plus one job's bytes are held.
  bool reserve(std::size_t n, const Connection* who) {
    if (held + n > options.max_held_bytes) {
      if (overdraft && overdraft != who) return false;
      overdraft = who;
    }
    held += n;
    return true;
  }
  void release(std::size_t n) {
    held -= n;
    wake();
  }
  void give_back_overdraft() {
    overdraft = nullptr;
    wake();
  }
  void wake() {
    while (!starved.empty() && (!overdraft || held + read_size <= options.max_held_bytes)) {
      auto next = std::move(starved.front());
      starved.pop_front();
      next->read_now();
    }
  }

  // At the connection limit, the connection that has sent nothing for longest
  // is closed, so that silent connections time out without starving new ones.
  // False when every connection is sending.
  bool evict_silent() {
    Connection* oldest = nullptr;
    for (Connection* c : live) {
      // Only one waiting on its socket: closing it ends that wait, and with it the connection.
      if (c->evicted || !c->reading || !c->bytes.empty() || c->taken > 0 || c->dropped > 0) continue;
      if (!oldest || c->opened < oldest->opened) oldest = c;
    }
    if (!oldest) return false;
    oldest->evicted = true;
    std::error_code ec;
    oldest->socket.close(ec);  // its wait ends, and closed() starts accepting again
    return true;
  }

  void accept(Station& station) {
    if (!station.listening) return;
    const bool board_full =
        options.sessions == SessionMode::queue && sessions[&station].open >= queue_sessions;
    if (connections >= max_connections || board_full) {
      station.waiting = true;  // a closing connection starts it again
      if (!board_full) evict_silent();
      return;
    }
    station.acceptor.async_accept([this, &station](std::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        // Out of descriptors all the same (other programs, files being written):
        // wait for a connection to close or a quarter second, not spin.
        station.waiting = true;
        station.retry.expires_after(std::chrono::milliseconds(250));
        station.retry.async_wait([this, &station](std::error_code e) {
          if (!e && station.waiting) resume(station);
        });
        return;
      }
      if (!ec && options.sessions == SessionMode::reset && sessions[&station].active) {
        // As the board that takes one session: a reset, and nothing of it is read.
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        say(station.name + ": connection reset, a session is open", false);
      } else if (!ec) {
        std::make_shared<Connection>(*this, station, std::move(socket))->start();
      }
      accept(station);
    });
  }

  void resume(Station& station) {
    station.waiting = false;
    station.retry.cancel();
    accept(station);
  }

  void closed(Station& station, Pending job, bool quiet = false) {
    --connections;
    for (auto& s : stations) {
      if (s->waiting) resume(*s);
    }
    if (job.bytes.empty() && job.dropped == 0) {
      // The discovery scan connects and closes without a byte; that is no job.
      if (!quiet) say(station.name + ": connection closed without data", false);
      return;
    }
    job.state = current_state();
    if (job.dropped == 0 && only_requests(job.bytes)) {
      say(station.name + ": status asked (" + describe(job.state) + ")", false);
      return;
    }
    enqueue(std::move(job));
  }

  void enqueue(Pending job) {
    const std::lock_guard<std::mutex> lock(queue_mutex);
    queue.push_back(std::move(job));
    queue_changed.notify_one();
  }

  // Binds the station's address again: to accept, or switched off silently, to
  // listen with an accept queue of one that a connection of its own fills.
  void listen(Station& station, bool silent) {
    std::error_code ec;
    station.acceptor.open(station.bound.protocol(), ec);
    if (!ec) station.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) station.acceptor.bind(station.bound, ec);
    if (!ec) station.acceptor.listen(silent ? 0 : asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::error_code ignored;
      station.acceptor.close(ignored);
      say(station.name + ": cannot listen again: " + ec.message(), true);
      return;
    }
    if (silent) {
      station.filler.open(station.bound.protocol(), ec);
      if (!ec) station.filler.async_connect(station.bound, [](std::error_code) {});
      return;
    }
    station.listening = true;
    accept(station);
  }

  void unlisten(Station& station) {
    std::error_code ec;
    station.acceptor.close(ec);  // whatever waits in its accept queue is reset
    station.filler.close(ec);
    station.retry.cancel();
    station.listening = false;
    station.waiting = false;
  }

  // Follows the power words of the state: switching off or restarting drops
  // every connection and what waits to be accepted; switching on listens again.
  void apply_power(const PrinterState& state) {
    if (state.power == power && state.restarts == restarts) return;
    const bool was_on = power == Power::on;
    power = state.power;
    restarts = state.restarts;
    for (auto& station : stations) unlisten(*station);
    const std::string why = power == Power::on ? "printer restarted" : "printer switched off";
    std::vector<std::shared_ptr<Connection>> all;
    for (Connection* c : live) all.push_back(c->shared_from_this());
    for (auto& c : all) c->drop(why);
    for (auto& station : stations) {
      if (power != Power::off) listen(*station, power == Power::off_silent);
    }
    say(power == Power::on    ? (was_on ? "restarted" : "power on")
        : power == Power::off ? "power off: connections are refused"
                              : "power off: connections are never answered",
        true);
  }

  // Reads the state file now and then, so the power follows it with no request coming.
  void watch_power() {
    power_clock.expires_after(std::chrono::milliseconds(50));
    power_clock.async_wait([this](std::error_code ec) {
      if (ec) return;
      apply_power(current_state());
      watch_power();
    });
  }

  // On the network thread; the state source writes its own notes to the log.
  PrinterState current_state() {
    const std::lock_guard<std::mutex> lock(log_mutex);
    return states.current();
  }

  void say(const std::string& line, bool to_file) {
    const std::lock_guard<std::mutex> lock(log_mutex);
    log << line << std::endl;
    if (to_file) std::ofstream(options.out / "jobs.log", std::ios::app) << line << "\n";
  }

  void render_loop() {
    for (;;) {
      Pending job;
      {
        std::unique_lock<std::mutex> lock(queue_mutex);
        queue_changed.wait(lock, [this] { return stopping.load() || !queue.empty(); });
        if (stopping) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      const std::size_t size = job.bytes.size();
      if (job.query) {
        say(job.station->name + ": status asked (" + describe(job.state) + ")", false);
      } else if (!job.bytes.empty()) {
        finish(*job.station, std::move(job.bytes), job.dropped, job.ended_by, job.state);
      }
      if (stopping) return;
      if (job.reply) asio::post(io, std::move(job.reply));
      asio::post(io, [this, size] { release(size); });
    }
  }

  void finish(Station& station, std::string bytes, std::size_t dropped, const std::string& ended_by,
              const PrinterState& state) {
    JobRecord record;
    record.station = station.name;
    record.number = station.next++;
    record.job = decode_escpos(bytes, options.code_page, paper_dots(options.paper), &dots);
    if (dropped > 0) {
      record.job.bytes += dropped;
      record.job.events.emplace_back(Note{"job cut short: " + std::to_string(dropped) + " bytes past " +
                                          std::to_string(max_job_bytes) + " were dropped"});
    }
    if (!ended_by.empty()) record.job.events.emplace_back(Note{"connection ended: " + ended_by});

    char name[32];
    std::snprintf(name, sizeof name, "job-%04u", record.number);
    record.base = station.dir / name;
    auto with = [&record](const char* ext) {
      std::filesystem::path p = record.base;
      p += ext;
      return p;
    };

    std::string problem;
    if (!state.prints()) {
      // As a real printer does: the job is taken, and nothing comes out.
      record.printed = false;
      if (!write_whole(with(".bin"), bytes)) problem = "; cannot write into " + station.dir.string();
      record.log_line = station.name + " job " + std::to_string(record.number) + ": " +
                        std::to_string(record.job.bytes) + " bytes taken, nothing printed (" +
                        describe(state) + ") -> " + with(".bin").string() + problem;
      say(record.log_line, true);
      if (on_job) on_job(record);
      return;
    }
    if (!write_whole(with(".bin"), bytes) || !write_whole(with(".txt"), transcript(record.job))) {
      problem = "; cannot write into " + station.dir.string();
    }
    std::filesystem::path shown = with(".txt");
    if (record.job.on_paper()) {
      auto picture = render_png(record.job, options.paper, with(".png"), &stopping);
      if (stopping) return;
      if (picture) {
        record.picture = true;
        shown = with(".png");
        if (picture.value().truncated) problem += "; picture cut short";
      } else {
        problem += "; " + picture.error();
      }
    }
    record.log_line = station.name + " job " + std::to_string(record.number) + ": " + summary(record.job) +
                      " -> " + shown.string() + problem;
    say(record.log_line, true);
    if (on_job) on_job(record);
  }

  ServerOptions options;
  std::ostream& log;
  JobHandler on_job;
  const std::size_t max_connections;
  StateSource states{options.state, options.state_file, log};
  asio::io_context io;
  std::vector<std::unique_ptr<Station>> stations;
  std::unordered_map<const Station*, Sessions> sessions;
  std::unordered_set<Connection*> live;  // accepted and not yet ended
  asio::steady_timer power_clock{io};
  Power power = Power::on;
  unsigned restarts = 0;

  // Network thread only.
  std::size_t connections = 0;
  std::size_t held = 0;
  const Connection* overdraft = nullptr;
  std::deque<std::shared_ptr<Connection>> starved;

  std::mutex log_mutex;
  std::mutex queue_mutex;
  std::condition_variable queue_changed;
  std::deque<Pending> queue;
  std::atomic<bool> stopping{false};
  // The pictures of the jobs being drawn, across every station.
  DotBudget dots{2 * max_job_dots};
};

VirtualPrinter::VirtualPrinter(ServerOptions options, std::ostream& log, JobHandler on_job)
    : impl_(std::make_unique<Impl>(std::move(options), log, std::move(on_job))) {}

VirtualPrinter::~VirtualPrinter() = default;

Result<std::vector<std::string>> VirtualPrinter::open() {
  // Before any thread draws; a missing font shows in each job's log line.
  (void)prepare_fonts();
  std::vector<std::string> bound;
  for (const platform::SocketAddress& address : impl_->options.listen) {
    auto station = std::make_unique<Station>(impl_->io);
    const tcp::endpoint want = platform::to_endpoint(address);
    std::error_code ec;
    station->acceptor.open(want.protocol(), ec);
    if (!ec) station->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) station->acceptor.bind(want, ec);
    if (!ec) station->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    const tcp::endpoint got = ec ? want : station->acceptor.local_endpoint(ec);
    if (ec) return make_error("cannot listen on " + address.canonical + ": " + ec.message());

    station->name = endpoint_text(got);
    station->bound = got;
    station->listening = true;
    station->dir = impl_->options.out / station_folder(station->name);
    std::filesystem::create_directories(station->dir, ec);
    if (ec) return make_error("cannot make " + station->dir.string() + ": " + ec.message());
    station->next = next_number(station->dir);
    bound.push_back(station->name);
    impl_->stations.push_back(std::move(station));
  }
  for (auto& station : impl_->stations) impl_->accept(*station);
  impl_->restarts = impl_->options.state.restarts;
  impl_->apply_power(impl_->options.state);
  if (impl_->options.state_file) impl_->watch_power();
  return bound;
}

void VirtualPrinter::run() {
  Impl& impl = *impl_;
  std::thread renderer([&impl] { impl.render_loop(); });
  {
    auto guard = asio::make_work_guard(impl.io);
    impl.io.run();
  }
  {
    const std::lock_guard<std::mutex> lock(impl.queue_mutex);
    impl.stopping = true;
    impl.queue_changed.notify_all();
  }
  renderer.join();
}

void VirtualPrinter::run_until_signal() {
  asio::signal_set signals(impl_->io, SIGINT, SIGTERM);
  signals.async_wait([this](std::error_code ec, int) {
    if (!ec) stop();
  });
  run();
}

void VirtualPrinter::stop() {
  impl_->stopping = true;
  impl_->io.stop();
}

std::string station_folder(const std::string& station) {
  std::string out = station;
  for (char& c : out) {
    if (c == ':' || c == '[' || c == ']') c = '_';
  }
  return out;
}

}  // namespace kestro::vprinter
