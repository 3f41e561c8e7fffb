// A child process for end-to-end tests: started with its own arguments and
// environment, stdout and stderr captured into strings by reader threads,
// waited for with a time-out, and ended (with its whole process group) when
// the Process object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimo::e2e {

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int code = -1;        // the exit status when `exited`
  int signal = 0;       // the signal otherwise
  bool success() const { return exited && code == 0; }
  std::string describe() const;  // "exit 0", "signal 9 (Killed)"
};

// Changes to the inherited environment: a value sets the variable,
// nullopt removes it.
using Env = std::map<std::string, std::optional<std::string>>;

enum class Stream { Out, Err };

class Process {
 public:
  // Starts `program` (a path, or a name looked up on PATH) with argv[1..] =
  // args, stdin from /dev/null, in a process group of its own.
  static std::expected<Process, std::string> start(const std::string& program,
                                                   const std::vector<std::string>& args = {},
                                                   const Env& env = {}, const std::string& cwd = {});

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();  // terminate() when still running, then joins the reader threads

  pid_t pid() const;
  bool running() const;
  // The exit status once the process has ended.
  std::optional<ExitStatus> status() const;
  // Waits for the end; nullopt when it is still running after `timeout`.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);

  // What the process wrote so far.
  std::string out() const;
  std::string err() const;
  // Waits until the stream contains `text`; false after `timeout` or when the
  // process ended (and its stream closed) without writing it.
  bool wait_output(std::string_view text, std::chrono::milliseconds timeout, Stream which = Stream::Err);

  // SIGTERM to the process group, SIGKILL after `grace`; waits for the end.
  void terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));
  void send_signal(int sig);  // to the process group, while it runs

  struct State;

 private:
  explicit Process(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace brimo::e2e
