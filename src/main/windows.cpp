#include "windows.h"

#include <algorithm>

#include "brimo/os/paths.h"
#include "brimo/os/process.h"
#include "brimo/scripts/scripts.h"
#include "brimo/url/url.h"
#include "shell.h"

namespace brimo::shell {

namespace {

using Reply = webview::Result<nlohmann::json>;

Reply fail(std::string text) { return std::unexpected(std::move(text)); }

double clamp_or(std::optional<double> value, double fallback, double low, double high) {
  return std::clamp(value.value_or(fallback), low, high);
}

bool is_label_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string further_window_label(const std::optional<std::string>& label) {
  constexpr std::size_t kLongest = 48;
  std::string kept;
  for (unsigned char c : label.value_or("brimo-game")) {
    if (kept.size() == kLongest) break;
    if (is_label_char(c)) kept.push_back(static_cast<char>(c));
  }
  return kept.empty() ? std::string("brimo-game") : kept;
}

Reply brimo_window_ctl(const webview::Window& window, const std::string& op, std::optional<double> width,
                       std::optional<double> height) {
  auto result = [](webview::Status status) -> Reply {
    if (!status) return fail(status.error());
    return nullptr;
  };
  if (op == "size") {
    (void)window.set_fullscreen(false);
    (void)window.unmaximize();
    const webview::LogicalSize size{clamp_or(width, 1280, 320, 7680), clamp_or(height, 800, 240, 4320)};
    if (auto set = window.set_inner_size(size); !set) return fail(set.error());
    (void)window.center();
    return nullptr;
  }
  if (op == "close") return result(window.close());
  if (op == "front") {
    (void)window.show();
    return result(window.set_focus());
  }
  if (op == "framed") return result(window.set_decorations(true));
  if (op == "frameless") return result(window.set_decorations(false));
  if (op == "maximize") return result(window.maximize());
  if (op == "fullscreen") return result(window.set_fullscreen(true));
  return fail("brimo_window_ctl: unknown op");
}

Reply brimo_open_window(const webview::App& app, const std::string& url, std::optional<double> width,
                        std::optional<double> height, const std::optional<std::string>& label,
                        const std::optional<std::string>& title) {
  const auto panel = url::parse(PANEL_URL);
  if (!panel) return fail("brimo_open_window: no panel address");
  const auto address = url::parse(url);
  if (!address) return fail("brimo_open_window: bad address");
  if (!on_panel_host(*address, *panel)) return fail("brimo_open_window: foreign host refused");

  const std::string window_label = further_window_label(label);
  if (auto existing = app.get_window(window_label)) {
    (void)existing->show();
    (void)existing->set_focus();
    return nullptr;
  }

  auto window = webview::WindowBuilder(app, window_label, webview::WebviewUrl::external(address->href()))
                    .title(title.value_or("بریمو"))
                    .inner_size(clamp_or(width, 1280, 480, 7680), clamp_or(height, 800, 360, 4320))
                    .focused(true)
                    .initialization_script(scripts::further_window_script(panel->href()))
                    .build();
  if (!window) return fail(window.error());
  (void)window->set_focus();
  return nullptr;
}

Reply brimo_open_app_window(const std::string& url) {
  const auto panel = url::parse(PANEL_URL);
  if (!panel) return fail("brimo_open_app_window: no panel address");
  const auto address = url::parse(url);
  if (!address) return fail("bad address");
  if (!on_panel_host(*address, *panel)) return fail("foreign host refused");

  const auto exe = os::executable_path();
  if (!exe) return fail(exe.error());
  os::ProcessSpec proc;
  proc.program = exe->string();
  proc.args = {address->href()};
  if (auto started = os::start_detached(proc); !started) return fail(started.error());
  return nullptr;
}

}  // namespace brimo::shell
