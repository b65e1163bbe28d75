// The bridge envelope, the same on every backend.
//
// Request (page world -> host), JSON text:
//   {"id": <number>, "name": <text>, "args": <JSON text of the arguments>}
//   {"id": <number>, "name": <text>, "raw": <base64 of a byte payload>}
// Reply (host -> page world), JSON text:
//   {"id": <the request's id>, "ok": true|false, "value": <the JSON value>}
// The caller's origin is never read from the request: the backend vouches for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "host/backend.hpp"
#include "host/host.hpp"

namespace kestro::host {

struct BridgeRequest {
  std::string id;  // the request's id as compact JSON, echoed in the reply
  Call call;       // origin and window are left to the backend
};

// Reads a request. Arguments that cannot be read are kept in `call.args_error`,
// told only after the check; a text that is no request at all fails with
// "malformed bridge message".
Result<BridgeRequest> decode_request(std::string_view text);

// The reply envelope; `value` is compact JSON text. An unknown id is "null".
std::string reply_envelope(std::string_view id, bool ok, std::string_view value);

BridgeScripts bridge_scripts(const std::vector<Plugin>& plugins);

namespace detail {
struct UiLink;
}

// The host side of the seam: decodes each page message, checks and dispatches
// it, and sends its one reply back to the sender on the UI thread, whichever
// thread gives it.
class PageBridge final : public MessageSink {
 public:
  PageBridge(const Context& context, const std::vector<Plugin>& plugins, CommandHandler handler,
             Backend& backend, PageLossHandler page_lost = {});
  // Replies given after this are dropped: the event loop that would carry them has ended.
  ~PageBridge() override;
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  void receive(PageMessage message) override;
  void page_lost(const PageLoss& loss) override;

 private:
  std::shared_ptr<detail::UiLink> ui_;
  Dispatcher dispatcher_;
  PageLossHandler page_lost_;
};

}  // namespace kestro::host
