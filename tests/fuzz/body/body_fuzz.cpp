// libFuzzer target: the call-body parser accepts exactly the texts the JSON
// library's strict parser accepts (nested at most as deep as the limit) and
// gives the same values (body_reference.h). The first byte picks the
// nesting limit (0 to 7, or the real one), so the limit's edge is reached
// by short inputs too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "body_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = data[0] < 0x80 ? data[0] % 8 : brimo::webview::detail::kMaxBodyDepth;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (const auto differs = brimo::webview::body_reference::disagreement(text, limit)) {
    std::fprintf(stderr, "body fuzz (limit %zu): %s\n", limit, differs->c_str());
    std::abort();
  }
  return 0;
}
