// The setup routine: runs once on the event loop's first turn, before any
// window exists, and creates the main window.
#pragma once

#include <string>

#include "brimo/webview/app.h"

namespace brimo::shell {

// Registers the shell's state, decides the start address, reads the boot
// language, creates the main window "main" with its initialization script,
// installs the offline page and, when the shared sign-in is on, the
// signed-out-elsewhere watch.
webview::Status setup_app(webview::App& app, const std::string& title);

}  // namespace brimo::shell
