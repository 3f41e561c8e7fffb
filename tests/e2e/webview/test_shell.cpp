// A small shell for the framework's end-to-end tests: weft with a test
// dispatcher. Every handler run prints "ran <command> <window>" on standard
// output, so a test can tell that a refused call never reached it.
//
//   weft_test_shell [--window <label>=<address>]... [--init <file>]
//                   [--page <asset>=<file>]... [--warm-up]
// An address "app:<path>" loads an embedded page of the test's own asset set.
// With --warm-up the setup warms the web views up before it makes a window
// and prints "warmed up, <n> windows".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brimo/context/app_context.h"
#include "brimo/webview/weft.h"

#include <webkit2/webkit2.h>

namespace wv = brimo::webview;
using nlohmann::json;

namespace {

// The newline is joined to the text first so that both go out in one write. Going straight to the
// descriptor skips stdio buffering, so a line has left the process by the time a handler replies,
// and a test that has seen the reply can count on the line.
void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!write(STDOUT_FILENO, out.data(), out.size());
}

// Asset set of test pages (plain, not compressed).
class TestAssets final : public brimo::context::Assets {
 public:
  // The transparent comparator lets get look up a string_view without building a std::string from
  // it. Keys carry a leading slash, which main adds.
  std::map<std::string, std::string, std::less<>> pages;
  std::optional<std::string> get(std::string_view key) const override {
    auto it = pages.find(key);
    if (it == pages.end()) return std::nullopt;
    return it->second;
  }
  std::span<const brimo::context::StoredAsset> entries() const override { return {}; }
};

// A file that can't be opened gives an empty string and no error, so a wrong path shows up as an
// empty page or an empty init script.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every name dispatch handles belongs here too: main adds these names to the allowed commands, and
// a name left out is refused before dispatch sees it. A name listed here without a branch below
// ends as "not found".
constexpr const char* kTestCommands[] = {"test_echo",  "test_report", "test_args",  "test_wait", "test_release",
                                         "test_emit",  "test_exit",   "test_close", "test_window",
                                         "test_resize", "test_clear", "test_bytes"};

// A latch the asynchronous "test_wait" waits on and the synchronous
// "test_release" opens.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  // Nothing sets this back to false. A release that comes before the wait is therefore not lost,
  // and every later test_wait in the same process gets through at once.
  bool open = false;
};

// Returns true when the command was taken, even if the reply is a rejection, and false only for an
// unknown name. Each branch calls ran() before it looks at the arguments, so a call with bad
// arguments still counts as having reached the handler. In branches that move invoke into a task,
// ran() has to come before the move, because it reads the command and the window through invoke.
bool dispatch(wv::Invoke& invoke) {
  const std::string& cmd = invoke.command;
  auto app = invoke.app();
  auto ran = [&] { say("ran " + cmd + " " + invoke.window.label()); };
  if (cmd == "test_echo") {
    ran();
    // A payload that is not JSON is echoed as the string "bytes", so the echo answers either kind
    // of call.
    json args = std::holds_alternative<json>(invoke.payload) ? std::get<json>(invoke.payload) : json("bytes");
    invoke.responder.resolve(json{{"args", args},
                                  {"window", invoke.window.label()},
                                  {"origin", invoke.origin_text},
                                  {"local", invoke.origin.kind == brimo::context::CallerOrigin::Kind::Local}});
    return true;
  }
  if (cmd == "test_bytes") {
    // The bytes a call carried: their number and their values (the first
    // 512 of them) with a weighted sum of all, or "json".
    ran();
    const auto* bytes = std::get_if<wv::Bytes>(&invoke.payload);
    if (!bytes) return invoke.responder.resolve("json"), true;
    std::uint32_t sum = 0;
    // The weight runs from 1 to 251 and starts again, so the order of the bytes matters and not
    // just their total: 3, 4 gives 1*3 + 2*4 = 11, while 4, 3 gives 10. The sum wraps modulo 2^32,
    // so whoever compares it must wrap the same way.
    for (std::size_t i = 0; i < bytes->size(); ++i) sum += std::uint32_t(i % 251 + 1) * (*bytes)[i];
    // The minimum keeps the end iterator inside a payload shorter than 512 bytes. The values are
    // widened to int so that the reply holds a plain array of numbers.
    const std::vector<int> head(bytes->begin(), bytes->begin() + std::ptrdiff_t(std::min<std::size_t>(bytes->size(), 512)));
    invoke.responder.resolve(json{{"size", bytes->size()}, {"head", head}, {"sum", sum}});
    return true;
  }
  if (cmd == "test_report") {
    ran();
    // Asking for json accepts a value of whatever type the page sends. dump() without an indent
    // escapes line breaks inside strings, so the report stays on one output line.
    auto text = wv::required_arg<json>(invoke, "report");
    if (!text) {
      invoke.responder.reject(text.error());
      return true;
    }
    say("report " + text->dump());
    invoke.responder.resolve(nullptr);
    return true;
  }
  if (cmd == "test_args") {
    ran();
    auto text = wv::required_arg<std::string>(invoke, "text");
    if (!text) return invoke.responder.reject(text.error()), true;
    // An optional argument has three outcomes: an error is rejected here, a missing value falls
    // back in the reply, and a given value is used. With only text given, the reply has rate 1.0
    // and total 0.
    auto rate = wv::optional_arg<double>(invoke, "rate");
    if (!rate) return invoke.responder.reject(rate.error()), true;
    auto total = wv::optional_arg<std::uint64_t>(invoke, "total");
    if (!total) return invoke.responder.reject(total.error()), true;
    invoke.responder.resolve(json{{"text", *text}, {"rate", rate->value_or(1.0)}, {"total", total->value_or(0)}});
    return true;
  }
  if (cmd == "test_wait") {
    ran();
    // Asynchronous: replies only after test_release has run.
    wv::runtime::spawn([invoke = std::move(invoke)]() mutable {
      auto latch = invoke.app().state<Latch>();
      // The latch is awaited on a blocking helper, and the reply is sent only after done.get()
      // returns. dispatch itself has long since returned true, which leaves it free to take the
      // test_release that opens the latch.
      auto done = wv::runtime::blocking([latch] {
        std::unique_lock lock(latch->mu);
        // The predicate covers spurious wake-ups as well as a latch that was opened before this
        // wait began.
        latch->cv.wait(lock, [&] { return latch->open; });
        return std::string("waited");
      });
      invoke.responder.resolve(done.get());
    });
    return true;
  }
  if (cmd == "test_release") {
    ran();
    auto latch = app.state<Latch>();
    {
      std::lock_guard lock(latch->mu);
      // Set under the mutex so that a waiter can't check the flag, miss the change and then sleep
      // through the notification. The lock ends with the block, so woken waiters don't run into a
      // mutex still held here.
      latch->open = true;
    }
    latch->cv.notify_all();
    invoke.responder.resolve("released");
    return true;
  }
  if (cmd == "test_emit") {
    ran();
    // Emitted natively, from a worker.
    wv::runtime::spawn([invoke = std::move(invoke)]() mutable {
      auto event = wv::required_arg<std::string>(invoke, "event");
      if (!event) return invoke.responder.reject(event.error());
      auto payload = wv::optional_arg<json>(invoke, "payload");
      if (!payload) return invoke.responder.reject(payload.error());
      // The lambda is called on the spot and its result becomes the one reply: null on success,
      // the emit error otherwise. A missing payload is emitted as null.
      invoke.responder.reply([&]() -> wv::Result<json> {
        auto sent = invoke.app().emit(*event, payload->value_or(nullptr));
        if (!sent) return std::unexpected(sent.error());
        return json(nullptr);
      }());
    });
    return true;
  }
  if (cmd == "test_exit") {
    ran();
    auto status = wv::required_arg<std::uint64_t>(invoke, "status");
    if (!status) return invoke.responder.reject(status.error()), true;
    int code = int(*status);
    // The reply is handed over before the exit is requested, since the process may be gone soon
    // after. The task takes copies of app and code, as the locals end with this call.
    invoke.responder.resolve(nullptr);
    wv::runtime::spawn([app, code] { app.request_exit(code); });
    return true;
  }
  if (cmd == "test_close") {
    ran();
    invoke.responder.resolve(nullptr);
    // The task holds its own copy of the window. The page already has its answer, so a failing
    // close has nobody to report to and its result is dropped.
    wv::runtime::spawn([w = invoke.window] { (void)w.close(); });
    return true;
  }
  if (cmd == "test_window") {
    ran();
    wv::runtime::spawn([invoke = std::move(invoke)]() mutable {
      auto size = invoke.window.inner_size();
      auto address = invoke.window.url();
      if (!size) return invoke.responder.reject(size.error());
      if (!address) return invoke.responder.reject(address.error());
      invoke.responder.resolve(json{{"width", size->width}, {"height", size->height}, {"url", address->href()}});
    });
    return true;
  }
  if (cmd == "test_resize") {
    ran();
    // Two fire-and-forget resizes from a worker: the later one must win.
    wv::runtime::spawn([invoke = std::move(invoke)]() mutable {
      auto width = wv::required_arg<double>(invoke, "width");
      if (!width) return invoke.responder.reject(width.error());
      auto height = wv::required_arg<double>(invoke, "height");
      if (!height) return invoke.responder.reject(height.error());
      // For 640 by 480 this asks for 320 by 240 and then for the full size. The reply says only
      // that both requests were accepted, so a page has to poll test_window to see the new size.
      auto first = invoke.window.set_inner_size({*width / 2, *height / 2});
      auto second = invoke.window.set_inner_size({*width, *height});
      if (!first || !second) return invoke.responder.reject(first ? second.error() : first.error());
      invoke.responder.resolve(nullptr);
    });
    return true;
  }
  if (cmd == "test_clear") {
    ran();
    wv::runtime::spawn([invoke = std::move(invoke)]() mutable {
      auto done = invoke.window.clear_all_browsing_data();
      if (!done) return invoke.responder.reject(done.error());
      invoke.responder.resolve(nullptr);
    });
    return true;
  }
  // Tells weft that the name has no handler; the page then gets "Command <name> not found".
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> windows;
  std::string init_script;
  bool warm_up = false;
  auto assets = std::make_unique<TestAssets>();
  assets->pages["/index.html"] = "<!doctype html><html><body>weft test</body></html>";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Empty for the last argument. Options that take a value also check that one follows, so an
    // option left without its value is skipped, as is an unknown argument.
    std::string next = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--window" && i + 1 < argc) {
      auto eq = next.find('=');
      windows.emplace_back(next.substr(0, eq), eq == std::string::npos ? "app:index.html" : next.substr(eq + 1));
      ++i;
    } else if (a == "--init" && i + 1 < argc) {
      init_script = read_file(next);
      ++i;
    } else if (a == "--warm-up") {
      warm_up = true;
    } else if (a == "--page" && i + 1 < argc) {
      auto eq = next.find('=');
      assets->pages["/" + next.substr(0, eq)] = read_file(next.substr(eq + 1));
      ++i;
    }
  }
  if (windows.empty()) windows.emplace_back("main", "app:index.html");

  brimo::context::AppContext context = brimo::context::generate_context();
  context.assets = std::move(assets);
  // The shell's own capability, plus the test commands with the same grants
  // as every own command.
  {
    auto& capability = context.authority.capability;
    // Both lists are copied because the capability is replaced as a whole below. The model entry
    // belongs to the old capability, so its grants must be read before that replacement.
    std::vector<brimo::context::CommandEntry> allowed(capability.allowed_commands().begin(),
                                                      capability.allowed_commands().end());
    const auto* model = capability.find_allowed("tts_stop");
    for (const char* name : kTestCommands) allowed.push_back({name, model->grants});
    std::vector<brimo::context::CommandEntry> denied(capability.denied_commands().begin(),
                                                     capability.denied_commands().end());
    capability = brimo::context::Capability(std::move(allowed), std::move(denied), capability.has_app_manifest());
  }

  // The setup hook captures by reference, so the window list, the init script and the flag have to
  // stay alive in main while the app is built.
  auto built = wv::AppBuilder()
                   .invoke_handler(dispatch)
                   .setup([&](wv::App& app) -> wv::Status {
                     // Managed before any window exists, because a page may call test_wait or
                     // test_release as soon as it loads and both look the latch up.
                     app.manage_new<Latch>();
                     if (warm_up) {
                       app.warm_up_web_views();
                       say("warmed up, " + std::to_string(app.windows().size()) + " windows");
                     }
                     for (auto& [label, address] : windows) {
                       auto url = address.starts_with("app:") ? wv::WebviewUrl::app(address.substr(4))
                                                             : wv::WebviewUrl::external(address);
                       auto made = wv::WindowBuilder(app, label, url)
                                       .title("weft test " + label)
                                       .inner_size(800, 600)
                                       .initialization_script(init_script)
                                       .build();
                       // The first window that can't be made, for example because its label is
                       // taken, ends the setup with its error; the windows after it are not tried.
                       if (!made) return std::unexpected(made.error());
                       // Page console lines on standard output help when a scenario fails.
                       (void)made->with_webview([](WebKitWebView* view) {
                         webkit_settings_set_enable_write_console_messages_to_stdout(
                             webkit_web_view_get_settings(view), TRUE);
                       });
                     }
                     // The e2e tests copy the per-run key into a foreign frame to show
                     // that the key alone admits nothing.
                     say("key " + app.invoke_key());
                     say("setup done");
                     return {};
                   })
                   .build(std::move(context));
  if (!built) {
    std::cerr << "weft test shell: " << built.error() << "\n";
    return 1;
  }
  // The status given to request_exit comes back here and is both printed and returned: test_exit
  // with 7 prints "exit 7" and ends the process with 7.
  int status = built->run();
  say("exit " + std::to_string(status));
  return status;
}
