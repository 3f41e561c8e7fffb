// The body parsing step of a page call: JSON text to the value the commands
// read their arguments from. Nothing here needs GTK or WebKit, so the parser
// builds and is fuzzed on its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brimo::webview::detail {

// Call bodies are nested at most this deep (an object or an array is one level).
inline constexpr std::size_t kMaxBodyDepth = 128;

// A call's JSON body parsed; nullopt when it is not JSON or is nested deeper
// than `max_depth`. Accepts exactly the text the JSON library's strict parser
// accepts (a leading byte order mark skipped, a NUL byte after the value
// ending the text) and gives the same values: a repeated key keeps its last
// value, integers that fit are unsigned (non-negative) or signed (negative),
// other numbers double precision (a number beyond its range is refused),
// strings valid UTF-8 with escapes decoded (a lone surrogate is refused).
std::optional<nlohmann::json> parse_call_body(std::string_view text, std::size_t max_depth = kMaxBodyDepth);

}  // namespace brimo::webview::detail
