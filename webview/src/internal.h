// Internal state of weft, shared by its sources. Only webview/ includes GTK
// and WebKit headers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "brimo/webview/app.h"
#include "brimo/webview/invoke.h"
#include "brimo/webview/window.h"
#include "body.h"

namespace brimo::webview::detail {

// Our two URI schemes: the embedded pages (Local origin) and the invoke
// channel.
inline constexpr std::string_view kPageScheme = "weft";
inline constexpr std::string_view kIpcScheme = "weft-ipc";
inline constexpr std::string_view kKeyHeader = "Weft-Invoke-Key";
inline constexpr std::string_view kCallbackHeader = "Weft-Callback";
inline constexpr std::string_view kErrorHeader = "Weft-Error";
// The message channel: our own script world (page scripts cannot reach it),
// where the sender script runs and the message handler is registered.
inline constexpr std::string_view kSenderWorld = "weft";
inline constexpr std::string_view kMessageHandler = "weft";
// The data key of a window's GTK window and web view: its WindowState.
inline constexpr const char* kWindowKey = "weft-window";

enum class LoopPhase { NotStarted, Running, Gone };

struct WindowState {
  std::weak_ptr<AppState> app;
  std::string label;
  std::atomic<bool> alive{false};

  // UI thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  std::vector<WindowEventHandler> handlers;
  // Event name -> the page's listener ids (cleared when a new document
  // commits).
  std::map<std::string, std::set<std::uint64_t>, std::less<>> page_listeners;
  // The document the sender last announced for the top frame: the id it
  // made for it and its origin as our script world sees it (cleared when a
  // new document commits). Messages of any other document are refused.
  std::string document_id;
  std::string document_origin;
  bool focused = false;
  bool closing = false;
  // The inner size last asked for and not yet applied (GTK reports the old
  // size until the window manager has carried out a resize), and the
  // minimum size it is held to.
  std::optional<std::pair<int, int>> pending_size;
  int min_width = 0;
  int min_height = 0;
};

struct AppState : std::enable_shared_from_this<AppState> {
  explicit AppState(context::AppContext context) : ctx(std::move(context)) {}

  context::AppContext ctx;
  std::string key;
  InvokeHandler handler;
  SetupHook setup;
  // The secret the page API and the sender share to find each other.
  std::string line_token;
  std::string page_api_script;
  std::string sender_script;

  std::thread::id ui_thread;
  GMainLoop* loop = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitWebsiteDataManager* data_manager = nullptr;
  int exit_status = 0;
  std::atomic<bool> cleaned{false};
  bool web_views_warm = false;  // UI thread only

  // The UI queue: tasks handed to the UI thread run in the order queued.
  std::mutex queue_mu;
  LoopPhase phase = LoopPhase::NotStarted;  // guarded by queue_mu
  std::deque<std::move_only_function<void()>> queue;

  std::mutex windows_mu;
  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;

  std::mutex managed_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed;

  // The buffer call bodies are read into (UI thread only): kept from call
  // to call, so a large body is not read into fresh memory each time.
  std::string body_buffer;

  std::mutex listeners_mu;
  std::map<EventId, std::pair<std::string, EventHandler>> listeners;
  std::atomic<EventId> next_listener{1};

  bool on_ui_thread() const noexcept { return std::this_thread::get_id() == ui_thread; }
  // Queues `fn` for the UI thread; false when the loop is gone.
  bool post(std::move_only_function<void()> fn);
  // Runs `fn` at once on the UI thread, else posts it.
  bool run_or_post(std::move_only_function<void()> fn);
  // Runs one queued task (the UI side of post).
  void run_one();
  LoopPhase current_phase();
};

// The app of this process (one per process).
std::shared_ptr<AppState> current_app();

// Window creation on the UI thread.
Result<Window> create_window_on_ui(const std::shared_ptr<AppState>& app,
                                   const WindowBuilder::Options& options);
void quit_loop(AppState& app, int status);

// The invoke endpoint's URI scheme handler (UI thread).
void handle_ipc_request(WebKitURISchemeRequest* request, AppState& app);
// The embedded pages' URI scheme handler (UI thread).
void handle_page_request(WebKitURISchemeRequest* request, AppState& app);
// The message channel of a new window: the sender script in our own script
// world (top frame only) and the message handler there (UI thread).
void attach_message_channel(WebKitUserContentManager* content, const std::shared_ptr<WindowState>& window,
                            const AppState& app);

// The page API script with the per-run key and line token in place.
std::string page_api_script(std::string_view key, std::string_view line_token);
// The sender script with the line token in place.
std::string sender_script(std::string_view line_token);

// Who called, from the Origin header of an invoke request: our page scheme
// gives Local; any other parsable origin Remote with the scheme and host
// (without port) as the URL parser serializes them; a missing or opaque
// ("null") origin gives a Remote origin with empty scheme and host, which no
// grant admits.
context::CallerOrigin derive_origin(std::string_view origin_header);

// Constant-time comparison of the request's key with the run's key.
bool key_matches(std::string_view given, std::string_view expected) noexcept;

// 32 lowercase hex digits from 16 random bytes (getrandom); fatal on failure.
std::string make_invoke_key();

// Event names: letters, digits, '-', '/', ':' and '_'; not empty.
bool valid_event_name(std::string_view name) noexcept;

// The script that delivers one event to a page's listeners.
std::string event_dispatch_script(std::string_view name, const nlohmann::json& payload);
std::string event_dispatch_script_text(std::string_view name, std::string_view payload_text);

// JSON text that is plain ASCII (so it is also a valid JS expression); invalid
// UTF-8 in strings is replaced, never thrown.
std::string to_json_text(const nlohmann::json& value);

// The framework's own commands ("plugin:<group>|<command>").
void handle_core_command(Invoke invoke);

// Event delivery on the UI thread.
void deliver_event_to_pages(AppState& app, std::string_view target, std::string_view name,
                            const std::string& payload_text);

// How the one reply of a call reaches the page: a route's answer to the
// request or message that carried the call. Used and destroyed on the UI
// thread only.
class ReplyTarget {
 public:
  virtual ~ReplyTarget() = default;
  // `body` is JSON text: the value (ok) or the error string.
  virtual void finish(bool ok, std::string_view body) = 0;
};

// One call as a route hands it over: who sent it and what it carries.
struct Call {
  std::string command;
  context::CallerOrigin caller;
  std::string origin_text;
  bool bytes = false;  // the body is raw bytes, not JSON
  // The body, read only once the call has passed the access check: into the
  // buffer given (emptied first, its room reused), or a view of bytes the
  // route holds anyway. Either stays valid while run_call runs.
  std::move_only_function<std::string_view(std::string& buffer)> body;
};

// Both routes end here (UI thread): the access check, the body parsed, then
// the framework's own commands or the invoke handler. `reply` answers the
// call once.
void run_call(AppState& app, WindowState& window, Call call, std::unique_ptr<ReplyTarget> reply);

// Reply delivery.
struct ReplySink {
  std::weak_ptr<AppState> app;
  std::string command;
  std::unique_ptr<ReplyTarget> target;  // taken by the first reply
  std::atomic<bool> replied{false};

  ~ReplySink();
  // The first call wins; delivered on the UI thread.
  void deliver(bool ok, std::string body);
};

// Finishes a scheme request with a JSON reply (UI thread).
void finish_reply(WebKitURISchemeRequest* request, std::string_view origin, int status,
                  std::string_view body);

[[noreturn]] void fatal(std::string_view message);

}  // namespace brimo::webview::detail
