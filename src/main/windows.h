// The window commands: control of the calling window, further windows on the
// panel's host, and a second instance of the shell.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "brimo/webview/app.h"
#include "brimo/webview/window.h"

namespace brimo::shell {

webview::Result<nlohmann::json> brimo_window_ctl(const webview::Window& window, const std::string& op,
                                                 std::optional<double> width, std::optional<double> height);

webview::Result<nlohmann::json> brimo_open_window(const webview::App& app, const std::string& url,
                                                  std::optional<double> width, std::optional<double> height,
                                                  const std::optional<std::string>& label,
                                                  const std::optional<std::string>& title);

webview::Result<nlohmann::json> brimo_open_app_window(const std::string& url);

// The label a further window gets: the ASCII letters, digits, "-" and "_" of
// `label`, at most 48 of them; "brimo-game" when none is given or none is left.
std::string further_window_label(const std::optional<std::string>& label);

}  // namespace brimo::shell
