// clang-format off
#include <windows.h>  // first: the other system headers build on its macros
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/ipconfig_report.hpp"
#include "platform/system.hpp"

namespace kestro::platform {

// The addresses come from running ipconfig and parsing its text; if the run fails the list is
// empty.
std::vector<std::string> ipv4_interface_addresses() {
  const auto report = run_captured("ipconfig");
  if (!report) return {};
  return ipconfig_report_addresses(*report);
}

std::optional<std::string> run_captured(std::string_view program) {
  // Run from the system folder by its full path, never through the search
  // path: a program of the same name in the working folder must not run.
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  // With C:\Windows\System32 and "ipconfig", the command becomes the quoted full path
  // C:\Windows\System32\ipconfig.exe, and the quotes keep spaces in the path from splitting it.
  std::wstring command =
      L"\"" + std::wstring(system) + L"\\" + std::wstring(program.begin(), program.end()) + L".exe\"";

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return std::nullopt;
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // The child's input and error output both go to NUL, so only standard output is captured.
  const HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = write_end;
  startup.hStdError = nul;
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
  ::CloseHandle(write_end);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!started) {
    ::CloseHandle(read_end);
    return std::nullopt;
  }
  // The pipe is drained before waiting on the process, so a child that fills the pipe buffer is
  // never left blocked.
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (::ReadFile(read_end, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  ::CloseHandle(read_end);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  return out;
}

// Windows sockets are not bounded by a per-process descriptor limit.
void raise_open_file_limit(unsigned long) {}

// No descriptor limit applies here, so none is reported.
std::optional<unsigned long> open_file_limit() { return std::nullopt; }

// Binary mode stops the C runtime from translating CR LF on standard input and output.
void use_binary_stdio() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

// The argc and argv values are ignored: the command line is read again as UTF-16 so that
// characters outside the ANSI code page survive. Index 0, the program itself, is skipped.
std::vector<std::string> utf8_arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return out;
  for (int i = 1; i < count; ++i) {
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(bytes > 0 ? bytes - 1 : 0), '\0');
    if (bytes > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), bytes, nullptr, nullptr);
    out.push_back(std::move(arg));
  }
  ::LocalFree(wide);
  return out;
}

}  // namespace kestro::platform
