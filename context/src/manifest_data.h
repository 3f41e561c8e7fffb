// The command vocabulary of the shell's own manifest and of the core groups
// of the web-view framework, shared by the manifests and the capability.
#pragma once

#include <span>
#include <string_view>

namespace brimo::context::detail {

// The shell's own page commands.
inline constexpr std::string_view kOwnCommands[] = {
    "brimo_app_ready",     "brimo_gate_open",     "brimo_gate_show",
    "brimo_open_app_window", "brimo_open_window", "brimo_signin_forget",
    "brimo_signin_forget_here", "brimo_signin_mint", "brimo_signin_share",
    "brimo_signin_state",  "brimo_update_begin",  "brimo_update_chunk",
    "brimo_update_install", "brimo_window_ctl",   "ruvo_devtools",
    "ruvo_private_window", "ruvo_set_options",    "tts_available",
    "tts_speak",           "tts_stop",
};

// The order in which the "core" manifest's default set names the groups.
inline constexpr std::string_view kCoreDefaultOrder[] = {
    "path", "event", "window", "webview", "app", "image", "resources", "menu", "tray",
};

struct CoreGroup {
  std::string_view name;                            // "window" (manifest "core:window")
  std::span<const std::string_view> default_set;    // granted, in stored order
  std::span<const std::string_view> outside_default;  // covered, never granted
};

// The nine core groups in manifest-key order.
std::span<const CoreGroup> core_groups();

}  // namespace brimo::context::detail
