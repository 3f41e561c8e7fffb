// The page scripts with this run's secrets in place: the page API (the
// page's own world) and the sender (our own script world).
#include <cstddef>

#include "internal.h"

namespace brimo::embedded {
extern const unsigned char weft_page_api[];
extern const std::size_t weft_page_api_size;
extern const unsigned char weft_sender[];
extern const std::size_t weft_sender_size;
}  // namespace brimo::embedded

namespace brimo::webview::detail {

namespace {

void fill(std::string& script, std::string_view placeholder, std::string_view value) {
  if (auto at = script.find(placeholder); at != std::string::npos) script.replace(at, placeholder.size(), value);
}

}  // namespace

std::string page_api_script(std::string_view key, std::string_view line_token) {
  std::string script(reinterpret_cast<const char*>(embedded::weft_page_api), embedded::weft_page_api_size);
  fill(script, "@WEFT_INVOKE_KEY@", key);
  fill(script, "@WEFT_LINE_TOKEN@", line_token);
  return script;
}

std::string sender_script(std::string_view line_token) {
  std::string script(reinterpret_cast<const char*>(embedded::weft_sender), embedded::weft_sender_size);
  fill(script, "@WEFT_LINE_TOKEN@", line_token);
  return script;
}

}  // namespace brimo::webview::detail
