// The installer signature check against real Authenticode signatures: a
// tiny PE signed at test time by a test CA, and broken copies of it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brimo/codesign/codesign.h"
#include "brimo/os/process.h"
#include "update.h"

namespace fs = std::filesystem;
using brimo::codesign::Policy;

namespace {

// Checks installer signatures at two levels: `verify` called directly on the fixtures, and the
// update sequence of begin, chunks and install with `verify` plugged in as its check. One global
// environment fills this folder before the first test and removes it after the last, so the path
// is empty until then. Each test judges the same signed program or a broken copy of it, mostly
// under the test CA and the publisher "Brimo". Process starts are recorded instead of carried out,
// except in the last test, which uses the real starter.
fs::path g_fixtures;

class FixtureEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/brimo-codesign-test-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    g_fixtures = tmpl;
    brimo::os::ProcessSpec proc{"bash", {BRIMO_MAKE_FIXTURES, g_fixtures.string()}};
    proc.in = brimo::os::Stdio::Null;
    proc.out = brimo::os::Stdio::Capture;
    proc.err = brimo::os::Stdio::Capture;
    auto made = brimo::os::run(proc);
    ASSERT_TRUE(made) << made.error();
    // A script that ran but failed still gives a value in `made`, so its exit status is checked
    // separately and its output shown.
    ASSERT_TRUE(made->exited && made->status == 0) << made->out << made->err;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(g_fixtures, ec);
  }
};

// GoogleTest takes ownership of the environment, so nothing here deletes it. Initialising a
// namespace-scope variable registers it before the tests run.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new FixtureEnvironment);

// Built on each call because g_fixtures is still empty during static initialisation; a constant
// would hold just "ca.pem".
Policy test_policy() { return Policy{g_fixtures / "ca.pem", "Brimo"}; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard Base64 with padding. The single byte "M" (77) gives the indexes 19 and 16, so the
// result is "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended where char is signed, which would
    // set the bits of their neighbours too.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes are left over: one gives two characters and "==", two give three characters
  // and "=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

TEST(Verify, TheGoodInstallerPasses) {
  auto got = brimo::codesign::verify(g_fixtures / "good.exe", test_policy());
  EXPECT_TRUE(got) << got.error();
}

class Refused : public ::testing::TestWithParam<const char*> {};

TEST_P(Refused, ByTheSignatureCheck) {
  const fs::path file = g_fixtures / GetParam();
  // A missing file would also fail to verify, so without this line an absent fixture would count
  // as a correct refusal.
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(brimo::codesign::verify(file, test_policy()));
}

INSTANTIATE_TEST_SUITE_P(Copies, Refused,
                         ::testing::Values("tampered.exe", "unsigned.exe", "wrong-ca.exe", "wrong-signer.exe",
                                           "near-miss.exe"),
                         [](const auto& info) {
                           // Test names may not contain dashes or dots, so "wrong-ca.exe" becomes
                           // "wrong_ca_exe".
                           std::string n = info.param;
                           for (char& c : n) {
                             if (c == '-' || c == '.') c = '_';
                           }
                           return n;
                         });

TEST(Verify, TrustAndPublisherComeFromThePolicy) {
  const fs::path good = g_fixtures / "good.exe";
  // The same signature, judged by other settings.
  EXPECT_FALSE(brimo::codesign::verify(good, Policy{g_fixtures / "ca.pem", "Mallory"}));
  EXPECT_FALSE(brimo::codesign::verify(good, Policy{g_fixtures / "other-ca.pem", "Brimo"}));
  // The compiled-in roots (the system bundle) do not know the test CA.
  EXPECT_FALSE(brimo::codesign::verify(good, brimo::codesign::default_policy()));
  // A renamed copy of a good PE is not checked as something else.
  fs::copy_file(good, g_fixtures / "good.appimage", fs::copy_options::overwrite_existing);
  // The bytes are those of good.exe, which passes under this same policy, so the new extension
  // alone causes the refusal.
  EXPECT_FALSE(brimo::codesign::verify(g_fixtures / "good.appimage", test_policy()));
  // A missing verifier is a failure, not a pass.
  Policy no_tool = test_policy();
  no_tool.tool = "/nonexistent/osslsigncode";
  EXPECT_FALSE(brimo::codesign::verify(good, no_tool));
}

// The whole path the page takes: begin, chunks, install, with the real
// check and a recording process starter.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brimo-codesign-tmp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    // The update folder is then the per-user one in TMPDIR.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = runtime;
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    // Restored only when SetUp found a value, so a variable that was unset does not come back as
    // an empty one.
    if (saved_runtime_) ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // Hands `fixture` over in chunks under `name`, then asks to install it.
  std::expected<std::string, std::string> deliver(const std::string& fixture, const std::string& name,
                                                  brimo::update::InstallSeams seams) {
    const std::string bytes = read(g_fixtures / fixture);
    auto begun = brimo::update::update_begin(slot_, name, bytes.size());
    if (!begun) return begun;
    // 999 is a multiple of three, so each full piece encodes to 1332 characters without padding
    // and only the last can carry "=". A file of 2000 bytes goes out as 999, 999 and 2.
    for (std::size_t at = 0; at < bytes.size(); at += 999) {
      auto sent = brimo::update::update_chunk(slot_, base64(bytes.substr(at, 999)), {});
      if (!sent) return std::unexpected(sent.error());
    }
    return brimo::update::update_install(slot_, seams);
  }

  // The exit and start functions capture the fixture, so the seams must not be used after the test
  // ends. The check names the test policy because the default one does not accept the test CA.
  brimo::update::InstallSeams recording() {
    brimo::update::InstallSeams s;
    s.request_exit = [this](int status) { exits_.push_back(status); };
    s.start = [this](const brimo::os::ProcessSpec& proc) -> std::expected<void, std::string> {
      started_.push_back(proc);
      return {};
    };
    s.check = [](const fs::path& p) { return brimo::codesign::verify(p, test_policy()); };
    s.sleep = [](std::chrono::nanoseconds) {};
    return s;
  }

  fs::path tmp_;
  std::optional<std::string> saved_runtime_;
  brimo::update::DownloadSlot slot_;
  std::vector<brimo::os::ProcessSpec> started_;
  std::vector<int> exits_;
};

TEST_F(Install, TheGoodInstallerIsStartedFromThePrivateFolder) {
  auto got = deliver("good.exe", "Brimo-Setup.exe", recording());
  ASSERT_TRUE(got) << got.error();
  const fs::path expected = tmp_ / ("brimo-update-" + std::to_string(::geteuid())) / "Brimo-Setup.exe";
  EXPECT_EQ(*got, expected.string());
  // Equal bytes show that the separately encoded pieces were decoded and joined in order.
  EXPECT_EQ(read(expected), read(g_fixtures / "good.exe"));
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].program, "cmd");
  EXPECT_EQ(started_[0].args[3], expected.string());
}

TEST_F(Install, EveryBrokenCopyIsRefusedAndNothingStarts) {
  for (const char* fixture :
       {"tampered.exe", "unsigned.exe", "wrong-ca.exe", "wrong-signer.exe", "near-miss.exe"}) {
    // The text is the same for each kind of damage, so the caller learns that the check failed but
    // not why.
    EXPECT_EQ(deliver(fixture, "Brimo-Setup.exe", recording()).error(),
              "installer signature could not be verified")
        << fixture;
  }
  // The list collects over all five deliveries, so one look after the loop covers them all.
  EXPECT_TRUE(started_.empty());
}

TEST_F(Install, AGoodSignatureUnderAKindWithoutACheckIsRefused) {
  EXPECT_EQ(deliver("good.exe", "Brimo.AppImage", recording()).error(),
            "installer signature could not be verified");
  EXPECT_EQ(deliver("good.exe", "brimo.deb", recording()).error(), "installer signature could not be verified");
  EXPECT_TRUE(started_.empty());
}

TEST_F(Install, OnThisPlatformTheWindowsLauncherCannotStart) {
  // If a `cmd` exists, the real starter below would run it, so the test is skipped.
  brimo::os::ProcessSpec which{"sh", {"-c", "command -v cmd"}};
  which.out = brimo::os::Stdio::Null;
  if (auto found = brimo::os::run(which); found && found->exited && found->status == 0) {
    GTEST_SKIP() << "a `cmd` program is on PATH here";
  }
  brimo::update::InstallSeams s = recording();
  s.start = {};  // the real starter; there is no `cmd` program here
  auto got = deliver("good.exe", "Brimo-Setup.exe", s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Failed to start installer: ")) << got.error();
  // Exit is requested only once the installer has started; after a failed start the program has to
  // keep running.
  EXPECT_TRUE(exits_.empty());
}

}  // namespace
