/*
 * Runs a child in its own process group, collects its output in memory and ends it on request.
 * Process::start spawns the child and builds a State with three threads: two readers fill the
 * output buffers and a waiter records the exit status. They share one mutex and one condition
 * variable, on which wait and wait_output sleep. The threads hold a plain pointer to the State, so
 * terminate and then State::join must run before it goes away, as the destructor and move
 * assignment do.
 */
#include "brimo/e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace brimo::e2e {

std::string ExitStatus::describe() const {
  if (exited) return "exit " + std::to_string(code);
  const char* name = strsignal(signal);
  return "signal " + std::to_string(signal) + " (" + (name ? name : "?") + ")";
}

struct Process::State {
  pid_t pid = -1;
  mutable std::mutex mu;
  std::condition_variable changed;
  std::string out, err;
  bool out_closed = false, err_closed = false;
  std::optional<ExitStatus> status;
  std::thread out_reader, err_reader, waiter;
  int stop_pipe[2] = {-1, -1};  // written to end the readers early

  ~State() {
    for (int fd : stop_pipe) {
      if (fd >= 0) ::close(fd);
    }
  }

  void read_loop(int fd, Stream which) {
    char buf[4096];
    for (;;) {
      // Polling both descriptors lets join end this loop while some process still holds the stream
      // open; a blocking read alone would not return then.
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      ssize_t n = 0;
      // Stream data goes before the stop byte: n stays 0 when poll reports nothing for the stream,
      // so output already in the pipe is still stored. After a hang-up, read returns the remaining
      // bytes first and then 0.
      if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
      }
      std::lock_guard lock(mu);
      if (n <= 0) {
        (which == Stream::Out ? out_closed : err_closed) = true;
        changed.notify_all();
        break;
      }
      (which == Stream::Out ? out : err).append(buf, static_cast<std::size_t>(n));
      changed.notify_all();
    }
    ::close(fd);
  }

  void wait_loop() {
    // Wait without reaping first, so the pid (and its group) cannot be reused
    // while a signal might still be sent to it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    // The lock covers both the reaping and the setting of status. signal_group takes the same
    // lock, so it meets either an unreaped pid or a set status; without it a signal could reach a
    // pid that already belongs to another process.
    std::lock_guard lock(mu);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    ExitStatus st;
    if (WIFEXITED(raw)) {
      st.exited = true;
      st.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
      st.signal = WTERMSIG(raw);
    }
    status = st;
    changed.notify_all();
  }

  void signal_group(int sig) {
    std::lock_guard lock(mu);
    if (!status) ::kill(-pid, sig);
  }

  // After the end of the process: its streams close when the last process
  // holding them ends. Children left in its group are killed; a stream still
  // held open by a process outside the group is let go after a while.
  void join() {
    if (waiter.joinable()) waiter.join();
    auto closed = [&] { return out_closed && err_closed; };
    bool all_closed;
    {
      std::unique_lock lock(mu);
      if (!changed.wait_for(lock, std::chrono::seconds(2), closed)) {
        ::kill(-pid, SIGKILL);
        changed.wait_for(lock, std::chrono::seconds(3), closed);
      }
      all_closed = closed();
    }
    if (!all_closed) {
      // Nobody reads this byte, so the pipe stays readable and one write wakes both readers.
      char c = 1;
      [[maybe_unused]] auto w = ::write(stop_pipe[1], &c, 1);
    }
    for (std::thread* t : {&out_reader, &err_reader}) {
      if (t->joinable()) t->join();
    }
  }
};

Process::Process(std::shared_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The old process is ended and its threads joined first: destroying a State whose threads are
    // still joinable would call std::terminate.
    if (s_) {
      terminate();
      s_->join();
    }
    s_ = std::move(other.s_);
  }
  return *this;
}

Process::~Process() {
  if (!s_) return;
  terminate();
  s_->join();
}

std::expected<Process, std::string> Process::start(const std::string& program,
                                                   const std::vector<std::string>& args, const Env& env,
                                                   const std::string& cwd) {
  // Environment: inherited, then the changes.
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : env) {
    // An entry without a value removes the inherited variable, while an empty string keeps it set
    // but empty.
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  // The pointers are taken once env_text is complete, since a growing vector moves its strings and
  // could leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of other processes spawned meanwhile, where a stray write
  // end would hold the stream open. The copies that dup2 makes at 1 and 2 do not carry the flag,
  // so the child keeps those.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group whose id is its pid, which kill(-pid) relies
  // on.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
               : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number instead of setting errno. The write ends are closed by
  // now on both paths; if this process kept one, its reader would not see the end of the stream.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected("cannot start " + program + ": " + std::strerror(rc));
  }

  auto s = std::make_shared<State>();
  s->pid = pid;
  if (::pipe2(s->stop_pipe, O_CLOEXEC) != 0) {
    s->stop_pipe[0] = s->stop_pipe[1] = -1;
  }
  s->out_reader = std::thread([s = s.get(), fd = out_pipe[0]] { s->read_loop(fd, Stream::Out); });
  s->err_reader = std::thread([s = s.get(), fd = err_pipe[0]] { s->read_loop(fd, Stream::Err); });
  s->waiter = std::thread([s = s.get()] { s->wait_loop(); });
  return Process(std::move(s));
}

pid_t Process::pid() const { return s_->pid; }

bool Process::running() const {
  std::lock_guard lock(s_->mu);
  return !s_->status;
}

std::optional<ExitStatus> Process::status() const {
  std::lock_guard lock(s_->mu);
  return s_->status;
}

// Returns nothing when the process outlives timeout. Otherwise the call may last up to 2 s beyond
// the end of the process, and the status is returned even if a stream is still open.
std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_->mu);
  if (!s_->changed.wait_for(lock, timeout, [&] { return s_->status.has_value(); })) return std::nullopt;
  // Let the readers take in what the process wrote before it ended (a child
  // that still holds the streams open is not waited for long).
  s_->changed.wait_for(lock, std::chrono::seconds(2), [&] { return s_->out_closed && s_->err_closed; });
  return s_->status;
}

std::string Process::out() const {
  std::lock_guard lock(s_->mu);
  return s_->out;
}

std::string Process::err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

// Searches the whole buffer, so text that arrived before the call counts. A closed stream ends the
// wait early because nothing more can arrive; false means a timeout or a close without the text.
bool Process::wait_output(std::string_view text, std::chrono::milliseconds timeout, Stream which) {
  std::unique_lock lock(s_->mu);
  bool found = false;
  s_->changed.wait_for(lock, timeout, [&] {
    const std::string& buf = which == Stream::Out ? s_->out : s_->err;
    bool closed = which == Stream::Out ? s_->out_closed : s_->err_closed;
    found = buf.find(text) != std::string::npos;
    return found || closed;
  });
  return found;
}

void Process::send_signal(int sig) { s_->signal_group(sig); }

void Process::terminate(std::chrono::milliseconds grace) {
  if (!s_) return;
  s_->signal_group(SIGTERM);
  if (wait(grace)) {
    return;
  }
  s_->signal_group(SIGKILL);
  wait(std::chrono::seconds(30));
}

}  // namespace brimo::e2e
