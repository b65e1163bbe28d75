// A stand-in for the WebView2 runtime, built as WebView2Loader.dll beside a test
// copy of kestro-pos.exe. It implements what the backend uses, from the SDK's
// own header (every other method answers E_NOTIMPL, see gen_stubs.py), and
// delivers callbacks asynchronously on the UI thread as the runtime does. Like
// the runtime, it answers QueryInterface only for the interfaces that the
// runtime version it reports has (first_shipped below).
//
// The test drives it over a loopback TCP connection whose port only this DLL
// reads, from KESTRO_WEBVIEW2_DOUBLE: one JSON object per line each way. The
// test posts page messages with a chosen Source and frame, raises new-window
// requests and certificate errors; the double reports what the backend did
// (replies posted, scripts added, navigations, settings, bounds). Never part of
// a release.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2 before windows.h
#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/webview2/com.hpp"
#include "webview2_stubs.hpp"

using kestro::host::webview2::Com;
using kestro::host::webview2::narrow;
using kestro::host::webview2::retain;
using kestro::host::webview2::widen;
using nlohmann::json;

namespace {

// Private message that carries one line of the test's operations from the reader thread to the
// message-only window. post_proc takes the heap string in lParam, parses it and runs it on the UI
// thread.
constexpr UINT wm_op = WM_APP + 7;
// Private message that carries a heap-allocated std::function queued by later(). post_proc takes
// ownership of the pointer in lParam and runs the function exactly once.
constexpr UINT wm_task = WM_APP + 8;

// Copies UTF-8 text into a wide, NUL-terminated buffer from CoTaskMemAlloc, the COM allocator
// whose memory callers free with CoTaskMemFree. Every string getter below hands out such a buffer
// for the backend to own. An empty input gives a buffer holding only the terminator.
LPWSTR task_string(const std::string& utf8) {
  const std::wstring w = widen(utf8);
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  std::copy(w.begin(), w.end(), out);
  out[w.size()] = L'\0';
  return out;
}

// ---------------------------------------------------------------- runtime versions

// A version text as its numbers ("136.0.3240.44"); empty when it is not one.
std::vector<long> version_numbers(const std::wstring& v) {
  // Tracing "136.0.3240.44": digits build n, each dot pushes it and resets, and the end pushes 44,
  // giving {136, 0, 3240, 44}. An empty text gives {0}, because the first character read is
  // already the end.
  std::vector<long> out;
  long n = 0;
  bool any = false;
  // The index runs one past the end, so the last number is pushed by the synthetic NUL inside the
  // loop rather than by a separate step after it.
  for (std::size_t i = 0;; ++i) {
    const wchar_t c = i < v.size() ? v[i] : L'\0';
    if (c >= L'0' && c <= L'9') {
      n = n * 10 + (c - L'0');
      any = true;
    } else if (c == L'.' || c == L'\0' || c == L' ') {
      out.push_back(any ? n : 0);
      n = 0;
      any = false;
      if (c != L'.') break;
    } else {
      // Any other character, such as a letter inside a number, makes the whole text not a version.
      // The caller gets an empty vector.
      return {};
    }
  }
  return out;
}

// -1, 0 or 1 as `a` is older than, the same as or newer than `b`, number by
// number as the loader compares them; false when either is not a version.
bool compare_versions(const std::wstring& a, const std::wstring& b, int& result) {
  // Both texts are parsed before anything is written. If either fails, `result` is left untouched
  // and false is returned; CompareBrowserVersions turns that into E_INVALIDARG, and shipped() into
  // "not offered".
  const auto x = version_numbers(a);
  const auto y = version_numbers(b);
  if (x.empty() || y.empty()) return false;
  result = 0;
  for (std::size_t i = 0; i < 4 && result == 0; ++i) {
    const long l = i < x.size() ? x[i] : 0;
    const long r = i < y.size() ? y[i] : 0;
    result = l < r ? -1 : l > r ? 1 : 0;
  }
  return true;
}

// The first runtime that has each interface the double offers: the release SDK
// that brought it (its reference's "Introduced"), and the runtime that SDK's
// release notes ask for.
struct Shipped {
  // The interface's IID, the name the "interfaces" operation reports back, and the lowest runtime
  // version text that answers it.
  const IID* iid;
  const char* name;
  const char* version;
};
// shipped() searches this table on each QueryInterface. The "interfaces" operation walks it in
// order, so its answer lists names in this table's order.
const Shipped first_shipped[] = {
    // SDK 0.9.488, the interfaces' first stable names.
    {&IID_ICoreWebView2, "ICoreWebView2", "84.0.488.0"},
    {&IID_ICoreWebView2Settings, "ICoreWebView2Settings", "84.0.488.0"},
    {&IID_ICoreWebView2Environment, "ICoreWebView2Environment", "84.0.488.0"},
    {&IID_ICoreWebView2Controller, "ICoreWebView2Controller", "84.0.488.0"},
    {&IID_ICoreWebView2WebMessageReceivedEventArgs, "ICoreWebView2WebMessageReceivedEventArgs", "84.0.488.0"},
    {&IID_ICoreWebView2ContentLoadingEventArgs, "ICoreWebView2ContentLoadingEventArgs", "84.0.488.0"},
    {&IID_ICoreWebView2NewWindowRequestedEventArgs, "ICoreWebView2NewWindowRequestedEventArgs", "84.0.488.0"},
    {&IID_ICoreWebView2ProcessFailedEventArgs, "ICoreWebView2ProcessFailedEventArgs", "84.0.488.0"},
    {&IID_ICoreWebView2MoveFocusRequestedEventArgs, "ICoreWebView2MoveFocusRequestedEventArgs", "84.0.488.0"},
    {&IID_ICoreWebView2AcceleratorKeyPressedEventArgs, "ICoreWebView2AcceleratorKeyPressedEventArgs",
     "84.0.488.0"},
    // SDK 1.0.705.50
    {&IID_ICoreWebView2_2, "ICoreWebView2_2", "86.0.616.0"},
    {&IID_ICoreWebView2Environment2, "ICoreWebView2Environment2", "86.0.616.0"},
    // SDK 1.0.774.44
    {&IID_ICoreWebView2_3, "ICoreWebView2_3", "89.0.774.44"},
    {&IID_ICoreWebView2Environment3, "ICoreWebView2Environment3", "89.0.774.44"},
    {&IID_ICoreWebView2Environment4, "ICoreWebView2Environment4", "89.0.774.44"},
    // SDK 1.0.818.41
    {&IID_ICoreWebView2FrameInfo, "ICoreWebView2FrameInfo", "90.0.818.41"},
    // SDK 1.0.864.35
    {&IID_ICoreWebView2Settings2, "ICoreWebView2Settings2", "91.0.864.35"},
    {&IID_ICoreWebView2Settings3, "ICoreWebView2Settings3", "91.0.864.35"},
    // SDK 1.0.902.49: frames, autofill, pinch zoom
    {&IID_ICoreWebView2_4, "ICoreWebView2_4", "92.0.902.49"},
    {&IID_ICoreWebView2Frame, "ICoreWebView2Frame", "92.0.902.49"},
    {&IID_ICoreWebView2FrameCreatedEventArgs, "ICoreWebView2FrameCreatedEventArgs", "92.0.902.49"},
    {&IID_ICoreWebView2Settings4, "ICoreWebView2Settings4", "92.0.902.49"},
    {&IID_ICoreWebView2Settings5, "ICoreWebView2Settings5", "92.0.902.49"},
    // SDK 1.0.961.33
    {&IID_ICoreWebView2_5, "ICoreWebView2_5", "93.0.961.44"},
    // SDK 1.0.992.28: swipe navigation, BrowserProcessExited
    {&IID_ICoreWebView2_6, "ICoreWebView2_6", "94.0.992.31"},
    {&IID_ICoreWebView2Settings6, "ICoreWebView2Settings6", "94.0.992.31"},
    {&IID_ICoreWebView2Environment5, "ICoreWebView2Environment5", "94.0.992.31"},
    {&IID_ICoreWebView2BrowserProcessExitedEventArgs, "ICoreWebView2BrowserProcessExitedEventArgs",
     "94.0.992.31"},
    {&IID_ICoreWebView2NewWindowRequestedEventArgs2, "ICoreWebView2NewWindowRequestedEventArgs2",
     "94.0.992.31"},
    // SDK 1.0.1020.30
    {&IID_ICoreWebView2_7, "ICoreWebView2_7", "95.0.1020.30"},
    // SDK 1.0.1072.54
    {&IID_ICoreWebView2_8, "ICoreWebView2_8", "97.0.1072.54"},
    {&IID_ICoreWebView2_9, "ICoreWebView2_9", "97.0.1072.54"},
    // SDK 1.0.1108.44: frames' own messages
    {&IID_ICoreWebView2Frame2, "ICoreWebView2Frame2", "98.0.1108.44"},
    // SDK 1.0.1150.38
    {&IID_ICoreWebView2_10, "ICoreWebView2_10", "99.0.1150.38"},
    // SDK 1.0.1185.39
    {&IID_ICoreWebView2_11, "ICoreWebView2_11", "100.0.1185.39"},
    {&IID_ICoreWebView2_12, "ICoreWebView2_12", "100.0.1185.39"},
    {&IID_ICoreWebView2Frame3, "ICoreWebView2Frame3", "100.0.1185.39"},
    // SDK 1.0.1210.39
    {&IID_ICoreWebView2_13, "ICoreWebView2_13", "101.0.1210.39"},
    // SDK 1.0.1245.22: the server certificate
    {&IID_ICoreWebView2_14, "ICoreWebView2_14", "102.0.1245.22"},
    {&IID_ICoreWebView2Certificate, "ICoreWebView2Certificate", "102.0.1245.22"},
    {&IID_ICoreWebView2ServerCertificateErrorDetectedEventArgs,
     "ICoreWebView2ServerCertificateErrorDetectedEventArgs", "102.0.1245.22"},
    // SDK 1.0.1661.34
    {&IID_ICoreWebView2Frame4, "ICoreWebView2Frame4", "111.0.1661.34"},
    // SDK 1.0.2151.40
    {&IID_ICoreWebView2NewWindowRequestedEventArgs3, "ICoreWebView2NewWindowRequestedEventArgs3",
     "119.0.2151.40"},
    // SDK 1.0.2210.55
    {&IID_ICoreWebView2Frame5, "ICoreWebView2Frame5", "120.0.2210.55"},
    // SDK 1.0.2903.40
    {&IID_ICoreWebView2Frame6, "ICoreWebView2Frame6", "131.0.2903.40"},
    // SDK 1.0.3240.44: frames inside frames
    {&IID_ICoreWebView2Frame7, "ICoreWebView2Frame7", "136.0.3240.44"},
};

// The runtime version the double reports now (defined with its state).
std::wstring reported_version();

// Whether the reported runtime has `iid`. An interface missing from the table
// is a fault of the double's, and is never answered.
bool shipped(REFIID iid) {
  // A linear search by IID; the first matching row decides the answer.
  for (const auto& s : first_shipped) {
    if (!IsEqualIID(iid, *s.iid)) continue;
    int order = 0;
    return compare_versions(reported_version(), widen(s.version), order) && order >= 0;
  }
  return false;
}

// ---------------------------------------------------------------- the channel

class Channel {
 public:
  // Connects to the loopback port named by KESTRO_WEBVIEW2_DOUBLE. An unset or empty variable, or
  // a failing WSAStartup, socket or connect, returns false and leaves the channel unconnected.
  // send() then does nothing, and read_line is never reached from start().
  bool open() {
    const char* port = std::getenv("KESTRO_WEBVIEW2_DOUBLE");
    if (!port || !*port) return false;
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
    sock_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // atoi yields 0 for a value that is not a number; htons puts the port into network byte order.
    a.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // the test, on this machine only
    // A failed socket() or connect() both leave sock_ at INVALID_SOCKET, which is what connected()
    // tests.
    if (sock_ == INVALID_SOCKET || ::connect(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      sock_ = INVALID_SOCKET;
      return false;
    }
    return true;
  }
  bool connected() const { return sock_ != INVALID_SOCKET; }

  // Writes one event as a single JSON line. The replace error handler writes replacement
  // characters for text that is not valid UTF-8, so dump does not throw on it.
  void send(const json& event) {
    if (!connected()) return;
    const std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // The lock keeps two lines from interleaving if send is entered from more than one thread. The
    // reader thread only receives, so the lock covers writing alone.
    const std::lock_guard<std::mutex> lock(mutex_);
    // ::send may write only part of the buffer, so the loop sends the rest. An error or a closed
    // connection drops the remainder of the line without a report.
    for (std::size_t sent = 0; sent < line.size();) {
      const int n = ::send(sock_, line.data() + sent, static_cast<int>(line.size() - sent), 0);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // One line, without its newline; false when the test has gone.
  bool read_line(std::string& line) {
    // A line already in the buffer is returned first; recv blocks only when no newline is
    // buffered. Bytes after the newline stay in buffer_ for the next call.
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      const int n = ::recv(sock_, chunk, sizeof chunk, 0);
      // Zero (the test closed the connection) or an error ends reading. This is what ends the
      // reader thread started in start(); an unfinished line stays unread in buffer_.
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  // Stays INVALID_SOCKET until open() connects; connected() tests it.
  SOCKET sock_ = INVALID_SOCKET;
  // Held only while writing in send().
  std::mutex mutex_;
  // Bytes received but not yet returned as a whole line.
  std::string buffer_;
};

// ---------------------------------------------------------------- COM objects

template <class Stub>
class Object : public Stub {
 public:
  // Each object lists the IIDs it may answer. QueryInterface also checks each one against the
  // reported runtime version, so one object answers more or fewer interfaces as that version
  // changes.
  explicit Object(std::vector<IID> iids) : iids_(std::move(iids)) {}
  virtual ~Object() = default;
  // IUnknown is always answered. Any other IID must be in iids_ and be shipped at the reported
  // version; a null `out` gives E_POINTER before anything else.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    bool known = IsEqualIID(riid, IID_IUnknown);
    for (const auto& iid : iids_) known = known || (IsEqualIID(riid, iid) && shipped(iid));
    if (!known) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Stub*>(this);
    // A successful QueryInterface adds a reference, which the caller must release as COM requires.
    this->AddRef();
    return S_OK;
  }
  // refs_ starts at 1, the creator's reference, which make() adopts without another AddRef. The
  // count is atomic, so AddRef and Release may come from any thread.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Deletes at zero. The virtual destructor lets `delete this` reach the most derived class and
  // destroy its members.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::vector<IID> iids_;
  std::atomic<ULONG> refs_{1};
};

template <class T, class... A>
Com<T> make(A&&... args) {
  // Adopts the constructor's single reference instead of adding one. Getters that hand out a
  // freshly made object therefore AddRef it before the Com is released at the end of their scope.
  return Com<T>::adopt(new T(std::forward<A>(args)...));
}

// Registered event handlers of one event.
template <class H>
class Handlers {
 public:
  // Tokens start at 1 and rise with each add, so no token repeats within one list. The handler is
  // retained until it is removed. A null handler or token returns E_POINTER and registers nothing.
  HRESULT add(H* h, EventRegistrationToken* token) {
    if (!h || !token) return E_POINTER;
    token->value = ++next_;
    list_.emplace(token->value, retain(h));
    return S_OK;
  }
  // Removing a token that is unknown or already removed still returns S_OK.
  HRESULT remove(EventRegistrationToken token) {
    list_.erase(token.value);
    return S_OK;
  }
  // Handlers run in token order, which is registration order, and their HRESULTs are ignored.
  template <class... A>
  void fire(A... args) {
    // Firing walks a copy of the list. A handler that adds or removes registrations during Invoke
    // therefore does not disturb this round, and the copy keeps every handler alive until the
    // round ends.
    const auto copy = list_;
    for (const auto& [token, h] : copy) h->Invoke(args...);
  }
  // run_op reports this count to the test as the event's `listeners`.
  std::size_t size() const { return list_.size(); }

 private:
  // Keyed by token, so remove is a direct erase.
  std::map<__int64, Com<H>> list_;
  __int64 next_ = 0;
};

// Declared here because State holds Com pointers to classes defined below, so its definition comes
// after them.
struct State;
State& state();

// One page message. TryGetWebMessageAsString gives E_INVALIDARG and a null string when the message
// was not sent as a string; get_WebMessageAsJson always succeeds.
class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgsStub> {
 public:
  // json_text is the message as JSON text. `text` is returned only when is_string is true.
  MessageArgs(std::string source, std::string json_text, bool is_string, std::string text)
      : Object({IID_ICoreWebView2WebMessageReceivedEventArgs}),
        source_(std::move(source)),
        json_(std::move(json_text)),
        is_string_(is_string),
        text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = task_string(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* j) override {
    *j = task_string(json_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* s) override {
    if (!is_string_) {
      *s = nullptr;
      return E_INVALIDARG;
    }
    *s = task_string(text_);
    return S_OK;
  }

 private:
  std::string source_, json_;
  bool is_string_;
  std::string text_;
};

class ContentLoadingArgs final : public Object<ICoreWebView2ContentLoadingEventArgsStub> {
 public:
  // Every new document reports a page that is not an error page and navigation id 1.
  ContentLoadingArgs() : Object({IID_ICoreWebView2ContentLoadingEventArgs}) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* v) override {
    *v = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = 1;
    return S_OK;
  }
};

class Frame;

class FrameCreatedArgs final : public Object<ICoreWebView2FrameCreatedEventArgsStub> {
 public:
  // Holds one reference to the new frame. The "interfaces" probe makes one with an empty pointer
  // and never calls get_Frame on it.
  explicit FrameCreatedArgs(Com<ICoreWebView2Frame> frame)
      : Object({IID_ICoreWebView2FrameCreatedEventArgs}), frame_(std::move(frame)) {}
  HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** frame) override {
    *frame = frame_.get();
    // The extra reference belongs to the caller.
    frame_->AddRef();
    return S_OK;
  }

 private:
  Com<ICoreWebView2Frame> frame_;
};

// A frame of the current document, numbered by the id the test chose, which is also its key in
// State::frames. After destroy(), posting to it reports reply_to_destroyed and fails.
class Frame final : public Object<ICoreWebView2Frame7Stub> {
 public:
  // Frame through Frame7 are listed, but which of them QueryInterface answers depends on the
  // reported runtime version.
  Frame(int id, std::string name)
      : Object({IID_ICoreWebView2Frame, IID_ICoreWebView2Frame2, IID_ICoreWebView2Frame3,
                IID_ICoreWebView2Frame4, IID_ICoreWebView2Frame5, IID_ICoreWebView2Frame6,
                IID_ICoreWebView2Frame7}),
        id_(id),
        name_(std::move(name)) {}
  int id() const { return id_; }
  bool destroyed() const { return destroyed_; }

  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) override {
    *name = task_string(name_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_Destroyed(ICoreWebView2FrameDestroyedEventHandler* h,
                                          EventRegistrationToken* t) override {
    return destroyed_handlers.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_Destroyed(EventRegistrationToken t) override {
    return destroyed_handlers.remove(t);
  }
  HRESULT STDMETHODCALLTYPE IsDestroyed(BOOL* d) override {
    *d = destroyed_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2FrameWebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return message_handlers.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) override {
    return message_handlers.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2FrameContentLoadingEventHandler* h,
                                               EventRegistrationToken* t) override {
    return loading_handlers.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken t) override {
    return loading_handlers.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_FrameCreated(ICoreWebView2FrameChildFrameCreatedEventHandler* h,
                                             EventRegistrationToken* t) override {
    return child_handlers.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameCreated(EventRegistrationToken t) override {
    return child_handlers.remove(t);
  }
  // Reports the test's own id, so the replies the double reports carry the number the test used.
  HRESULT STDMETHODCALLTYPE get_FrameId(UINT32* id) override {
    *id = static_cast<UINT32>(id_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json_text) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override;

  // The flag is set before the handlers run, so a Destroyed handler that calls IsDestroyed or
  // posts a reply already sees the frame as gone. The event has no arguments object.
  void destroy() {
    destroyed_ = true;
    destroyed_handlers.fire(static_cast<ICoreWebView2Frame*>(this), static_cast<IUnknown*>(nullptr));
  }

  // These lists are public so run_op can fire them directly.
  Handlers<ICoreWebView2FrameDestroyedEventHandler> destroyed_handlers;
  Handlers<ICoreWebView2FrameWebMessageReceivedEventHandler> message_handlers;
  Handlers<ICoreWebView2FrameContentLoadingEventHandler> loading_handlers;
  Handlers<ICoreWebView2FrameChildFrameCreatedEventHandler> child_handlers;

 private:
  int id_;
  std::string name_;
  bool destroyed_ = false;
};

// The settings the backend may change, with the runtime's defaults.
class Settings final : public Object<ICoreWebView2Settings6Stub> {
 public:
  // All six settings interfaces share the values in values_, so a change made through any of them
  // shows through the others and in snapshot().
  Settings()
      : Object({IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3,
                IID_ICoreWebView2Settings4, IID_ICoreWebView2Settings5, IID_ICoreWebView2Settings6}) {}
  // Returns a copy, which the "state" operation reports to the test.
  json snapshot() const { return values_; }

// Each setting becomes a getter and a putter over one JSON key named after the property. A key
// missing from values_ reads as false, and any nonzero BOOL is stored as true.
#define KESTRO_DOUBLE_SETTING(Name)                        \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* v) override { \
    *v = values_.value(#Name, false) ? TRUE : FALSE;       \
    return S_OK;                                           \
  }                                                        \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL v) override {  \
    values_[#Name] = v != FALSE;                           \
    return S_OK;                                           \
  }
  KESTRO_DOUBLE_SETTING(IsScriptEnabled)
  KESTRO_DOUBLE_SETTING(IsWebMessageEnabled)
  KESTRO_DOUBLE_SETTING(AreDefaultScriptDialogsEnabled)
  KESTRO_DOUBLE_SETTING(IsStatusBarEnabled)
  KESTRO_DOUBLE_SETTING(AreDevToolsEnabled)
  KESTRO_DOUBLE_SETTING(AreDefaultContextMenusEnabled)
  KESTRO_DOUBLE_SETTING(AreHostObjectsAllowed)
  KESTRO_DOUBLE_SETTING(IsZoomControlEnabled)
  KESTRO_DOUBLE_SETTING(IsBuiltInErrorPageEnabled)
  KESTRO_DOUBLE_SETTING(AreBrowserAcceleratorKeysEnabled)
  KESTRO_DOUBLE_SETTING(IsPasswordAutosaveEnabled)
  KESTRO_DOUBLE_SETTING(IsGeneralAutofillEnabled)
  KESTRO_DOUBLE_SETTING(IsPinchZoomEnabled)
  KESTRO_DOUBLE_SETTING(IsSwipeNavigationEnabled)
#undef KESTRO_DOUBLE_SETTING

 private:
  // Every setting starts true except IsPasswordAutosaveEnabled. The backend's changes show up as
  // differences from these values in the "state" answer.
  json values_ = {{"IsScriptEnabled", true},
                  {"IsWebMessageEnabled", true},
                  {"AreDefaultScriptDialogsEnabled", true},
                  {"IsStatusBarEnabled", true},
                  {"AreDevToolsEnabled", true},
                  {"AreDefaultContextMenusEnabled", true},
                  {"AreHostObjectsAllowed", true},
                  {"IsZoomControlEnabled", true},
                  {"IsBuiltInErrorPageEnabled", true},
                  {"AreBrowserAcceleratorKeysEnabled", true},
                  {"IsPasswordAutosaveEnabled", false},
                  {"IsGeneralAutofillEnabled", true},
                  {"IsPinchZoomEnabled", true},
                  {"IsSwipeNavigationEnabled", true}};
};

// Describes the frame that asked for a new window: an empty name and the source the test supplied.
class FrameInfo final : public Object<ICoreWebView2FrameInfoStub> {
 public:
  explicit FrameInfo(std::string source) : Object({IID_ICoreWebView2FrameInfo}), source_(std::move(source)) {}
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) override {
    *name = task_string("");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = task_string(source_);
    return S_OK;
  }

 private:
  std::string source_;
};

// A new-window request. put_NewWindow keeps only whether a web view was given, and get_NewWindow
// always returns null. run_op reads handled() and new_window() after the handlers run and reports
// both.
class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs3Stub> {
 public:
  NewWindowArgs(std::string uri, std::string frame_source, bool user)
      : Object({IID_ICoreWebView2NewWindowRequestedEventArgs, IID_ICoreWebView2NewWindowRequestedEventArgs2,
                IID_ICoreWebView2NewWindowRequestedEventArgs3}),
        uri_(std::move(uri)),
        frame_source_(std::move(frame_source)),
        user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = task_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* w) override {
    new_window_ = w != nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** w) override {
    *w = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL h) override {
    handled_ = h != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* h) override {
    *h = handled_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* u) override {
    *u = user_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) override {
    *name = task_string("");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_OriginalSourceFrameInfo(ICoreWebView2FrameInfo** info) override {
    // Each call builds a new FrameInfo. The AddRef before `made` is released on return leaves the
    // caller holding the only reference.
    auto made = make<FrameInfo>(frame_source_);
    made->AddRef();
    *info = made.get();
    return S_OK;
  }
  bool handled() const { return handled_; }
  bool new_window() const { return new_window_; }

 private:
  std::string uri_, frame_source_;
  bool user_;
  bool handled_ = false;
  bool new_window_ = false;
};

class Certificate final : public Object<ICoreWebView2CertificateStub> {
 public:
  // Hands back the PEM text the test sent, unchanged.
  explicit Certificate(std::string pem) : Object({IID_ICoreWebView2Certificate}), pem_(std::move(pem)) {}
  HRESULT STDMETHODCALLTYPE ToPemEncoding(LPWSTR* pem) override {
    *pem = task_string(pem_);
    return S_OK;
  }

 private:
  std::string pem_;
};

// A certificate error whose status is always CERTIFICATE_IS_INVALID. The action starts as DEFAULT,
// and run_op reads back the last value a handler put.
class CertificateArgs final : public Object<ICoreWebView2ServerCertificateErrorDetectedEventArgsStub> {
 public:
  CertificateArgs(std::string uri, std::string pem)
      : Object({IID_ICoreWebView2ServerCertificateErrorDetectedEventArgs}),
        uri_(std::move(uri)),
        pem_(std::move(pem)) {}
  HRESULT STDMETHODCALLTYPE get_ErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* s) override {
    *s = COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RequestUri(LPWSTR* uri) override {
    *uri = task_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ServerCertificate(ICoreWebView2Certificate** c) override {
    // As with FrameInfo, the caller ends up holding the only reference to a new Certificate.
    auto made = make<Certificate>(pem_);
    made->AddRef();
    *c = made.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION* a) override {
    *a = action_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION a) override {
    action_ = a;
    return S_OK;
  }
  COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION action() const { return action_; }

 private:
  std::string uri_, pem_;
  COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION action_ = COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_DEFAULT;
};

class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgsStub> {
 public:
  // The failure kind is the number the test sent, cast without a check.
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
      : Object({IID_ICoreWebView2ProcessFailedEventArgs}), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// Arguments whose event the backend can mark handled.
template <class Stub>
class HandledArgs : public Object<Stub> {
 public:
  using Object<Stub>::Object;
  // Handled starts false. run_op reads handled() after the handlers run and reports it as
  // `handled`.
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* h) override {
    *h = handled_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL h) override {
    handled_ = h != FALSE;
    return S_OK;
  }
  bool handled() const { return handled_; }

 private:
  bool handled_ = false;
};

class MoveFocusArgs final : public HandledArgs<ICoreWebView2MoveFocusRequestedEventArgsStub> {
 public:
  // The reason comes from the test; run_op uses 1 when none is given.
  explicit MoveFocusArgs(COREWEBVIEW2_MOVE_FOCUS_REASON reason)
      : HandledArgs({IID_ICoreWebView2MoveFocusRequestedEventArgs}), reason_(reason) {}
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_MOVE_FOCUS_REASON* r) override {
    *r = reason_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_MOVE_FOCUS_REASON reason_;
};

class KeyArgs final : public HandledArgs<ICoreWebView2AcceleratorKeyPressedEventArgsStub> {
 public:
  // The kind and virtual key come from the test.
  KeyArgs(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key)
      : HandledArgs({IID_ICoreWebView2AcceleratorKeyPressedEventArgs}), kind_(kind), key_(key) {}
  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* k) override {
    *k = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* k) override {
    *k = key_;
    return S_OK;
  }
  // The key's lParam is always 1.
  HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* l) override {
    *l = 1;
    return S_OK;
  }

 private:
  COREWEBVIEW2_KEY_EVENT_KIND kind_;
  UINT key_;
};

class BrowserExitedArgs final : public Object<ICoreWebView2BrowserProcessExitedEventArgsStub> {
 public:
  // The exit kind comes from Environment::end: NORMAL when the last controller closes, FAILED when
  // the test reports the browser process exited.
  explicit BrowserExitedArgs(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind)
      : Object({IID_ICoreWebView2BrowserProcessExitedEventArgs}), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* k) override {
    *k = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override {
    *id = 4242;
    return S_OK;
  }

 private:
  COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind_;
};

// Declared here for Controller, which keeps its environment alive and tells it when it closes.
class Environment;

// The web view made with each controller; it owns one Settings object. Navigation, script, reply
// and host-object calls report to the test, and run_op fires its handler lists.
class WebView final : public Object<ICoreWebView2_14Stub> {
 public:
  WebView()
      : Object({IID_ICoreWebView2, IID_ICoreWebView2_2, IID_ICoreWebView2_3, IID_ICoreWebView2_4,
                IID_ICoreWebView2_5, IID_ICoreWebView2_6, IID_ICoreWebView2_7, IID_ICoreWebView2_8,
                IID_ICoreWebView2_9, IID_ICoreWebView2_10, IID_ICoreWebView2_11, IID_ICoreWebView2_12,
                IID_ICoreWebView2_13, IID_ICoreWebView2_14}),
        settings_(make<Settings>()) {}

  // The same Settings object on every call, so changes persist and appear in settings().
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** s) override {
    *s = settings_.get();
    settings_->AddRef();
    return S_OK;
  }
  // Starts as about:blank and changes only when load() runs.
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    *uri = task_string(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE Reload() override;
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override;
  // Removing a script does nothing and reports nothing.
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json_text) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override;
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, VARIANT*) override;

// Adding a handler reports a "handler" event with the event's name, so the test sees which events
// the backend subscribes to. Removing one reports nothing.
#define KESTRO_DOUBLE_EVENT(Event, Handler, list)                                         \
  HRESULT STDMETHODCALLTYPE add_##Event(Handler* h, EventRegistrationToken* t) override { \
    note_handler(#Event);                                                                 \
    return list.add(h, t);                                                                \
  }                                                                                       \
  HRESULT STDMETHODCALLTYPE remove_##Event(EventRegistrationToken t) override { return list.remove(t); }
  KESTRO_DOUBLE_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, message_handlers)
  KESTRO_DOUBLE_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, loading_handlers)
  KESTRO_DOUBLE_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_handlers)
  KESTRO_DOUBLE_EVENT(FrameCreated, ICoreWebView2FrameCreatedEventHandler, frame_handlers)
  KESTRO_DOUBLE_EVENT(ServerCertificateErrorDetected, ICoreWebView2ServerCertificateErrorDetectedEventHandler,
                      certificate_handlers)
  KESTRO_DOUBLE_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, failed_handlers)
#undef KESTRO_DOUBLE_EVENT

  json settings() const { return settings_->snapshot(); }
  // Called by the tasks that Navigate and Reload queue, and called at once by the "new_document"
  // operation.
  void load(const std::string& uri);
  void note_handler(const char* name);

  Handlers<ICoreWebView2WebMessageReceivedEventHandler> message_handlers;
  Handlers<ICoreWebView2ContentLoadingEventHandler> loading_handlers;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_handlers;
  Handlers<ICoreWebView2FrameCreatedEventHandler> frame_handlers;
  Handlers<ICoreWebView2ServerCertificateErrorDetectedEventHandler> certificate_handlers;
  Handlers<ICoreWebView2ProcessFailedEventHandler> failed_handlers;

 private:
  Com<Settings> settings_;
  std::string source_ = "about:blank";
  // Counts added scripts so each completion gets a distinct id: "script-1", "script-2", and so on,
  // per view.
  int scripts_ = 0;
};

// Hosts the web view in its parent window. Bounds and visibility are stored and reported to the
// test. Construction counts the controller as open in its environment, and the first Close counts
// it as closed.
class Controller final : public Object<ICoreWebView2ControllerStub> {
 public:
  Controller(HWND parent, Com<WebView> view, Com<Environment> env);
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** v) override {
    *v = view_.get();
    view_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT b) override;
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* b) override {
    *b = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override;
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    *v = visible_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* w) override {
    *w = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override;
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override;
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return focus_handlers.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken t) override {
    return focus_handlers.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                                      EventRegistrationToken* t) override {
    return key_handlers.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken t) override {
    return key_handlers.remove(t);
  }

  Handlers<ICoreWebView2MoveFocusRequestedEventHandler> focus_handlers;
  Handlers<ICoreWebView2AcceleratorKeyPressedEventHandler> key_handlers;

 private:
  // Returned as given by get_ParentWindow, and measured by put_Bounds.
  HWND parent_;
  Com<WebView> view_;
  Com<Environment> env_;
  RECT bounds_{};
  bool visible_ = false;
  // Makes sure the environment hears of this controller's close once, however many times Close is
  // called.
  bool closed_ = false;
};

// One browser process and the web views it serves. As the runtime's, it ends
// once its last controller is closed (or when the test says it died), and only
// then may another take the profile folder.
class Environment final : public Object<ICoreWebView2Environment5Stub> {
 public:
  // Counts one more running browser and fixes the version from the configuration at this moment.
  Environment();
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override;
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* v) override;
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
      ICoreWebView2NewBrowserVersionAvailableEventHandler* h, EventRegistrationToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken t) override {
    return version_handlers.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* h,
                                                     EventRegistrationToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken t) override {
    return exited_handlers.remove(t);
  }

  // Called from the Controller constructor.
  void controller_opened() { ++controllers_; }
  // When the last open controller closes, the browser process ends normally.
  void controller_closed() {
    if (--controllers_ == 0) end(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL);
  }
  // Runs only once per environment, whichever of controller_closed or the test's process_failed
  // calls it first.
  void end(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind);
  // Fixed at creation. A later new_browser_version changes the configuration, not this value.
  const std::string& version() const { return version_; }

  Handlers<ICoreWebView2NewBrowserVersionAvailableEventHandler> version_handlers;
  Handlers<ICoreWebView2BrowserProcessExitedEventHandler> exited_handlers;

 private:
  std::string version_;
  int controllers_ = 0;
  // Cleared by end(), which makes later calls of end() return at once.
  bool running_ = true;
};

// ---------------------------------------------------------------- the double's state

struct State {
  // Opened by start() on the first exported call.
  Channel channel;
  // Set on the first call of start(), even if the channel never opens, so its setup runs only
  // once.
  bool configured = false;
  // The test's first line. It stays an empty object when there is no test or that line is not a
  // JSON object, so every value() lookup falls back to its default.
  json config = json::object();
  // The message-only window that runs queued tasks and the test's operations on the UI thread.
  HWND post_window = nullptr;
  // The current view, controller and environment. Each new controller or environment replaces the
  // previous pointer held here.
  Com<WebView> view;
  Com<Controller> controller;
  Com<Environment> environment;
  int browsers = 0;  // browser processes running
  // Keyed by the test's ids. A frame made with an id already in use takes that id's place here.
  std::map<int, Com<Frame>> frames;
  std::string asked_version;  // the test's, while it asks which interfaces a version has
};

// A function-local static, built on first use and shared by all of the DLL's code on every thread.
State& state() {
  static State s;
  return s;
}

// Its environment's, once there is one: an update on disk reaches the next environment.
std::wstring reported_version() {
  // While the "interfaces" operation runs, the asked version wins.
  const State& s = state();
  if (!s.asked_version.empty()) return widen(s.asked_version);
  // Otherwise the environment's version wins over the configuration. After new_browser_version
  // changes the configuration, the reported version changes only once a new environment exists.
  if (s.environment) return widen(s.environment->version());
  return widen(s.config.value("version", "0.0.0.0"));
}

// Does nothing when no test is connected.
void report(json event) { state().channel.send(event); }

// Runs `fn` later on the UI thread, as the runtime delivers its callbacks.
void later(std::function<void()> fn) {
  // The function goes on the heap so its pointer fits in an LPARAM; post_proc deletes it after
  // running it. If posting fails, the task is freed and never runs.
  auto* task = new std::function<void()>(std::move(fn));
  if (!::PostMessageW(state().post_window, wm_task, 0, reinterpret_cast<LPARAM>(task))) delete task;
}

// A rectangle as [left, top, right, bottom].
json rect_json(const RECT& r) { return json::array({r.left, r.top, r.right, r.bottom}); }

HRESULT Frame::PostWebMessageAsJson(LPCWSTR json_text) {
  // A destroyed frame reports reply_to_destroyed and returns ERROR_INVALID_STATE as an HRESULT.
  // Otherwise the reply is reported with the frame's id.
  if (destroyed_) {
    report({{"event", "reply_to_destroyed"}, {"frame", id_}, {"json", narrow(json_text)}});
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
  report({{"event", "reply"}, {"frame", id_}, {"json", narrow(json_text)}});
  return S_OK;
}
HRESULT Frame::PostWebMessageAsString(LPCWSTR text) {
  // Same rule for string replies: after destroy(), the reply is reported but not delivered.
  if (destroyed_) {
    report({{"event", "reply_to_destroyed"}, {"frame", id_}, {"text", narrow(text)}});
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
  report({{"event", "reply_string"}, {"frame", id_}, {"text", narrow(text)}});
  return S_OK;
}

// A new top-level document: the old one's frames, at every depth, go with it.
void destroy_frames() {
  // The frames are moved out first, so Destroyed handlers see the map empty. The clear() matters
  // because a moved-from std::map is valid but not guaranteed to be empty.
  const auto frames = std::move(state().frames);
  state().frames.clear();
  // Each frame is marked and fires Destroyed; its last reference here drops when `frames` goes out
  // of scope.
  for (const auto& [id, frame] : frames) frame->destroy();
}

void WebView::note_handler(const char* name) { report({{"event", "handler"}, {"name", name}}); }

// As the runtime does: the new document, which replaces the old one and its
// frames, starts loading a moment later. Queued before the test hears of the
// navigation, so every operation it sends next finds the new document.
HRESULT WebView::Navigate(LPCWSTR uri) {
  // Narrowed once, so the queued load and the report carry the same text.
  const std::string target = narrow(uri);
  Com<WebView> self = retain(this);
  // `self` keeps the view alive until the queued load runs, even if the backend releases it first.
  later([self, target] { self->load(target); });
  report({{"event", "navigate"}, {"uri", target}});
  return S_OK;
}

HRESULT WebView::Reload() {
  Com<WebView> self = retain(this);
  // Loads whatever source_ holds when the task runs. The report carries the source at the time of
  // the call.
  later([self] { self->load(self->source_); });
  report({{"event", "reload"}, {"uri", source_}});
  return S_OK;
}

void WebView::load(const std::string& uri) {
  // The source is set first and the frames destroyed next, so ContentLoading handlers see the new
  // source and no frames.
  source_ = uri;
  destroy_frames();
  // The temporary arguments object lives until the end of the full expression, which covers the
  // whole firing.
  loading_handlers.fire(static_cast<ICoreWebView2*>(this),
                        static_cast<ICoreWebView2ContentLoadingEventArgs*>(make<ContentLoadingArgs>().get()));
}

HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
  // The script text is reported at once; the completion, with its id, comes later on the UI
  // thread.
  const std::string text = narrow(script);
  const std::string id = "script-" + std::to_string(++scripts_);
  report({{"event", "script"}, {"text", text}});
  auto handler = retain(done);
  later([handler, id] {
    // A null completion handler is accepted; the task checks it before calling.
    if (handler) handler->Invoke(S_OK, widen(id).c_str());
  });
  return S_OK;
}

HRESULT WebView::PostWebMessageAsJson(LPCWSTR json_text) {
  // A reply to the top document reports a null frame and the current source.
  report({{"event", "reply"}, {"frame", nullptr}, {"json", narrow(json_text)}, {"source", source_}});
  return S_OK;
}
HRESULT WebView::PostWebMessageAsString(LPCWSTR text) {
  report({{"event", "reply_string"}, {"frame", nullptr}, {"text", narrow(text)}});
  return S_OK;
}
HRESULT WebView::AddHostObjectToScript(LPCWSTR name, VARIANT*) {
  // Reports only the object's name; the VARIANT is ignored.
  report({{"event", "host_object"}, {"name", narrow(name)}});
  return S_OK;
}

// Reports the new bounds together with the parent's client rectangle and DPI, so the test can
// check that the web view fills the window at that DPI.
HRESULT Controller::put_Bounds(RECT b) {
  bounds_ = b;
  RECT client{};
  ::GetClientRect(parent_, &client);
  report({{"event", "bounds"},
          {"bounds", rect_json(b)},
          {"client", rect_json(client)},
          {"dpi", ::GetDpiForWindow(parent_)}});
  return S_OK;
}
HRESULT Controller::put_IsVisible(BOOL v) {
  // Any nonzero BOOL counts as visible.
  visible_ = v != FALSE;
  report({{"event", "visible"}, {"visible", visible_}});
  return S_OK;
}
Controller::Controller(HWND parent, Com<WebView> view, Com<Environment> env)
    : Object({IID_ICoreWebView2Controller}), parent_(parent), view_(std::move(view)), env_(std::move(env)) {
  // The environment now counts this controller as open until its first Close.
  env_->controller_opened();
}
HRESULT Controller::Close() {
  // Reports on every call, but only the first call tells the environment.
  report({{"event", "closed"}});
  if (!closed_) env_->controller_closed();
  closed_ = true;
  return S_OK;
}
HRESULT Controller::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  // Reports the reason as its number and takes no other action.
  report({{"event", "move_focus"}, {"reason", static_cast<int>(reason)}});
  return S_OK;
}

HRESULT Environment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
  // Reports whether the parent handle is a window at the moment of the call.
  report({{"event", "controller"}, {"parent_is_window", ::IsWindow(parent) != FALSE}});
  // "controller_result" defaults to 0, S_OK. Any value that FAILED treats as a failure is passed
  // to the handler with a null controller.
  const HRESULT result = static_cast<HRESULT>(state().config.value("controller_result", 0L));
  auto handler = retain(done);
  Com<Environment> self = retain(this);
  // Always returns S_OK at once; the outcome reaches only the handler, on the UI thread.
  later([handler, parent, result, self] {
    if (FAILED(result)) {
      handler->Invoke(result, nullptr);
      return;
    }
    // Each success makes a new view and controller and replaces those held in State.
    state().view = make<WebView>();
    state().controller = make<Controller>(parent, state().view, self);
    handler->Invoke(S_OK, state().controller.get());
  });
  return S_OK;
}

// The version is read from the configuration at construction, so a new_browser_version reaches
// only environments created after it.
Environment::Environment()
    : Object({IID_ICoreWebView2Environment, IID_ICoreWebView2Environment2, IID_ICoreWebView2Environment3,
              IID_ICoreWebView2Environment4, IID_ICoreWebView2Environment5}),
      version_(state().config.value("version", "0.0.0.0")) {
  // CreateCoreWebView2EnvironmentWithOptions reports browser_running from this count.
  ++state().browsers;
}

HRESULT Environment::get_BrowserVersionString(LPWSTR* v) {
  *v = task_string(version_);
  return S_OK;
}

HRESULT Environment::add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* h,
                                                    EventRegistrationToken* t) {
  // Reported like the web view's handler registrations.
  report({{"event", "handler"}, {"name", "NewBrowserVersionAvailable"}});
  return version_handlers.add(h, t);
}

HRESULT Environment::add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* h,
                                              EventRegistrationToken* t) {
  // Reported like the web view's handler registrations.
  report({{"event", "handler"}, {"name", "BrowserProcessExited"}});
  return exited_handlers.add(h, t);
}

// The browser process ends; a moment later, as its processes are gone, the event.
void Environment::end(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) {
  // A second call does nothing, so the count and the event happen once per environment.
  if (!running_) return;
  running_ = false;
  // The count drops at once, so an environment requested before the event arrives already sees no
  // browser running.
  --state().browsers;
  Com<Environment> self = retain(this);
  later([self, kind] {
    // The test hears of the exit before the handlers run.
    report({{"event", "browser_exited"}, {"version", self->version_}});
    self->exited_handlers.fire(
        static_cast<ICoreWebView2Environment*>(self.get()),
        static_cast<ICoreWebView2BrowserProcessExitedEventArgs*>(make<BrowserExitedArgs>(kind).get()));
  });
}

// ---------------------------------------------------------------- the test's operations

Frame* find_frame(const json& op, const char* key) {
  // Null when the key is missing, is not an integer, or names no frame in the map. A frame ended
  // by frame_destroyed stays in the map and is still found; only a new top document removes
  // frames.
  const auto it = op.find(key);
  if (it == op.end() || !it->is_number_integer()) return nullptr;
  const auto f = state().frames.find(it->get<int>());
  return f == state().frames.end() ? nullptr : f->second.get();
}

void run_op(const json& op) {
  // Every operation sends exactly one "done" event naming it, carrying results or an error.
  State& s = state();
  const std::string name = op.value("op", "");
  json done = {{"event", "done"}, {"op", name}};
  WebView* view = s.view.get();
  // A non-null frame that names no known frame rejects the operation before its name is checked.
  // An absent or null frame means the top document.
  if (op.contains("frame") && !op["frame"].is_null() && !find_frame(op, "frame")) {
    done["error"] = "no such frame";  // destroyed, or never made
  } else if (name == "message" && view) {
    // A string "text" makes a string message. Without "json", the JSON form is the text quoted as
    // a JSON string: {"text":"hi"} gives JSON "\"hi\"" and the string "hi".
    const bool is_string = op.contains("text") && op["text"].is_string();
    const std::string text = is_string ? op["text"].get<std::string>() : std::string();
    const std::string as_json = op.contains("json") ? op["json"].get<std::string>() : json(text).dump();
    // The source defaults to an empty string.
    auto args = make<MessageArgs>(op.value("source", ""), as_json, is_string, text);
    if (Frame* f = find_frame(op, "frame")) {
      f->message_handlers.fire(static_cast<ICoreWebView2Frame*>(f),
                               static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args.get()));
      done["listeners"] = f->message_handlers.size();
    } else {
      view->message_handlers.fire(static_cast<ICoreWebView2*>(view),
                                  static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args.get()));
      done["listeners"] = view->message_handlers.size();
    }
  } else if (name == "frame" && view) {
    // The id defaults to 0 and the name to empty. The frame is entered in the map before
    // FrameCreated fires, so an operation that follows can name it.
    auto frame = make<Frame>(op.value("id", 0), op.value("name", ""));
    s.frames[frame->id()] = frame;
    auto args = make<FrameCreatedArgs>(
        Com<ICoreWebView2Frame>(retain(static_cast<ICoreWebView2Frame*>(frame.get()))));
    // A "parent" naming a known frame fires the child event on that frame; otherwise the view's
    // FrameCreated fires.
    if (Frame* parent = find_frame(op, "parent")) {
      parent->child_handlers.fire(static_cast<ICoreWebView2Frame*>(parent),
                                  static_cast<ICoreWebView2FrameCreatedEventArgs*>(args.get()));
      done["listeners"] = parent->child_handlers.size();
    } else {
      view->frame_handlers.fire(static_cast<ICoreWebView2*>(view),
                                static_cast<ICoreWebView2FrameCreatedEventArgs*>(args.get()));
      done["listeners"] = view->frame_handlers.size();
    }
  } else if (name == "new_document" && view) {
    // Another document takes the place of the top one or of a frame's.
    auto args = make<ContentLoadingArgs>();
    // On a frame, only that frame's ContentLoading fires; its children are left as they are.
    if (Frame* f = find_frame(op, "frame")) {
      f->loading_handlers.fire(static_cast<ICoreWebView2Frame*>(f),
                               static_cast<ICoreWebView2ContentLoadingEventArgs*>(args.get()));
    } else {
      // The top document loads at once, not queued as Navigate does, and destroys every frame.
      view->load(op.value("source", "about:blank"));
    }
  } else if (name == "frame_destroyed") {
    // Needs no view. A missing frame key does nothing and is still answered with "done".
    if (Frame* f = find_frame(op, "frame")) f->destroy();
  } else if (name == "new_window" && view) {
    auto args =
        make<NewWindowArgs>(op.value("uri", ""), op.value("frame_source", ""), op.value("user", true));
    view->new_window_handlers.fire(static_cast<ICoreWebView2*>(view),
                                   static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args.get()));
    done["handled"] = args->handled();
    done["new_window"] = args->new_window();
  } else if (name == "certificate" && view) {
    auto args = make<CertificateArgs>(op.value("uri", ""), op.value("pem", ""));
    view->certificate_handlers.fire(
        static_cast<ICoreWebView2*>(view),
        static_cast<ICoreWebView2ServerCertificateErrorDetectedEventArgs*>(args.get()));
    // ALWAYS_ALLOW reports "allow", CANCEL reports "cancel", and any other action reports
    // "default".
    const auto action = args->action();
    done["action"] = action == COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW ? "allow"
                     : action == COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL     ? "cancel"
                                                                                         : "default";
  } else if (name == "process_failed" && view) {
    // A browser-process exit also ends the environment, as a failure, before the view's
    // ProcessFailed handlers run, so browser_exited follows later. Other kinds only fire
    // ProcessFailed.
    if (op.value("kind", 0) == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED && s.environment)
      s.environment->end(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
    auto args = make<ProcessFailedArgs>(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(op.value("kind", 0)));
    view->failed_handlers.fire(static_cast<ICoreWebView2*>(view),
                               static_cast<ICoreWebView2ProcessFailedEventArgs*>(args.get()));
    done["listeners"] = view->failed_handlers.size();
  } else if (name == "move_focus_requested" && s.controller) {
    // The reason defaults to 1.
    auto args = make<MoveFocusArgs>(static_cast<COREWEBVIEW2_MOVE_FOCUS_REASON>(op.value("reason", 1)));
    s.controller->focus_handlers.fire(static_cast<ICoreWebView2Controller*>(s.controller.get()),
                                      static_cast<ICoreWebView2MoveFocusRequestedEventArgs*>(args.get()));
    done["handled"] = args->handled();
  } else if (name == "key" && s.controller) {
    // As the runtime calls it: on the UI thread, with the keyboard's state as it is.
    BYTE keys[256] = {};
    ::GetKeyboardState(keys);
    // The high bit marks Ctrl as down in this thread's keyboard state, so a handler that calls
    // GetKeyState sees the test's Ctrl.
    keys[VK_CONTROL] = op.value("ctrl", false) ? 0x80 : 0;
    ::SetKeyboardState(keys);
    auto args = make<KeyArgs>(static_cast<COREWEBVIEW2_KEY_EVENT_KIND>(op.value("kind", 0)),
                              static_cast<UINT>(op.value("key", 0)));
    s.controller->key_handlers.fire(static_cast<ICoreWebView2Controller*>(s.controller.get()),
                                    static_cast<ICoreWebView2AcceleratorKeyPressedEventArgs*>(args.get()));
    // Ctrl is released again after the handlers, so later keys do not see it held.
    keys[VK_CONTROL] = 0;
    ::SetKeyboardState(keys);
    done["handled"] = args->handled();
  } else if (name == "new_browser_version" && s.environment) {
    // The runtime was updated on disk: the next environment runs the new version.
    s.config["version"] = op.value("version", "");
    // The configuration changes first, so the next environment and
    // GetAvailableCoreWebView2BrowserVersionString report the new version. The handlers get a null
    // arguments object.
    s.environment->version_handlers.fire(static_cast<ICoreWebView2Environment*>(s.environment.get()),
                                         static_cast<IUnknown*>(nullptr));
    done["listeners"] = s.environment->version_handlers.size();
  } else if (name == "interfaces" && view) {
    // The interfaces the double's objects answer at `version` (the reported one
    // when the test names none), as the backend would find them.
    s.asked_version = op.value("version", "");
    Com<ICoreWebView2Settings> settings;
    // The reference that get_Settings adds is held by `settings` and released when it goes out of
    // scope.
    view->get_Settings(settings.put());
    std::vector<Com<IUnknown>> objects;
    const auto keep = [&objects](IUnknown* o) {
      if (o) objects.push_back(retain(o));
    };
    keep(view);
    keep(settings.get());
    keep(s.controller.get());
    keep(s.environment.get());
    // A fresh object of each kind, so interfaces of arguments and frames are counted even when
    // none exists at the moment.
    keep(make<Frame>(0, "probe").get());
    keep(make<FrameCreatedArgs>(Com<ICoreWebView2Frame>()).get());
    keep(make<FrameInfo>("").get());
    keep(make<NewWindowArgs>("", "", true).get());
    keep(make<Certificate>("").get());
    keep(make<CertificateArgs>("", "").get());
    keep(make<MessageArgs>("", "", true, "").get());
    keep(make<ContentLoadingArgs>().get());
    keep(make<ProcessFailedArgs>(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED).get());
    keep(make<MoveFocusArgs>(COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT).get());
    keep(make<KeyArgs>(COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, 0u).get());
    keep(make<BrowserExitedArgs>(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL).get());
    json answered = json::array();
    // For each table row in order, the first object that answers adds the name once. The answer is
    // the list of names answered at the asked version.
    for (const auto& shipped_interface : first_shipped) {
      for (const auto& o : objects) {
        void* out = nullptr;
        if (SUCCEEDED(o->QueryInterface(*shipped_interface.iid, &out)) && out) {
          // Releases the reference that QueryInterface added.
          static_cast<IUnknown*>(out)->Release();
          answered.push_back(shipped_interface.name);
          break;
        }
      }
    }
    // Cleared so later QueryInterface calls use the normal reported version again.
    s.asked_version.clear();
    done["answered"] = answered;
  } else if (name == "state") {
    // The settings snapshot, or null before the first controller exists.
    done["settings"] = view ? view->settings() : json(nullptr);
  } else {
    // Also the answer for an operation that needs a view or controller before the backend has made
    // one.
    done["error"] = "unknown or too early";
  }
  report(done);
}

LRESULT CALLBACK post_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == wm_task) {
    // The unique_ptr frees the task even if it throws.
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lp));
    (*task)();
    return 0;
  }
  if (msg == wm_op) {
    std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lp));
    // With exceptions off, bad input parses to a discarded value, which is not an object. A
    // malformed line is therefore dropped and no "done" is sent.
    const json op = json::parse(*line, nullptr, false);
    if (op.is_object()) run_op(op);
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// On the first call, on the UI thread: the channel, the test's configuration,
// the window that takes callbacks and operations to the UI thread.
void start() {
  // Setup runs once; the window is made before the channel, so later() works even with no test
  // connected.
  State& s = state();
  if (s.configured) return;
  s.configured = true;
  WNDCLASSW wc{};
  wc.lpfnWndProc = post_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KestroWebView2Double";
  ::RegisterClassW(&wc);
  // With HWND_MESSAGE as parent this is a message-only window: never shown, and receiving posted
  // messages on the thread that created it, the thread of the first exported call.
  s.post_window = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    wc.hInstance, nullptr);
  // Without a test, the configuration stays empty and no reader thread starts.
  if (!s.channel.open()) return;
  // After "hello", this blocks for exactly one line, the configuration, before returning to the
  // caller. Every later line is an operation.
  s.channel.send({{"event", "hello"}});
  std::string line;
  if (s.channel.read_line(line)) {
    const json config = json::parse(line, nullptr, false);
    if (config.is_object()) s.config = config;
  }
  HWND target = s.post_window;
  // Each line is copied to the heap and posted to the window, which frees it. The detached thread
  // ends when the test closes the connection or posting fails.
  std::thread([target] {
    std::string op;
    while (state().channel.read_line(op))
      if (!::PostMessageW(target, wm_op, 0, reinterpret_cast<LPARAM>(new std::string(op)))) break;
  }).detach();
}

json webview2_variables() {
  // Collects environment variables whose names start with WEBVIEW2_, compared without case, mapped
  // from name to value.
  json seen = json::object();
  if (LPWCH block = ::GetEnvironmentStringsW()) {
    // The block is a run of NUL-terminated entries ending with an empty one.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      const std::string entry = narrow(p);
      // Searching from index 1 skips the leading '=' of Windows' hidden per-drive entries, whose
      // names begin with '='.
      const auto eq = entry.find('=', 1);
      if (eq != std::string::npos && _strnicmp(entry.c_str(), "WEBVIEW2_", 9) == 0)
        seen[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
  }
  return seen;
}

// Null becomes an empty string, so the JSON reports "" rather than failing.
std::string text_or_empty(PCWSTR s) { return s ? narrow(s) : std::string(); }

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version) {
  // Reported before the null check, so the test sees every call, even a failing one.
  start();
  const json& config = state().config;
  report({{"event", "version_asked"}, {"browser_folder", text_or_empty(browser_folder)}});
  if (!version) return E_POINTER;
  *version = nullptr;
  // A version present but null in the configuration makes the call fail with ERROR_FILE_NOT_FOUND.
  if (config.contains("version") && config["version"].is_null())
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  *version = task_string(config.value("version", "0.0.0.0"));
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  // The report records the folders, whether options were given, whether a browser still runs, the
  // WEBVIEW2_ variables, and the calling thread's apartment.
  start();
  report({{"event", "environment"},
          {"browser_folder", text_or_empty(browser_folder)},
          {"user_data_folder", text_or_empty(user_data_folder)},
          {"options", options != nullptr},
          {"browser_running", state().browsers > 0},
          {"webview2_variables", webview2_variables()},
          {"thread_apartment", [] {
             APTTYPE type;
             APTTYPEQUALIFIER q;
             // "sta-main" for the main STA, "sta" for any other STA, and "other" for other
             // apartments or when the query fails, such as on a thread without COM.
             return SUCCEEDED(::CoGetApartmentType(&type, &q)) && type == APTTYPE_MAINSTA ? "sta-main"
                    : SUCCEEDED(::CoGetApartmentType(&type, &q)) && type == APTTYPE_STA   ? "sta"
                                                                                          : "other";
           }()}});
  // A null handler fails after the report, so the test still sees the attempt.
  if (!done) return E_POINTER;
  // "environment_result" defaults to 0, S_OK. Any value that FAILED treats as a failure reaches
  // the handler with a null environment.
  const HRESULT result = static_cast<HRESULT>(state().config.value("environment_result", 0L));
  auto handler = retain(done);
  later([handler, result] {
    if (FAILED(result)) {
      handler->Invoke(result, nullptr);
      return;
    }
    // The new environment replaces the one held in State and counts one more running browser.
    state().environment = make<Environment>();
    handler->Invoke(S_OK, state().environment.get());
  });
  return S_OK;
}

// Version texts compared number by number, as the loader does.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CompareBrowserVersions(PCWSTR a, PCWSTR b, int* result) {
  // Null arguments give E_POINTER. Texts that are not versions give E_INVALIDARG and leave *result
  // unchanged.
  if (!a || !b || !result) return E_POINTER;
  return compare_versions(a, b, *result) ? S_OK : E_INVALIDARG;
}
