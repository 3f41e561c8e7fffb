// What the shell's parts share: the built-in panel address, the effective
// panel address of this run, and the own-page check.
#pragma once

#include <string>
#include <string_view>

#include "brimo/settings.h"
#include "brimo/url/url.h"
#include "brimo/webview/window.h"

namespace brimo::shell {

// The built-in panel address.
inline constexpr std::string_view PANEL_URL = settings::kPanelUrl;

// The effective panel address for the whole run (set once by main before the
// framework is built; immutable afterwards, readable from every thread).
const std::string& panel_start();
void set_panel_start(std::string value);

// True when `address` is an https address on the host of `panel` (both as
// the URL parser serializes them; port, path, query and fragment are free).
bool on_panel_host(const url::Url& address, const url::Url& panel);

// True only for the window labelled "main" showing an https page of the
// panel's host (port, path and query are not compared).
bool is_app_own_page(const webview::Window& window);

}  // namespace brimo::shell
