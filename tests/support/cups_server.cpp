/*
 * Runs a private CUPS scheduler for a test and stops it again. The constructor lays out folders
 * inside a temporary directory, writes the two configuration files, exports CUPS_SERVER and makes
 * libcups read it again. It then forks cupsd in the foreground and polls its Unix socket until
 * connections succeed. While the scheduler runs, admin and add_raw_queue reach it by passing the
 * same socket to child tools. inet_listeners checks its open descriptors against the kernel's inet
 * tables, and log reads its error log for failure messages.
 */
#include "support/cups_server.hpp"

#include <cups/cups.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

namespace kestro::test {
namespace fs = std::filesystem;

namespace {

// True only when a fresh Unix stream socket can connect to `path`. The address is zero-filled and
// at most sun_path-1 characters are copied, so the path always ends with a NUL.
bool accepts_connections(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The socket inodes of every entry of /proc/net/{tcp,tcp6,udp,udp6}.
std::set<std::string> inet_socket_inodes() {
  // Takes the tenth whitespace-separated field of each row as its inode. A table file that cannot
  // be opened adds nothing.
  std::set<std::string> inodes;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace

// socket_ is built from dir_, which works only because dir_ is declared first in the class and so
// is constructed first.
CupsServer::CupsServer() : socket_((dir_.path() / "cups.sock").string()) {
  // The scheduler's helpers may run as another user: they must reach the spool.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  // These are the folders that cups-files.conf names below.
  for (const char* sub : {"spool", "cache", "state", "tmp", "log", "ppd"})
    fs::create_directories(dir_.path() / sub);
  // tmp is writable by every user and has the sticky bit, as a system temporary folder has.
  fs::permissions(dir_.path() / "tmp", fs::perms::all | fs::perms::sticky_bit);
  const std::string d = dir_.path().string();
  // The scheduler listens only on the socket in this folder, and the default Location allows every
  // client that reaches it.
  write_file(dir_.path() / "cupsd.conf",
             "Listen " + socket_ +
                 "\n"
                 "Browsing No\n"
                 "BrowseLocalProtocols none\n"
                 "DefaultShared No\n"
                 "WebInterface No\n"
                 "LogLevel info\n"
                 "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                 "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  // Every root, spool, cache, state and log path points inside the temporary folder, and
  // FileDevice No keeps file: device URIs refused.
  write_file(dir_.path() / "cups-files.conf",
             "ServerRoot " + d + "\nRequestRoot " + d + "/spool\nCacheDir " + d + "/cache\nStateDir " + d +
                 "/state\nTempDir " + d + "/tmp\nErrorLog " + d + "/log/error_log\nAccessLog " + d +
                 "/log/access_log\nPageLog " + d + "/log/page_log\nFileDevice No\n");
  ::setenv("CUPS_SERVER", socket_.c_str(), 1);
  cupsSetServer(nullptr);  // this thread read the variable before, for an earlier scheduler
  // Both paths are built before the fork, so the child only has to call execl and _exit.
  const std::string conf = d + "/cupsd.conf", files = d + "/cups-files.conf";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // cupsd runs with -f (foreground) in the child itself, so pid_ is the scheduler and kill and
  // waitpid reach it directly. Exit code 127 marks a failed exec.
  if (pid_ == 0) {
    ::execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up to 400 tries 25 ms apart, about ten seconds in all. A child that has already exited is
  // reaped, and its error log goes into the exception.
  for (int i = 0; i < 400 && !accepts_connections(socket_); ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("cupsd ended at start: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // A last check after the loop, for the case where all 400 tries ran out.
  if (!accepts_connections(socket_)) throw std::runtime_error("cupsd never listened: " + log());
}

// SIGTERM and then a blocking waitpid, so the scheduler is reaped before its folder is removed
// with dir_. Resetting CUPS_SERVER and the libcups cache leaves the next scheduler a clean start.
CupsServer::~CupsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ::unsetenv("CUPS_SERVER");
  cupsSetServer(nullptr);
}

// run_process uses execv, which does not search PATH, so the tool name is turned into a full path.
// /usr/bin is checked last and wins when both folders have the tool. A name found in neither stays
// bare, its exec fails with 127, and this throws.
void CupsServer::admin(const std::vector<std::string>& argv) {
  std::vector<std::string> full = argv;
  // Debian keeps the administration tools in /usr/sbin.
  for (const char* folder : {"/usr/sbin/", "/usr/bin/"})
    if (fs::exists(folder + argv.front())) full.front() = folder + argv.front();
  // The child gets CUPS_SERVER pointing at this scheduler's socket, whatever the parent's
  // environment holds.
  const auto r = run_process(full, "", {{"CUPS_SERVER", socket_}});
  if (r.exit_code != 0) throw std::runtime_error(argv.front() + " failed: " + r.err + r.out);
}

// -E enables the queue and makes it accept jobs; -m raw passes jobs to the device unchanged.
void CupsServer::add_raw_queue(const std::string& name, const std::string& device_uri) {
  // Debian 12 still makes raw queues, with a warning that they are deprecated.
  admin({"lpadmin", "-p", name, "-E", "-v", device_uri, "-m", "raw"});
}

// Returns the fd link texts such as "socket:[12345]", not port numbers. It keeps those whose inode
// is also listed in /proc/net's tcp or udp tables. A /proc folder that cannot be listed gives an
// empty result.
std::vector<std::string> CupsServer::inet_listeners() const {
  const auto inodes = inet_socket_inodes();
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) != 0) continue;
    // Strips the 8-character "socket:[" prefix and the closing "]", so "socket:[12345]" becomes
    // "12345".
    const std::string inode = target.substr(8, target.size() - 9);
    if (inodes.count(inode) != 0) found.push_back(target);
  }
  return found;
}

// An empty string until cupsd has written its error_log, so a failure message can be built even
// before the scheduler logs anything.
std::string CupsServer::log() const {
  std::error_code ec;
  if (!fs::exists(dir_.path() / "log" / "error_log", ec)) return "";
  return read_file(dir_.path() / "log" / "error_log");
}

}  // namespace kestro::test
