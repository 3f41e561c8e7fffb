// The end of the process on a failure it cannot go on from.
#pragma once

#include <string_view>

namespace brimo::os {

// Writes `message` and a line feed to standard error in one write and ends
// the process at once with a failure status, without clean-up.
[[noreturn]] void fatal(std::string_view message);

}  // namespace brimo::os
