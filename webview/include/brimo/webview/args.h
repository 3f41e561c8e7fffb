// Taking a command's arguments out of its JSON object by name, with the
// dispatcher's error texts:
//   missing:   invalid args `<key>` for command `<command>`: command <command> missing required key <key>
//   mismatch:  invalid args `<key>` for command `<command>`: invalid type: string "x", expected u64
//   bytes:     invalid args `<key>` for command `<command>`: command <command> expected a value
//              for key <key> but the IPC call used a bytes payload
// An optional argument that is missing or JSON null counts as absent; any
// other value must have the right type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brimo/webview/invoke.h"
#include "brimo/webview/result.h"

namespace brimo::webview {

// The types an argument can be read as. `std::string` and
// `std::string_view` accept strings (a view is of the string in the payload,
// valid while the payload lives: a large text is read without a copy);
// `double` and `float` any JSON number (integer or fraction);
// `std::uint64_t` only integers 0..2^64-1; `std::int64_t` integers in its
// range; `bool` only true/false; `nlohmann::json` any value (no type check).
template <class T>
concept ArgType = std::same_as<T, std::string> || std::same_as<T, std::string_view> || std::same_as<T, double> ||
                  std::same_as<T, float> || std::same_as<T, std::uint64_t> || std::same_as<T, std::int64_t> ||
                  std::same_as<T, bool> || std::same_as<T, nlohmann::json>;

// The value under `key`; an error text as above when it is missing or of the
// wrong type, or when the call carried raw bytes.
template <ArgType T>
Result<T> required_arg(const Invoke& invoke, std::string_view key);

// Missing or null: an empty optional.
template <ArgType T>
Result<std::optional<T>> optional_arg(const Invoke& invoke, std::string_view key);

// The same, given the command name and payload directly.
template <ArgType T>
Result<T> required_arg(std::string_view command, const Payload& payload, std::string_view key);
template <ArgType T>
Result<std::optional<T>> optional_arg(std::string_view command, const Payload& payload,
                                      std::string_view key);

// The JSON reader's type-mismatch detail for `value` read as T, e.g.
// "invalid type: string \"x\", expected u64",
// "invalid value: integer `-1`, expected u64",
// "invalid type: floating point `1.5`, expected u64"; nothing when it fits.
template <ArgType T>
std::optional<std::string> type_mismatch(const nlohmann::json& value);

// "invalid args `<key>` for command `<command>`: <detail>"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail);

}  // namespace brimo::webview
