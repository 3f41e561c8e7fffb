// Start-up values: panel address, title, "http" test, boot language.
#include "startup.h"

#include <brimo/settings.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <thread>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../support/test_support.h"

using brimo::testing::EnvVar;
using brimo::testing::TempDir;
namespace shell = brimo::shell;
namespace settings = brimo::settings;

namespace {

// Only ASCII letters change, whatever the locale. The unsigned parameter keeps bytes above 127
// from turning negative in the comparisons.
std::string upper(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) {
    return static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
  });
  return s;
}

}  // namespace

// Only the argument after the program name is looked at. It must parse as an https address whose
// host equals the panel host as a whole; the same text as a prefix, in the path, in the query or
// with a trailing dot does not match. Port and user name play no part in the match. Whatever fails
// gives the panel address, as does an empty argument list.
TEST(PanelStart, FirstArgumentOnThePanelHostOverHttpsIsTakenUnchanged) {
  // The rows are built from the settings, so they stay right when the panel's address changes.
  const std::string panel(settings::kPanelUrl);
  const std::string host(settings::kPanelHost);
  struct Case {
    std::vector<std::string> argv;
    std::string expected;
  } cases[] = {
      {{}, panel},
      {{"brimo-vendra"}, panel},
      {{"brimo-vendra", "https://" + host + "/app/vendra?standalone=1"},
       "https://" + host + "/app/vendra?standalone=1"},
      {{"brimo-vendra", "https://" + host + ":8443/other/path?x=1#frag"},
       "https://" + host + ":8443/other/path?x=1#frag"},
      {{"brimo-vendra", "https://user:pw@" + host + "/x"}, "https://user:pw@" + host + "/x"},
      // The parser lower-cases scheme and host; the text itself is kept.
      {{"brimo-vendra", "HTTPS://" + upper(host) + "/App/Vendra"}, "HTTPS://" + upper(host) + "/App/Vendra"},
      {{"brimo-vendra", "https://" + host}, "https://" + host},
      // Arguments after the first are never read.
      {{"brimo-vendra", "https://" + host + "/a", "--brimo-other"}, "https://" + host + "/a"},
      {{"brimo-vendra", "--flag", "https://" + host + "/app/vendra"}, panel},
      {{"brimo-vendra", "http://" + host + "/app/vendra"}, panel},
      {{"brimo-vendra", "wss://" + host + "/app/vendra"}, panel},
      {{"brimo-vendra", "https://other.example/app/vendra"}, panel},
      {{"brimo-vendra", "https://" + host + ".evil.example/"}, panel},
      {{"brimo-vendra", "https://evil.example/" + host}, panel},
      {{"brimo-vendra", "https://evil.example/?h=" + host}, panel},
      {{"brimo-vendra", "https://" + host + "./"}, panel},
      {{"brimo-vendra", "https:///"}, panel},
      {{"brimo-vendra", "not a url"}, panel},
      {{"brimo-vendra", ""}, panel},
      {{"brimo-vendra", "--brimo-signin-statex"}, panel},
  };
  for (const auto& c : cases) {
    // The brackets make an empty argument, or a missing one, visible in a failure message.
    std::string shown;
    for (const auto& a : c.argv) shown += "[" + a + "]";
    EXPECT_EQ(shell::panel_start(c.argv), c.expected) << shown;
  }
}

// Windows keeps the primary language in the low ten bits of a language ID, and Persian is 0x29. So
// 0x0829 and 0xFC29 match, since their higher bits only choose the sub-language, while 0x2900
// leaves 0x100 and does not.
TEST(LocalizedTitle, PrimaryLanguagePersianGivesThePersianTitle) {
  const std::string persian = "وندرا";
  struct Case {
    std::uint16_t langid;
    std::string title;
  } cases[] = {
      {0x0429, persian}, {0x0029, persian}, {0xFC29, persian}, {0x0829, persian},
      {0x0409, "Vendra"}, {0x0401, "Vendra"}, {0x0000, "Vendra"}, {0x0428, "Vendra"},
      {0x042A, "Vendra"}, {0x2900, "Vendra"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::title_for_langid(c.langid), c.title) << c.langid;
}

// The first variable that counts decides: LANGUAGE, then LC_ALL, then LANG. An empty LANGUAGE is
// passed over, so the row with a Persian LC_ALL gives the Persian title, while "C" in LC_ALL hides
// a Persian LANG. The rows run in one process, so a title kept from an earlier call would fail.
TEST(LocalizedTitle, FollowsTheLocaleAtEachCall) {
  const std::string persian = "وندرا";
  struct Case {
    std::optional<std::string> language, lc_all, lang;
    std::string title;
  } cases[] = {
      {std::nullopt, std::nullopt, "fa_IR.UTF-8", persian},
      {std::nullopt, std::nullopt, "en_US.UTF-8", "Vendra"},
      {std::nullopt, std::nullopt, "ar_SA.UTF-8", "Vendra"},
      {"en", std::nullopt, "fa_IR.UTF-8", "Vendra"},
      {"", "fa_IR.UTF-8", "en_US.UTF-8", persian},
      {std::nullopt, "C", "fa_IR.UTF-8", "Vendra"},
      {std::nullopt, std::nullopt, std::nullopt, "Vendra"},
  };
  // LC_MESSAGES ranks between LC_ALL and LANG, so a value from the tester's own environment would
  // override the LANG of the rows.
  EnvVar messages("LC_MESSAGES", std::nullopt);
  for (const auto& c : cases) {
    EnvVar a("LANGUAGE", c.language);
    EnvVar b("LC_ALL", c.lc_all);
    EnvVar l("LANG", c.lang);
    EXPECT_EQ(shell::localized_title(), c.title) << c.lang.value_or("-");
  }
}

// This is a plain prefix test, not address parsing: "httpx" passes, while upper case, a leading
// space or fewer than four bytes fail.
TEST(BeginsWithHttp, FourBytesCaseSensitive) {
  struct Case {
    const char* text;
    bool result;
  } cases[] = {
      {"https://app.example/", true}, {"http://x", true}, {"http", true}, {"httpx", true},
      {"htt", false}, {"", false}, {"HTTPS://app.example/", false}, {"Https://x", false},
      {" https://x", false}, {"index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::begins_with_http(c.text), c.result) << c.text;
}

// The publisher comes first, exactly as given, even when empty. The second dot-separated piece of
// the identifier follows: "com.brimo.desktop.vendra" gives "brimo", "com." gives an empty piece,
// and an identifier without a dot adds nothing.
TEST(BootLanguage, RegistryCandidates) {
  using V = std::vector<std::string>;
  struct Case {
    std::optional<std::string> publisher;
    std::string identifier;
    V expected;
  } cases[] = {
      {std::nullopt, "com.brimo.desktop.vendra", V{"brimo"}},
      {"Pub", "com.brimo.desktop.vendra", V{"Pub", "brimo"}},
      {"", "com.brimo", V{"", "brimo"}},
      {std::nullopt, "nodot", V{}},
      {"Pub", "nodot", V{"Pub"}},
      {std::nullopt, "com..vendra", V{""}},
      {std::nullopt, "com.", V{""}},
      {std::nullopt, "", V{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::registry_candidates(c.publisher, c.identifier), c.expected) << c.identifier;
  }
}

// The last piece between white space is read as a decimal number of 32 bits, with at most one plus
// sign before it. Its low ten bits choose the language: 1065 is 0x429, which leaves 0x29 and gives
// "fa". 4294967295 still fits and names no known language, while 4294967296 does not fit.
TEST(BootLanguage, RegOutputRule) {
  // The data is followed by line ends, as in a real listing, so the rule has to skip trailing
  // white space to find it.
  auto reg = [](const std::string& data) {
    return "\r\nHKEY_CURRENT_USER\\Software\\brimo\\Brimo-vendra\r\n"
           "    Installer Language    REG_SZ    " + data + "\r\n\r\n";
  };
  using O = std::optional<std::string>;
  struct Case {
    std::string output;
    // No value means that no number could be read; an empty string means a number of some other
    // language. `boot_language` tries the next candidate only in the first case.
    O expected;
  } cases[] = {
      {reg("1065"), "fa"}, {reg("1033"), "en"}, {reg("1025"), "ar"}, {reg("1031"), ""},
      {reg("+1065"), "fa"}, {reg("01065"), "fa"},
      {reg("3113"), "fa"},  // 0x0C29: the sub-language plays no part
      {reg("41"), "fa"},    // 0x29 alone
      {reg("4294967295"), ""}, {reg("0"), ""},
      {reg("0x429"), std::nullopt}, {reg("-1065"), std::nullopt}, {reg("4294967296"), std::nullopt},
      {reg("99999999999999999999"), std::nullopt}, {reg("+"), std::nullopt},
      {reg("++1065"), std::nullopt}, {reg("1065x"), std::nullopt}, {reg("10 65x"), std::nullopt},
      {reg("\xEF\xBC\x91\xEF\xBC\x90\xEF\xBC\x96\xEF\xBC\x95"), std::nullopt},  // full-width digits
      {"1065", "fa"}, {"\t1033\n", "en"}, {"", std::nullopt}, {" \r\n\t", std::nullopt},
      // Unicode white space separates pieces: NO-BREAK SPACE, IDEOGRAPHIC SPACE, NEL.
      {"REG_SZ\xC2\xA0" "1065", "fa"}, {"x\xE3\x80\x80" "1033", "en"}, {"x\xC2\x85" "1025", "ar"},
      // Invalid UTF-8 becomes U+FFFD, which is no white space and no digit.
      {"x\x85" "1065", std::nullopt}, {"1065\xFF", std::nullopt}, {"REG_SZ\xFF 1033", "en"},
      {"ERROR: The system was unable to find the specified registry key or value.\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::language_from_reg_output(c.output), c.expected) << c.output;
  }
}

namespace {

// A stand-in `reg` on PATH: it logs each call's arguments and standard
// input, prints the data configured for the queried key (as the real tool's
// listing) or fails as the real tool does for a missing key.
class RegStandIn {
 public:
  struct Answer {
    std::string stdout_text;
    // The default lets a row give the text alone; only the row about the exit status sets another
    // value.
    int status = 0;
  };

  // `dir_` is declared before `path_var_`, so its path is ready when PATH is set. The keys become
  // the branches of one shell `case` on the second argument, which is the queried key.
  RegStandIn(const std::map<std::string, Answer>& keys)
      : path_var_("PATH", dir_.path().string()) {
    // The call is logged before any answer, so failed lookups appear too. Standard input is read
    // to its end and its length logged, which shows whether the caller passed anything on. `cat`
    // needs its full path because PATH holds only this directory.
    std::string script =
        "printf '%s|%s|%s|%s|%s\\n' \"$#\" \"$1\" \"$2\" \"$3\" \"$4\" >> " + log() +
        "\ninput=$(/bin/cat)\nprintf 'stdin=%s\\n' \"${#input}\" >> " + log() + "\ncase \"$2\" in\n";
    for (const auto& [key, answer] : keys) {
      // The quoting matters in the pattern as well: without it the shell would take the
      // backslashes of a registry key as escapes, and the branch would not match.
      script += "  " + brimo::testing::sh_quote(key) + ") printf '%s' " +
                brimo::testing::sh_quote(answer.stdout_text) + "; exit " +
                std::to_string(answer.status) + " ;;\n";
    }
    // A key without a branch falls through to here. The message goes to standard error, so the
    // caller reads an empty output.
    script +=
        "esac\necho 'ERROR: The system was unable to find the specified registry key or value.' >&2\n"
        "exit 1";
    brimo::testing::write_script(dir_.path() / "reg", script);
  }

  // The logged calls, one "argc|arg1|arg2|arg3|arg4" and one "stdin=N" line each.
  std::string log_text() const { return brimo::testing::read_file(dir_.path() / "log"); }

 private:
  std::string log() const { return brimo::testing::sh_quote((dir_.path() / "log").string()); }
  TempDir dir_;
  EnvVar path_var_;
};

// The last part has to equal the product name that the tests pass to `boot_language`, or no branch
// of the script would match.
std::string key(const std::string& candidate) {
  return "HKCU\\Software\\" + candidate + "\\Brimo-vendra";
}

// The query uses the short root name HKCU, while the listing spells it out, as the real tool does.
// The candidate name stands in the output too, but only the last piece is read.
std::string listing(const std::string& candidate, const std::string& data) {
  return "\r\n" + std::string("HKEY_CURRENT_USER\\Software\\") + candidate +
         "\\Brimo-vendra\r\n    Installer Language    REG_SZ    " + data + "\r\n\r\n";
}

// The value name is one argument in spite of its space, hence a count of 4. "stdin=0" means the
// program found its input empty. No candidates give an empty text: no call at all.
std::string calls(std::initializer_list<std::string> candidates) {
  std::string out;
  for (const auto& c : candidates) out += "4|query|" + key(c) + "|/v|Installer Language\nstdin=0\n";
  return out;
}

}  // namespace

// The log shows the order of the queries and where the search stops. With the data 1031 the first
// candidate ends it with an empty result, though the second holds 1065. A missing key, a
// hexadecimal number or a minus sign moves on to the next candidate, and when none is left the
// result is empty. An exit status of 3 does not spoil data that was printed.
TEST(BootLanguage, QueriesRegOnPathCandidateByCandidate) {
  using Keys = std::map<std::string, RegStandIn::Answer>;
  const std::string id = "com.brimo.desktop.vendra";
  struct Case {
    const char* name;
    std::optional<std::string> publisher;
    std::string identifier;
    Keys keys;
    std::string expected;
    std::string log;
  } cases[] = {
      {"1065", std::nullopt, id, Keys{{key("brimo"), {listing("brimo", "1065")}}}, "fa", calls({"brimo"})},
      {"1033", std::nullopt, id, Keys{{key("brimo"), {listing("brimo", "1033")}}}, "en", calls({"brimo"})},
      {"1025", std::nullopt, id, Keys{{key("brimo"), {listing("brimo", "1025")}}}, "ar", calls({"brimo"})},
      {"1031 ends the search", "Pub", id,
       Keys{{key("Pub"), {listing("Pub", "1031")}}, {key("brimo"), {listing("brimo", "1065")}}}, "",
       calls({"Pub"})},
      {"missing key, then second", "Pub", id, Keys{{key("brimo"), {listing("brimo", "1065")}}}, "fa",
       calls({"Pub", "brimo"})},
      {"hexadecimal, then second", "Pub", id,
       Keys{{key("Pub"), {listing("Pub", "0x429")}}, {key("brimo"), {listing("brimo", "1033")}}}, "en",
       calls({"Pub", "brimo"})},
      {"minus sign, then plus sign", "Pub", id,
       Keys{{key("Pub"), {listing("Pub", "-1065")}}, {key("brimo"), {listing("brimo", "+1065")}}}, "fa",
       calls({"Pub", "brimo"})},
      {"overflow", std::nullopt, id, Keys{{key("brimo"), {listing("brimo", "4294967296")}}}, "",
       calls({"brimo"})},
      {"exit status ignored", std::nullopt, id, Keys{{key("brimo"), {listing("brimo", "1065"), 3}}}, "fa",
       calls({"brimo"})},
      {"empty publisher", "", id, Keys{{key(""), {listing("", "1025")}}}, "ar", calls({""})},
      {"nothing anywhere", "Pub", id, Keys{}, "", calls({"Pub", "brimo"})},
      {"no candidate", std::nullopt, "nodot", Keys{{key("brimo"), {listing("brimo", "1065")}}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new program for each row means that the log holds only that row's calls.
    RegStandIn reg(c.keys);
    EXPECT_EQ(shell::boot_language("Brimo-vendra", c.publisher, c.identifier), c.expected);
    EXPECT_EQ(reg.log_text(), c.log);
  }
}

// The number would give "fa" if the two outputs were read together. The script also ends with
// success, so only the choice of stream keeps the result empty.
TEST(BootLanguage, DataOnStandardErrorIsNotRead) {
  TempDir dir;
  EnvVar path("PATH", dir.path().string());
  brimo::testing::write_script(dir.path() / "reg", "echo 1065 >&2");
  EXPECT_EQ(shell::boot_language("Brimo-vendra", "Pub", "com.brimo.x"), "");
}

// A program that cannot start counts like a missing key: both candidates are tried in vain and the
// result is empty, with no error for the caller.
TEST(BootLanguage, RegAbsentFromPath) {
  TempDir dir;
  EnvVar path("PATH", dir.path().string());
  EXPECT_EQ(shell::boot_language("Brimo-vendra", "Pub", "com.brimo.desktop.vendra"), "");
}

// Presence decides, not content: an empty value or "0" stays as it is, and only an absent variable
// becomes "1".
TEST(DefaultEnv, SetsOneOnlyWhenTheVariableIsAbsent) {
  constexpr const char* kName = "BRIMO_TEST_DEFAULT_ENV";
  struct Case {
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {std::nullopt, "1"},
      {"", ""},  // present though empty: kept
      {"0", "0"},
      {"1", "1"},
      {" yes ", " yes "},
  };
  for (const auto& c : cases) {
    EnvVar var(kName, c.before);
    // True is expected for the kept values as well, so the result does not tell whether the
    // variable was changed.
    ASSERT_TRUE(shell::default_env(kName)) << c.before.value_or("<absent>");
    const char* now = std::getenv(kName);
    ASSERT_NE(now, nullptr) << c.before.value_or("<absent>");
    EXPECT_EQ(std::string(now), c.after) << c.before.value_or("<absent>");
  }
}

TEST(ContextThread, RunsTheBodyOnAThreadWithItsFixedNameAndAnEightMebibyteStack) {
  std::string name;
  std::size_t stack = 0;
  bool other_thread = false;
  const auto caller = std::this_thread::get_id();
  // The body writes to locals of this test by reference, and they are read right after the call.
  // That works only because the call returns after the body has ended.
  auto ran = shell::run_on_context_thread([&] {
    other_thread = std::this_thread::get_id() != caller;
    // Linux thread names take up to 15 bytes and a closing zero, and `pthread_getname_np` fails
    // with a shorter buffer. If it fails, `name` stays empty and the comparison below reports it.
    char buf[16] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) name = buf;
    pthread_attr_t attr;
    // This asks for the attributes of the running thread, so the stack size is the one in force,
    // not merely the one requested. The call may allocate memory, hence the destroy afterwards.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
  });
  ASSERT_TRUE(ran);
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(name, "brimo-context");
  // The literal above pins the name itself; this line ties the constant to it, so neither can
  // change alone.
  EXPECT_EQ(name, shell::kContextThreadName);
  // At least, not exactly: the system may give a thread more than was asked for.
  EXPECT_GE(stack, std::size_t{8} * 1024 * 1024);
  // The name fits the kernel's 15 bytes.
  EXPECT_LE(std::string_view(shell::kContextThreadName).size(), 15u);
}
