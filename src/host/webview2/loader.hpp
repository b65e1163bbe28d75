// Finding the WebView2 runtime: the loader DLL beside the program, never one
// found through the DLL search path.
#pragma once

#include <windows.h>
// The SDK and the shell headers build on windows.h.
#include <WebView2.h>

#include <string>

#include "common/result.hpp"

namespace kestro::host::webview2 {

inline constexpr const wchar_t* loader_dll = L"WebView2Loader.dll";

// The oldest runtime that has every interface the backend uses: its frames
// report the frames inside them (ICoreWebView2Frame7), so nested POS frames can call.
inline constexpr const char* minimum_runtime_version = "136.0.3240.44";

// What start-up says when no WebView2 Runtime is installed.
std::string no_runtime_text();

// What start-up says when the installed runtime `version` is older than the minimum.
std::string old_runtime_text(const std::string& version);

// Before anything of the web view exists: a release build drops every WEBVIEW2_*
// variable of its own environment (they can add browser arguments such as remote
// debugging, or load another browser); the process becomes per-monitor DPI aware.
void prepare_process();

class Loader {
 public:
  using CreateFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
  using CompareFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, int*);

  Loader(CreateFn create, VersionFn version, CompareFn compare)
      : create_(create), version_(version), compare_(compare) {}

  // The installed runtime's version; an error when there is none, or when it
  // is older than minimum_runtime_version.
  Result<std::string> runtime_version() const;
  HRESULT create_environment(const std::wstring& user_data_folder,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const;

 private:
  CreateFn create_;
  VersionFn version_;
  CompareFn compare_;
};

// Loads WebView2Loader.dll from the folder of the running program, by full path.
Result<Loader> load_loader();

// %LOCALAPPDATA%\KestroPOS\WebView2: the profile (cookies, storage) lives there,
// never beside the program, whose folder need not be writable.
Result<std::wstring> user_data_folder();

}  // namespace kestro::host::webview2
