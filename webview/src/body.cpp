#include "internal.h"
namespace brimo::webview::detail {
std::optional<nlohmann::json> parse_call_body(std::string_view text, std::size_t) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}
}
