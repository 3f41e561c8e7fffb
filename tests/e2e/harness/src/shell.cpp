#include "brimo/e2e/shell.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include <unistd.h>

#include "brimo/e2e/test.h"

#ifndef BRIMO_E2E_SHELL_DEFAULT
#error "BRIMO_E2E_SHELL_DEFAULT must name the shell executable"
#endif
#ifndef BRIMO_E2E_ARTIFACTS_DEFAULT
#error "BRIMO_E2E_ARTIFACTS_DEFAULT must name the artifact folder"
#endif

namespace brimo::e2e {

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string safe_name(std::string_view s) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative char values, which bytes of
  // UTF-8 text can be. "a/b c" becomes "a_b_c", so the result is one path component.
  for (unsigned char c : s) out += (std::isalnum(c) || c == '.' || c == '-' || c == '_') ? char(c) : '_';
  return out.empty() ? "unnamed" : out;
}

}  // namespace

std::string shell_path() { return env_or("BRIMO_E2E_SHELL", BRIMO_E2E_SHELL_DEFAULT); }

std::expected<Process, std::string> start_shell(const std::vector<std::string>& args, const Env& env) {
  return Process::start(shell_path(), args, env);
}

std::filesystem::path sandbox_tmp() {
  return env_or("BRIMO_E2E_TMP", "");
}

std::expected<std::filesystem::path, std::string> write_stub(std::string_view name, std::string_view script) {
  if (sandbox_tmp().empty()) return std::unexpected("BRIMO_E2E_TMP is not set (not inside the sandbox?)");
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return std::unexpected("bad stand-in name: " + std::string(name));
  }
  std::filesystem::path dir = sandbox_tmp() / "bin";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path file = dir / std::string(name);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << "#!/bin/sh\n" << script << "\n";
  // Closing before the check brings out errors from the final flush, which would otherwise go
  // unnoticed.
  out.close();
  if (!out) return std::unexpected("cannot write " + file.string());
  std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec,
                               ec);
  if (ec) return std::unexpected("cannot make " + file.string() + " executable: " + ec.message());
  return file;
}

Env stubs_env() {
  std::string path = env_or("PATH", "/usr/local/bin:/usr/bin:/bin");
  return {{"PATH", (sandbox_tmp() / "bin").string() + ":" + path}};
}

std::filesystem::path artifact_dir() {
  std::filesystem::path root = env_or("BRIMO_E2E_ARTIFACTS", BRIMO_E2E_ARTIFACTS_DEFAULT);
  std::string name = "no-test";
  // Outside a running test the name stays "no-test". With module "m", suite "S" and test "T" the
  // folder is "m.S.T"; slashes in parameterised test names become underscores in safe_name.
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name = std::string(info->test_suite_name()) + "." + info->name();
  }
  if (const char* module = std::getenv("BRIMO_E2E_MODULE"); module && *module) {
    name = std::string(module) + "." + name;
  }
  std::filesystem::path dir = root / safe_name(name);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::expected<std::filesystem::path, std::string> screenshot(std::string_view name) {
  if (!std::getenv("DISPLAY")) return std::unexpected("no DISPLAY (not inside the sandbox?)");
  std::filesystem::path png = artifact_dir() / (safe_name(name) + ".png");
  // Written beside, then renamed: a reader never sees half an image.
  std::filesystem::path part = png;
  part += ".part-" + std::to_string(::getpid());
  // The "png:" prefix fixes the format, since the temporary name no longer ends in ".png". The
  // file lies in the target's folder, so the rename stays within one file system.
  auto p = Process::start("import", {"-window", "root", "png:" + part.string()});
  if (!p) return std::unexpected(p.error());
  auto st = p->wait(std::chrono::seconds(30));
  std::error_code ec;
  if (!st || !st->success()) {
    std::filesystem::remove(part, ec);
    if (!st) return std::unexpected("import did not finish within 30 s");
    return std::unexpected("import failed (" + st->describe() + "): " + p->err());
  }
  // file_size must run before ec is read: a missing file sets ec and returns a huge value, not 0.
  if (std::filesystem::file_size(part, ec) == 0 || ec) return std::unexpected("import wrote no image");
  std::filesystem::rename(part, png, ec);
  if (ec) return std::unexpected("cannot save " + png.string() + ": " + ec.message());
  return png;
}

std::expected<ImageInfo, std::string> image_info(const std::filesystem::path& png) {
  auto p = Process::start("identify", {"-format", "%k %#", png.string()});
  if (!p) return std::unexpected(p.error());
  auto st = p->wait(std::chrono::seconds(30));
  if (!st || !st->success()) return std::unexpected("identify failed: " + p->err());
  ImageInfo info;
  std::string out = p->out();
  // The format prints the number of colours, a space and a hash of the pixels: "2 abc" gives
  // colours 2 and signature "abc". Without a space the whole output is read as the number.
  auto space = out.find(' ');
  try {
    info.colours = std::stol(out.substr(0, space));
  } catch (...) {
    return std::unexpected("identify printed no colour count: " + out);
  }
  if (space != std::string::npos) info.signature = out.substr(space + 1);
  return info;
}

// Returns once two successive pictures have the same signature, so a still window normally takes
// two rounds. Passing the deadline is no error: the latest picture is returned, and at least one
// is always attempted. The rounds write to the same file name.
std::expected<std::filesystem::path, std::string> screenshot_settled(std::string_view name,
                                                                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last;
  for (;;) {
    auto png = screenshot(name);
    if (!png) return png;
    auto info = image_info(*png);
    if (!info) return std::unexpected(info.error());
    if (info->signature == last || std::chrono::steady_clock::now() >= deadline) return png;
    last = info->signature;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

// ---------------------------------------------------------------------------
// E2eTest

void E2eTest::SetUp() {
  auto started = service.start();
  ASSERT_TRUE(started) << "fixture service: " << started.error();
}

void E2eTest::TearDown() {
  // The picture is taken while the shell still runs, as its window is gone afterwards. The logs
  // are printed after terminate, when the exit status and the last output are normally in. This
  // also runs when SetUp failed, so shell may be empty.
  if (HasFailure()) {
    if (auto png = screenshot("failure")) {
      std::cerr << "[e2e] screenshot: " << png->string() << "\n";
    }
  }
  if (shell) {
    shell->terminate();
    if (HasFailure()) {
      std::cerr << "[e2e] shell " << shell->status().value_or(ExitStatus{}).describe() << "\n"
                << "[e2e] shell stdout:\n" << shell->out() << "\n"
                << "[e2e] shell stderr:\n" << shell->err() << "\n";
    }
  }
  if (HasFailure()) std::cerr << service.describe();
  shell.reset();
  service.stop();
}

bool E2eTest::launch(const std::vector<std::string>& args, const Env& env) {
  // Ends a shell from an earlier launch before the new one starts, so the two do not overlap. If
  // the start fails, shell stays empty.
  shell.reset();
  auto p = start_shell(args, env);
  if (!p) {
    ADD_FAILURE() << "cannot start the shell " << shell_path() << ": " << p.error();
    return false;
  }
  shell.emplace(std::move(*p));
  return true;
}

// The returned function looks at shell anew on each call and is false before a launch. It holds
// this, so it must not outlive the fixture.
GiveUp E2eTest::shell_exited() const {
  return [this] { return shell && !shell->running(); };
}

std::optional<std::filesystem::path> E2eTest::snap(std::string_view name) {
  auto png = screenshot_settled(name);
  if (!png) {
    // Records a failure without ending the test, so the caller's later checks still run.
    ADD_FAILURE() << "screenshot " << name << ": " << png.error();
    return std::nullopt;
  }
  return *png;
}

}  // namespace brimo::e2e
