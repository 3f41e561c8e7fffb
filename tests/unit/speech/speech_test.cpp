// Speech commands: the argument rule as a table, and the commands against
// stand-in "which" and "spd-say" programs on PATH that record their calls.
#include "speech.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../support/test_support.h"

namespace fs = std::filesystem;
namespace shell = brimo::shell;
using brimo::testing::EnvVar;
using brimo::testing::read_file;
using brimo::testing::sh_quote;
using brimo::testing::TempDir;
using brimo::testing::write_script;
using Args = std::vector<std::string>;

namespace {

// `n` counts copies of the piece, not bytes: three copies of a 2-byte letter take 6 bytes. Zero or
// a negative `n` gives an empty string.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

// The arguments come out in a fixed order: `-r` with a percentage, `-l` with a language if one was
// given, then `--` and the text. The `--` keeps a text such as "-x" from being read as an option.
// The percentage is (rate - 1) * 100, rounded and held between -90 and 100, so 0.5 gives -50 and
// 7.0 gives 100; a NaN rate gives the lower bound.
TEST(SpeechArguments, Table) {
  using O = std::optional<std::string>;
  struct Case {
    std::string text;
    // An absent language leaves `-l` out, while an empty one still passes `-l` with an empty
    // argument. A tag is cut at its first '-' or '_', so "zh-Hant_TW" gives "zh" and "_x" gives an
    // empty language.
    O lang;
    float rate;
    Args expected;
  } cases[] = {
      {"hello", std::nullopt, 1.0f, {"-r", "0", "--", "hello"}},
      // In single precision (1.255 - 1) * 100 is exactly 25.5; in double
      // precision it would be 25.4999... and give 25.
      {"hello", std::nullopt, shell::rate_to_single(1.255), {"-r", "26", "--", "hello"}},
      {"hello", std::nullopt, shell::rate_to_single(0.105), {"-r", "-90", "--", "hello"}},
      {"hello", std::nullopt, shell::rate_to_single(1e300), {"-r", "100", "--", "hello"}},
      {"hello", std::nullopt, shell::rate_to_single(-1e300), {"-r", "-90", "--", "hello"}},
      {"hello", std::nullopt, -3.0f, {"-r", "-90", "--", "hello"}},
      {"hello", std::nullopt, 0.0f, {"-r", "-90", "--", "hello"}},
      {"hello", std::nullopt, 0.1f, {"-r", "-90", "--", "hello"}},
      {"hello", std::nullopt, 0.5f, {"-r", "-50", "--", "hello"}},
      {"hello", std::nullopt, 1.5f, {"-r", "50", "--", "hello"}},
      {"hello", std::nullopt, 2.0f, {"-r", "100", "--", "hello"}},
      {"hello", std::nullopt, 7.0f, {"-r", "100", "--", "hello"}},
      {"hello", std::nullopt, 0.995f, {"-r", "0", "--", "hello"}},  // -0.4999995 rounds to 0, not "-0"
      {"hello", std::nullopt, shell::rate_to_single(1.125), {"-r", "13", "--", "hello"}},  // 12.5: half away
      {"hello", std::nullopt, shell::rate_to_single(0.875), {"-r", "-13", "--", "hello"}},
      {"hello", std::nullopt, NAN, {"-r", "-90", "--", "hello"}},
      {"hello", "fa-IR", 1.0f, {"-r", "0", "-l", "fa", "--", "hello"}},
      {"hello", "en_US", 1.0f, {"-r", "0", "-l", "en", "--", "hello"}},
      {"hello", "zh-Hant_TW", 1.0f, {"-r", "0", "-l", "zh", "--", "hello"}},
      {"hello", "fa", 1.0f, {"-r", "0", "-l", "fa", "--", "hello"}},
      {"hello", "", 1.0f, {"-r", "0", "-l", "", "--", "hello"}},
      {"hello", "_x", 1.0f, {"-r", "0", "-l", "", "--", "hello"}},
      {"hello", "-x", 1.0f, {"-r", "0", "-l", "", "--", "hello"}},
      {"-x", std::nullopt, 1.0f, {"-r", "0", "--", "-x"}},
      {"--", "en", 1.0f, {"-r", "0", "-l", "en", "--", "--"}},
      {"  spaced  ", std::nullopt, 1.0f, {"-r", "0", "--", "  spaced  "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::speech_arguments(c.text, c.lang, c.rate), c.expected)
        << c.text << " " << c.lang.value_or("(none)") << " " << c.rate;
  }
}

// Values too large for a float must become infinities, which `speech_arguments` then holds at its
// bounds: 1e300 ends up as 100 and -1e300 as -90 in the table above.
TEST(SpeechArguments, RateToSinglePrecision) {
  EXPECT_EQ(shell::rate_to_single(1e300), INFINITY);
  EXPECT_EQ(shell::rate_to_single(-1e300), -INFINITY);
  // The largest float is about 3.403e38, so this value lies just beyond it and must not stop at
  // FLT_MAX.
  EXPECT_EQ(shell::rate_to_single(3.5e38), INFINITY);
  EXPECT_EQ(shell::rate_to_single(static_cast<double>(FLT_MAX)), FLT_MAX);
  EXPECT_EQ(shell::rate_to_single(1.255), 1.255f);
  EXPECT_EQ(shell::rate_to_single(std::int64_t{-3}), -3.0f);
  // The integer is 2^64 - 1, which needs 64 significant bits. A float keeps 24, so the nearest
  // value is 2^64.
  EXPECT_EQ(shell::rate_to_single(std::uint64_t{18446744073709551615ull}), 18446744073709551616.0f);
}

// The limit counts code points, not bytes: 450 two-byte letters shrink from 900 bytes to 800.
// Leading spaces count too, so two spaces leave room for 398 emoji. In the mixed row the two-byte
// letter is the 400th code point and stays whole, while the "b" after it goes.
TEST(SpeechArguments, TextIsCutAt400CodePoints) {
  const std::string persian = "س";    // 2 bytes
  const std::string emoji = "😀";     // 4 bytes
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {repeat("a", 450), repeat("a", 400)},
      {repeat(persian, 450), repeat(persian, 400)},
      {"  " + repeat(emoji, 448), "  " + repeat(emoji, 398)},
      {repeat("a", 399) + persian + "b", repeat("a", 399) + persian},
      {repeat("a", 400), repeat("a", 400)},
      {"short", "short"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::cut_speech_text(c.text), c.expected);
}

namespace {

// Stand-ins on PATH (and nothing else on it): "which" logs each call and
// answers with the configured status; "spd-say" records each call's
// arguments, as "[arg]..." in a file of its own, and for speech calls also
// where its standard output and error go.
class SpeechStandIns {
 public:
  // With PATH reduced to one directory, the scripts call /bin/readlink and /bin/mv by full path;
  // the rest of what they use is built into the shell.
  SpeechStandIns(bool which_finds, bool with_spd_say) : path_("PATH", dir_.path().string()) {
    // The directory must exist even without "spd-say", since `calls()` iterates over it and that
    // throws when it is missing.
    fs::create_directory(dir_.path() / "calls");
    set_which(which_finds);
    if (with_spd_say) {
      std::string calls = sh_quote((dir_.path() / "calls").string());
      // A record is written under a "tmp." name and renamed at the end, so a reader sees it whole
      // or not at all. The stdio file is written before the rename, so it is complete once the
      // speech call shows up. `$$` gives each process its own file, and inside `$( )` it still
      // names the script's shell, whose outputs are the ones wanted.
      write_script(dir_.path() / "spd-say",
                   "d=" + calls +
                   "\n{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; printf '\\n'; } > \"$d/tmp.$$\"\n"
                   "if [ \"$1\" != -C ]; then\n"
                   "  printf '%s %s\\n' \"$(/bin/readlink /proc/$$/fd/1)\" \"$(/bin/readlink /proc/$$/fd/2)\""
                   " > \"$d/stdio\"\n"
                   "fi\n"
                   "/bin/mv \"$d/tmp.$$\" \"$d/call.$$\"");
    }
  }

  // The answer lies in the exit status alone; nothing is printed. The log is appended to, so the
  // count carries on when a test changes the answer halfway.
  void set_which(bool finds) {
    write_script(dir_.path() / "which", "echo \"$*\" >> " + sh_quote((dir_.path() / "which.log").string()) +
                                            "\nexit " + (finds ? "0" : "1"));
  }

  // One call writes one line, so the newlines give the number of lookups.
  int which_calls() const {
    std::string log = read_file(dir_.path() / "which.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }

  // The recorded spd-say calls, sorted.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "calls")) {
      // This skips the half-written "tmp." files and the stdio file.
      if (entry.path().filename().string().starts_with("call.")) out.push_back(read_file(entry.path()));
    }
    // Directory order is unspecified. After sorting, "[-C]" comes before "[-r]", because 'C' is
    // lower than 'r' in ASCII.
    std::ranges::sort(out);
    return out;
  }

  // Waits, with a generous bound for a loaded machine, until `n` calls are
  // recorded (the speaking process is not waited for by the command).
  std::vector<std::string> wait_for_calls(std::size_t n) const {
    // The bound is 600 waits of 100 ms, about a minute. When it runs out, the records found so far
    // are returned, so the caller's comparison fails and shows them.
    for (int i = 0; i < 600; ++i) {
      auto c = calls();
      if (c.size() >= n) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return calls();
  }

  // Read this only after `wait_for_calls` has seen the speech call; the detached process may not
  // have written the file before that.
  std::string speech_stdio() const { return read_file(dir_.path() / "calls" / "stdio"); }

 private:
  // `dir_` must stay declared before `path_`: members are built in declaration order, and `path_`
  // takes its value from this directory.
  TempDir dir_;
  EnvVar path_;
};

}  // namespace

TEST(TtsSpeak, CancelsWaitedForThenSpeaksDetached) {
  struct Case {
    std::string text;
    std::optional<std::string> lang;
    std::optional<float> rate;
    // The record puts brackets around each argument, so an empty language shows as "[]" and a
    // space inside the text stays visible.
    std::string call;
  } cases[] = {
      {"hello", std::nullopt, shell::rate_to_single(1.255), "[-r][26][--][hello]\n"},
      {"hello", std::nullopt, std::nullopt, "[-r][0][--][hello]\n"},
      {"-x", "fa-IR", 0.5f, "[-r][-50][-l][fa][--][-x]\n"},
      {"salam", "", 1.0f, "[-r][0][-l][][--][salam]\n"},
      {" " + repeat("س", 449), "en_US", 1.0f, "[-r][0][-l][en][--][ " + repeat("س", 399) + "]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // Fresh programs for each row keep the counts and records of one row out of the next.
    SpeechStandIns stand_ins(true, true);
    auto r = shell::tts_speak(c.text, c.lang, c.rate);
    ASSERT_TRUE(r.has_value()) << r.error();
    // The cancel call has ended before the command returns.
    auto now = stand_ins.calls();
    // Only the cancel is looked for here, without waiting. The speech call runs detached and may
    // or may not be recorded by now.
    EXPECT_NE(std::ranges::find(now, "[-C]\n"), now.end());
    EXPECT_EQ(stand_ins.wait_for_calls(2), (std::vector<std::string>{"[-C]\n", c.call}));  // sorted
    EXPECT_EQ(stand_ins.which_calls(), 1);
    EXPECT_EQ(stand_ins.speech_stdio(), "/dev/null /dev/null\n");
  }
}

// "spd-say" is on PATH here, so the status of "which" alone decides. The lookup comes before the
// look at the text: even blank texts give the error, and three texts make three lookups.
TEST(TtsSpeak, NoBackendWhateverTheText) {
  SpeechStandIns stand_ins(false, true);
  for (const char* text : {"hello", "", "   "}) {
    auto r = shell::tts_speak(text, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no tts backend");
  }
  EXPECT_EQ(stand_ins.which_calls(), 3);
  EXPECT_TRUE(stand_ins.calls().empty());
}

// A blank text counts as success, yet neither a cancel nor a speech starts. The blank test runs on
// the cut text, and it knows white space beyond ASCII.
TEST(TtsSpeak, BlankTextStartsNothing) {
  SpeechStandIns stand_ins(true, true);
  for (const char* text : {"", "   ", " \t\n", "\xE3\x80\x80\xC2\xA0"}) {
    EXPECT_TRUE(shell::tts_speak(text, "fa", 1.0f).has_value());
  }
  // A blank text beyond the cut does not count: the first 400 are spaces.
  EXPECT_TRUE(shell::tts_speak(repeat(" ", 400) + "late", std::nullopt, std::nullopt).has_value());
  EXPECT_TRUE(stand_ins.calls().empty());
  // A spoken text afterwards is the only speech and the only cancel.
  ASSERT_TRUE(shell::tts_speak("x", std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(stand_ins.wait_for_calls(2), (std::vector<std::string>{"[-C]\n", "[-r][0][--][x]\n"}));
  // Four blank texts, the long one and the spoken one make six: `tts_speak` asks afresh at each
  // call and keeps no answer.
  EXPECT_EQ(stand_ins.which_calls(), 6);
}

// "which" reports success but no "spd-say" exists, so the failure comes from starting the program,
// and the caller gets the system's own text for it.
TEST(TtsSpeak, SpeechProgramThatCannotStartGivesTheSystemError) {
  SpeechStandIns stand_ins(true, false);
  auto r = shell::tts_speak("hello", std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(TtsStop, CancelsOnlyWhenTheProgramExists) {
  {
    SpeechStandIns stand_ins(true, true);
    shell::tts_stop();
    // The records are read without waiting, so this passes only if `tts_stop` returns after the
    // cancel call has ended.
    EXPECT_EQ(stand_ins.calls(), (std::vector<std::string>{"[-C]\n"}));
  }
  {
    SpeechStandIns stand_ins(false, true);
    shell::tts_stop();
    EXPECT_TRUE(stand_ins.calls().empty());
    EXPECT_EQ(stand_ins.which_calls(), 1);
  }
  {
    SpeechStandIns stand_ins(true, false);
    shell::tts_stop();  // the cancel call cannot start: still no failure
  }
}

// The answer follows the status of "which" at the moment of the call. No "spd-say" exists here, so
// the name is returned on that status alone, without a look at the program.
TEST(SpeechProgram, AnswersAtEveryCall) {
  SpeechStandIns stand_ins(true, false);
  EXPECT_EQ(shell::speech_program(), "spd-say");
  stand_ins.set_which(false);
  EXPECT_EQ(shell::speech_program(), std::nullopt);
  EXPECT_EQ(stand_ins.which_calls(), 2);
}

// Here the lookup program itself cannot start, which must count the same as a lookup that finds
// nothing.
TEST(SpeechProgram, WhichAbsentMeansNoProgram) {
  TempDir empty;
  EnvVar path("PATH", empty.path().string());
  EXPECT_EQ(shell::speech_program(), std::nullopt);
}

// Both answers are tried because a "no" must be kept as firmly as a "yes". The status is flipped
// after the first `get()`, so a second lookup would show in the value as well as in the count.
TEST(TtsAvailable, FirstAnswerIsKept) {
  for (bool first : {true, false}) {
    SpeechStandIns stand_ins(first, false);
    shell::SpeechAvailability cache;
    EXPECT_EQ(cache.get(), first);
    stand_ins.set_which(!first);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cache.get(), first);
    EXPECT_EQ(stand_ins.which_calls(), 1);
  }
}

// The answer kept by `tts_available` outlives a test, so this must be its first use in the
// process. After an earlier call the lookup would already be done and the count here would not be
// 1.
TEST(TtsAvailable, ProcessWideCacheStartsOneLookup) {
  SpeechStandIns stand_ins(false, false);
  EXPECT_FALSE(shell::tts_available());
  stand_ins.set_which(true);
  EXPECT_FALSE(shell::tts_available());
  EXPECT_FALSE(shell::tts_available());
  EXPECT_EQ(stand_ins.which_calls(), 1);
}
