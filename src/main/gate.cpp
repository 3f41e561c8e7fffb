// The own-page check and the gate commands.
#include "gate.h"

#include "brimo/url/url.h"
#include "shell.h"

namespace brimo::shell {

bool on_panel_host(const url::Url& address, const url::Url& panel) {
  // The serialized host without the port (hostname(), not host()).
  return address.scheme() == "https" && address.has_host() && panel.has_host() &&
         address.hostname() == panel.hostname();
}

bool is_app_own_page(const webview::Window& window) {
  const auto panel = url::parse(PANEL_URL);
  const auto here = window.url();  // waits for the UI thread when called on a worker
  if (!here || !panel) return false;
  return on_panel_host(*here, *panel) && window.label() == "main";
}

webview::Result<nlohmann::json> brimo_gate_open(const webview::Window& window) {
  if (!is_app_own_page(window)) return std::unexpected(std::string("gate: not the application's own page"));
  if (auto shown = window.show(); !shown) return std::unexpected(shown.error());
  return nullptr;
}

webview::Result<nlohmann::json> brimo_app_ready(const webview::Window& window) {
  if (!is_app_own_page(window)) return std::unexpected(std::string("ready: not the application's own page"));
  return nullptr;
}

}  // namespace brimo::shell
