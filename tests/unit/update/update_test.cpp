#include "update.h"

#include "brimo/codesign/codesign.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/test_support.h"

namespace fs = std::filesystem;
using namespace brimo::update;
using brimo::testing::EnvVar;

namespace {

// ---- name cleaning ----

struct NameCase {
  std::string filename;
  std::string cleaned;
  std::string error;  // empty: expect `cleaned`
};
// GoogleTest finds this overload by argument type and prints it for a failing row instead of the
// raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.filename << '"'; }

class NameCleaning : public ::testing::TestWithParam<NameCase> {};

// An empty error field selects the success branch, so a row that expects a failure must name its
// message.
TEST_P(NameCleaning, KeepsOnlyTheSafeLastComponent) {
  const auto& c = GetParam();
  auto got = clean_installer_name(c.filename);
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.cleaned);
  } else {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error(), c.error);
  }
}

// Both slash kinds end a folder part, disallowed characters are dropped and dots at the ends are
// trimmed. The row with non-ASCII letters first shrinks to ".exe" and then to "exe", which is
// still a valid name here; the kind check is what turns it down later.
INSTANTIATE_TEST_SUITE_P(
    Table, NameCleaning,
    ::testing::Values(NameCase{R"(C:\Users\x\Downloads\Setup v2 (final).EXE)", "Setupv2final.EXE", ""},
                      NameCase{"../../x/evil.exe", "evil.exe", ""},
                      NameCase{"setup.exe.", "setup.exe", ""},
                      NameCase{"...exe", "exe", ""},
                      NameCase{"\xD9\x86\xD8\xB5\xD8\xA8.exe", "exe", ""},
                      NameCase{"a/b\\c/Brimo_1.2-x86.msi", "Brimo_1.2-x86.msi", ""},
                      NameCase{"   ", "", "bad installer name"},
                      NameCase{". . .", "", "bad installer name"},
                      NameCase{"dir/", "", "bad installer name"},
                      NameCase{"", "", "bad installer name"}));

TEST(NameLength, HundredTwentyEightBytesPassAndOneMoreDoesNot) {
  // 124 letters and the four of ".exe" reach the limit of 128 exactly; the extra "a" further down
  // makes 129.
  const std::string ok = std::string(124, 'a') + ".exe";
  ASSERT_EQ(ok.size(), 128u);
  EXPECT_EQ(clean_installer_name(ok).value(), ok);
  // Dropped characters do not count: the cleaned name is what is measured.
  EXPECT_EQ(clean_installer_name("  " + ok + "..").value(), ok);
  const std::string over = "a" + ok;
  EXPECT_EQ(clean_installer_name(over).error(), "bad installer name");
}

TEST(Kinds, SuffixesAreMatchedCaseInsensitively) {
  for (const char* name : {"a.exe", "A.EXE", "x.Msi", "tool.AppImage", "pkg.deb"}) {
    EXPECT_TRUE(is_installer_kind(name)) << name;
  }
  // The dot belongs to the suffix, so a bare "exe" does not match, and the suffix must stand at
  // the very end.
  for (const char* name : {"exe", "a.exe.zip", "a.ex", "appimage", "a.debx", "a.sh"}) {
    EXPECT_FALSE(is_installer_kind(name)) << name;
  }
}

// ---- chunk decoding ----

struct DecodeCase {
  // With ok false the bytes field is not compared, so it stays empty in those rows.
  std::string data;
  bool ok;
  std::string bytes;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << '"' << c.data << '"'; }

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, FollowsTheChunkRules) {
  const auto& c = GetParam();
  auto got = decode_chunk(c.data);
  ASSERT_EQ(got.has_value(), c.ok);
  if (c.ok) {
    EXPECT_EQ(*got, c.bytes);
  }
}

// Bits that do not fill a byte are dropped: "QUJ" has 18 bits and gives two bytes, "Q" has 6 and
// gives none. Decoding ends at the first "=", so nothing after it is checked or used, as in
// "QQ=!!". Before that, white space is skipped and any other foreign byte refuses the whole chunk.
INSTANTIATE_TEST_SUITE_P(
    Table, Decoding,
    ::testing::Values(DecodeCase{"QUJD", true, "ABC"}, DecodeCase{"QUJ", true, "AB"},
                      DecodeCase{"QQ==", true, "A"}, DecodeCase{"QQ==QUJD", true, "A"},
                      DecodeCase{"QU JD\n", true, "ABC"}, DecodeCase{"\tQ\rU J\nD ", true, "ABC"},
                      DecodeCase{"QUJD!", false, ""}, DecodeCase{"QU-D", false, ""},
                      DecodeCase{"QUJD\x80", false, ""}, DecodeCase{"QU\x01JD", false, ""},
                      DecodeCase{"QQ=!!", true, "A"}, DecodeCase{"", true, ""},
                      DecodeCase{"Q", true, ""}, DecodeCase{"QR==", true, "A"},
                      DecodeCase{"+/+/", true, "\xFB\xFF\xBF"},
                      DecodeCase{"SGVsbG8sIHdvcmxkIQ", true, "Hello, world!"},
                      DecodeCase{"SGVs bG8s\nIHdv cmxk IQ==", true, "Hello, world!"}));

// A bit-by-bit model of the rule, to check the grouped fast path against it
// on every alignment of blanks.
std::string reference_decode(std::string_view data) {
  std::string out;
  // The variable a collects the incoming bits and b counts those not yet written out. For "QUJD",
  // Q (16) leaves 6 bits waiting; U (20) makes a = 1044 and b = 4, and 1044 >> 4 is 65, the letter
  // A.
  unsigned a = 0, b = 0;
  for (unsigned char ch : data) {
    int v;
    if (ch >= 'A' && ch <= 'Z') {
      v = ch - 'A';
    } else if (ch >= 'a' && ch <= 'z') {
      v = ch - 'a' + 26;
    } else if (ch >= '0' && ch <= '9') {
      v = ch - '0' + 52;
    } else if (ch == '+') {
      v = 62;
    } else if (ch == '/') {
      v = 63;
    } else if (ch == '=') {
      break;
    } else {
      // Everything outside the alphabet is skipped here, including bytes that decode_chunk
      // refuses, so the model is only a fair comparison for texts whose foreign bytes are blanks.
      continue;
    }
    // At most 6 bits wait when 6 more arrive, so 16 bits are enough; the mask stops older bits
    // from piling up.
    a = ((a << 6) | static_cast<unsigned>(v)) & 0xFFFF;
    if (b < 2) {
      b += 6;
    } else {
      b -= 2;
      out.push_back(static_cast<char>((a >> b) & 0xFF));
    }
  }
  return out;
}

TEST(Decoding, GroupedPathMatchesTheBitRuleWithBlanksAnywhere) {
  std::string plain;
  // 37 and 64 share no factor, so the first 64 steps pick every letter of the alphabet once. The
  // length of 67 is 16 groups of four and three letters more, which also exercises an incomplete
  // last group.
  for (int i = 0; i < 67; ++i) plain += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 37) % 64];
  // The bound includes plain.size(), so a blank after the last letter is tried as well.
  for (std::size_t at = 0; at <= plain.size(); ++at) {
    std::string data = plain;
    // Odd positions get two blanks and even ones a single tab, which shifts the grouping by
    // different amounts.
    data.insert(at, at % 2 ? " \n" : "\t");
    auto got = decode_chunk(data);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, reference_decode(data)) << "blank at " << at;
  }
}

// ---- progress ----

TEST(Progress, PercentRule) {
  // A total of 0 means the size is unknown, and -1 says so whatever has been received.
  EXPECT_EQ(progress_percent(0, 0), -1);
  EXPECT_EQ(progress_percent(500, 0), -1);
  EXPECT_EQ(progress_percent(1, 8), 13);  // 12.5 rounds away from zero
  EXPECT_EQ(progress_percent(0, 8), 0);
  EXPECT_EQ(progress_percent(8, 8), 100);
  EXPECT_EQ(progress_percent(9, 8), 100);
  // Multiplying this count by 100 in 64 bits would wrap, so the cap has to hold without relying on
  // that product.
  EXPECT_EQ(progress_percent(UINT64_MAX, 1), 100);
  EXPECT_EQ(progress_percent(65536, 1048576), 6);
  EXPECT_EQ(progress_percent(1, 200), 1);   // 0.5 -> 1
  EXPECT_EQ(progress_percent(1, 201), 0);
}

TEST(Progress, PayloadIsCompactInKeyOrder) {
  EXPECT_EQ(progress_payload(65536, 1048576, 6), R"({"received":65536,"total":1048576,"percent":6})");
  EXPECT_EQ(progress_payload(3, 0, -1), R"({"received":3,"total":0,"percent":-1})");
  // The largest 64-bit value must appear digit for digit; passing it through a double would round
  // it.
  EXPECT_EQ(progress_payload(UINT64_MAX, UINT64_MAX, 100),
            R"({"received":18446744073709551615,"total":18446744073709551615,"percent":100})");
}

// ---- launcher ----

TEST(Launcher, TableByLowercasedName) {
  auto exe = launcher_for("/t/brimo-update/Setup.EXE");
  EXPECT_EQ(exe.program, "cmd");
  // The name is lowercased only for the match; the path is handed on as written. The empty
  // argument fills the place of the window title, because start takes a first quoted argument as
  // the title.
  EXPECT_EQ(exe.args, (std::vector<std::string>{"/C", "start", "", "/t/brimo-update/Setup.EXE", "/S", "/UPDATE", "/R"}));
  EXPECT_EQ(exe.out, brimo::os::Stdio::Null);
  EXPECT_EQ(exe.err, brimo::os::Stdio::Null);
  EXPECT_EQ(exe.in, brimo::os::Stdio::Inherit);
  EXPECT_EQ(launcher_for("/t/x.Msi").program, "cmd");

  auto app = launcher_for("/t/Tool.AppImage");
  EXPECT_EQ(app.program, "/t/Tool.AppImage");
  EXPECT_TRUE(app.args.empty());

  auto deb = launcher_for("/t/pkg.deb");
  EXPECT_EQ(deb.program, "xdg-open");
  EXPECT_EQ(deb.args, std::vector<std::string>{"/t/pkg.deb"});
  // A path without a file name matches no suffix and takes the same branch as a .deb.
  EXPECT_EQ(launcher_for("/").program, "xdg-open");
}

TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(path_text("/tmp/\xC3\xA9/a.exe"), "/tmp/\xC3\xA9/a.exe");
  EXPECT_EQ(path_text("/tmp/\xFF/a"), "/tmp/\xEF\xBF\xBD/a");
  EXPECT_EQ(path_text("/\xED\xA0\x80"), "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a lone surrogate
  EXPECT_EQ(path_text("/\xC3"), "/\xEF\xBF\xBD");
}

// ---- what the signature check reads ----

TEST(SignerName, MustBeExactlyOneCommonNameEqualToThePublisher) {
  using brimo::codesign::subject_names_publisher;
  EXPECT_TRUE(subject_names_publisher("/CN=Brimo", "Brimo"));
  EXPECT_TRUE(subject_names_publisher("/C=DE/O=Brimo GmbH/CN=Brimo/L=Berlin", "Brimo"));
  // The comparison is exact in case and length. A second "CN=" anywhere refuses the subject, even
  // inside another field as in "/OU=xCN=y", so a name cannot be smuggled in beside the real one.
  for (const char* subject : {"/CN=Mallory", "/O=Brimo/CN=Mallory", "/CN=Brimo Ltd", "/CN=brimo", "/cn=Brimo",
                              "/CN=Evil/CN=Brimo", "/CN=Brimo/CN=Brimo", "/O=Brimo", "", "/CN=",
                              "/CN=Brimo/OU=xCN=y"}) {
    EXPECT_FALSE(subject_names_publisher(subject, "Brimo")) << subject;
  }
  // An empty publisher must match nothing, although the subject's empty name is equal to it.
  EXPECT_FALSE(subject_names_publisher("/CN=", ""));
}

TEST(SignerName, ReportGivesEachSignersSubjectAndTheVerdict) {
  // Two signatures in one report. Only the subjects under "Signer's certificate" count; the
  // authority listed in the chain part is left out, and the second signature's signer must show up
  // beside the first.
  const std::string out =
      "Signature Index: 0  (Primary Signature)\n"
      "Signer's certificate:\n\t------------------\n\tSigner #0:\n\t\tSubject: /CN=Brimo\n"
      "\t\tIssuer : /CN=Brimo Test CA\n"
      "Signing certificate chain verified using:\n\tSigner #1:\n\t\tSubject: /CN=Brimo Test CA\n"
      "Signature Index: 1\n"
      "Signer's certificate:\n\tSigner #0:\n\t\tSubject: /CN=Mallory\n"
      "Signature verification: ok\n\nNumber of verified signatures: 2\nSucceeded\n";
  const auto report = brimo::codesign::parse_report(out);
  EXPECT_TRUE(report.succeeded);
  EXPECT_EQ(report.signer_subjects, (std::vector<std::string>{"/CN=Brimo", "/CN=Mallory"}));
  // A "Succeeded" line does not count when a "Failed" line follows it.
  EXPECT_FALSE(brimo::codesign::parse_report("Succeeded\nFailed\n").succeeded);
  EXPECT_FALSE(brimo::codesign::parse_report("").succeeded);
}

// ---- slot ----

TEST(Slot, AHolderThatThrowsPoisonsIt) {
  DownloadSlot slot;
  try {
    auto guard = slot.lock();
    ASSERT_TRUE(guard);
    // The record is filled in before the exception, so the later refusals come from the poisoned
    // state and not from an empty slot.
    guard->record() = DownloadRecord{"/x/a.exe", 5, 1};
    throw std::runtime_error("failed midway");
  } catch (const std::runtime_error&) {
  }
  // The guard was destroyed while the exception unwound the stack. From then on locking fails, and
  // chunk and install pass the same error on.
  EXPECT_EQ(slot.lock().error(), "state poisoned");
  EXPECT_EQ(update_chunk(slot, "QUJD", {}).error(), "state poisoned");
  EXPECT_EQ(update_install(slot, {[](int) {}, {}, {}, {}}).error(), "state poisoned");
}

// The inner block releases the guard before the second lock, so this is the ordinary counterpart
// of the test above.
TEST(Slot, ANormalHolderDoesNot) {
  DownloadSlot slot;
  { auto guard = slot.lock(); ASSERT_TRUE(guard); }
  EXPECT_TRUE(slot.lock());
}

// ---- command flows on a private TMPDIR ----

// The commands with the temporary directory in a private folder and no
// XDG_RUNTIME_DIR, so the update folder is the per-user one in there.
class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/brimo-update-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The overrides live in optionals so that they last from here until TearDown resets them.
    tmpdir_.emplace("TMPDIR", root_.string());
    runtime_.emplace("XDG_RUNTIME_DIR", std::nullopt);
  }
  void TearDown() override {
    // The overrides end in reverse order before the folder is deleted. The error_code overload
    // keeps a failed deletion from throwing out of TearDown.
    runtime_.reset();
    tmpdir_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The per-user update folder in the temporary directory.
  fs::path folder() const { return root_ / ("brimo-update-" + std::to_string(::geteuid())); }
  // Gives an empty string for a missing file too, so tests that depend on the file check it
  // separately.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A download that must go to a fresh private folder in the temporary
  // directory, with nothing written into `untouched`; two downloads of this
  // process share that folder, a new process (slot) gets one of its own.
  void expect_own_fresh_folder(const fs::path& untouched) {
    auto first = update_begin(slot_, "a.exe", 3);
    ASSERT_TRUE(first) << first.error();
    const fs::path dir = fs::path(*first).parent_path();
    EXPECT_EQ(dir.parent_path(), root_);
    // The name is the per-user one with a dash and something more, so it can be recognised but is
    // not the name that was occupied.
    EXPECT_TRUE(dir.filename().string().starts_with(folder().filename().string() + "-")) << dir;
    EXPECT_NE(dir, folder());
    struct stat st {};
    // lstat looks at the entry itself, so a link to a suitable folder would not pass as one.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(update_chunk(slot_, "QUJD", {}).value(), 3u);
    EXPECT_EQ(read(*first), "ABC");

    auto second = update_begin(slot_, "b.exe", 0);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(fs::path(*second).parent_path(), dir);

    // A new slot stands in for a new process: the choice of folder is tied to the slot, not to the
    // running test program.
    DownloadSlot next_process;
    auto other = update_begin(next_process, "a.exe", 0);
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(fs::path(*other).parent_path(), dir);

    // The check applies only when the path is a folder or a link to one; callers with nothing to
    // guard pass a path that does not exist.
    if (fs::is_directory(untouched)) {
      EXPECT_TRUE(fs::is_empty(untouched)) << untouched;
    }
  }

  // Each event is kept as name, space and JSON, so that one string comparison covers all of it.
  // The emitter holds this fixture by pointer and must not be used after the test.
  Emitter recorder() {
    return [this](std::string_view name, std::string_view json) {
      events_.emplace_back(std::string(name) + " " + std::string(json));
    };
  }

  fs::path root_;
  // These hold the environment overrides, not paths; the folder itself is root_.
  std::optional<EnvVar> tmpdir_, runtime_;
  std::vector<std::string> events_;
  DownloadSlot slot_;
};

TEST_F(Flow, BeginCreatesThePrivateFolderAndEmptyFile) {
  auto path = update_begin(slot_, R"(C:\Users\x\Downloads\Setup v2 (final).EXE)", std::nullopt);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (folder() / "Setupv2final.EXE").string());
  struct stat st {};
  ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // Only the bits for group and others are tested; the owner's bits are left open.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(Flow, BeginRefusesBadNamesAndKindsWithoutTouchingTheSlot) {
  ASSERT_TRUE(update_begin(slot_, "first.exe", 9));
  // The name is cleaned before its kind is judged: "...exe" becomes "exe", a valid name without a
  // suffix, while " . " leaves nothing and fails one step earlier.
  EXPECT_EQ(update_begin(slot_, "...exe", 1).error(), "unsupported installer kind");
  EXPECT_EQ(update_begin(slot_, "\xD9\x86\xD8\xB5.exe", 1).error(), "unsupported installer kind");
  EXPECT_EQ(update_begin(slot_, " . ", 1).error(), "bad installer name");
  auto guard = slot_.lock();
  // The record must still be that of first.exe, so a refused begin cannot redirect chunks of a
  // running download.
  ASSERT_TRUE(guard && guard->record());
  EXPECT_EQ(guard->record()->path, folder() / "first.exe");
  EXPECT_EQ(guard->record()->total, 9u);
}

TEST_F(Flow, ChunksAppendReportProgressAndASecondBeginStartsOver) {
  auto first = update_begin(slot_, "a.exe", 8);
  ASSERT_TRUE(first);
  // Four calls give three events: 1 of 8 bytes is 12.5 and rounds to 13 percent, 4 of 8 is 50, and
  // the empty chunk reports 50 again. The bad chunk neither writes nor reports.
  EXPECT_EQ(update_chunk(slot_, "QQ==", recorder()).value(), 1u);
  EXPECT_EQ(update_chunk(slot_, "QUJD", recorder()).value(), 4u);
  EXPECT_EQ(update_chunk(slot_, "", recorder()).value(), 4u);
  EXPECT_EQ(update_chunk(slot_, "QUJD!", recorder()).error(), "bad base64");
  EXPECT_EQ(read(*first), "AABC");
  EXPECT_EQ(events_, (std::vector<std::string>{
                         R"(brimo://update-progress {"received":1,"total":8,"percent":13})",
                         R"(brimo://update-progress {"received":4,"total":8,"percent":50})",
                         R"(brimo://update-progress {"received":4,"total":8,"percent":50})"}));

  // Same name again: truncated, record restarted.
  ASSERT_EQ(update_begin(slot_, "a.exe", std::nullopt).value(), *first);
  EXPECT_EQ(read(*first), "");
  EXPECT_EQ(update_chunk(slot_, "QUJ", recorder()).value(), 2u);
  // A total that was not given is reported as 0, and the percentage is then -1.
  EXPECT_EQ(events_.back(), R"(brimo://update-progress {"received":2,"total":0,"percent":-1})");

  // Another name: a file of its own; the earlier one stays on disk.
  auto second = update_begin(slot_, "b.msi", 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(update_chunk(slot_, "QUJD", recorder()).value(), 3u);
  EXPECT_EQ(read(*first), "AB");
  EXPECT_EQ(read(*second), "ABC");
}

TEST_F(Flow, NothingWorksBeforeBegin) {
  EXPECT_EQ(update_chunk(slot_, "QUJD", recorder()).error(), "no download in progress");
  // The exit callback fails the test if it is called, since a refused install must leave the
  // program running.
  EXPECT_EQ(update_install(slot_, {[](int) { FAIL(); }, {}, {}, {}}).error(), "no download in progress");
  EXPECT_TRUE(events_.empty());
  // A bad chunk is refused before the slot is looked at.
  EXPECT_EQ(update_chunk(slot_, "!", recorder()).error(), "bad base64");
}

TEST_F(Flow, AMissingFileIsNotCreatedByAChunk) {
  auto path = update_begin(slot_, "a.exe", 0);
  ASSERT_TRUE(path);
  ASSERT_TRUE(fs::remove(*path));
  auto got = update_chunk(slot_, "QUJD", recorder());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("No such file"), std::string::npos) << got.error();
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_TRUE(events_.empty());
  // The count moves only with bytes that were really written; otherwise install would later
  // compare the file against a wrong number.
  EXPECT_EQ(slot_.lock().value().record()->received, 0u);
}

// $XDG_RUNTIME_DIR, when it is a real folder of this user that nobody else
// may enter, holds the update folder; any other value leaves it to the
// temporary directory.
TEST_F(Flow, TheRuntimeFolderIsUsedOnlyWhenItIsPrivateToThisUser) {
  const fs::path runtime = root_ / "run";
  fs::create_directory(runtime);
  const fs::path open = root_ / "open-run";
  fs::create_directory(open);
  // The modes are set explicitly because those from create_directory depend on the umask.
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  const fs::path link = root_ / "run-link";
  fs::create_directory_symlink(runtime, link);
  struct Case {
    std::optional<std::string> value;
    fs::path folder;
  } cases[] = {
      {runtime.string(), runtime / "brimo-update"},
      {runtime.string() + "/", runtime / "brimo-update"},
      {open.string(), folder()},
      {link.string(), folder()},
      {(root_ / "missing").string(), folder()},
      {"run", folder()},  // not absolute
      {"", folder()},
      {std::nullopt, folder()},
  };
  for (const auto& c : cases) {
    // Replaces the fixture's unset variable for one row only, and a fresh slot keeps the record of
    // the row before out of it.
    EnvVar env("XDG_RUNTIME_DIR", c.value);
    DownloadSlot slot;
    auto path = update_begin(slot, "Setup.exe", 0);
    ASSERT_TRUE(path) << c.value.value_or("<unset>") << ": " << path.error();
    // Both sides are normalised because the value with a trailing slash may leave a doubled
    // separator in the path.
    EXPECT_EQ(fs::path(*path).lexically_normal(), (c.folder / "Setup.exe").lexically_normal())
        << c.value.value_or("<unset>");
    struct stat st {};
    ASSERT_EQ(::lstat(c.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.folder;
  }
  // A folder that others can enter must be passed over without leaving anything in it.
  EXPECT_TRUE(fs::is_empty(open));
}

// A download whose writing failed (here: the file size limit, as a full
// disk would) leaves its partial file only until the next download begins;
// a download that did not fail stays on disk (see above).
TEST_F(Flow, AFailedDownloadsFileIsRemovedWhenTheNextOneBegins) {
  auto failed = update_begin(slot_, "big.exe", 0);
  ASSERT_TRUE(failed);
  std::string chunk;
  {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so the saved value can be put back without special rights.
    small.rlim_cur = 4096;
    // By default this signal ends the process. When it is ignored, a write beyond the limit fails
    // with EFBIG, which is what the test needs.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // 8192 letters decode to 6144 bytes, more than the 4096 allowed, so the file ends up partly
    // written.
    auto got = update_chunk(slot_, std::string(8192, 'A'), {});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and handler are restored before the assertions, because a failed ASSERT returns at
    // once and would leave them changed for later tests.
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), std::strerror(EFBIG));
  }
  EXPECT_TRUE(fs::exists(*failed));

  auto next = update_begin(slot_, "small.exe", 3);
  ASSERT_TRUE(next);
  EXPECT_FALSE(fs::exists(*failed)) << "the failed download's partial file stays";
  EXPECT_EQ(update_chunk(slot_, "QUJD", {}).value(), 3u);
  EXPECT_EQ(read(*next), "ABC");

  // A failed download begun again under its own name is truncated as before.
  auto again = update_begin(slot_, "small.exe", 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *next);
  EXPECT_EQ(read(*again), "");
}

// Collects what install does through the seams. The exit may come from another thread after
// install has returned, so the mutex guards every list and changed announces an exit. The object
// must outlive that call, because the seams refer to it.
struct Recorded {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<brimo::os::ProcessSpec> started;
  std::vector<int> exits;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<fs::path> checked;
};

InstallSeams seams_for(Recorded& r, bool signature_ok = true) {
  InstallSeams s;
  s.request_exit = [&r](int status) {
    std::lock_guard lock(r.mutex);
    r.exits.push_back(status);
    r.changed.notify_all();
  };
  // The return type is spelled out so that both "{}" and std::unexpected convert to it.
  s.start = [&r](const brimo::os::ProcessSpec& proc) -> std::expected<void, std::string> {
    std::lock_guard lock(r.mutex);
    r.started.push_back(proc);
    return {};
  };
  s.check = [&r, signature_ok](const fs::path& p) -> std::expected<void, std::string> {
    std::lock_guard lock(r.mutex);
    r.checked.push_back(p);
    if (signature_ok) return {};
    return std::unexpected("not signed");
  };
  s.sleep = [&r](std::chrono::nanoseconds d) {
    std::lock_guard lock(r.mutex);
    r.sleeps.push_back(d);
  };
  return s;
}

bool wait_for_exit(Recorded& r) {
  std::unique_lock lock(r.mutex);
  // The predicate also catches an exit recorded before the wait began. After 60 seconds the result
  // is false, so a missing exit fails the test instead of hanging it.
  return r.changed.wait_for(lock, std::chrono::seconds(60), [&] { return !r.exits.empty(); });
}

TEST_F(Flow, InstallChecksSizesBeforeTheSignature) {
  Recorded r;
  auto path = update_begin(slot_, "a.exe", 12);
  ASSERT_TRUE(path);
  // Nothing has been received yet, so the install stops at the empty file before the expected
  // total of 12 matters.
  EXPECT_EQ(update_install(slot_, seams_for(r)).error(), "incomplete download");  // empty file

  ASSERT_TRUE(update_chunk(slot_, "QUJDREVGR0hJSg==", {}));  // 10 bytes
  EXPECT_EQ(update_install(slot_, seams_for(r)).error(), "size mismatch");

  // Beginning again without a known total removes the comparison that just failed. What is left is
  // the file against the bytes received: 11 against 10 after the extra "X".
  ASSERT_TRUE(update_begin(slot_, "a.exe", 0));
  ASSERT_TRUE(update_chunk(slot_, "QUJDREVGR0hJSg==", {}));
  {
    std::ofstream grow(*path, std::ios::app | std::ios::binary);
    grow << "X";
  }
  EXPECT_EQ(update_install(slot_, seams_for(r)).error(), "incomplete download");
  // Neither the check nor the start may see a file whose size is already wrong.
  EXPECT_TRUE(r.checked.empty());
  EXPECT_TRUE(r.started.empty());
}

TEST_F(Flow, InstallStartsTheCheckedFileThenExitsWithZero) {
  Recorded r;
  auto path = update_begin(slot_, "Setup.EXE", 3);
  ASSERT_TRUE(path);
  ASSERT_TRUE(update_chunk(slot_, "QUJD", {}));
  auto got = update_install(slot_, seams_for(r));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, *path);
  // Waiting comes first because wait_for_exit takes the same mutex; locking before it would
  // deadlock.
  ASSERT_TRUE(wait_for_exit(r));
  std::lock_guard lock(r.mutex);
  // The path that was checked and the path that is started must be the same, and each step happens
  // once.
  EXPECT_EQ(r.checked, std::vector<fs::path>{*path});
  ASSERT_EQ(r.started.size(), 1u);
  EXPECT_EQ(r.started[0].program, "cmd");
  EXPECT_EQ(r.started[0].args, (std::vector<std::string>{"/C", "start", "", *path, "/S", "/UPDATE", "/R"}));
  // The installer gets 0.9 seconds before the program exits.
  EXPECT_EQ(r.sleeps, std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(900'000'000)});
  EXPECT_EQ(r.exits, std::vector<int>{0});
  // The record stays.
  EXPECT_EQ(slot_.lock().value().record()->path, fs::path(*path));
}

TEST_F(Flow, TheRealDelayIsAtLeastNineTenthsOfASecond) {
  Recorded r;
  ASSERT_TRUE(update_begin(slot_, "a.exe", 0));
  ASSERT_TRUE(update_chunk(slot_, "QUJD", {}));
  InstallSeams s = seams_for(r);
  // An empty member selects the built-in delay, so this test really waits.
  s.sleep = {};
  // The steady clock is not moved by changes of the system time, and reading it before the call
  // means the measured span contains the whole delay.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(update_install(slot_, s));
  ASSERT_TRUE(wait_for_exit(r));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
  EXPECT_EQ(r.exits, std::vector<int>{0});
}

TEST_F(Flow, AFailedSignatureStartsNothing) {
  Recorded r;
  ASSERT_TRUE(update_begin(slot_, "a.exe", 3));
  ASSERT_TRUE(update_chunk(slot_, "QUJD", {}));
  // The reason given by the check, "not signed", is replaced by one fixed message.
  EXPECT_EQ(update_install(slot_, seams_for(r, false)).error(), "installer signature could not be verified");
  EXPECT_TRUE(r.started.empty());
  EXPECT_TRUE(r.exits.empty());
}

TEST_F(Flow, KindsWithoutACheckAreRefusedByTheDefaultCheck) {
  for (const char* name : {"tool.AppImage", "pkg.deb"}) {
    Recorded r;
    ASSERT_TRUE(update_begin(slot_, name, 3));
    // Three bytes match the announced total, so the size comparisons pass and the refusal comes
    // from the check itself.
    ASSERT_TRUE(update_chunk(slot_, "QUJD", {}));
    InstallSeams s = seams_for(r);
    s.check = {};
    EXPECT_EQ(update_install(slot_, s).error(), "installer signature could not be verified") << name;
    EXPECT_TRUE(r.started.empty());
  }
}

TEST_F(Flow, AStartFailureIsReportedAndTheShellStays) {
  Recorded r;
  ASSERT_TRUE(update_begin(slot_, "a.exe", 3));
  ASSERT_TRUE(update_chunk(slot_, "QUJD", {}));
  InstallSeams s = seams_for(r);
  s.start = {};  // the real starter: there is no `cmd` here
  const char* old_path = std::getenv("PATH");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", root_.c_str(), 1);
  auto got = update_install(slot_, s);
  ::setenv("PATH", saved.c_str(), 1);
  // PATH has been put back by now, so a failed assertion cannot leave it changed for other tests.
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Failed to start installer: ")) << got.error();
  // The message must be longer than its prefix, that is, it must also carry the system's reason.
  EXPECT_GT(got.error().size(), std::string("Failed to start installer: ").size());
  // With no installer running, an exit would leave the user with neither program nor update.
  EXPECT_TRUE(r.exits.empty());
}

// Someone else's entry at the per-user folder's name (a link, a folder of
// another user) neither blocks the update nor is used: the download goes to
// a fresh private folder of a name nobody could take first, the same one
// for every download of this process.
// The squatter takes both the per-user name and the plain "brimo-update".
TEST_F(Flow, APlantedFolderLinkIsNeitherUsedNorInTheWay) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  // Both names lead to a real, writable folder, so a download that followed either link would
  // succeed and leave its file in elsewhere.
  for (const fs::path& name : {folder(), root_ / "brimo-update"}) fs::create_directory_symlink(elsewhere, name);
  expect_own_fresh_folder(elsewhere);
}

TEST_F(Flow, AFolderAnotherUserMadeFirstIsNeitherUsedNorInTheWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  for (const fs::path& name : {folder(), root_ / "brimo-update"}) {
    fs::create_directory(name);
    // Open to everyone, so that only the foreign owner and the mode speak against the folder, not
    // a failure to write there.
    ASSERT_EQ(::chmod(name.c_str(), 0777), 0);
    ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
  }
  expect_own_fresh_folder(folder());
  for (const fs::path& name : {folder(), root_ / "brimo-update"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    // The folder must also keep its owner: taking it over would count as using it.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_TRUE(fs::is_empty(name)) << name;
  }
}

TEST_F(Flow, AFileAtTheFoldersNameIsNotInTheWay) {
  for (const fs::path& name : {folder(), root_ / "brimo-update"}) std::ofstream(name) << "not a folder";
  // This path does not exist, so the helper skips its last check; the file's own content is
  // compared below instead.
  expect_own_fresh_folder(root_ / "nothing-else");
  EXPECT_EQ(read(folder()), "not a folder");
}

// Unlike a folder of another user, one that already belongs to this user is kept, and its mode is
// reduced from 0755 to 0700.
TEST_F(Flow, AnOpenFolderOfOursIsNarrowedByBegin) {
  fs::create_directory(folder());
  ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
  ASSERT_TRUE(update_begin(slot_, "a.exe", 0));
  struct stat st {};
  ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Flow, APlantedFileLinkIsNotFollowed) {
  ASSERT_TRUE(update_begin(slot_, "other.exe", 0));  // makes the folder
  const fs::path victim = root_ / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, folder() / "a.exe");

  // begin neither truncates nor writes through the link.
  auto got = update_begin(slot_, "a.exe", 0);
  // The open itself fails on the link, so begin reports an error and does not pick another name
  // for the file.
  ASSERT_FALSE(got);
  EXPECT_EQ(read(victim), "keep");

  // Nor does a chunk when the link replaces the file after begin.
  fs::remove(folder() / "a.exe");
  ASSERT_TRUE(update_begin(slot_, "a.exe", 3));
  fs::remove(folder() / "a.exe");
  fs::create_symlink(victim, folder() / "a.exe");
  EXPECT_FALSE(update_chunk(slot_, "QUJD", {}));
  EXPECT_EQ(read(victim), "keep");
  EXPECT_EQ(slot_.lock().value().record()->received, 0u);

  // Nor does install check or start the link's target.
  { std::ofstream(victim, std::ios::trunc) << "ABC"; }
  {
    auto guard = slot_.lock();
    // Setting the count by hand makes all sizes agree: three received, three announced and three
    // bytes in the target. Only the link is left as a reason to refuse. The block releases the
    // guard before install locks the slot.
    guard->record()->received = 3;
  }
  Recorded r;
  EXPECT_EQ(update_install(slot_, seams_for(r)).error(), "incomplete download");
  EXPECT_TRUE(r.checked.empty());
  EXPECT_TRUE(r.started.empty());
}

TEST_F(Flow, AFolderOthersCanEnterIsNotTrusted) {
  Recorded r;
  ASSERT_TRUE(update_begin(slot_, "a.exe", 3));
  ASSERT_TRUE(update_chunk(slot_, "QUJD", {}));
  // File, count and total are all in order, so the wider mode alone must stop the install. It
  // gives the same message as a failed signature, but the check is never called, since others
  // could swap the file after it.
  ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
  EXPECT_EQ(update_install(slot_, seams_for(r)).error(), "installer signature could not be verified");
  EXPECT_TRUE(r.checked.empty());
  EXPECT_TRUE(r.started.empty());
}

}  // namespace
