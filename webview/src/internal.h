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

namespace brimo::webview::detail {

// Our two URI schemes: the embedded pages (Local origin) and the invoke
// channel.
inline constexpr std::string_view kPageScheme = "weft";
inline constexpr std::string_view kIpcScheme = "weft-ipc";
inline constexpr std::string_view kKeyHeader = "Weft-Invoke-Key";
inline constexpr std::string_view kCallbackHeader = "Weft-Callback";
inline constexpr std::string_view kErrorHeader = "Weft-Error";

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
  // Calls with a wrong key: held unanswered until the window goes.
  std::vector<WebKitURISchemeRequest*> unanswered;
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
  std::string page_api_script;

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

// The invoke channel's URI scheme handler (UI thread).
void handle_ipc_request(WebKitURISchemeRequest* request, AppState& app);
// The embedded pages' URI scheme handler (UI thread).
void handle_page_request(WebKitURISchemeRequest* request, AppState& app);
// Answers held calls of a window that goes away.
void drop_unanswered(WindowState& window);

// The page API script with the per-run key in place.
std::string page_api_script(std::string_view key);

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

// Reply delivery.
struct ReplySink {
  std::weak_ptr<AppState> app;
  std::string command;
  std::string origin;  // for Access-Control-Allow-Origin
  WebKitURISchemeRequest* request = nullptr;  // owned reference; released on the UI thread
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
