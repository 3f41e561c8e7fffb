// The sign-in module on the web-view framework's windows and blocking pool.
#include <exception>
#include <thread>

#include "brimo/os/fatal.h"
#include "brimo/url/url.h"
#include "brimo/webview/runtime.h"
#include "signin/signin.h"

namespace brimo::signin {
namespace {

std::atomic<OwnPageCheck> own_page_check{nullptr};

// A window of the framework as the commands and the watch see it.
class FrameworkWindow final : public PageWindow {
 public:
  explicit FrameworkWindow(webview::Window window) : window_(std::move(window)) {}

  bool is_own_page() const override {
    const OwnPageCheck check = own_page_check.load();
    return check != nullptr && check(window_);
  }
  bool clear_browsing_data() const override { return window_.clear_all_browsing_data().has_value(); }
  bool navigate(const url::Url& to) const override { return window_.navigate(to).has_value(); }
  bool address_readable() const override { return window_.url_text().has_value(); }

 private:
  webview::Window window_;
};

// Runs the job on the framework's blocking pool and waits for it on this
// worker. A job that threw, or was dropped unrun, gives no result.
std::optional<JobResult> run_on_blocking_pool(std::function<JobResult()> job) {
  try {
    return webview::runtime::blocking(std::move(job)).get();
  } catch (...) {
    return std::nullopt;
  }
}

void on_main_window_event(const FrameworkWindow& window, const std::string& panel_start,
                          const webview::WindowEvent& event) {
  if (event.kind == webview::WindowEventKind::Focused && event.focused) {
    (void)check_signed_out_elsewhere(window, panel_start);
  }
}

}  // namespace

void set_own_page_check(OwnPageCheck check) { own_page_check.store(check); }

void start_signout_watch(const webview::Window& main_window, const std::string& panel_start) {
  // A failed registration is ignored: the watch thread still notices.
  (void)main_window.on_window_event(
      [window = FrameworkWindow(main_window), panel = panel_start](const webview::WindowEvent& e) {
        on_main_window_event(window, panel, e);
      });
  try {
    std::thread([window = FrameworkWindow(main_window), panel = panel_start] {
      signout_watch_loop(window, panel);
    }).detach();
  } catch (const std::exception&) {
    os::fatal("failed to spawn thread");
  }
}

webview::Result<nlohmann::json> brimo_signin_mint(const webview::Window& window,
                                                  const std::string& access) {
  return mint_command(FrameworkWindow(window), access, run_on_blocking_pool);
}

webview::Result<nlohmann::json> brimo_signin_share(const webview::Window& window,
                                                   const std::string& ticket) {
  return share_command(FrameworkWindow(window), ticket, run_on_blocking_pool);
}

webview::Result<nlohmann::json> brimo_signin_forget() {
  return forget_command(run_on_blocking_pool);
}

webview::Result<nlohmann::json> brimo_signin_forget_here(const webview::Window& window) {
  return forget_here_command(FrameworkWindow(window), run_on_blocking_pool);
}

webview::Result<nlohmann::json> brimo_signin_state(const webview::Window& window) {
  return state_command(FrameworkWindow(window));
}

}  // namespace brimo::signin
