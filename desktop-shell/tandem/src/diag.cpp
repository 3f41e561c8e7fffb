#include "brimo/tandem/diag.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace brimo::tandem {

void diag_line(std::string_view message) {
  static std::mutex mutex;
  std::string line;
  line.reserve(16 + message.size());
  line.append("[brimo-signin] ").append(message).push_back('\n');
  std::lock_guard lock(mutex);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace brimo::tandem
