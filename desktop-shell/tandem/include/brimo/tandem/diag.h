// Diagnostic lines of the sign-in paths on standard error.
#pragma once

#include <string_view>

namespace brimo::tandem {

// Writes "[brimo-signin] " + message + LF to standard error as one write(2)
// under a process-wide lock, so lines of concurrent threads never mix.
// A line that cannot be written is dropped (see write_whole). Never pass a
// token or a ticket.
void diag_line(std::string_view message);

// Writes the whole text to `fd`, again after an interruption; on any other
// failure the rest is dropped and the result is false. A stream that nobody
// reads (a pipe whose reader is gone) fails the write instead of ending the
// process with SIGPIPE: the signal is held back from this thread during
// the write, and one the write raised is taken back.
bool write_whole(int fd, std::string_view text);

}  // namespace brimo::tandem
