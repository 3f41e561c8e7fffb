/*
 * Checks how the sign-in directory is chosen and how the sign-out time is kept in it. The
 * directory comes from the environment, with a hash of the home path in its name unless it is
 * given outright. The marker, signed-out-at, is a text file with a millisecond count: a write
 * stamps it, and a read turns it back into a number, giving 0 when it is absent or malformed. The
 * tests that touch files each work in temporary folders, so they share no state.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "brimo/os/paths.h"
#include "brimo/tandem/signin_dir.h"
#include "brimo/tandem/text.h"
#include "test_support.h"

namespace {

using brimo::tandem::home_hash;
using brimo::tandem::now_ms;
using brimo::tandem::read_signed_out_at;
using brimo::tandem::signin_dir;
using brimo::tandem::write_signed_out_at;
using tandem_test::ScopedEnv;
using tandem_test::TempDir;

// Hashing nothing leaves the 64-bit start value 0xcbf29ce484222325, whose low half is the
// 0x84222325 expected for empty text.
TEST(HomeHash, MatchesLowBitsOfFnv1a) {
  EXPECT_EQ(home_hash(""), 0x84222325u);
  EXPECT_EQ(home_hash("a"), 0x8601ec8cu);
  // The low 32 bits of 64-bit FNV-1a of "/home/user".
  std::uint64_t h = 0xcbf29ce484222325ull;
  // The cast keeps a byte of 0x80 or more from being sign-extended into the upper bits; the
  // unsigned product wraps modulo 2^64, as the hash requires.
  for (const char c : std::string("/home/user")) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  EXPECT_EQ(home_hash("/home/user"), static_cast<std::uint32_t>(h));
}

// One environment and the directory it must give. A nullopt means the variable is unset, which is
// a case of its own beside set but empty.
struct DirCase {
  const char* name;
  std::optional<std::string> signin_dir, runtime, home, tmpdir;
  std::string expected;
};

// The suffix is home_hash of HOME in eight hex digits, so "a" gives 8601ec8c. An unset, empty or
// non-UTF-8 HOME hashes as empty text, giving 84222325.
TEST(SigninDir, ChoosesDirectoryFromEnvironment) {
  const DirCase cases[] = {
      {"explicit", "/x/y", "/run/u", "/home/u", "/t", "/x/y"},
      {"explicit relative kept", "rel/dir", "/run/u", "/home/u", "/t", "rel/dir"},
      {"explicit empty ignored", "", "/run/u", "a", "/t", "/run/u/brimo-signin-8601ec8c"},
      {"runtime", std::nullopt, "/run/u", "a", "/t", "/run/u/brimo-signin-8601ec8c"},
      {"runtime empty -> temp", std::nullopt, "", "a", "/t", "/t/brimo-signin-8601ec8c"},
      {"runtime unset -> temp", std::nullopt, std::nullopt, "a", "/t", "/t/brimo-signin-8601ec8c"},
      {"home unset", std::nullopt, "/run/u", std::nullopt, "/t", "/run/u/brimo-signin-84222325"},
      {"home empty", std::nullopt, "/run/u", "", "/t", "/run/u/brimo-signin-84222325"},
      {"home not utf-8", std::nullopt, "/run/u", "/home/\xff", "/t",
       "/run/u/brimo-signin-84222325"},
  };
  for (const auto& c : cases) {
    // All four variables are set or cleared in each row, so nothing from the runner's own
    // environment decides the result.
    ScopedEnv e1("BRIMO_SIGNIN_DIR", c.signin_dir), e2("XDG_RUNTIME_DIR", c.runtime),
        e3("HOME", c.home), e4("TMPDIR", c.tmpdir);
    EXPECT_EQ(signin_dir().string(), c.expected) << c.name;
  }
}

TEST(NowMs, ReadsTheSystemClockInMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Two direct clock readings bracket the call, so the check needs no tolerance; equal values are
  // allowed because all three may fall in one millisecond.
  const auto t = now_ms();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
}

// The whole trimmed text must be one signed 64-bit decimal number. One past either a digit or the
// range, as in "12a" or 9223372036854775808, reads as 0 and is not cut or clamped. Literals such
// as "\xff" "5" are split because a hex escape would otherwise swallow the digit after it.
TEST(SignedOutAt, ParsesMarkerText) {
  const struct {
    std::string text;
    std::int64_t expected;
  } cases[] = {
      {"  1700000000123\n", 1700000000123},
      {"+5", 5},
      {"-5", -5},
      {"5", 5},
      {"\t42\r\n", 42},
      {"\xc2\xa0" "7\xe3\x80\x80", 7},  // U+00A0 and U+3000 are white space
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"12a", 0},
      {"", 0},
      {"\n", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"--5", 0},
      {"5 5", 0},
      {"0x10", 0},
      {"\xff" "5", 0},
      {"5\xff", 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    tandem_test::write_file(dir.path() / "signed-out-at", c.text);
    EXPECT_EQ(read_signed_out_at(dir.path()), c.expected) << '"' << c.text << '"';
  }
}

TEST(SignedOutAt, MissingFileOrDirectoryReadsZero) {
  TempDir dir;
  EXPECT_EQ(read_signed_out_at(dir.path()), 0);
  EXPECT_EQ(read_signed_out_at(dir.path() / "absent"), 0);
}

TEST(SignedOutAt, WriteCreatesPrivateDirectoryAndStampsNow) {
  TempDir tmp;
  const auto dir = tmp.path() / "a" / "signin";
  const auto before = now_ms();
  write_signed_out_at(dir);
  const auto after = now_ms();
  const std::string text = tandem_test::read_file(dir / "signed-out-at");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The first non-digit must be the last character: 13 digits and a newline give position 13 in a
  // text of size 14.
  EXPECT_EQ(text.find_first_not_of("0123456789"), text.size() - 1) << text;
  const auto stamp = read_signed_out_at(dir);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(SignedOutAt, NeverGoesBackwards) {
  TempDir dir;
  // One day ahead, as if the clock had since been set back. The write must then store the old
  // value plus one, not the present time.
  const std::int64_t future = now_ms() + 86'400'000;
  tandem_test::write_file(dir.path() / "signed-out-at", std::to_string(future) + "\n");
  write_signed_out_at(dir.path());
  EXPECT_EQ(read_signed_out_at(dir.path()), future + 1);
  EXPECT_EQ(tandem_test::read_file(dir.path() / "signed-out-at"), std::to_string(future + 1) + "\n");

  TempDir other;
  write_signed_out_at(other.path());
  const auto first = read_signed_out_at(other.path());
  // Both writes can fall in the same millisecond, yet the second stamp must still be larger than
  // the first.
  write_signed_out_at(other.path());
  EXPECT_GT(read_signed_out_at(other.path()), first);
}

TEST(SignedOutAt, DoesNotFollowLinks) {
  TempDir tmp;
  const auto victim = tmp.path() / "victim";
  tandem_test::write_file(victim, "keep");

  // A link at the marker's name is neither written through nor replaced.
  const auto dir = tmp.path() / "signin";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  std::filesystem::create_symlink(victim, dir / "signed-out-at");
  write_signed_out_at(dir);
  EXPECT_EQ(tandem_test::read_file(victim), "keep");
  EXPECT_EQ(read_signed_out_at(dir), 0);

  // A sign-in directory that is itself a link is refused.
  const auto real = tmp.path() / "real";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, tmp.path() / "linked");
  write_signed_out_at(tmp.path() / "linked");
  // The marker is looked for in the link's target, where a write through the link would have left
  // it.
  EXPECT_FALSE(std::filesystem::exists(real / "signed-out-at"));
}

TEST(TrimUnicodeWs, TrimsBothEnds) {
  using brimo::tandem::trim_unicode_ws;
  EXPECT_EQ(trim_unicode_ws(" \t a b \n"), "a b");
  EXPECT_EQ(trim_unicode_ws("\xe2\x80\xa8x\xc2\x85"), "x");  // U+2028, U+0085
  EXPECT_EQ(trim_unicode_ws("\xc3\xa9"), "\xc3\xa9");        // é is not white space
  EXPECT_EQ(trim_unicode_ws("   "), "");
  EXPECT_EQ(trim_unicode_ws(""), "");
}

}  // namespace
