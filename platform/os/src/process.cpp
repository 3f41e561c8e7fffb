// Child processes on POSIX.
//
// The shell is multithreaded (GTK, the async runtime), so between fork() and
// exec() the child may only make async-signal-safe calls: everything the
// child needs (the resolved path, argv, envp, the file descriptors) is made
// ready before fork(), and the child only dup2()s, resets its signal state,
// calls execve() and, on failure, writes errno to a close-on-exec pipe.
#include "brimo/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

extern char** environ;

namespace brimo::os {
namespace {

std::string error_text(int err) { return std::strerror(err); }

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor above the standard ones, so that a dup2() onto 0, 1 or
// 2 in the child can never overwrite a source it still needs (this happens
// when the parent runs with a standard stream closed).
std::expected<Fd, std::string> lift(int fd) {
  if (fd > STDERR_FILENO) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int err = errno;
  ::close(fd);
  if (moved < 0) return std::unexpected(error_text(err));
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(error_text(errno));
  auto r = lift(fds[0]);
  if (!r) {
    ::close(fds[1]);
    return std::unexpected(r.error());
  }
  auto w = lift(fds[1]);
  if (!w) return std::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

std::expected<Fd, std::string> open_null(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_text(errno));
  return lift(fd);
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Resolves the program the way execvp() would, but before fork(): a name
// with a '/' is used as it stands; otherwise each PATH entry is tried in
// order (an empty entry is the current directory).
std::expected<std::string, std::string> resolve_program(const std::string& program) {
  if (program.empty()) return std::unexpected(error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  const char* env_path = std::getenv("PATH");
  std::string_view path = (env_path != nullptr) ? env_path : "/usr/local/bin:/usr/bin:/bin";
  int err = ENOENT;
  while (true) {
    std::size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += program;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) err = EACCES;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::unexpected(error_text(err));
}

// Everything the child needs, made ready before fork().
struct Launch {
  std::string path;
  std::vector<std::string> strings;
  std::vector<char*> argv;
  char** envp = nullptr;
  std::array<int, 3> stdio{-1, -1, -1};  // -1: inherit
};

void fill_argv(Launch& launch, const ProcessSpec& proc) {
  launch.strings.reserve(proc.args.size() + 1);
  launch.strings.push_back(proc.program);
  for (const auto& a : proc.args) launch.strings.push_back(a);
  for (auto& s : launch.strings) launch.argv.push_back(s.data());
  launch.argv.push_back(nullptr);
  launch.envp = environ;
}

// Child side after fork(): async-signal-safe calls only.
[[noreturn]] void exec_child(const Launch& launch, int error_fd) {
  for (int target = 0; target < 3; ++target) {
    int source = launch.stdio[static_cast<std::size_t>(target)];
    if (source >= 0 && ::dup2(source, target) < 0) {
      int err = errno;
      (void)!::write(error_fd, &err, sizeof err);
      ::_exit(127);
    }
  }
  // A signal mask and ignored signals survive exec(); give the program the
  // default state it expects.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  ::execve(launch.path.c_str(), launch.argv.data(), launch.envp);
  int err = errno;
  (void)!::write(error_fd, &err, sizeof err);
  ::_exit(127);
}

// Reads the errno a child reported through the close-on-exec pipe; nothing
// (end of file) means the exec succeeded.
std::optional<int> read_exec_error(int fd) {
  int err = 0;
  std::size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof err) return err;
  return std::nullopt;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Sets up one standard stream of the child. `capture` receives the parent's
// end of a pipe when the stream is captured.
std::expected<void, std::string> prepare_stdio(Stdio mode, int target, Launch& launch,
                                               std::vector<Fd>& child_ends, Fd* capture) {
  auto slot = static_cast<std::size_t>(target);
  switch (mode) {
    case Stdio::Inherit:
      return {};
    case Stdio::Null: {
      auto fd = open_null(target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (!fd) return std::unexpected(fd.error());
      launch.stdio[slot] = fd->get();
      child_ends.push_back(std::move(*fd));
      return {};
    }
    case Stdio::Capture: {
      auto p = make_pipe();
      if (!p) return std::unexpected(p.error());
      if (target == STDIN_FILENO) {
        // An empty standard input: the write end is closed at once.
        launch.stdio[slot] = p->read.get();
        child_ends.push_back(std::move(p->read));
      } else {
        launch.stdio[slot] = p->write.get();
        child_ends.push_back(std::move(p->write));
        if (capture != nullptr) *capture = std::move(p->read);
      }
      return {};
    }
  }
  return {};
}

// Reads both captured streams until each reaches its end, whichever the
// child fills first, so a child writing much to one stream never blocks.
void drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
  std::array<char, 65536> buf{};
  while (out_fd.valid() || err_fd.valid()) {
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    Fd* owners[2] = {nullptr, nullptr};
    std::string* sinks[2] = {nullptr, nullptr};
    if (out_fd.valid()) {
      fds[n] = pollfd{out_fd.get(), POLLIN, 0};
      owners[n] = &out_fd;
      sinks[n] = &out;
      ++n;
    }
    if (err_fd.valid()) {
      fds[n] = pollfd{err_fd.get(), POLLIN, 0};
      owners[n] = &err_fd;
      sinks[n] = &err;
      ++n;
    }
    int ready = ::poll(fds.data(), n, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
      }
    }
  }
}

}  // namespace

std::expected<Finished, std::string> run(const ProcessSpec& proc) {
  Launch launch;
  auto path = resolve_program(proc.program);
  if (!path) return std::unexpected(path.error());
  launch.path = std::move(*path);
  fill_argv(launch, proc);

  std::vector<Fd> child_ends;
  Fd out_read;
  Fd err_read;
  if (auto r = prepare_stdio(proc.in, STDIN_FILENO, launch, child_ends, nullptr); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = prepare_stdio(proc.out, STDOUT_FILENO, launch, child_ends, &out_read); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = prepare_stdio(proc.err, STDERR_FILENO, launch, child_ends, &err_read); !r) {
    return std::unexpected(r.error());
  }
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(error_text(errno));
  if (pid == 0) exec_child(launch, report->write.get());

  child_ends.clear();
  report->write.reset();
  if (auto err = read_exec_error(report->read.get())) {
    wait_for(pid);
    return std::unexpected(error_text(*err));
  }

  Finished done;
  drain(out_read, err_read, done.out, done.err);
  int status = wait_for(pid);
  if (status >= 0 && WIFEXITED(status)) {
    done.exited = true;
    done.status = WEXITSTATUS(status);
  }
  return done;
}

std::expected<void, std::string> start_detached(const ProcessSpec& proc) {
  if (proc.in == Stdio::Capture || proc.out == Stdio::Capture || proc.err == Stdio::Capture) {
    return std::unexpected(std::string("a detached process cannot have a captured stream"));
  }
  Launch launch;
  auto path = resolve_program(proc.program);
  if (!path) return std::unexpected(path.error());
  launch.path = std::move(*path);
  fill_argv(launch, proc);

  std::vector<Fd> child_ends;
  if (auto r = prepare_stdio(proc.in, STDIN_FILENO, launch, child_ends, nullptr); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = prepare_stdio(proc.out, STDOUT_FILENO, launch, child_ends, nullptr); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = prepare_stdio(proc.err, STDERR_FILENO, launch, child_ends, nullptr); !r) {
    return std::unexpected(r.error());
  }
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  // Double fork: the intermediate child starts the program in a new session
  // and ends at once, so the program is adopted by init (or the nearest
  // subreaper), outlives this process and never becomes our zombie.
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(error_text(errno));
  if (pid == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int err = errno;
      (void)!::write(report->write.get(), &err, sizeof err);
      ::_exit(127);
    }
    if (grandchild == 0) exec_child(launch, report->write.get());
    ::_exit(0);
  }

  child_ends.clear();
  report->write.reset();
  wait_for(pid);
  // End of file arrives when the program's exec succeeded (the pipe is
  // close-on-exec) or when it reported why it could not start.
  if (auto err = read_exec_error(report->read.get())) return std::unexpected(error_text(*err));
  return {};
}

}  // namespace brimo::os
