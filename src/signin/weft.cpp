// The sign-in module on the web-view framework's windows and blocking pool.
#include <exception>
#include <memory>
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

// Starts the job on the framework's blocking pool; `done` gets its result
// there. A job that throws, or is dropped unrun, gives no result.
void start_on_blocking_pool(std::function<JobResult()> job, JobDone done) {
  struct Pending {
    std::function<JobResult()> job;
    JobDone done;
    bool ran = false;
    ~Pending() {
      if (!ran) done(std::nullopt);
    }
  };
  std::unique_ptr<Pending> pending(new Pending{std::move(job), std::move(done)});
  webview::runtime::spawn_blocking([pending = std::move(pending)]() mutable {
    std::optional<JobResult> result;
    try {
      result = pending->job();
    } catch (...) {
    }
    pending->ran = true;
    pending->done(std::move(result));
  });
}

}  // namespace

void set_own_page_check(OwnPageCheck check) { own_page_check.store(check); }

void on_main_window_event(const PageWindow& window, const std::string& panel_start,
                          const webview::WindowEvent& event) {
  if (event.kind == webview::WindowEventKind::Focused && event.focused) {
    (void)check_signed_out_elsewhere(window, panel_start);
  }
}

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

void brimo_signin_mint(const webview::Window& window, const std::string& access, ReplySink reply) {
  mint_command(FrameworkWindow(window), access, start_on_blocking_pool, std::move(reply));
}

void brimo_signin_share(const webview::Window& window, const std::string& ticket, ReplySink reply) {
  share_command(FrameworkWindow(window), ticket, start_on_blocking_pool, std::move(reply));
}

void brimo_signin_forget(ReplySink reply) { forget_command(start_on_blocking_pool, std::move(reply)); }

void brimo_signin_forget_here(const webview::Window& window, ReplySink reply) {
  // The window lives with the reply, which the job sends after the steps
  // that clear and navigate it.
  auto caller = std::make_shared<FrameworkWindow>(window);
  forget_here_command(*caller, start_on_blocking_pool,
                      [caller, reply = std::move(reply)](Reply r) mutable { reply(std::move(r)); });
}

webview::Result<nlohmann::json> brimo_signin_state(const webview::Window& window) {
  return state_command(FrameworkWindow(window));
}

}  // namespace brimo::signin
