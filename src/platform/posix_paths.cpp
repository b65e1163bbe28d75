/*
 * Finds the settings folder and writes files on POSIX systems; failures return a Status holding
 * the errno text. A whole-file write goes to a temporary file beside the target, which is flushed
 * to disk and then renamed over the target. An append refuses anything that is not a regular file.
 * Both writers use write_all, which retries interrupted and partial writes until every byte is
 * taken.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace kestro::platform {

std::optional<std::filesystem::path> app_data_dir() {
  if (const char* appdata = std::getenv("APPDATA")) {
    const std::string value(appdata);
    // A set APPDATA that is not valid UTF-8 gives no folder; it does not fall through to the XDG
    // and HOME choices below.
    if (!is_valid_utf8(value)) return std::nullopt;
    return std::filesystem::path(value);  // empty: relative to the working folder
  }
  // Only an absolute XDG_CONFIG_HOME counts. A relative or empty one falls through to HOME, so
  // HOME=/home/u gives /home/u/.config.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

}  // namespace kestro::platform

namespace kestro::platform {

namespace {

// Writes all of `bytes` to `fd`; 0 or the errno that stopped it.
int write_all(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes nothing would loop forever, so it ends as EIO.
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  // The temporary file sits beside the target so the rename stays on one file system, where it
  // replaces the name in one step.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  std::string tmp = (folder / (path.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp fills in the six X characters of tmp in place and creates the file readable only by
  // its owner, hence the fchmod below.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return make_error(os_error_text(errno));
  int error = write_all(fd, bytes);
  // The data reaches disk before the rename, so the target name never points at unwritten
  // contents.
  if (error == 0 && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  // On any failure the temporary file is removed and the target keeps its old contents.
  if (error != 0) {
    ::unlink(tmp.c_str());
    return make_error(os_error_text(error));
  }
  // Make the rename itself durable.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Status append_to_regular_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return make_error(os_error_text(errno));
  struct stat st {};
  int error = ::fstat(fd, &st) != 0 ? errno : 0;
  if (error == 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error("not a regular file");
  }
  if (error == 0) error = write_all(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return make_error(os_error_text(error));
  return {};
}

}  // namespace kestro::platform
