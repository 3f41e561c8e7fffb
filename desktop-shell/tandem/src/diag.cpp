#include "brimo/tandem/diag.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace brimo::tandem {

bool write_whole(int fd, std::string_view text) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

  bool whole = true;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A SIGPIPE that this write raised is taken back before the signal
      // can be delivered; one that was pending before is left alone.
      if (n < 0 && errno == EPIPE && !already_pending) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
        }
      }
      whole = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return whole;
}

void diag_line(std::string_view message) {
  static std::mutex mutex;
  std::string line;
  line.reserve(16 + message.size());
  line.append("[brimo-signin] ").append(message).push_back('\n');
  std::lock_guard lock(mutex);
  (void)write_whole(STDERR_FILENO, line);
}

}  // namespace brimo::tandem
