// The offline page of the main window: when a navigation fails (a cancelled
// one excepted) the web view shows our bilingual page, which retries the
// panel address every 10 seconds and on its button.
#pragma once

#include <string>

#include "brimo/webview/window.h"

namespace brimo::shell {

// Installs the hook on the window's web view (UI thread). A window that is
// already gone gets no hook; nothing is reported.
void install_offline_hook(const webview::Window& window, std::string title, std::string panel_address);

// The offline page's status number for a failed load, in the numbering the
// page shows (host name not resolved 13, cannot connect 12, time-out 7,
// cancelled 14, unknown 0, ...). `domain` and `code` are the GError's.
int web_error_status(unsigned domain, int code);

}  // namespace brimo::shell
