/*
 * Loads the WebView2 loader library from the program's folder and wraps its three entry points in
 * a Loader, which checks the installed runtime against a minimum version and starts environment
 * creation. In release builds prepare_process clears every WEBVIEW2_ environment variable before
 * making the process DPI aware. Errors are Spanish messages for the user, with the system error
 * code added where a system call failed.
 */
#include "host/webview2/loader.hpp"

#include <objbase.h>
#include <shlobj.h>

#include <vector>

#include "host/webview2/com.hpp"
#include "host/webview2/dpi.hpp"

namespace kestro::host::webview2 {
namespace {

// The code goes in parentheses after the message.
std::string os_error(DWORD code) { return "(error del sistema " + std::to_string(code) + ")"; }

}  // namespace

std::string no_runtime_text() {
  return "no está instalado el WebView2 Runtime de Microsoft, que Kestro POS necesita para mostrar su "
         "ventana; instálelo desde https://developer.microsoft.com/microsoft-edge/webview2/ y vuelva a abrir "
         "Kestro POS";
}

std::string old_runtime_text(const std::string& version) {
  return "el WebView2 Runtime de Microsoft de este equipo (" + version + ") es anterior al " +
         minimum_runtime_version +
         " que Kestro POS necesita; actualice el WebView2 Runtime desde "
         "https://developer.microsoft.com/microsoft-edge/webview2/ y vuelva a abrir Kestro POS";
}

void prepare_process() {
#if defined(NDEBUG)
  std::vector<std::wstring> names;
  if (LPWCH block = ::GetEnvironmentStringsW()) {
    // The environment block is null-terminated entries, ended where an entry's first character is
    // null.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      const std::wstring entry(p);
      const auto eq = entry.find(L'=', 1);  // "=C:=..." entries start with '='
      if (eq == std::wstring::npos) continue;
      const std::wstring name = entry.substr(0, eq);
      // The prefix match ignores case; removal waits until the walk is done and the block is
      // freed.
      if (name.size() >= 9 && _wcsnicmp(name.c_str(), L"WEBVIEW2_", 9) == 0) names.push_back(name);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& name : names) ::SetEnvironmentVariableW(name.c_str(), nullptr);
#endif
  make_dpi_aware();
}

Result<std::string> Loader::runtime_version() const {
  LPWSTR version = nullptr;
  // The version string is taken even when the call failed; a failure or an empty version means no
  // runtime is installed.
  const HRESULT hr = version_(nullptr, &version);
  std::string text = take_string(version);
  if (FAILED(hr) || text.empty()) return make_error(no_runtime_text());
  // The comparison gives a negative order when the installed version is older than the minimum; a
  // failed comparison also counts as too old.
  int order = 0;
  const std::wstring minimum = widen(minimum_runtime_version);
  if (FAILED(compare_(widen(text).c_str(), minimum.c_str(), &order)) || order < 0)
    return make_error(old_runtime_text(text));
  return text;
}

HRESULT Loader::create_environment(const std::wstring& folder,
                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const {
  // No options object: the defaults are what the window needs.
  return create_(nullptr, folder.c_str(), nullptr, done);
}

Result<Loader> load_loader() {
  // A result equal to the buffer size means the path may be cut short, so the buffer doubles and
  // the call repeats: 260 becomes 520.
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return make_error("no se conoce la ruta del propio programa " + os_error(::GetLastError()));
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  const auto slash = exe.find_last_of(L"\\/");
  // The loader is named by the program's folder plus its file name; with no separator the bare
  // file name is loaded.
  const std::wstring path =
      (slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash + 1)) + loader_dll;
  HMODULE dll = ::LoadLibraryW(path.c_str());
  if (!dll) return make_error("no se pudo cargar " + narrow(path) + " " + os_error(::GetLastError()));
  // Kept loaded for the rest of the run: the runtime's threads use it.
  auto create = reinterpret_cast<Loader::CreateFn>(
      reinterpret_cast<void*>(::GetProcAddress(dll, "CreateCoreWebView2EnvironmentWithOptions")));
  auto version = reinterpret_cast<Loader::VersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(dll, "GetAvailableCoreWebView2BrowserVersionString")));
  auto compare = reinterpret_cast<Loader::CompareFn>(
      reinterpret_cast<void*>(::GetProcAddress(dll, "CompareBrowserVersions")));
  if (!create || !version || !compare) return make_error(narrow(path) + " no es un cargador de WebView2");
  return Loader(create, version, compare);
}

Result<std::wstring> user_data_folder() {
  PWSTR local = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
  if (FAILED(hr) || !local) {
    // A string handed back on failure is still freed before the error returns.
    if (local) ::CoTaskMemFree(local);
    return make_error("no se conoce la carpeta de datos locales de las aplicaciones (LOCALAPPDATA)");
  }
  std::wstring folder = std::wstring(local) + L"\\KestroPOS\\WebView2";
  ::CoTaskMemFree(local);
  return folder;
}

}  // namespace kestro::host::webview2
