// The page API script with this run's invoke key in place.
#include <cstddef>

#include "internal.h"

namespace brimo::embedded {
extern const unsigned char weft_page_api[];
extern const std::size_t weft_page_api_size;
}  // namespace brimo::embedded

namespace brimo::webview::detail {

std::string page_api_script(std::string_view key) {
  std::string script(reinterpret_cast<const char*>(embedded::weft_page_api), embedded::weft_page_api_size);
  constexpr std::string_view placeholder = "@WEFT_INVOKE_KEY@";
  if (auto at = script.find(placeholder); at != std::string::npos) script.replace(at, placeholder.size(), key);
  return script;
}

}  // namespace brimo::webview::detail
