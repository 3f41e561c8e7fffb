// Child processes: start failures, exit status, captured streams and
// detached children.
#include "brimo/os/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using brimo::os::ProcessSpec;
using brimo::os::Stdio;

namespace {

// Returns the string and not the pointer, as mkdtemp has written the final name into the string's
// buffer; the pointer serves only to detect failure.
fs::path make_temp_dir() {
  std::string templ = (fs::temp_directory_path() / "os-test-XXXXXX").string();
  char* made = ::mkdtemp(templ.data());
  EXPECT_NE(made, nullptr);
  return fs::path(templ);
}

// The temporary stream is closed at the end of its statement, before the mode is set. That order
// matters: starting a script that is still open for writing can fail with "Text file busy".
void write_script(const fs::path& path, const std::string& body, fs::perms perms) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, perms);
}

// The three Stdio values stand for stdin, stdout and stderr, in that order.
ProcessSpec shell(std::string script) {
  return ProcessSpec{"sh", {"-c", std::move(script)}, Stdio::Capture, Stdio::Capture, Stdio::Capture};
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    const char* path = std::getenv("PATH");
    // Copied into a string because a later setenv may invalidate the pointer from getenv. PATH
    // belongs to the whole process, so a change left in place would reach the tests that follow.
    saved_path_ = path ? path : "";
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string saved_path_;
};

}  // namespace

TEST_F(ProcessTest, StartFailuresGiveTheSystemErrorText) {
  // The script is valid apart from the missing execute right, so that right alone can cause the
  // failure.
  write_script(dir_ / "not-executable", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {"brimo-no-such-program-here", "No such file or directory"},
      {(dir_ / "missing").string(), "No such file or directory"},
      {(dir_ / "not-executable").string(), "Permission denied"},
      {"", "No such file or directory"},
  };
  // Both ways of starting must report the same text, so a detached start has to learn of a failed
  // exec before it returns. It gets Null streams because it refuses captured ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto r = brimo::os::run(ProcessSpec{c.program, {}, Stdio::Capture, Stdio::Capture, Stdio::Capture});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    auto d = brimo::os::start_detached(ProcessSpec{c.program, {}, Stdio::Null, Stdio::Null, Stdio::Null});
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), c.error);
  }
}

TEST_F(ProcessTest, ProgramIsLookedUpOnPathInOrder) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  // A file of that name without the execute right is skipped.
  write_script(dir_ / "a" / "tool", "echo a", fs::perms::owner_read);
  // echo joins its arguments with spaces, so "x" and the empty argument print as "b x " with a
  // trailing space. Losing the empty argument would lose that space.
  write_script(dir_ / "b" / "tool", "echo b \"$@\"", fs::perms::owner_all);
  ::setenv("PATH", ((dir_ / "a").string() + ":" + (dir_ / "b").string()).c_str(), 1);
  auto r = brimo::os::run(ProcessSpec{"tool", {"x", ""}, Stdio::Capture, Stdio::Capture, Stdio::Capture});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "b x \n");
}

TEST_F(ProcessTest, ExitStatusAndSignal) {
  // 0 and 255 are the ends of the range that an exit status can carry.
  for (int code : {0, 1, 7, 255}) {
    auto r = brimo::os::run(shell("exit " + std::to_string(code)));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->exited);
    EXPECT_EQ(r->status, code);
  }
  // $$ is the shell's own process id, so the shell dies from the signal and has no exit status to
  // report.
  auto killed = brimo::os::run(shell("kill -TERM $$"));
  ASSERT_TRUE(killed.has_value()) << killed.error();
  EXPECT_FALSE(killed->exited);
}

TEST_F(ProcessTest, ArgumentsArePassedVerbatim) {
  // printf repeats its format for each remaining argument, so every argument shows up in its own
  // brackets. No shell is involved, which is why $HOME stays as written.
  auto r = brimo::os::run(ProcessSpec{"printf", {"[%s]", "-x", "a b", "", "$HOME", "--"},
                                      Stdio::Capture, Stdio::Capture, Stdio::Capture});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "[-x][a b][][$HOME][--]");
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsIsCapturedWhole) {
  // Far more than a pipe buffer on each stream, the streams alternating, so
  // reading one stream to its end before the other would block for ever.
  const char* script =
      "i=0; while [ $i -lt 4 ]; do "
      "head -c 300000 /dev/zero | tr '\\0' e >&2; "
      "head -c 300000 /dev/zero | tr '\\0' o; "
      "i=$((i+1)); done";
  auto r = brimo::os::run(shell(script));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->status, 0);
  // Four rounds of 300000 bytes make 1200000 on each stream; the different letters would reveal
  // output that landed on the wrong one.
  EXPECT_EQ(r->out, std::string(1200000, 'o'));
  EXPECT_EQ(r->err, std::string(1200000, 'e'));
}

TEST_F(ProcessTest, CapturedStdinIsEmptyAndNullDiscards) {
  // cat ends only at end of input, so the test would hang if the child's captured stdin were left
  // open.
  auto r = brimo::os::run(ProcessSpec{"sh", {"-c", "cat; echo done; echo gone >&2"},
                                      Stdio::Capture, Stdio::Capture, Stdio::Null});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "done\n");
  EXPECT_EQ(r->err, "");
}

TEST_F(ProcessTest, DetachedRefusesCapturedStreams) {
  // The program itself could be started, so the refusal comes from the single captured stream.
  auto r = brimo::os::start_detached(ProcessSpec{"true", {}, Stdio::Null, Stdio::Capture, Stdio::Null});
  EXPECT_FALSE(r.has_value());
}

TEST_F(ProcessTest, DetachedChildRunsAndIsNotOurZombie) {
  fs::path report = dir_ / "report";
  // The report is written under another name and then moved, so the polling loop below cannot see
  // it half written. exec keeps the process id, so the reported $$ is also that of the running
  // sleep.
  std::string script = "echo \"$$ $PPID\" > '" + report.string() + ".tmp'; mv '" + report.string() +
                       ".tmp' '" + report.string() + "'; exec sleep 60";
  auto r = brimo::os::start_detached(ProcessSpec{"sh", {"-c", script}, Stdio::Null, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(r.has_value()) << r.error();

  // The intermediate process has been reaped already: we have no child left.
  errno = 0;
  // A result of 0 would mean a child that is still running, and a positive one a child that had
  // not been reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // Generous bound for a loaded machine; the file appears within moments.
  for (int i = 0; i < 600 && !fs::exists(report); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fs::exists(report));
  std::istringstream in(read_all(report));
  pid_t pid = 0;
  pid_t parent = 0;
  in >> pid >> parent;
  // Guards the kill calls below: with pid 0 they would signal this test's own process group.
  ASSERT_GT(pid, 0);
  EXPECT_NE(parent, ::getpid());
  // A session of its own keeps the child apart from the terminal session of the test.
  EXPECT_NE(::getsid(pid), ::getsid(0));
  // It is still running, and not ours to reap.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  ::kill(pid, SIGTERM);
}
