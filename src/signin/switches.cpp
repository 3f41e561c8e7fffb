// The sign-in switches: one operation on the shared sign-in, one line, an
// exit status; no window.
#include <unistd.h>

#include <algorithm>
#include <string>

#include "brimo/tandem/context.h"
#include "brimo/tandem/diag.h"
#include "brimo/tandem/record.h"
#include "brimo/tandem/signin_dir.h"
#include "signin/core.h"
#include "signin/switches.h"

namespace brimo::signin {
namespace {

// Writes the line whole; a stream that cannot be written drops it.
void write_line(int fd, std::string line) {
  line.push_back('\n');
  (void)tandem::write_whole(fd, line);
}

bool has_element(std::span<const std::string> args, std::string_view element) {
  return std::ranges::any_of(args, [element](const std::string& a) { return a == element; });
}

}  // namespace

std::optional<int> run_switches(std::span<const std::string> args) {
  const bool signout = has_element(args, kSignoutSwitch);
  const bool state = has_element(args, kStateSwitch);
  if (!signout && !state) return std::nullopt;

  std::string line;
  int fd = STDOUT_FILENO;
  int status = 0;
  {
    tandem::SigninContext ctx = make_context(tandem::signin_dir());
    if (state) {
      // Reading only: no lock, no request, nothing written. A store that
      // cannot be read counts as signed out.
      const auto loaded = tandem::load_record(ctx);
      const bool signed_in = loaded && loaded->has_value();
      line = std::string("shared sign-in: ") + (signed_in ? "signed in" : "signed out");
    } else if (const auto forgotten = tandem::forget_shared(ctx)) {
      line = std::string("shared sign-in: signed out (") +
             (*forgotten ? "record removed" : "no record") + ")";
    } else {
      line = "shared sign-in: sign-out failed (" + std::string(forgotten.error().code()) + ")";
      fd = STDERR_FILENO;
      status = 2;
    }
  }  // the context is released before the line and the exit
  write_line(fd, std::move(line));
  return status;
}

}  // namespace brimo::signin
