// The application: building, the event loop, the UI queue, managed state,
// exit.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "brimo/os/fatal.h"
#include "internal.h"

namespace brimo::webview {

namespace detail {

namespace {
std::mutex g_app_mu;
// Weak, so this global does not keep the application alive: current_app() returns nullptr before
// build() has finished and after the last App handle and other owner is gone.
std::weak_ptr<AppState> g_app;
std::atomic<bool> g_built{false};

// Each call to post() attaches its own source, so this callback runs one task and removes itself.
// A source whose task run() has already dropped finds the queue empty in run_one().
gboolean run_one_cb(gpointer data) {
  auto* app = static_cast<AppState*>(data);
  app->run_one();
  return G_SOURCE_REMOVE;
}
}  // namespace

void fatal(std::string_view message) { os::fatal(message); }

std::shared_ptr<AppState> current_app() {
  std::lock_guard lock(g_app_mu);
  return g_app.lock();
}

// The phase check and the push share one lock. run() sets Gone and empties the queue under the
// same lock, so no task can slip in afterwards and wait forever. On false, `fn` is destroyed
// without having run.
bool AppState::post(std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(queue_mu);
    if (phase == LoopPhase::Gone) return false;
    queue.push_back(std::move(fn));
  }
  // An idle source attached to the default context is dispatched by the UI
  // thread's loop only (g_main_context_invoke would run the function on the
  // calling thread whenever it can acquire the context, e.g. before the loop
  // runs). Sources of one priority are dispatched in the order attached, and
  // each one runs the oldest queued task, so tasks run in queue order.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_one_cb, this, nullptr);
  g_source_attach(source, g_main_context_default());
  // The context holds its own reference after the attach; this drops the creator's, so the source
  // is freed once it has been dispatched.
  g_source_unref(source);
  return true;
}

bool AppState::run_or_post(std::move_only_function<void()> fn) {
  // On the UI thread `fn` runs ahead of tasks that are already queued. Once the loop is gone even
  // the UI thread falls through to post(), which refuses the task.
  if (on_ui_thread() && current_phase() != LoopPhase::Gone) {
    fn();
    return true;
  }
  return post(std::move(fn));
}

void AppState::run_one() {
  std::move_only_function<void()> task;
  {
    std::lock_guard lock(queue_mu);
    if (queue.empty()) return;
    // The task is moved out and run after the lock is released, so it can itself call post() or
    // current_phase(), which take queue_mu.
    task = std::move(queue.front());
    queue.pop_front();
  }
  task();
}

LoopPhase AppState::current_phase() {
  std::lock_guard lock(queue_mu);
  return phase;
}

void quit_loop(AppState& app, int status) {
  // The status is stored before the loop is told to quit, because run() reads it once
  // g_main_loop_run() has returned.
  app.exit_status = status;
  if (app.loop && g_main_loop_is_running(app.loop)) g_main_loop_quit(app.loop);
}

std::string make_invoke_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `got` until all 16 bytes are filled. Any other error ends the process, so no key is
    // made from a partly filled buffer.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("failed to make the invoke key: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  key.reserve(32);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 gives 'a' (10) and then '7', so 16 bytes become 32 digits.
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

// Reads every character even after a mismatch, so the time taken does not show where the first
// difference lies. Differing bits pile up in `diff`: '3' against '1' is 0x33 ^ 0x31 = 0x02, which
// no later character can clear. An empty expected key matches nothing, not even an empty given
// one.
bool key_matches(std::string_view given, std::string_view expected) noexcept {
  if (given.size() != expected.size() || expected.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

namespace {

void on_page_scheme(WebKitURISchemeRequest* request, gpointer data) {
  handle_page_request(request, *static_cast<AppState*>(data));
}
void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer data) {
  handle_ipc_request(request, *static_cast<AppState*>(data));
}

// Persistent web data under $XDG_DATA_HOME/<identifier> and
// $XDG_CACHE_HOME/<identifier>, cookies in SQLite.
void make_web_context(AppState& app) {
  // The conditional yields a temporary string in both cases; binding it to a const reference keeps
  // it alive to the end of the function.
  const std::string& id = app.ctx.config.identifier.empty() ? std::string("weft") : app.ctx.config.identifier;
  std::filesystem::path data = std::filesystem::path(g_get_user_data_dir()) / id;
  std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / id;
  std::error_code ec;
  // The error_code overloads do not throw when a directory cannot be created, and start-up carries
  // on.
  std::filesystem::create_directories(data, ec);
  std::filesystem::create_directories(cache, ec);
  app.data_manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                     "base-cache-directory", cache.c_str(), nullptr);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(app.data_manager);
  webkit_cookie_manager_set_persistent_storage(cookies, (data / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
  app.web_context = webkit_web_context_new_with_website_data_manager(app.data_manager);

  const std::string page_scheme(kPageScheme), ipc_scheme(kIpcScheme);
  // The handlers get a plain pointer to the state and no destroy notify, so `app` has to outlive
  // the requests that the context serves.
  webkit_web_context_register_uri_scheme(app.web_context, page_scheme.c_str(), on_page_scheme, &app, nullptr);
  webkit_web_context_register_uri_scheme(app.web_context, ipc_scheme.c_str(), on_ipc_scheme, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
  // Secure: https pages may call the channel without mixed-content blocking;
  // CORS-enabled: cross-origin fetch works and carries the caller's Origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, ipc_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme.c_str());
}

gboolean run_setup_cb(gpointer data) {
  auto* app = static_cast<AppState*>(data);
  if (app->setup) {
    // shared_from_this() needs the state to be owned by a shared_ptr already, as build() arranges.
    // The handle the hook receives can therefore be copied and kept beyond this call.
    App handle(app->shared_from_this());
    Status status = app->setup(handle);
    if (!status)
      fatal("Failed to setup app: error encountered during setup hook: " + status.error());
  }
  return G_SOURCE_REMOVE;
}

}  // namespace
}  // namespace detail

namespace errors {
std::string window_closed(const std::string& label) { return "window " + label + " is closed"; }
std::string duplicate_label(const std::string& label) {
  return "a window with the label `" + label + "` already exists";
}
}  // namespace errors

// ---------------------------------------------------------------------------
// AppBuilder

AppBuilder::AppBuilder() : key_(detail::make_invoke_key()) {}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Result<App> AppBuilder::build(context::AppContext context) {
  // exchange() lets just one of several concurrent callers through. If GTK then fails to start,
  // the flag is cleared again; the handler and hook have not been moved out yet, so the same
  // builder can try once more.
  if (detail::g_built.exchange(true)) return std::unexpected(std::string("an application was already built in this process"));
  if (!gtk_init_check(nullptr, nullptr)) {
    detail::g_built = false;
    return std::unexpected(std::string("failed to initialize GTK: cannot open the display"));
  }
  auto state = std::make_shared<detail::AppState>(std::move(context));
  state->key = key_;
  state->handler = std::move(handler_);
  state->setup = std::move(setup_);
  // A second random value, independent of the invoke key. Both scripts below are built from it, so
  // it has to be set before them.
  state->line_token = detail::make_invoke_key();
  state->page_api_script = detail::page_api_script(state->key, state->line_token);
  state->sender_script = detail::sender_script(state->line_token);
  // Whichever thread calls build() becomes the UI thread; on_ui_thread() checks depend on this.
  state->ui_thread = std::this_thread::get_id();
  state->loop = g_main_loop_new(nullptr, FALSE);
  detail::make_web_context(*state);
  {
    std::lock_guard lock(detail::g_app_mu);
    // Published last, so current_app() on another thread cannot see a half-built state.
    detail::g_app = state;
  }
  return App(state);
}

// ---------------------------------------------------------------------------
// App

App::App(std::shared_ptr<detail::AppState> state) : state_(std::move(state)) {}

int App::run() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.queue_mu);
    s.phase = detail::LoopPhase::Running;
  }
  // The setup hook runs on the loop's first turn, before anything queued.
  g_idle_add_full(G_PRIORITY_HIGH, detail::run_setup_cb, &s, nullptr);
  g_main_loop_run(s.loop);
  // The tasks are swapped out under the lock but destroyed after it is released: destroying a task
  // runs the destructors of what it captured, and those may call post(), which would take queue_mu
  // again.
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(s.queue_mu);
    s.phase = detail::LoopPhase::Gone;
    dropped.swap(s.queue);
  }
  dropped.clear();  // waiters of tasks that never ran learn that the loop is gone
  cleanup_before_exit();
  return s.exit_status;
}

void App::request_exit(int status) const {
  auto s = state_;
  bool posted = s->post([s, status] { detail::quit_loop(*s, status); });
  if (!posted) {
    cleanup_before_exit();
    // _Exit runs no atexit handlers or static destructors and need not flush the streams, which is
    // why the clean-up comes first.
    std::_Exit(status);
  }
}

void App::cleanup_before_exit() const {
  auto& s = *state_;
  // The first caller does the work and later ones return at once, even if it is still busy.
  // Widgets are destroyed just on the UI thread; from another thread only the streams are flushed.
  if (s.cleaned.exchange(true)) return;
  if (s.on_ui_thread()) {
    std::vector<std::shared_ptr<detail::WindowState>> open;
    {
      std::lock_guard lock(s.windows_mu);
      // Copies the owners so that the windows are destroyed without holding windows_mu, as
      // handlers run by the destruction may need the registry. The copies also keep each state
      // alive until its turn.
      for (auto& [label, w] : s.windows) open.push_back(w);
    }
    for (auto& w : open)
      if (w->window) gtk_widget_destroy(w->window);
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

bool App::loop_running() const noexcept { return state_->current_phase() == detail::LoopPhase::Running; }

const context::AppContext& App::context() const { return state_->ctx; }

void App::warm_up_web_views() const {
  auto& s = *state_;
  // The thread test comes first, so the flag is touched on the UI thread alone and needs no lock.
  if (!s.on_ui_thread() || s.web_views_warm) return;
  s.web_views_warm = true;
  {
    std::lock_guard lock(s.windows_mu);
    if (!s.windows.empty()) return;
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context, nullptr));
  // A new widget starts with a floating reference. Sinking it gives this function a real one,
  // which keeps the view valid through gtk_widget_destroy() until the unref frees it.
  g_object_ref_sink(view);
  gtk_widget_destroy(view);
  g_object_unref(view);
}

const std::string& App::invoke_key() const { return state_->key; }

std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(state_->windows_mu);
  auto it = state_->windows.find(label);
  if (it == state_->windows.end()) return std::nullopt;
  return Window(it->second);
}

std::vector<Window> App::windows() const {
  std::vector<Window> out;
  std::lock_guard lock(state_->windows_mu);
  for (auto& [label, w] : state_->windows) out.emplace_back(w);
  return out;
}

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(state_->managed_mu);
  // emplace() leaves an existing entry untouched and reports false. The key is the exact type T
  // given to manage(), so state<Base>() does not find an object registered as Derived, and the
  // cast back from void is to the type it came from.
  return state_->managed.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  std::lock_guard lock(state_->managed_mu);
  auto it = state_->managed.find(type);
  return it == state_->managed.end() ? nullptr : it->second;
}

bool App::is_ui_thread() const noexcept { return state_->on_ui_thread(); }

Status App::run_on_ui(std::move_only_function<void()> fn) const {
  if (!state_->run_or_post(std::move(fn))) return std::unexpected(std::string(errors::kLoopGone));
  return {};
}

namespace {
// Tells a waiting thread that its task ran, or was dropped unrun.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
};
// Signals from its destructor, so the waiter wakes whether the task ran or was destroyed in the
// queue. It cannot be copied, which keeps that to one signal per task.
struct CompletionGuard {
  std::shared_ptr<Completion> c;
  explicit CompletionGuard(std::shared_ptr<Completion> c) : c(std::move(c)) {}
  CompletionGuard(const CompletionGuard&) = delete;
  ~CompletionGuard() {
    std::lock_guard lock(c->mu);
    c->done = true;
    c->cv.notify_all();
  }
};
}  // namespace

// `fn` may refer to the caller's local variables, as the lambdas in run_on_ui_wait() do. That
// holds because this call does not return before the task has run or been dropped.
bool App::wait_on_ui(std::function<void()> fn) const {
  auto& s = *state_;
  if (s.on_ui_thread()) {
    // Waiting here would block the very thread that has to run the task, so it is called directly.
    if (s.current_phase() == detail::LoopPhase::Gone) return false;
    fn();
    return true;
  }
  auto completion = std::make_shared<Completion>();
  auto guard = std::make_shared<CompletionGuard>(completion);
  bool posted = s.post([guard, fn = std::move(fn)] {
    fn();
    guard->c->ran = true;  // read by the waiter after `done` (under the mutex)
  });
  // Drops the waiter's own reference, leaving the task as sole owner. Otherwise the destructor
  // would not run while this thread waits, and `done` would stay false forever.
  guard.reset();
  if (!posted) return false;
  std::unique_lock lock(completion->mu);
  completion->cv.wait(lock, [&] { return completion->done; });
  // False when run() dropped the task at loop end: the guard set `done`, but the line that sets
  // `ran` was not reached.
  return completion->ran;
}

}  // namespace brimo::webview
