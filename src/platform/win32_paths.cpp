/*
 * Provides the Windows versions of three file helpers: the per-user application data folder taken
 * from APPDATA, a whole-file replace, and an append that refuses anything but a disk file. The
 * replace writes a temporary sibling file and then moves it over the target. Both writers pass
 * their bytes through write_all, and each turns a Windows error code into a Status through
 * make_error and os_error_text.
 */
#include <windows.h>

#include <cstdlib>
#include <fstream>

#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace kestro::platform {

std::optional<std::filesystem::path> app_data_dir() {
  const wchar_t* appdata = ::_wgetenv(L"APPDATA");
  // An unset variable gives no location, and so does a value that fails the strict UTF-8 check
  // below.
  if (!appdata) return std::nullopt;
  // A value with unpaired surrogates is not valid Unicode: no location.
  if (*appdata &&
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, appdata, -1, nullptr, 0, nullptr, nullptr) == 0)
    return std::nullopt;
  return std::filesystem::path(appdata);
}

namespace {

// Writes all of `bytes` to `file`; 0 or the error that stopped it.
DWORD write_all(HANDLE file, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    DWORD wrote = 0;
    // Each call is capped at 1 GiB so the count fits a DWORD; a 3 GiB view takes three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!::WriteFile(file, bytes.data() + done, chunk, &wrote, nullptr)) return ::GetLastError();
    // WriteFile may accept fewer bytes than asked for, so the loop resumes from the first
    // unwritten byte.
    done += wrote;
  }
  return 0;
}

}  // namespace

Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  // For example, config.json written by process 4242 becomes config.json.tmp-4242 in the same
  // folder, so the later move stays on one volume and two processes never share a temporary name.
  tmp += L".tmp-" + std::to_wstring(::GetCurrentProcessId());
  const HANDLE file =
      ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return make_error(os_error_text(static_cast<int>(::GetLastError())));
  DWORD error = write_all(file, bytes);
  // Flushing before the move means the renamed file already holds all its bytes on disk.
  if (error == 0 && !::FlushFileBuffers(file)) error = ::GetLastError();
  ::CloseHandle(file);
  if (error == 0 &&
      !::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    error = ::GetLastError();
  // On any failure the temporary file is deleted and the target is left as it was.
  if (error != 0) {
    ::DeleteFileW(tmp.c_str());
    return make_error(os_error_text(static_cast<int>(error)));
  }
  return {};
}

Status append_to_regular_file(const std::filesystem::path& path, std::string_view bytes) {
  // OPEN_ALWAYS creates a missing file, and FILE_APPEND_DATA puts every write at the end. The
  // share flags let other processes read, append, delete or rename the file while it is open.
  const HANDLE file =
      ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return make_error(os_error_text(static_cast<int>(::GetLastError())));
  // A pipe or a device name (\\.\pipe\..., CON) is not a log file.
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    return make_error("not a regular file");
  }
  const DWORD error = write_all(file, bytes);
  ::CloseHandle(file);
  if (error != 0) return make_error(os_error_text(static_cast<int>(error)));
  return {};
}

}  // namespace kestro::platform
