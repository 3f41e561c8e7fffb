#include "shell.h"

namespace brimo::shell {

namespace {
// Set once by main before the framework exists, then only read; it lives
// until the process ends.
std::string* g_panel_start = nullptr;
}  // namespace

const std::string& panel_start() {
  static const std::string fallback(PANEL_URL);
  return g_panel_start ? *g_panel_start : fallback;
}

void set_panel_start(std::string value) {
  if (!g_panel_start) g_panel_start = new std::string(std::move(value));
}

}  // namespace brimo::shell
