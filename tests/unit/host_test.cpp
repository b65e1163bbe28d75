/*
 * Checks the host layer from policy text down to the command thread's stack. Pure functions
 * (policy_text, same_origin, origin_of_source, pinned_certificate_allows, open_rule_accepts, the
 * grant checks, build_context_for, parse_call_args) are held against tables of cases.
 * DispatcherTest wires a Context, the shell.open plugin, FakeEnvironment and a recording handler
 * into a Dispatcher and calls it with a chosen origin. FakeBackend drives Builder::run end to end:
 * it feeds scripted page messages to the MessageSink, runs queued functions as its UI loop, and
 * files each posted envelope under its message's index.
 */
#include "host/host.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/grant.hpp"
#include "host/backend.hpp"
#include "host/bridge.hpp"
#include "host/call_args.hpp"
#include "host/context.hpp"
#include "host/grant.hpp"
#include "host/open_rule.hpp"
#include "host/origin.hpp"
#include "host/policy.hpp"
#include "host/stack_thread.hpp"
#include "kestro/build_config.hpp"

namespace kestro::host {
namespace {

TEST(PolicyText, DirectivesInOrderWithOriginsAsSchemeAndHost) {
  EXPECT_EQ(policy_text("https://127.0.0.1:18443", "https://cdn.kestro.example"),
            "default-src 'self' https://127.0.0.1 https://cdn.kestro.example; "
            "script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https:; "
            "connect-src 'self' https://127.0.0.1 https://cdn.kestro.example http://localhost:* "
            "http://127.0.0.1:*; "
            "font-src 'self' data:");
}

TEST(PolicyText, ContextCarriesTheBuildsOrigins) {
  const auto c = build_context();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c.value().policy, policy_text(build::pos_origin, build::cdn_origin));
  // Searching for ';' from the last index looks only at the final character, so npos means the
  // policy does not end with a separator.
  EXPECT_EQ(c.value().policy.find(';', c.value().policy.size() - 1), std::string::npos) << "no trailing ';'";
}

TEST(Origin, Comparison) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The cases show that a default port equals an omitted one and that scheme and host compare
  // without case, ignoring path, query and fragment. "null" and "" never match, not even
  // themselves, and an empty or out-of-range port matches nothing.
  const Case cases[] = {
      {"https://pos.kestro.example", "https://pos.kestro.example", true},
      {"https://pos.kestro.example", "https://pos.kestro.example:443", true},
      {"https://POS.Kestro.Example", "https://pos.kestro.example", true},
      {"HTTPS://pos.kestro.example", "https://pos.kestro.example/", true},
      {"https://pos.kestro.example/any/path?q#f", "https://pos.kestro.example", true},
      {"https://127.0.0.1:18443", "https://127.0.0.1:18443", true},
      {"https://127.0.0.1:18444", "https://127.0.0.1:18443", false},
      {"https://127.0.0.1", "https://127.0.0.1:18443", false},
      {"http://pos.kestro.example", "https://pos.kestro.example", false},
      {"http://pos.kestro.example:443", "https://pos.kestro.example", false},
      {"https://pos.kestro.example.evil", "https://pos.kestro.example", false},
      {"https://evil.pos.kestro.example", "https://pos.kestro.example", false},
      {"https://pos.kestro.example@evil.example", "https://pos.kestro.example", false},
      {"https://evil.example/https://pos.kestro.example", "https://pos.kestro.example", false},
      {"null", "null", false},
      {"null", "https://pos.kestro.example", false},
      {"", "", false},
      {"data:text/html,x", "https://pos.kestro.example", false},
      {"file:///etc/passwd", "https://pos.kestro.example", false},
      {"https://pos.kestro.example:", "https://pos.kestro.example", false},
      {"https://pos.kestro.example:99999", "https://pos.kestro.example:99999", false},
      {"https://[::1]:8443", "https://[::1]:8443", true},
      {"https://[::1]:8443", "https://[::2]:8443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// WebView2 names the sending document by its address; only the browser's record counts.
TEST(Origin, OfAMessageSource) {
  // The expected origin always spells out the port (443 for https, 80 for http) and lowercases the
  // host. A blob: address takes its inner URL's origin, whatever the case of "blob". Opaque
  // sources, and an address with user info, give "null".
  const std::pair<const char*, const char*> cases[] = {
      {"https://pos.kestro.example/caja?mesa=4#x", "https://pos.kestro.example:443"},
      {"https://POS.kestro.example:8443/", "https://pos.kestro.example:8443"},
      {"blob:https://pos.kestro.example/6f1c-77", "https://pos.kestro.example:443"},
      {"BLOB:https://pos.kestro.example/6f1c-77", "https://pos.kestro.example:443"},
      {"http://pos.kestro.example/", "http://pos.kestro.example:80"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"about:blank", "null"},
      {"about:srcdoc", "null"},
      {"data:text/html,<script>", "null"},
      {"blob:null/6f1c", "null"},
      {"blob:", "null"},
      {"file:///C:/x.html", "null"},
      {"https://pos.kestro.example@evil.example/", "null"},
      {"", "null"},
  };
  for (const auto& [source, origin] : cases) EXPECT_EQ(origin_of_source(source), origin) << source;
}

TEST(Origin, PinnedCertificateOnlyForThePosHost) {
  // The CRLF and other certificates below differ from this one only in line endings and in body;
  // the test compares whole PEM texts.
  const std::string pinned = "-----BEGIN CERTIFICATE-----\nMIIBc2Vj\ncmV0\n-----END CERTIFICATE-----\n";
  const std::string crlf = "-----BEGIN CERTIFICATE-----\r\nMIIBc2Vj\r\ncmV0\r\n-----END CERTIFICATE-----\r\n";
  const std::string other = "-----BEGIN CERTIFICATE-----\nb3RybwVk\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* uri;
    std::string presented;
    const char* host;
    std::string pin;
    bool allowed;
  };
  // Allowed needs the URI's host to equal the pinned host, compared without case, with the port
  // ignored and IPv6 brackets dropped. The presented PEM must also match the pin once CRLF becomes
  // LF. A bare body without the armour lines, an empty presentation, an empty pin or an unparsable
  // URI is refused.
  const Case cases[] = {
      {"https://pos.kestro.example/", pinned, "pos.kestro.example", pinned, true},
      {"https://POS.kestro.example:8443/api", crlf, "pos.kestro.example", pinned, true},
      {"https://[::1]:8443/", pinned, "::1", pinned, true},
      {"https://127.0.0.1:18443/", pinned, "127.0.0.1", pinned, true},
      {"https://cdn.kestro.example/x.js", pinned, "pos.kestro.example", pinned, false},
      {"https://pos.kestro.example.otro.example/", pinned, "pos.kestro.example", pinned, false},
      {"https://pos.kestro.example@otro.example/", pinned, "pos.kestro.example", pinned, false},
      {"https://pos.kestro.example/", other, "pos.kestro.example", pinned, false},
      {"https://pos.kestro.example/", "", "pos.kestro.example", pinned, false},
      {"https://pos.kestro.example/", "MIIBc2VjcmV0", "pos.kestro.example", pinned, false},
      // A release build pins nothing.
      {"https://pos.kestro.example/", pinned, "pos.kestro.example", "", false},
      {"https://pos.kestro.example/", "", "pos.kestro.example", "", false},
      {"not a uri", pinned, "pos.kestro.example", pinned, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pinned_certificate_allows(c.uri, c.presented, c.host, c.pin), c.allowed) << c.uri;
}

TEST(OpenRule, DefaultPattern) {
  // Accepted are lowercase http or https with a host of at least two characters, not starting with
  // '-', and mailto or tel with a body; tel takes digits only, so a leading '+' fails. Anything
  // with leading space, another scheme or an uppercase scheme is refused.
  const std::map<std::string, bool> cases = {
      {"https://kestro.example/carta", true},
      {"http://ab", true},
      {"https://xy", true},
      {"mailto:caja@kestro.example", true},
      {"tel:600123456", true},
      {"https://x", false},
      {"https://", false},
      {"mailto:", false},
      {"tel:+34600123456", false},
      {"file:///etc/passwd", false},
      {"ftp://host/x", false},
      {"javascript:alert(1)", false},
      {"HTTPS://kestro.example", false},
      {" https://kestro.example", false},
      {"https://-x.example", false},
      {"", false},
  };
  for (const auto& [url, accepted] : cases) EXPECT_EQ(open_rule_accepts(url), accepted) << url;
  // The error text names the refused URL, so the page can tell which address was rejected.
  EXPECT_NE(open_rule_error("file:///etc/passwd").find("file:///etc/passwd"), std::string::npos);
}

TEST(Grant, NinetyThreeFunctionsByArea) {
  const auto& list = config::granted_functions;
  // Building a set drops repeats, so equal sizes mean no name appears twice.
  EXPECT_EQ(std::set<std::string_view>(list.begin(), list.end()).size(), list.size()) << "duplicates";
  std::map<std::string, int> per_area;
  for (auto name : list) {
    const auto dot = name.find('.');
    ASSERT_NE(dot, std::string_view::npos) << name;
    // A second dot after the first fails this check, so every name is exactly "area.function".
    EXPECT_EQ(name.find('.', dot + 1), std::string_view::npos) << name;
    ++per_area[std::string(name.substr(0, dot))];
    EXPECT_TRUE(is_host_function_name(name));
    EXPECT_TRUE(is_granted(name));
  }
  // These counts add up to 93 (8+4+5+22+8+1+12+4+28+1), the total in the test's name.
  const std::map<std::string, int> expected = {{"app", 8},     {"event", 4},     {"image", 5}, {"menu", 22},
                                               {"path", 8},    {"resources", 1}, {"tray", 12}, {"webview", 4},
                                               {"window", 28}, {"shell", 1}};
  EXPECT_EQ(per_area, expected);
}

TEST(Grant, RefusesWhatChangesTheWindowOrRunsPrograms) {
  // Besides functions that move, show, restyle or create windows and webviews, or start processes,
  // the list holds near-misses of granted names. A trailing space, a capital letter or an extra
  // segment must fail, so matching is exact.
  for (const char* name : {"window.set_title",
                           "window.set_size",
                           "window.set_position",
                           "window.close",
                           "window.minimize",
                           "window.maximize",
                           "window.set_focus",
                           "window.show",
                           "window.hide",
                           "window.set_fullscreen",
                           "window.set_always_on_top",
                           "window.set_decorations",
                           "window.set_icon",
                           "window.start_dragging",
                           "window.create",
                           "webview.create",
                           "webview.print",
                           "webview.set_zoom",
                           "webview.clear_all_browsing_data",
                           "app.hide",
                           "app.show",
                           "app.set_theme",
                           "app.default_window_icon",
                           "shell.execute",
                           "shell.spawn",
                           "shell.kill",
                           "shell.stdin_write",
                           "window.title ",
                           "Window.title",
                           "app.name.x"}) {
    EXPECT_FALSE(is_granted(name)) << name;
  }
  // A name without a dot is not a host function; it goes to the command handler instead.
  EXPECT_FALSE(is_host_function_name("print_ticket"));
  EXPECT_TRUE(grant_covers_window("main"));
}

// A backend stand-in: the dispatcher only asks it window facts and to open.
class FakeEnvironment : public Environment {
 public:
  // Fixed window facts let the dispatcher tests expect exact reply texts, such as the inner size
  // 1280×800 and the scale 1.5.
  std::string window_title(std::string_view) const override { return "Kestro POS - Quimbaral"; }
  Size window_inner_size(std::string_view) const override { return {1280, 800}; }
  double window_scale_factor(std::string_view) const override { return 1.5; }
  Status open_with_default_handler(const std::string& url) override {
    // Each URL that passes the open rule lands here in call order; the returned empty Status means
    // success.
    opened.push_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

struct Outcome {
  bool ok;
  std::string json;
  // Defaulted equality lets whole outcomes be compared with EXPECT_EQ.
  bool operator==(const Outcome&) const = default;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Members are constructed in declaration order, so dispatcher_ is built last, after env_ and
  // handled_, which it captures.
  DispatcherTest()
      : context_(build_context_for("https://pos.kestro.example").value()),
        plugins_{shell_open_plugin()},
        dispatcher_(
            context_, plugins_,
            [this](std::string_view name, const CallArgs&, Reply reply) {
              // Every name that gets past the dispatcher's checks is recorded, whether or not it
              // is answered.
              handled_.emplace_back(name);
              // Returning false without replying makes the dispatcher answer "Command <name> not
              // found", as the Print_ticket case shows.
              if (name != "print_ticket") return false;
              reply(true, "\"Impreso\"");
              return true;
            },
            env_) {}

  Outcome call(const std::string& origin, const std::string& name,
               nlohmann::json args = nlohmann::json::object(), std::string args_error = {}) {
    // Stays visible in a failing comparison if no reply arrives at all.
    Outcome out{false, "(no reply)"};
    int replies = 0;
    // The request carries the name, the parsed arguments, the caller's origin, the window label
    // "main" and any argument-parse error.
    dispatcher_.dispatch({name, CallArgs(std::move(args)), origin, "main", std::move(args_error)},
                         [&](bool ok, std::string json) {
                           ++replies;
                           out = {ok, std::move(json)};
                         });
    // Each call must be answered exactly once: no reply and a double reply both fail here.
    EXPECT_EQ(replies, 1) << name;
    return out;
  }

  Context context_;
  std::vector<Plugin> plugins_;
  FakeEnvironment env_;
  std::vector<std::string> handled_;
  // Declared last so that it is constructed after the context, plugins, environment and record it
  // refers to.
  Dispatcher dispatcher_;
};

TEST_F(DispatcherTest, ChecksTheCallerBeforeAnythingRuns) {
  const std::string pos = "https://pos.kestro.example";
  struct Case {
    std::string origin;
    std::string name;
    Outcome expected;
  };
  // The expected replies show the order of checks. The origin is checked first, so any other
  // origin, including the POS host on port 8443, is refused by the ACL even for unknown names.
  // From the POS origin a dotted name must be granted ("not allowed by ACL" otherwise) and
  // implemented ("not found" otherwise). Names without a dot go on to the handler.
  const std::vector<Case> cases = {
      {pos, "print_ticket", {true, "\"Impreso\""}},
      {pos, "Print_ticket", {false, "\"Command Print_ticket not found\""}},
      {pos, "app.name", {true, "\"Kestro POS\""}},
      {pos, "app.version", {true, "\"1.0.0\""}},
      {pos, "window.title", {true, "\"Kestro POS - Quimbaral\""}},
      {pos, "window.inner_size", {true, R"({"height":800,"width":1280})"}},
      {pos, "window.scale_factor", {true, "1.5"}},
      {pos, "window.set_title", {false, "\"Command window.set_title not allowed by ACL\""}},
      {pos, "window.is_focused", {false, "\"Command window.is_focused not found\""}},
      {pos, "nothing.at_all", {false, "\"Command nothing.at_all not allowed by ACL\""}},
      {"https://evil.example", "print_ticket", {false, "\"Command print_ticket not allowed by ACL\""}},
      {"https://evil.example", "unknown", {false, "\"Command unknown not allowed by ACL\""}},
      {"https://evil.example", "app.name", {false, "\"Command app.name not allowed by ACL\""}},
      {"null", "get_printers", {false, "\"Command get_printers not allowed by ACL\""}},
      {"", "get_printers", {false, "\"Command get_printers not allowed by ACL\""}},
      {"https://pos.kestro.example:8443",
       "get_printers",
       {false, "\"Command get_printers not allowed by ACL\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.origin, c.name), c.expected) << c.origin << " " << c.name;
  // Only the POS origin's command calls reached the handler.
  EXPECT_EQ(handled_, (std::vector<std::string>{"print_ticket", "Print_ticket"}));
}

TEST_F(DispatcherTest, ShellOpenFollowsTheRule) {
  const std::string pos = "https://pos.kestro.example";
  // A URL the open rule accepts is opened and answered with JSON null.
  EXPECT_EQ(call(pos, "shell.open", {{"url", "https://kestro.example/carta"}}), (Outcome{true, "null"}));
  EXPECT_FALSE(call(pos, "shell.open", {{"url", "file:///etc/passwd"}}).ok);
  EXPECT_FALSE(call(pos, "shell.open", {{"url", "https://x"}}).ok);
  // A non-string url is refused too, though the exact message is not checked here.
  EXPECT_EQ(call(pos, "shell.open", {{"url", 7}}).ok, false);
  EXPECT_EQ(
      call(pos, "shell.open", nlohmann::json::object()),
      (Outcome{
          false,
          "\"invalid args `url` for command `shell.open`: command shell.open missing required key url\""}));
  // The ACL check by origin comes before the open rule and before reading the arguments.
  EXPECT_EQ(call("https://evil.example", "shell.open", {{"url", "https://kestro.example/x"}}),
            (Outcome{false, "\"Command shell.open not allowed by ACL\""}));
  // Only the one accepted URL ever reached the environment; the refused ones stopped before it.
  EXPECT_EQ(env_.opened, (std::vector<std::string>{"https://kestro.example/carta"}));
}

TEST_F(DispatcherTest, UnreadableArgumentsAreToldOnlyAfterTheCheck) {
  // A parse error is hidden from a refused origin, which gets only the ACL message, so the check
  // runs first.
  EXPECT_EQ(call("https://evil.example", "print_ticket", nullptr, "invalid args: x"),
            (Outcome{false, "\"Command print_ticket not allowed by ACL\""}));
  // From the POS origin the stored parse error is returned as it was given.
  EXPECT_EQ(call("https://pos.kestro.example", "print_ticket", nullptr, "invalid args: x"),
            (Outcome{false, "\"invalid args: x\""}));
  // Neither call reached the handler, whether refused by the ACL or stopped by unreadable
  // arguments.
  EXPECT_TRUE(handled_.empty());
}

// A backend of its own for the seam: it delivers scripted page messages, runs
// queued functions as its event loop, and records what reached each sender.
class FakeBackend final : public Backend {
 public:
  // One scripted page message: the origin the backend reports for it, and the request text.
  struct Sent {
    std::string origin;
    std::string text;
  };

  std::string window_title(std::string_view) const override { return "Kestro POS - Quimbaral"; }
  Size window_inner_size(std::string_view) const override { return {1280, 800}; }
  double window_scale_factor(std::string_view) const override { return 1.0; }
  Status open_with_default_handler(const std::string&) override { return {}; }

  // Delivers every message from the UI thread before the loop starts, so replies made at once are
  // already counted. A page loss is reported just before message lose_page_before, and the
  // page_lost hook runs right after it.
  Status run(const Context&, const BridgeScripts& s, MessageSink& sink) override {
    ui_thread_ = std::this_thread::get_id();
    scripts = s;
    for (std::size_t i = 0; i < inbox.size(); ++i) {
      if (i == lose_page_before) {
        sink.page_lost({"main", "crashed", "https://pos.kestro.example/caja"});
        if (page_lost) page_lost();
      }
      // Each message gets its own Target holding its index, so replies are filed per message and
      // stray or repeated ones show up.
      sink.receive({inbox[i].text, inbox[i].origin, "main", std::make_unique<Target>(*this, i)});
    }
    // The event loop: until every message has its reply, or a generous limit.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::unique_lock lock(mutex_);
    // With expected_replies at 0 it waits for one reply per message. For 9 messages the loop ends
    // once replied_ reaches 9, or when the ten-second limit below passes.
    while (replied_ < (expected_replies ? expected_replies : inbox.size())) {
      // The predicate wait returns false only on timeout with the queue still empty; breaking then
      // lets run return instead of hanging when a reply never comes.
      if (!woken_.wait_until(lock, give_up, [&] { return !tasks_.empty(); })) break;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // The lock is released while a task runs so that worker threads can queue more work
      // meanwhile.
      lock.unlock();
      task();
      lock.lock();
    }
    return {};
  }

  void run_on_ui_thread(std::function<void()> fn) override {
    // Calls made on the UI thread run at once, which delivery needs, since it already runs on that
    // thread inside run.
    if (std::this_thread::get_id() == ui_thread_) return fn();
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(fn));
    woken_.notify_one();
  }

  std::vector<Sent> inbox;
  // The page is lost (and loaded again) before this message arrives.
  std::size_t lose_page_before = static_cast<std::size_t>(-1);
  std::function<void()> page_lost;
  std::size_t expected_replies = 0;                         // 0: one per message
  std::map<std::size_t, std::vector<std::string>> replies;  // by message
  // Cleared for good by any post made off the UI thread.
  bool all_on_ui_thread = true;
  BridgeScripts scripts;

 private:
  // Counts a reply and records it under its message index, noting whether it was posted from the
  // UI thread.
  struct Target final : ReplyTarget {
    Target(FakeBackend& b, std::size_t i) : backend(b), index(i) {}
    void post(const std::string& envelope) override {
      backend.all_on_ui_thread = backend.all_on_ui_thread && std::this_thread::get_id() == backend.ui_thread_;
      backend.replies[index].push_back(envelope);
      ++backend.replied_;
    }
    FakeBackend& backend;
    std::size_t index;
  };

  std::thread::id ui_thread_;
  std::mutex mutex_;
  std::condition_variable woken_;
  std::deque<std::function<void()>> tasks_;
  std::size_t replied_ = 0;
};

TEST(BackendSeam, EachMessageIsDecodedCheckedAndAnsweredOnceOnTheUiThread) {
  const std::string pos = "https://pos.kestro.example";
  // Worker threads answer asynchronously and are joined only after run has seen their replies.
  std::vector<std::thread> workers;
  std::vector<std::string> seen;
  Builder builder;
  builder.plugin(shell_open_plugin());
  builder.invoke_handler([&](std::string_view name, const CallArgs& args, Reply reply) {
    // Records whether the arguments arrived as JSON or as a base64-decoded RawPayload, so the
    // decoding path can be checked.
    seen.push_back(std::string(name) + (std::holds_alternative<RawPayload>(args) ? " raw" : " json"));
    if (name == "print_ticket") {
      reply(true, "\"Impreso\"");
      // The expected map holds a single envelope for message 0, so only the first reply counts.
      reply(true, "\"otra vez\"");  // a second reply never reaches the page
      return true;
    }
    if (name == "scan_printers") {
      // Answered later from a worker, as a scan is.
      workers.emplace_back([reply] { reply(true, R"(["127.0.0.9"])"); });
      return true;
    }
    if (name == "get_printers") {
      reply(true, "[]");
      return true;
    }
    return false;
  });
  FakeBackend backend;
  // Messages 2, 5 and 7 to 9 never reach the handler. The first has the wrong backend origin, the
  // next has arguments that are not JSON, then come a text that is not a request, a request
  // without an id (answered with id null) and a granted host function.
  backend.inbox = {
      {pos, R"({"id":1,"name":"print_ticket","args":"{\"text\":\"x\",\"role\":\"caja\"}"})"},
      // The origin is the backend's: one written into the request counts for nothing.
      {"https://evil.example",
       R"({"id":2,"name":"print_ticket","args":"{}","origin":"https://pos.kestro.example"})"},
      {pos, R"({"id":3,"name":"scan_printers","args":"{}"})"},
      {pos, R"({"id":4,"name":"get_printers","raw":"AAE="})"},
      {pos, R"({"id":5,"name":"print_ticket","args":"{\"text\":"})"},
      {pos, R"({"id":6,"name":"Print_ticket"})"},
      {pos, "not a request"},
      {pos, R"({"name":"print_ticket","args":"{}"})"},
      {pos, R"({"id":9,"name":"app.version"})"},
  };
  const auto context = build_context_for(pos).value();
  ASSERT_TRUE(builder.run(context, backend).ok());
  for (auto& w : workers) w.join();

  const std::map<std::size_t, std::vector<std::string>> expected = {
      {0, {R"({"id":1,"ok":true,"value":"Impreso"})"}},
      {1, {R"({"id":2,"ok":false,"value":"Command print_ticket not allowed by ACL"})"}},
      {2, {R"({"id":3,"ok":true,"value":["127.0.0.9"]})"}},
      {3, {R"({"id":4,"ok":true,"value":[]})"}},
      {4, {R"({"id":5,"ok":false,"value":"invalid args: the arguments are not valid JSON"})"}},
      {5, {R"({"id":6,"ok":false,"value":"Command Print_ticket not found"})"}},
      {6, {R"({"id":null,"ok":false,"value":"malformed bridge message"})"}},
      {7, {R"({"id":null,"ok":false,"value":"malformed bridge message"})"}},
      {8, {R"({"id":9,"ok":true,"value":"1.0.0"})"}},
  };
  // The "raw" field was decoded into bytes, and scan_printers' reply, made on a worker, was still
  // posted on the UI thread.
  EXPECT_EQ(backend.replies, expected);
  EXPECT_TRUE(backend.all_on_ui_thread);
  EXPECT_EQ(seen, (std::vector<std::string>{"print_ticket json", "scan_printers json", "get_printers raw",
                                            "Print_ticket json"}));
  // Every backend gets the one invocation script and the plugins' scripts.
  EXPECT_NE(backend.scripts.page_world.find("__kestro"), std::string::npos);
  EXPECT_NE(backend.scripts.plugins.find("shell.open"), std::string::npos);
}

// A call still running when its page died finishes, but its reply never reaches
// the page loaded in its place, even when the new page's own call (with the same
// id) is answered right after it; the loss is told once.
TEST(BackendSeam, RepliesOwedToALostPageAreDropped) {
  const std::string pos = "https://pos.kestro.example";
  std::promise<void> lost;
  std::vector<std::string> finished;
  std::vector<PageLoss> told;
  Builder builder;
  // The wait ends only once the loss is reported before message 1, so this handler must run off
  // the UI thread; otherwise run could never deliver that message.
  builder.invoke_handler([&](std::string_view name, const CallArgs&, Reply reply) {
    if (name == "print_ticket") {
      // Held on the command thread until the page has gone.
      lost.get_future().wait();
      reply(true, "\"Impreso\"");
    } else {
      reply(true, "[]");
    }
    finished.push_back(std::string(name));
    return true;
  });
  builder.on_page_lost([&](const PageLoss& loss) { told.push_back(loss); });
  FakeBackend backend;
  backend.inbox = {
      {pos, R"({"id":1,"name":"print_ticket","args":"{\"text\":\"x\",\"role\":\"caja\"}"})"},
      {pos, R"({"id":1,"name":"get_printers","args":"{}"})"},
  };
  // The loss falls between the two messages, while print_ticket is still blocked.
  backend.lose_page_before = 1;
  backend.page_lost = [&] { lost.set_value(); };
  // Only one reply will ever be posted; waiting for two would keep run until its time limit.
  backend.expected_replies = 1;
  ASSERT_TRUE(builder.run(build_context_for(pos).value(), backend).ok());

  // Message 0's reply is absent even though message 1 reuses id 1, so dropping is not done by id.
  const std::map<std::size_t, std::vector<std::string>> expected = {
      {1, {R"({"id":1,"ok":true,"value":[]})"}}};
  EXPECT_EQ(backend.replies, expected);
  // Both handlers ran to the end, print_ticket first; only its reply was discarded.
  EXPECT_EQ(finished, (std::vector<std::string>{"print_ticket", "get_printers"}));
  // Reported exactly once, with the window, kind and address the backend passed.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].window, "main");
  EXPECT_EQ(told[0].kind, "crashed");
  EXPECT_EQ(told[0].url, "https://pos.kestro.example/caja");
}

TEST(Context, FromTheBuildConfiguration) {
  // The input is normalised: the host is lowercased, the default port dropped and a trailing slash
  // added, while frontend_host keeps only the host.
  const auto c = build_context_for("https://POS.kestro.example:443");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value().frontend_url, "https://pos.kestro.example/");
  EXPECT_EQ(c.value().frontend_host, "pos.kestro.example");
  ASSERT_EQ(c.value().windows.size(), 1u);
  const auto& w = c.value().windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Kestro POS - Quimbaral");
  EXPECT_EQ(w.inner_size.width, 1280);
  EXPECT_EQ(w.inner_size.height, 800);
  EXPECT_TRUE(w.centred && w.resizable && w.decorated && !w.zoom_keys);
  // A non-default port is kept in the frontend URL.
  EXPECT_EQ(build_context_for("https://127.0.0.1:18443").value().frontend_url, "https://127.0.0.1:18443/");
  // Plain http, a missing scheme, an empty text and an https URL without a host are all refused.
  for (const char* bad : {"http://pos.kestro.example", "pos.kestro.example", "", "https://"})
    EXPECT_FALSE(build_context_for(bad).ok()) << bad;
}

TEST(CallArgs, NestingLimitAndRawBytes) {
  // Depth d gives d opening brackets then d closing ones; nested(2) is "[[]]".
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // A depth of 128 is accepted and 129 refused, so the limit is exactly 128.
  EXPECT_TRUE(parse_call_args(nested(128)).ok());
  EXPECT_FALSE(parse_call_args(nested(129)).ok());
  // Brackets inside a string value add no depth.
  EXPECT_TRUE(parse_call_args(R"({"text":"[[[[ not nesting ]]]]"})").ok());
  EXPECT_FALSE(parse_call_args("{\"text\":").ok());
  const auto raw = decode_raw_args("AAEC/w==");
  ASSERT_TRUE(raw.ok());
  // The length is given explicitly because the bytes contain a NUL that a C string would cut
  // short.
  EXPECT_EQ(std::get<RawPayload>(raw.value()).bytes, std::string("\x00\x01\x02\xff", 4));
  EXPECT_FALSE(decode_raw_args("**").ok());
  // Strict: nothing after the padding, no dangling character.
  for (const char* lenient : {"QQ==garbage!", "QUJDR"}) {
    const auto refused = decode_raw_args(lenient);
    ASSERT_FALSE(refused.ok()) << lenient;
    // Every base64 failure gives this one message, whatever was wrong with the text.
    EXPECT_EQ(refused.error(), "invalid args: the byte payload is not valid base64");
  }
}

// The stack reserve of the calling thread.
std::size_t current_stack_size() {
#ifdef _WIN32
  // On Windows the reserve is the distance between the thread's stack limits.
  ULONG_PTR low = 0, high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  return static_cast<std::size_t>(high - low);
#else
  std::size_t size = 0;
  pthread_attr_t attr;
  // A failed attribute query returns 0, which the 8 MiB comparison then rejects.
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
#endif
}

TEST(StackThread, ContextThreadHasEightMebibytes) {
  std::size_t size = 0;
  // The size is measured from inside the started thread, so it reports that thread's stack and not
  // the test runner's.
  ASSERT_TRUE(run_on_thread_with_stack(context_thread_stack, [&] { size = current_stack_size(); }));
  // 8388608 is 8 × 1024 × 1024 bytes.
  EXPECT_EQ(size, std::size_t{8388608});
}

}  // namespace
}  // namespace kestro::host
