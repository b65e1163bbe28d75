// The documents that can call the host: each web view's top-level document and
// every frame's, at any depth. Each message is handed on with the origin the
// runtime gives for its sender, and each reply goes back to that document as
// it was, or nowhere.
#include <string>
#include <utility>

#include "host/origin.hpp"
#include "host/webview2/backend.hpp"

namespace kestro::host::webview2 {
namespace {

// The way back to the document that sent one message, as it was then.
class Sender final : public ReplyTarget {
 public:
  Sender(WebView2Backend& backend, std::uint64_t document, std::uint64_t generation)
      : backend_(backend), document_(document), generation_(generation) {
    backend_.call_started();
  }
  ~Sender() override { backend_.call_ended(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  void post(const std::string& envelope) override { backend_.deliver(document_, generation_, envelope); }

 private:
  WebView2Backend& backend_;
  std::uint64_t document_;
  std::uint64_t generation_;
};

}  // namespace

void WebView2Backend::deliver(std::uint64_t id, std::uint64_t generation, const std::string& envelope) {
  const auto it = documents_.find(id);
  if (it == documents_.end() || it->second.generation != generation) return;
  const std::wstring json = widen(envelope);
  if (it->second.frame)
    it->second.frame->PostWebMessageAsJson(json.c_str());
  else if (it->second.view)
    it->second.view->PostWebMessageAsJson(json.c_str());
}

std::uint64_t WebView2Backend::add_document(const Window& w, Com<ICoreWebView2> view,
                                            Com<ICoreWebView2Frame2> frame) {
  Document& d = documents_[++last_document_];
  d.view = std::move(view);
  d.frame = std::move(frame);
  d.window = &w;
  return last_document_;
}

// Its frames' documents go with it, and their handlers with them.
void WebView2Backend::forget_documents(const Window& w) {
  for (auto it = documents_.begin(); it != documents_.end();)
    it = it->second.window == &w ? documents_.erase(it) : std::next(it);
}

// A web view of its own, or a renderer in place of a dead one: nothing of the
// documents before can be answered.
void WebView2Backend::new_top_document(Window& w) {
  forget_documents(w);
  w.top = add_document(w, w.view, {});
}

void WebView2Backend::watch_documents(Window& w) {
  Window* wp = &w;
  w.events.add(w.view, &ICoreWebView2::add_WebMessageReceived, &ICoreWebView2::remove_WebMessageReceived,
               IID_ICoreWebView2WebMessageReceivedEventHandler,
               [this, wp](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                 // The top document as it is now: a crash puts another in its place.
                 on_message(*wp, wp->top, args);
                 return S_OK;
               });
  w.events.add(w.view, &ICoreWebView2::add_ContentLoading, &ICoreWebView2::remove_ContentLoading,
               IID_ICoreWebView2ContentLoadingEventHandler,
               [this, wp](ICoreWebView2* sender, ICoreWebView2ContentLoadingEventArgs*) {
                 if (auto it = documents_.find(wp->top); it != documents_.end()) ++it->second.generation;
                 LPWSTR raw = nullptr;
                 if (sender && SUCCEEDED(sender->get_Source(&raw))) {
                   std::string url = take_string(raw);
                   if (same_origin(url, context_->frontend_origin)) wp->last_pos_url = std::move(url);
                 }
                 return S_OK;
               });
  // Frames reach the host only through their own message event.
  w.events.add(w.view.query<ICoreWebView2_4>(IID_ICoreWebView2_4), &ICoreWebView2_4::add_FrameCreated,
               &ICoreWebView2_4::remove_FrameCreated, IID_ICoreWebView2FrameCreatedEventHandler,
               [this, wp](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) {
                 Com<ICoreWebView2Frame> frame;
                 if (SUCCEEDED(args->get_Frame(frame.put())) && frame) attach_frame(*wp, frame);
                 return S_OK;
               });
  if (!context_->trusted_cert_pem.empty())
    w.events.add(w.view.query<ICoreWebView2_14>(IID_ICoreWebView2_14),
                 &ICoreWebView2_14::add_ServerCertificateErrorDetected,
                 &ICoreWebView2_14::remove_ServerCertificateErrorDetected,
                 IID_ICoreWebView2ServerCertificateErrorDetectedEventHandler,
                 [this](ICoreWebView2*, ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
                   on_certificate_error(args);
                   return S_OK;
                 });
}

void WebView2Backend::attach_frame(const Window& w, Com<ICoreWebView2Frame> frame) {
  auto frame2 = frame.query<ICoreWebView2Frame2>(IID_ICoreWebView2Frame2);
  if (!frame2) return;  // a runtime without frame messages: such a frame cannot call
  const std::uint64_t id = add_document(w, {}, frame2);
  Subscriptions& events = documents_[id].events;
  events.add(frame2, &ICoreWebView2Frame2::add_WebMessageReceived,
             &ICoreWebView2Frame2::remove_WebMessageReceived,
             IID_ICoreWebView2FrameWebMessageReceivedEventHandler,
             [this, &w, id](ICoreWebView2Frame*, ICoreWebView2WebMessageReceivedEventArgs* args) {
               on_message(w, id, args);
               return S_OK;
             });
  events.add(frame2, &ICoreWebView2Frame2::add_ContentLoading, &ICoreWebView2Frame2::remove_ContentLoading,
             IID_ICoreWebView2FrameContentLoadingEventHandler,
             [this, id](ICoreWebView2Frame*, ICoreWebView2ContentLoadingEventArgs*) {
               if (auto it = documents_.find(id); it != documents_.end()) ++it->second.generation;
               return S_OK;
             });
  events.add(frame, &ICoreWebView2Frame::add_Destroyed, &ICoreWebView2Frame::remove_Destroyed,
             IID_ICoreWebView2FrameDestroyedEventHandler, [this, id](ICoreWebView2Frame*, IUnknown*) {
               documents_.erase(id);
               return S_OK;
             });
  // Frames inside frames, at any depth.
  events.add(frame.query<ICoreWebView2Frame7>(IID_ICoreWebView2Frame7),
             &ICoreWebView2Frame7::add_FrameCreated, &ICoreWebView2Frame7::remove_FrameCreated,
             IID_ICoreWebView2FrameChildFrameCreatedEventHandler,
             [this, &w](ICoreWebView2Frame*, ICoreWebView2FrameCreatedEventArgs* args) {
               Com<ICoreWebView2Frame> child;
               if (SUCCEEDED(args->get_Frame(child.put())) && child) attach_frame(w, child);
               return S_OK;
             });
}

void WebView2Backend::on_message(const Window& w, std::uint64_t document,
                                 ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw_source = nullptr;
  if (FAILED(args->get_Source(&raw_source))) return;
  const std::string source = take_string(raw_source);
  LPWSTR raw_text = nullptr;
  // The bridge posts text; anything else is not a call.
  if (FAILED(args->TryGetWebMessageAsString(&raw_text))) return;

  const auto it = documents_.find(document);
  if (it == documents_.end()) return;
  PageMessage m;
  m.text = take_string(raw_text);
  m.origin = origin_of_source(source);
  m.window = w.label;
  m.sender = std::make_unique<Sender>(*this, document, it->second.generation);
  sink_->receive(std::move(m));
}

void WebView2Backend::on_certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
  LPWSTR raw_uri = nullptr;
  if (FAILED(args->get_RequestUri(&raw_uri))) return;
  const std::string uri = take_string(raw_uri);
  Com<ICoreWebView2Certificate> cert;
  if (FAILED(args->get_ServerCertificate(cert.put())) || !cert) return;
  LPWSTR raw_pem = nullptr;
  if (FAILED(cert->ToPemEncoding(&raw_pem))) return;
  if (pinned_certificate_allows(uri, take_string(raw_pem), context_->frontend_host,
                                context_->trusted_cert_pem))
    args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW);
}

}  // namespace kestro::host::webview2
