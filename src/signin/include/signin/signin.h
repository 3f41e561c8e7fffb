// The shell's sign-in module on the web-view framework: the start-up
// hand-off, the page's five sign-in commands and the signed-out-elsewhere
// watch of the main window.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "brimo/webview/result.h"
#include "brimo/webview/window.h"
#include "signin/core.h"

namespace brimo::signin {

// The own-page check the commands run first (the shell's is_app_own_page).
// Until the shell sets it, no window counts as the own page.
using OwnPageCheck = bool (*)(const webview::Window&);
void set_own_page_check(OwnPageCheck check);

// Registers the main window's focus handler and starts the watch thread
// (never joined), each with its own copy of the window handle and
// `panel_start`. A thread that cannot be started ends the process with
// "failed to spawn thread".
void start_signout_watch(const webview::Window& main_window, const std::string& panel_start);

// The main window's window-event handler: a gained focus runs
// check_signed_out_elsewhere; every other event, focus lost included, is
// ignored.
void on_main_window_event(const PageWindow& window, const std::string& panel_start,
                          const webview::WindowEvent& event);

// The commands, with their arguments already taken by the dispatcher. The
// asynchronous ones are called on a runtime worker and return once their
// job is started on the blocking pool; the job sends the reply when it has
// ended, so no worker waits for it. brimo_signin_state runs on the UI
// thread and replies at once.
void brimo_signin_mint(const webview::Window& window, const std::string& access, ReplySink reply);
void brimo_signin_share(const webview::Window& window, const std::string& ticket, ReplySink reply);
void brimo_signin_forget(ReplySink reply);
void brimo_signin_forget_here(const webview::Window& window, ReplySink reply);
webview::Result<nlohmann::json> brimo_signin_state(const webview::Window& window);

}  // namespace brimo::signin
