/*
 * Runs a child program with its three standard streams on pipes and collects its output and exit
 * status. The child applies the env changes to its own environment only, then calls execv, so
 * argv[0] must be a path. The parent polls the child's stdout and stderr together while feeding it
 * stdin, which keeps a full pipe from blocking either side. It stops once both outputs reach end
 * of file, then reaps the child.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace kestro::test {

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::optional<std::string>>& env) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test
  // The pipes are close-on-exec; dup2 clears that flag on descriptors 0, 1 and 2, so only those
  // survive the exec.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const auto& [k, v] : env) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ProcessResult r;
  std::size_t written = 0;
  // Empty input is closed at once, so the child sees end of file on its first read.
  if (input.empty()) ::close(in[1]);
  bool in_open = !input.empty(), out_open = true, err_open = true;
  while (out_open || err_open) {
    // Once input is done its slot is -1, and poll ignores it.
    pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_open ? in[1] : -1, POLLOUT, 0}};
    ::poll(p, 3, -1);
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      // A read of 0 (end of file, including after POLLHUP) or an error marks that stream closed.
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0)
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      else
        (i == 0 ? out_open : err_open) = false;
    }
    if (in_open && p[2].revents) {
      const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Short writes advance `written`. A failed write, such as EPIPE with SIGPIPE ignored, closes
      // stdin instead of retrying.
      if (n <= 0 || written == input.size()) {
        ::close(in[1]);
        in_open = false;
      }
    }
  }
  if (in_open) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Any child that did not exit normally gets -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace kestro::test
