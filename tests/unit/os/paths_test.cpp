// Temporary and private folders, the executable's path, the UI language.
#include "brimo/os/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "../support/test_support.h"

namespace fs = std::filesystem;
using brimo::testing::EnvVar;

namespace {

// Uses lstat, so a symbolic link is reported itself and not through its target. The mask drops the
// file type but keeps the setuid, setgid and sticky bits, so an exact comparison with 0700 rules
// those out too.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in the string's own buffer, so the string must be
    // writable and afterwards holds the real folder name.
    std::string templ = (fs::temp_directory_path() / "os-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    base_ = templ;
  }
  // remove_all deletes a symbolic link itself and does not follow it, so links made by a test
  // cannot lead the cleanup out of base_.
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

}  // namespace

TEST(TempDir, FollowsTmpdir) {
  {
    // The value is expected back as it stands; nothing here creates the folder.
    EnvVar v("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(brimo::os::temp_dir(), fs::path("/var/tmp/x"));
  }
  {
    // An empty value counts like an unset one, and both give /tmp. Each case has its own block so
    // that one EnvVar is destroyed before the next is made.
    EnvVar v("TMPDIR", "");
    EXPECT_EQ(brimo::os::temp_dir(), fs::path("/tmp"));
  }
  {
    EnvVar v("TMPDIR", std::nullopt);
    EXPECT_EQ(brimo::os::temp_dir(), fs::path("/tmp"));
  }
}

TEST_F(PrivateDirTest, NewFolderIsMadeWithParentsAndMode0700) {
  fs::path dir = base_ / "a" / "b" / "private";
  auto r = brimo::os::ensure_private_dir(dir);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  // Only the owner's bits are checked on a parent; the exact mode 0700 is asked of the last folder
  // alone.
  EXPECT_EQ(mode_of(base_ / "a") & 0700u, 0700u);
  // A second call finds it in place.
  EXPECT_TRUE(brimo::os::ensure_private_dir(dir).has_value());
}

TEST_F(PrivateDirTest, ExistingOwnFolderIsKeptAndNarrowed) {
  fs::path dir = base_ / "open";
  // The mode is set by chmod afterwards because the mode of a new folder depends on the umask;
  // 0755 guarantees group and other bits to take away.
  fs::create_directory(dir);
  std::ofstream(dir / "kept") << "x";
  ::chmod(dir.c_str(), 0755);
  auto r = brimo::os::ensure_private_dir(dir);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(mode_of(dir), 0700u);
  // The surviving file shows that the folder was changed in place and not removed and made again.
  EXPECT_TRUE(fs::exists(dir / "kept"));
}

TEST_F(PrivateDirTest, SymlinkIsRefused) {
  // The target is a real folder of the same user, so only the link itself can be the reason for
  // the refusal.
  fs::create_directory(base_ / "target");
  fs::create_directory_symlink(base_ / "target", base_ / "link");
  auto r = brimo::os::ensure_private_dir(base_ / "link");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("symbolic link"), std::string::npos) << r.error();
  // A dangling link is refused as well, and nothing is made at its target.
  fs::create_directory_symlink(base_ / "nowhere", base_ / "dangling");
  auto d = brimo::os::ensure_private_dir(base_ / "dangling");
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().find("symbolic link"), std::string::npos) << d.error();
  EXPECT_FALSE(fs::exists(base_ / "nowhere"));
}

TEST_F(PrivateDirTest, FileIsRefused) {
  std::ofstream(base_ / "file") << "x";
  auto r = brimo::os::ensure_private_dir(base_ / "file");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("not a directory"), std::string::npos) << r.error();
  // Nothing can be created below a regular file. Only the failure is checked here, not its
  // wording.
  auto under = brimo::os::ensure_private_dir(base_ / "file" / "sub");
  EXPECT_FALSE(under.has_value());
}

TEST_F(PrivateDirTest, ForeignOwnerIsRefused) {
  fs::path dir;
  // Root owns /usr and may give folders away, so it makes a foreign one with chown. Other users
  // cannot do that, but for them /usr is already foreign.
  if (::geteuid() == 0) {
    dir = base_ / "foreign";
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  } else {
    dir = "/usr";  // owned by root
  }
  auto r = brimo::os::ensure_private_dir(dir);
  ASSERT_FALSE(r.has_value());
  // The wording matters: an ordinary user would also fail to change the mode of /usr, and that
  // failure must not pass for the ownership check.
  EXPECT_NE(r.error().find("owned by another user"), std::string::npos) << r.error();
}

TEST(ExecutablePath, IsThisTestProgram) {
  auto p = brimo::os::executable_path();
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_TRUE(p->is_absolute());
  // Ties the test to the name of the built binary, so renaming the test program needs a change
  // here.
  EXPECT_EQ(p->filename(), "os_tests");
}

TEST(UiLanguage, LocaleNamesMapToLangids) {
  // The language part decides and letter case does not matter: en_GB gives the same id as en_US,
  // and FA_ir the same as fa. In a colon list the first entry counts, so "en:fa" is English. Names
  // without a known two-letter language, such as "fas", "e" or "xx_YY", give 0.
  struct Case {
    const char* locale;
    std::uint16_t langid;
  } cases[] = {
      {"fa_IR.UTF-8", 0x0429}, {"fa", 0x0429}, {"en_US.UTF-8", 0x0409}, {"en_GB", 0x0409},
      {"ar_EG.UTF-8", 0x0401}, {"de_DE.UTF-8@euro", 0x0407}, {"fr_FR", 0x040C},
      {"ru_RU.UTF-8", 0x0419}, {"zh_CN.UTF-8", 0x0804}, {"ja_JP.eucJP", 0x0411},
      {"tr_TR", 0x041F}, {"he_IL", 0x040D}, {"nb_NO", 0x0414}, {"nn_NO", 0x0814},
      {"es_ES", 0x0C0A}, {"FA_ir", 0x0429}, {"fa:en", 0x0429}, {"en:fa", 0x0409},
      {"C", 0}, {"C.UTF-8", 0}, {"POSIX", 0}, {"xx_YY", 0}, {"", 0}, {"e", 0}, {"fas", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brimo::os::langid_for_locale(c.locale), c.langid) << c.locale;
  }
}

TEST(UiLanguage, FirstNonEmptyVariableDecides) {
  struct Case {
    // nullopt leaves a variable unset and "" sets it to nothing; both pass the decision on to the
    // next variable, in the order of these fields. A non-empty value ends the search even if it
    // maps to no language: LC_ALL "C" gives 0 although LANG names Persian.
    std::optional<std::string> language, lc_all, lc_messages, lang;
    std::uint16_t langid;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "fa_IR.UTF-8", 0x0429},
      {std::nullopt, std::nullopt, std::nullopt, "en_US.UTF-8", 0x0409},
      {"ar", "en_US.UTF-8", "en_US.UTF-8", "en_US.UTF-8", 0x0401},
      {"", "fa_IR.UTF-8", "en_US.UTF-8", "en_US.UTF-8", 0x0429},
      {"", "", "ar_SA.UTF-8", "en_US.UTF-8", 0x0401},
      {std::nullopt, "", "", "fa_IR", 0x0429},
      {std::nullopt, "C", std::nullopt, "fa_IR.UTF-8", 0},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
      {std::nullopt, std::nullopt, std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    // All four are set up in each round, so the environment of whoever runs the tests cannot
    // decide the result.
    EnvVar a("LANGUAGE", c.language);
    EnvVar b("LC_ALL", c.lc_all);
    EnvVar m("LC_MESSAGES", c.lc_messages);
    EnvVar l("LANG", c.lang);
    EXPECT_EQ(brimo::os::user_default_ui_language(), c.langid)
        << c.language.value_or("-") << " " << c.lc_all.value_or("-") << " "
        << c.lc_messages.value_or("-") << " " << c.lang.value_or("-");
  }
}
