// Argument helpers with the dispatcher's wording.
#include "brimo/webview/args.h"

#include <cmath>
#include <limits>

#include "internal.h"

namespace brimo::webview {

namespace {

// How the JSON reader names the value it found.
std::string unexpected_text(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + detail::to_json_text(v) + "`";
    case nlohmann::json::value_t::string: return "string " + detail::to_json_text(v);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    // What is left for the default are the library's binary and discarded kinds.
    default: return "bytes";
  }
}

// The wanted type as named in an error. The last branch serves nlohmann::json, whose check in
// type_mismatch never fails, so "any value" reaches no message from there.
template <class T>
constexpr const char* expected_text() {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) return "a string";
  else if constexpr (std::same_as<T, double>) return "f64";
  else if constexpr (std::same_as<T, float>) return "f32";
  else if constexpr (std::same_as<T, std::uint64_t>) return "u64";
  else if constexpr (std::same_as<T, std::int64_t>) return "i64";
  else if constexpr (std::same_as<T, bool>) return "a boolean";
  else return "any value";
}

// For a value of the wrong kind: 5 where a string is wanted gives "invalid type: integer `5`,
// expected a string".
std::string invalid_type(const nlohmann::json& v, const char* expected) {
  return "invalid type: " + unexpected_text(v) + ", expected " + expected;
}
// For an integer outside the wanted range: -1 for an unsigned argument gives "invalid value:
// integer `-1`, expected u64".
std::string invalid_value(const nlohmann::json& v, const char* expected) {
  return "invalid value: " + unexpected_text(v) + ", expected " + expected;
}

// Call this only after type_mismatch<T> found nothing: get() throws on a wrong kind, and would
// silently wrap a negative number into a u64. The string_view form borrows the text held in the
// JSON value, so it must not outlive the payload.
template <class T>
T convert(const nlohmann::json& v) {
  if constexpr (std::same_as<T, nlohmann::json>) return v;
  else if constexpr (std::same_as<T, std::string>) return v.get<std::string>();
  else if constexpr (std::same_as<T, std::string_view>) return v.get_ref<const std::string&>();
  else if constexpr (std::same_as<T, double>) return v.get<double>();
  else if constexpr (std::same_as<T, float>) {
    // Round to nearest; a magnitude beyond float's range becomes infinity
    // (the plain cast would be undefined there).
    const double d = v.get<double>();
    constexpr double kMax = std::numeric_limits<float>::max();
    // The sum is 2^128 - 2^103, exact in a double. A tie there rounds to infinity, hence >= in the
    // next test.
    constexpr double kOverflow = kMax + 0x1p103;  // FLT_MAX plus half its last unit
    if (std::fabs(d) >= kOverflow) return std::copysign(std::numeric_limits<float>::infinity(), d);
    // Just above the largest float but under the halfway point, the nearest float is still the
    // largest one: 3.4028235e38 lands here. The sign is kept.
    if (std::fabs(d) > kMax) return static_cast<float>(std::copysign(kMax, d));
    return static_cast<float>(d);
  }
  else if constexpr (std::same_as<T, std::uint64_t>) return v.get<std::uint64_t>();
  else if constexpr (std::same_as<T, std::int64_t>) return v.get<std::int64_t>();
  else return v.get<bool>();
}

// Three outcomes: an error, a null pointer for an absent optional key, or a pointer into the
// payload, which the caller borrows.
template <class T>
Result<const nlohmann::json*> lookup(std::string_view command, const Payload& payload, std::string_view key,
                                     bool required) {
  // Tested before `required` is looked at, so a bytes payload is an error for optional arguments
  // too.
  if (std::holds_alternative<Bytes>(payload))
    return std::unexpected(invalid_args(command, key,
                                        "command " + std::string(command) + " expected a value for key " +
                                            std::string(key) + " but the IPC call used a bytes payload"));
  const auto& json = std::get<nlohmann::json>(payload);
  const nlohmann::json* found = nullptr;
  // A body that is not an object, such as an array or null, counts as having no keys.
  if (json.is_object()) {
    auto it = json.find(std::string(key));
    if (it != json.end()) found = &*it;
  }
  if (!found) {
    if (!required) return nullptr;
    return std::unexpected(invalid_args(
        command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  // A key present with the value null is still found; the callers decide what null means.
  return found;
}

}  // namespace

std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

template <ArgType T>
std::optional<std::string> type_mismatch(const nlohmann::json& v) {
  const char* expected = expected_text<T>();
  if constexpr (std::same_as<T, nlohmann::json>) {
    // Anything goes, null included.
    return std::nullopt;
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    if (!v.is_string()) return invalid_type(v, expected);
  } else if constexpr (std::same_as<T, double> || std::same_as<T, float>) {
    // Integers pass as well: 3 is accepted and becomes 3.0.
    if (!v.is_number()) return invalid_type(v, expected);
  } else if constexpr (std::same_as<T, std::uint64_t>) {
    // is_number_integer() holds for both signed and unsigned storage, so negatives must be caught
    // first or the next test would let them through. A non-negative number in signed storage is
    // accepted.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
      return invalid_value(v, expected);
    if (!v.is_number_integer()) return invalid_type(v, expected);
  } else if constexpr (std::same_as<T, std::int64_t>) {
    // 9223372036854775807 passes; one more would wrap to a negative number in convert.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return invalid_value(v, expected);
    // Floating-point storage is refused even for whole numbers. The body reader stores 1.0 that
    // way, and integers too large for 64 bits.
    if (!v.is_number_integer()) return invalid_type(v, expected);
  } else {
    if (!v.is_boolean()) return invalid_type(v, expected);
  }
  return std::nullopt;
}

template <ArgType T>
Result<T> required_arg(std::string_view command, const Payload& payload, std::string_view key) {
  // With `required` set, a successful lookup never holds null, so both dereferences below are
  // valid.
  auto found = lookup<T>(command, payload, key, true);
  if (!found) return std::unexpected(found.error());
  if (auto bad = type_mismatch<T>(**found)) return std::unexpected(invalid_args(command, key, *bad));
  return convert<T>(**found);
}

template <ArgType T>
Result<std::optional<T>> optional_arg(std::string_view command, const Payload& payload, std::string_view key) {
  auto found = lookup<T>(command, payload, key, false);
  if (!found) return std::unexpected(found.error());
  // An absent key and an explicit null both give an empty optional, even when T is nlohmann::json.
  // A value of the wrong type is still an error.
  if (!*found || (*found)->is_null()) return std::optional<T>();
  if (auto bad = type_mismatch<T>(**found)) return std::unexpected(invalid_args(command, key, *bad));
  return std::optional<T>(convert<T>(**found));
}

template <ArgType T>
Result<T> required_arg(const Invoke& invoke, std::string_view key) {
  return required_arg<T>(invoke.command, invoke.payload, key);
}

template <ArgType T>
Result<std::optional<T>> optional_arg(const Invoke& invoke, std::string_view key) {
  return optional_arg<T>(invoke.command, invoke.payload, key);
}

// The templates are defined in this source file, so other sources can link only against the types
// instantiated here. A new type also needs its own branch in expected_text, type_mismatch and
// convert, where the final else would otherwise take it.
#define WEFT_ARG_TYPE(T)                                                                              \
  template std::optional<std::string> type_mismatch<T>(const nlohmann::json&);                       \
  template Result<T> required_arg<T>(std::string_view, const Payload&, std::string_view);            \
  template Result<std::optional<T>> optional_arg<T>(std::string_view, const Payload&, std::string_view); \
  template Result<T> required_arg<T>(const Invoke&, std::string_view);                               \
  template Result<std::optional<T>> optional_arg<T>(const Invoke&, std::string_view);

WEFT_ARG_TYPE(std::string)
WEFT_ARG_TYPE(std::string_view)
WEFT_ARG_TYPE(double)
WEFT_ARG_TYPE(float)
WEFT_ARG_TYPE(std::uint64_t)
WEFT_ARG_TYPE(std::int64_t)
WEFT_ARG_TYPE(bool)
WEFT_ARG_TYPE(nlohmann::json)

#undef WEFT_ARG_TYPE

}  // namespace brimo::webview
