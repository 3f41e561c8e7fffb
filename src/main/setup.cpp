#include "setup.h"

#include <optional>
#include <string>

#include "brimo/os/fatal.h"
#include "brimo/scripts/scripts.h"
#include "brimo/tandem/diag.h"
#include "brimo/url/url.h"
#include "shell.h"
#include "offline.h"
#include "signin/signin.h"
#include "startup.h"
#include "update.h"

namespace brimo::shell {

webview::Status setup_app(webview::App& app, const std::string& title) {
  // 1. Shell state, before any window exists so no command can miss it.
  app.manage_new<update::DownloadSlot>();

  // 2. Start address: the shared sign-in's hand-off address, or the panel.
  const auto& config = app.context().config;
  std::string start_address;
  std::optional<std::string> boot_lang;
  if (!signin::shared_signin_enabled()) {
    tandem::diag_line("start: off");
    start_address = panel_start();
  } else {
    // The hand-off waits for the device lock, the credential store and the
    // service on a thread of its own; meanwhile this thread does what the
    // main window needs anyway: the web engine's set-up for its first web
    // view, and the boot language. The window is built after the hand-off.
    signin::StartHandOff hand_off(panel_start());
    app.warm_up_web_views();
    boot_lang = boot_language(config.product_name, config.publisher, config.identifier);
    start_address = hand_off.finish();
  }

  // 3. The main window's page: a remote address, or the embedded page.
  webview::WebviewUrl page = webview::WebviewUrl::app("index.html");
  if (begins_with_http(start_address)) {
    const auto parsed = url::parse(start_address);
    if (!parsed) os::fatal("invalid start address");
    page = webview::WebviewUrl::external(parsed->href());
  }

  // 4. Boot language, through the registry tool (unless read meanwhile).
  if (!boot_lang) boot_lang = boot_language(config.product_name, config.publisher, config.identifier);

  // 5. The main window.
  auto window = webview::WindowBuilder(app, "main", page)
                    .title(title)
                    .inner_size(1280, 800)
                    .min_inner_size(480, 360)
                    .maximized(true)
                    .visible(true)
                    .initialization_script(scripts::main_window_script(panel_start(), *boot_lang))
                    .build();
  if (!window) return std::unexpected(window.error());

  // 6. Offline page, only for a web start address.
  if (begins_with_http(panel_start())) install_offline_hook(*window, localized_title(), panel_start());

  // 7. Signed-out-elsewhere watch (the environment is read again).
  if (signin::shared_signin_enabled()) signin::start_signout_watch(*window, panel_start());
  return {};
}

}  // namespace brimo::shell
