#pragma once

#include <string_view>

namespace brimo::context::detail {

// A built-in value that does not parse: one line on stderr, then the
// process ends. Never happens with the values this program is built with.
[[noreturn]] void fatal_unparsable(std::string_view what);

}  // namespace brimo::context::detail
