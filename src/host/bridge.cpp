#include "host/bridge.hpp"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "host/bridge_scripts.hpp"
#include "host/call_args.hpp"

namespace kestro::host {

using nlohmann::json;

Result<BridgeRequest> decode_request(std::string_view text) {
  const json request = json::parse(text, nullptr, false);
  if (!request.is_object()) return make_error("malformed bridge message");
  const auto id = request.find("id");
  const auto name = request.find("name");
  if (id == request.end() || !id->is_number() || name == request.end() || !name->is_string())
    return make_error("malformed bridge message");
  BridgeRequest r;
  r.id = compact_json(*id);
  r.call.name = name->get<std::string>();
  const auto raw = request.find("raw");
  const auto args = request.find("args");
  Result<CallArgs> decoded =
      raw != request.end() && raw->is_string()     ? decode_raw_args(raw->get<std::string>())
      : args != request.end() && args->is_string() ? parse_call_args(args->get<std::string>())
                                                   : parse_call_args("{}");
  if (decoded)
    r.call.args = std::move(decoded).value();
  else
    r.call.args_error = decoded.error();
  return r;
}

std::string reply_envelope(std::string_view id, bool ok, std::string_view value) {
  std::string out = "{\"id\":";
  out += id.empty() ? "null" : id;
  out += ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"value\":";
  out += value;
  out += '}';
  return out;
}

BridgeScripts bridge_scripts(const std::vector<Plugin>& plugins) {
  BridgeScripts s;
  s.page_world = std::string(bridge::page_world_js);
  for (const auto& p : plugins) s.plugins += p.bridge_script + "\n";
  return s;
}

namespace detail {

// The host's hold on the backend's UI thread, shared with every reply still owed.
struct UiLink {
  std::mutex mutex;
  Backend* backend;
  // How many times each window's page was lost; read and written on the UI thread only.
  std::map<std::string, unsigned, std::less<>> losses;

  explicit UiLink(Backend& b) : backend(&b) {}

  void post(std::function<void()> fn) {
    const std::lock_guard lock(mutex);
    if (backend) return backend->run_on_ui_thread(std::move(fn));
    // The event loop has ended: what the reply holds can be neither used nor
    // released on its thread any more, so it stays until the process ends.
    new std::function<void()>(std::move(fn));  // NOLINT(cppcoreguidelines-owning-memory)
  }

  void close() {
    const std::lock_guard lock(mutex);
    backend = nullptr;
  }
};

}  // namespace detail

namespace {

// One call's way back, used once whichever thread replies and however often.
// Made on the UI thread; a reply that arrives after its page was lost is dropped,
// so it can never reach the page loaded in its place.
class PendingReply {
 public:
  PendingReply(std::unique_ptr<ReplyTarget> sender, std::string window, std::shared_ptr<detail::UiLink> ui)
      : sender_(std::move(sender)),
        window_(std::move(window)),
        page_(ui->losses[window_]),
        ui_(std::move(ui)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    // Never answered: the sender is still released on the UI thread.
    if (auto sender = take()) ui_->post([s = std::shared_ptr<ReplyTarget>(std::move(sender))] {});
  }

  void send(std::string envelope) {
    auto sender = take();
    if (!sender) return;  // one reply per call
    ui_->post([s = std::shared_ptr<ReplyTarget>(std::move(sender)), e = std::move(envelope), ui = ui_,
               window = window_, page = page_] {
      if (ui->losses[window] == page) s->post(e);
    });
  }

 private:
  std::unique_ptr<ReplyTarget> take() {
    const std::lock_guard lock(mutex_);
    return std::move(sender_);
  }

  std::mutex mutex_;
  std::unique_ptr<ReplyTarget> sender_;
  std::string window_;
  unsigned page_;
  std::shared_ptr<detail::UiLink> ui_;
};

Reply reply_to(std::unique_ptr<ReplyTarget> sender, std::string window, std::string id,
               std::shared_ptr<detail::UiLink> ui) {
  auto pending = std::make_shared<PendingReply>(std::move(sender), std::move(window), std::move(ui));
  return [pending, id = std::move(id)](bool ok, std::string value) {
    pending->send(reply_envelope(id, ok, value));
  };
}

}  // namespace

PageBridge::PageBridge(const Context& context, const std::vector<Plugin>& plugins, CommandHandler handler,
                       Backend& backend, PageLossHandler page_lost)
    : ui_(std::make_shared<detail::UiLink>(backend)),
      dispatcher_(context, plugins, std::move(handler), backend),
      page_lost_(std::move(page_lost)) {}

PageBridge::~PageBridge() { ui_->close(); }

void PageBridge::receive(PageMessage message) {
  auto request = decode_request(message.text);
  if (!request) {
    reply_to(std::move(message.sender), std::move(message.window), "null", ui_)(false,
                                                                                json_string(request.error()));
    return;
  }
  Call& call = request.value().call;
  call.origin = std::move(message.origin);
  call.window = message.window;
  // Every call is checked and dispatched here, on the UI thread. Its reply may
  // come later from any thread and still reaches the sender on the UI thread,
  // so commands can be handed to a thread of their own from this point.
  dispatcher_.dispatch(call, reply_to(std::move(message.sender), std::move(message.window),
                                      std::move(request.value().id), ui_));
}

void PageBridge::page_lost(const PageLoss& loss) {
  ++ui_->losses[loss.window];
  if (page_lost_) page_lost_(loss);
}

}  // namespace kestro::host
