// The reference for the call-body parser: the JSON library's own strict
// parser, with the nesting limit applied to what it gives. The two must
// accept the same texts and give the same values, down to the kind of each
// number (unsigned, signed, floating) and the bits of each double. Used by
// the unit tests and by the fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "body.h"

namespace brimo::webview::body_reference {

// How deep the text nests (an object or an array is one level), read by the
// JSON library's own parser; nothing when it is not JSON. (The depth of the
// value can be less: a repeated key may replace a deep value.)
inline std::optional<std::size_t> text_depth(std::string_view text) {
  struct Counter {
    std::size_t level = 0, deepest = 0;
    bool open() {
      deepest = std::max(deepest, ++level);
      return true;
    }
    bool close() {
      --level;
      return true;
    }
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(nlohmann::json::number_integer_t) { return true; }
    bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
    bool number_float(nlohmann::json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(nlohmann::json::binary_t&) { return true; }
    bool start_object(std::size_t) { return open(); }
    bool key(std::string&) { return true; }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }
  } counter;
  if (!nlohmann::json::sax_parse(text, &counter, nlohmann::json::input_format_t::json, /*strict=*/true))
    return std::nullopt;
  return counter.deepest;
}

// Same kind and same value everywhere; doubles compared bit for bit (so -0.0
// is not 0.0). Without recursion.
inline bool same(const nlohmann::json& a, const nlohmann::json& b) {
  std::vector<std::pair<const nlohmann::json*, const nlohmann::json*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case nlohmann::json::value_t::object: {
        const auto& ox = x->get_ref<const nlohmann::json::object_t&>();
        const auto& oy = y->get_ref<const nlohmann::json::object_t&>();
        if (ox.size() != oy.size()) return false;
        for (auto ix = ox.begin(), iy = oy.begin(); ix != ox.end(); ++ix, ++iy) {
          if (ix->first != iy->first) return false;
          todo.emplace_back(&ix->second, &iy->second);
        }
        break;
      }
      case nlohmann::json::value_t::array:
        if (x->size() != y->size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i) todo.emplace_back(&(*x)[i], &(*y)[i]);
        break;
      case nlohmann::json::value_t::number_float: {
        const double dx = x->get<double>(), dy = y->get<double>();
        if (std::memcmp(&dx, &dy, sizeof dx) != 0) return false;
        break;
      }
      default:
        if (*x != *y) return false;
    }
  }
  return true;
}

// Nothing when the body parser agrees with the reference on `text`, else
// what differs.
inline std::optional<std::string> disagreement(std::string_view text,
                                               std::size_t max_depth = detail::kMaxBodyDepth) {
  nlohmann::json expected = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  const auto depth = text_depth(text);
  const bool accepted = !expected.is_discarded() && depth && *depth <= max_depth;
  const auto got = detail::parse_call_body(text, max_depth);
  // A value that should not be there may hold invalid UTF-8: shown replaced.
  const auto show = [](const nlohmann::json& v) { return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace); };
  if (accepted != got.has_value())
    return std::string(accepted ? "refused a text the reference accepts" : "accepted a text the reference refuses") +
           (got ? ": " + show(*got) : "");
  if (got && !same(*got, expected)) return "values differ: " + show(*got) + " vs " + show(expected);
  return std::nullopt;
}

}  // namespace brimo::webview::body_reference
