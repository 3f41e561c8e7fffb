// brimo_gate_open / brimo_gate_show (one behaviour under two names) and
// brimo_app_ready: commands only the application's own page may call.
#pragma once

#include <nlohmann/json.hpp>

#include "brimo/webview/result.h"
#include "brimo/webview/window.h"

namespace brimo::shell {

// Shows the calling window (visible, not focused, not moved).
webview::Result<nlohmann::json> brimo_gate_open(const webview::Window& window);
// Only reports whether the caller is the own page.
webview::Result<nlohmann::json> brimo_app_ready(const webview::Window& window);

}  // namespace brimo::shell
