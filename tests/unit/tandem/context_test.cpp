/*
 * Tests the sign-in error codes, the standard context, sign-out through forget_shared and the
 * diagnostic line writer. A sign-out test builds a Fixture, seeds its in-memory store or its
 * directory, calls forget_shared once, and then compares the result with what is left in the store
 * and in the files signed-out-at and device.lock. The diagnostic tests replace file descriptor 2
 * with a pipe, so they judge the bytes that arrive there. One of them does so in a forked child,
 * because a broken pipe can kill the process that writes to it.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <vector>

#include "brimo/tandem/context.h"
#include "brimo/tandem/diag.h"
#include "brimo/tandem/signin_dir.h"
#include "test_support.h"

namespace {

using brimo::tandem::SigninContext;
using brimo::tandem::SigninError;
using tandem_test::MemoryStore;
using tandem_test::TempDir;

TEST(SigninError, CodeTexts) {
  EXPECT_EQ(code_text(SigninError::busy()), "busy");
  EXPECT_EQ(code_text(SigninError::refused()), "refused");
  EXPECT_EQ(code_text(SigninError::no_vault()), "no-vault");
  EXPECT_EQ(code_text(SigninError::other("bad-ticket")), "bad-ticket");
  EXPECT_EQ(SigninError::busy().kind(), SigninError::Kind::Busy);
  // The kind stays Other whatever text is passed in; code_text hands that text back unchanged.
  EXPECT_EQ(SigninError::other("unavailable").kind(), SigninError::Kind::Other);
}

TEST(SigninContext, StandardContext) {
  // Must be set before standard() runs, because the context takes its directory from this
  // variable.
  tandem_test::ScopedEnv dir("BRIMO_SIGNIN_DIR", "/some/dir");
  const auto ctx = SigninContext::standard();
  EXPECT_EQ(ctx.dir, "/some/dir");
  EXPECT_EQ(ctx.lock_timeout, std::chrono::seconds(3));
  EXPECT_EQ(ctx.ids.account, "shared");
  EXPECT_EQ(ctx.store, &brimo::credstore::system_store());
}

// A context on a temporary directory and an in-memory store whose client
// reaches nothing (loopback port 1 refuses at once).
struct Fixture {
  // Declaration order matters: ctx is built from dir.path() and the address of store, so both have
  // to exist before it and outlive it. A copied Fixture would still point at the first one's
  // store.
  TempDir dir;
  MemoryStore store;
  SigninContext ctx{dir.path(), std::chrono::milliseconds(300), brimo::tandem::store_ids(),
                    brimo::tandem::SigninClient({.origin = "https://127.0.0.1:1", .ca_file = {}}),
                    &store};
  // MemoryStore files an item under account, dot, service. A seed under another key would not be
  // found by the code under test.
  std::string key() const { return "shared." + ctx.ids.service; }
};

TEST(ForgetShared, WithoutRecordSucceedsFalseAndAdvancesMarker) {
  Fixture f;
  const auto result = forget_shared(f.ctx);
  ASSERT_TRUE(result.has_value());
  // The outer result says whether the sign-out worked, the inner bool whether a usable record was
  // there.
  EXPECT_FALSE(*result);
  EXPECT_EQ(f.store.removes, 1);
  // A directory without a marker reads as 0, so a value above 0 shows that the marker was written.
  EXPECT_GT(brimo::tandem::read_signed_out_at(f.dir.path()), 0);
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "device.lock"));
}

TEST(ForgetShared, InvalidRecordIsDeletedAsNone) {
  Fixture f;
  // Version 2 is not a valid record, so the answer is false as for an empty store, yet the item
  // still has to go.
  f.store.items[f.key()] = "{\"v\":2}";
  const auto result = forget_shared(f.ctx);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_TRUE(f.store.items.empty());
}

TEST(ForgetShared, RecordWithServiceDownStillSignsOut) {
  Fixture f;
  f.store.items[f.key()] = brimo::tandem::SharedRecord::create("u", "tok_0123456789abcdef")->to_json();
  const auto result = forget_shared(f.ctx);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  EXPECT_TRUE(f.store.items.empty());
  EXPECT_GT(brimo::tandem::read_signed_out_at(f.dir.path()), 0);
}

TEST(ForgetShared, LockHeldIsBusyAndChangesNothing) {
  Fixture f;
  f.store.items[f.key()] = "kept";
  tandem_test::write_file(f.dir.path() / "signed-out-at", "5\n");
  // Just written, so the file counts as a live holder's and the call gives up after the fixture's
  // 300 ms.
  tandem_test::write_file(f.dir.path() / "device.lock", "1\n");
  const auto result = forget_shared(f.ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SigninError::busy());
  // Zero reads and removes show that the lock comes before any use of the store.
  EXPECT_EQ(f.store.reads + f.store.removes, 0);
  EXPECT_EQ(f.store.items.at(f.key()), "kept");
  EXPECT_EQ(tandem_test::read_file(f.dir.path() / "signed-out-at"), "5\n");
  EXPECT_TRUE(std::filesystem::exists(f.dir.path() / "device.lock"));
}

TEST(ForgetShared, StoreFailuresAreNoVaultWithoutMarker) {
  // The first pass fails the read, so no remove is tried. The second lets the read through and
  // fails the remove, which is still counted as one attempt.
  for (const bool read_fails : {true, false}) {
    Fixture f;
    f.store.fail_read = read_fails;
    f.store.fail_remove = !read_fails;
    const auto result = forget_shared(f.ctx);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SigninError::no_vault());
    EXPECT_EQ(f.store.removes, read_fails ? 0 : 1);
    EXPECT_EQ(brimo::tandem::read_signed_out_at(f.dir.path()), 0);
    EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "device.lock"));
  }
}

// Runs `fn` with standard error sent into a pipe and returns what arrived.
std::string capture_stderr(auto&& fn) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  std::string out;
  // Has to drain the pipe while fn runs: the threaded test below writes 400 lines of 225 bytes,
  // 90000 in all, more than the 65536 a Linux pipe holds by default.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Can return only because restoring descriptor 2 closed the last write end, which makes read
  // give 0. The text is complete only after this join.
  reader.join();
  ::close(fds[0]);
  return out;
}

TEST(DiagLine, OneWholeLinePerMessage) {
  EXPECT_EQ(capture_stderr([] { brimo::tandem::diag_line("start: shared session \u2192 ticket hand-off"); }),
            "[brimo-signin] start: shared session \xe2\x86\x92 ticket hand-off\n");

  const std::string out = capture_stderr([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        // Each thread repeats its own letter, for example 200 times 'd' for thread 3, so a line
        // mixed from two threads shows up.
        const std::string msg = "thread " + std::to_string(t) + " " + std::string(200, 'a' + t);
        for (int i = 0; i < 50; ++i) brimo::tandem::diag_line(msg);
      });
    }
    for (auto& th : threads) th.join();
  });
  std::size_t lines = 0, pos = 0;
  while (pos < out.size()) {
    const auto end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(pos, end - pos);
    ASSERT_EQ(line.rfind("[brimo-signin] thread ", 0), 0u) << line;
    // The prefix checked above is 22 characters long, so index 22 is the thread digit; '3' - '0'
    // gives 3 and with it the letter 'd'.
    const char t = line[22];
    EXPECT_EQ(line, "[brimo-signin] thread " + std::string(1, t) + " " + std::string(200, 'a' + (t - '0')));
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 400u);
}

TEST(DiagLine, AStandardErrorNobodyReadsDropsTheLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // An ignored SIGPIPE would be inherited over fork and hide the problem. With the default
    // action, an unguarded write to the readerless pipe kills the child, and WIFEXITED below turns
    // false.
    std::signal(SIGPIPE, SIG_DFL);
    ::dup2(fds[1], STDERR_FILENO);
    brimo::tandem::diag_line("start: own sign-in (no-record)");
    brimo::tandem::diag_line("mint: shared record written");
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
