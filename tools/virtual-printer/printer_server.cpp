#include "printer_server.hpp"

#include <array>
#include <asio.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <utility>

#include "platform/asio_endpoint.hpp"

namespace kestro::vprinter {
namespace {

using asio::ip::tcp;

// A job is kept in memory until its connection closes; past this much the rest
// is counted but dropped, so one endless sender cannot exhaust memory.
constexpr std::size_t max_job_bytes = 16 * 1024 * 1024;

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
  explicit Station(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
  std::string name;
  std::filesystem::path dir;
  unsigned next = 1;
};

}  // namespace

struct VirtualPrinter::Impl {
  Impl(ServerOptions o, std::ostream& l, JobHandler h)
      : options(std::move(o)), log(l), on_job(std::move(h)) {}

  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Impl& i, Station& s, tcp::socket so) : impl(i), station(s), socket(std::move(so)) {}
    Impl& impl;
    Station& station;
    tcp::socket socket;
    std::string bytes;
    std::size_t dropped = 0;
    std::array<char, 16384> buffer{};
    StatusRequests requests;
    std::string answers;  // waiting to be written
    bool writing = false;

    // Real-time requests are answered as they arrive, in the middle of a job too.
    void answer(std::string_view received) {
      for (const int n : requests.feed(received)) {
        const PrinterState state = impl.states.current();
        const auto byte = status_answer(state, n);
        if (state.silent || !byte || answers.size() >= max_pending_answers) continue;
        answers += static_cast<char>(*byte);
      }
      write();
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

    void read() {
      socket.async_read_some(
          asio::buffer(buffer), [self = shared_from_this()](std::error_code ec, std::size_t n) {
            self->answer(std::string_view(self->buffer.data(), n));
            const std::size_t keep = std::min(n, max_job_bytes - std::min(max_job_bytes, self->bytes.size()));
            self->bytes.append(self->buffer.data(), keep);
            self->dropped += n - keep;
            if (!ec) return self->read();
            // End of the job: the peer closed (or reset) the connection.
            self->impl.finish(self->station, std::move(self->bytes), self->dropped,
                              ec == asio::error::eof ? std::string() : ec.message());
          });
    }
  };

  void accept(Station& station) {
    station.acceptor.async_accept([this, &station](std::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) std::make_shared<Connection>(*this, station, std::move(socket))->read();
      accept(station);
    });
  }

  void emit(const std::string& line) {
    log << line << std::endl;
    std::ofstream(options.out / "jobs.log", std::ios::app) << line << "\n";
  }

  void finish(Station& station, std::string bytes, std::size_t dropped, const std::string& ended_by) {
    if (bytes.empty() && dropped == 0) {
      // The discovery scan connects and closes without a byte; that is no job.
      log << station.name << ": connection closed without data" << std::endl;
      return;
    }
    if (dropped == 0 && only_status_requests(bytes)) {
      log << station.name << ": status asked (" << describe(states.current()) << ")" << std::endl;
      return;
    }
    const PrinterState state = states.current();
    JobRecord record;
    record.station = station.name;
    record.number = station.next++;
    record.job = decode_escpos(bytes, options.code_page);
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
      emit(record.log_line);
      if (on_job) on_job(record);
      return;
    }
    if (!write_whole(with(".bin"), bytes) || !write_whole(with(".txt"), transcript(record.job))) {
      problem = "; cannot write into " + station.dir.string();
    }
    std::filesystem::path shown = with(".txt");
    if (record.job.on_paper()) {
      auto picture = render_png(record.job, options.paper, with(".png"));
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
    emit(record.log_line);
    if (on_job) on_job(record);
  }

  ServerOptions options;
  std::ostream& log;
  JobHandler on_job;
  StateSource states{options.state, options.state_file, log};
  asio::io_context io;
  std::vector<std::unique_ptr<Station>> stations;
};

VirtualPrinter::VirtualPrinter(ServerOptions options, std::ostream& log, JobHandler on_job)
    : impl_(std::make_unique<Impl>(std::move(options), log, std::move(on_job))) {}

VirtualPrinter::~VirtualPrinter() = default;

Result<std::vector<std::string>> VirtualPrinter::open() {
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
    station->dir = impl_->options.out / station_folder(station->name);
    std::filesystem::create_directories(station->dir, ec);
    if (ec) return make_error("cannot make " + station->dir.string() + ": " + ec.message());
    station->next = next_number(station->dir);
    bound.push_back(station->name);
    impl_->stations.push_back(std::move(station));
  }
  for (auto& station : impl_->stations) impl_->accept(*station);
  return bound;
}

void VirtualPrinter::run() {
  auto guard = asio::make_work_guard(impl_->io);
  impl_->io.run();
}

void VirtualPrinter::run_until_signal() {
  asio::signal_set signals(impl_->io, SIGINT, SIGTERM);
  signals.async_wait([this](std::error_code ec, int) {
    if (!ec) stop();
  });
  run();
}

void VirtualPrinter::stop() { impl_->io.stop(); }

std::string station_folder(const std::string& station) {
  std::string out = station;
  for (char& c : out) {
    if (c == ':' || c == '[' || c == ']') c = '_';
  }
  return out;
}

}  // namespace kestro::vprinter
