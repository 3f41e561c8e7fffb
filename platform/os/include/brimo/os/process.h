// Child processes: run-and-wait with captured output, and start-and-forget.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace brimo::os {

enum class Stdio {
  Inherit,  // the child shares the parent's stream
  Null,     // /dev/null
  Capture,  // a pipe read to its end by run() (not allowed for start_detached)
};

struct ProcessSpec {
  std::string program;            // looked up on PATH when it holds no '/'
  std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
  Stdio in = Stdio::Inherit;      // Capture on `in` means an empty stdin
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
};

struct Finished {
  bool exited = false;  // ended by exit() rather than by a signal
  int status = -1;      // exit status when `exited`
  std::string out;      // captured standard output (when out == Capture)
  std::string err;      // captured standard error (when err == Capture)
};

// Starts the program and waits for it to end, reading every captured stream
// to its end. Fails with the system's error text when the program cannot be
// started (not found, not executable, ...).
std::expected<Finished, std::string> run(const ProcessSpec& proc);

// Starts the program and does not wait for it: the child is detached (it
// outlives this process and leaves no zombie behind). Fails with the
// system's error text when the program cannot be started.
std::expected<void, std::string> start_detached(const ProcessSpec& proc);

}  // namespace brimo::os
