// Result types of the web-view framework: every operation that can fail
// returns a value or an error text that is ready to be shown (no exceptions
// leave the framework).
#pragma once

#include <expected>
#include <string>

namespace brimo::webview {

// Success or the display text of the failure.
using Status = std::expected<void, std::string>;

template <class T>
using Result = std::expected<T, std::string>;

// Texts of the framework's own failures.
namespace errors {
inline constexpr const char* kLoopGone = "the event loop is gone";
// "window <label> is closed"
std::string window_closed(const std::string& label);
// "a window with the label `<label>` already exists"
std::string duplicate_label(const std::string& label);
}  // namespace errors

}  // namespace brimo::webview
