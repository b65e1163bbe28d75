/*
 * Reports a fatal error on standard error, flushed first so the text is out before the modal error
 * box blocks; the wide API needs UTF-8 converted to UTF-16.
 */
#include <windows.h>

#include <cstdio>
#include <string>

#include "host/fatal.hpp"

namespace kestro::host {

void report_fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  // Sizing pass: with no buffer the call returns the wide length needed.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  ::MessageBoxW(nullptr, wide.c_str(), L"Kestro POS", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace kestro::host
