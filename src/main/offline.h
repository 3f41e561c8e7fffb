// The offline page of the main window: when a navigation fails (a cancelled
// one, a link the view cannot show and a download excepted; an HTTP error
// answer included) the web view shows our bilingual page, which retries the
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
// cancelled 14, unknown 0, ...). `domain` and `code` are the GError's. A
// policy error (a link the view cannot show, a download) counts as
// cancelled: 14, for which no page is shown.
int web_error_status(unsigned domain, int code);

// True for an HTTP status that makes the main frame's answer a failed
// navigation: 400 to 599.
bool is_error_answer(unsigned http_status);

}  // namespace brimo::shell
