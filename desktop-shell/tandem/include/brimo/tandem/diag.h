// Diagnostic lines of the sign-in paths on standard error.
#pragma once

#include <string_view>

namespace brimo::tandem {

// Writes "[brimo-signin] " + message + LF to standard error as one write(2)
// under a process-wide lock, so lines of concurrent threads never mix.
// Failures to write are ignored. Never pass a token or a ticket.
void diag_line(std::string_view message);

}  // namespace brimo::tandem
