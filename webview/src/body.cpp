// The body parsing step of a page call: JSON text to the value the commands
// read their arguments from. Nesting is limited here, before anything
// recursive (argument copies, serialisation to pages) ever sees the value:
// a body nested deeper than kMaxBodyDepth is refused like any other body
// that is not JSON. The parser itself keeps its own stack on the heap.
#include "internal.h"

namespace brimo::webview::detail {

namespace {

using nlohmann::json;

// Builds the value from the parser's events; stops the parse at the first
// object or array that would open level max_depth + 1.
class Builder {
 public:
  Builder(json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(json::number_integer_t v) { return add(v); }
  bool number_unsigned(json::number_unsigned_t v) { return add(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(v); }
  bool string(json::string_t& v) { return add(std::move(v)); }
  bool binary(json::binary_t&) { return false; }  // not in JSON text
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(json::string_t& k) {
    slot_ = &(*open_.back())[std::move(k)];  // a repeated key keeps its last value
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  // Where the next value goes: the root, the end of the open array, or the
  // slot of the open object's last key.
  json* place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool add(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json::value_t type) {
    if (open_.size() >= max_depth_) return false;
    open_.push_back(place(json(type)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json& root_;
  std::size_t max_depth_;
  // The open objects and arrays, outermost first. A pointer stays valid
  // while its container is open: values are only added to the innermost.
  std::vector<json*> open_;
  json* slot_ = nullptr;
};

}  // namespace

std::optional<nlohmann::json> parse_call_body(std::string_view text, std::size_t max_depth) {
  json root;
  Builder builder(root, max_depth);
  bool parsed = false;
  try {
    parsed = json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true);
  } catch (const json::exception&) {
    parsed = false;
  }
  if (!parsed) return std::nullopt;
  return root;
}

}  // namespace brimo::webview::detail
