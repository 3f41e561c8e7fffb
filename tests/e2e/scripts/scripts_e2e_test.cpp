// The page-start script in the real shell: the speech bridge answering the
// panel's "brimo.tts.*" messages (with stand-in `which` and `spd-say` on the
// shell's PATH), the scope guard sending the window back from the launcher,
// and where and when the script runs. The pages drive everything from inside
// the web view and report to the fixture service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brimo/e2e/e2e.h"
#include "brimo/settings.h"

using namespace std::chrono_literals;
using brimo::e2e::Answer;
using brimo::e2e::E2eTest;
using brimo::e2e::Env;
using brimo::e2e::Request;
using nlohmann::json;

namespace {

const std::string kPanelUrl(brimo::settings::kPanelUrl);  // the built-in start address
const json kPong = {{"type", "brimo.tts.pong"}};

// Helpers shared by the scenarios. nextPong(ms) resolves the next pong this
// window receives ({data, origin, fromParent}), or null after ms; globals()
// is what the page-start script left in this document.
const std::string kPrelude = R"(
function nextPong(ms) {
  return new Promise((resolve) => {
    let timer;
    const on = (e) => {
      if (!e.data || e.data.type !== 'brimo.tts.pong') return;
      done({data: e.data, origin: e.origin, fromParent: e.source === window.parent});
    };
    const done = (v) => {
      clearTimeout(timer);
      window.removeEventListener('message', on);
      resolve(v);
    };
    timer = setTimeout(() => done(null), ms);
    window.addEventListener('message', on);
  });
}
function globals() {
  const shown = (v) => (v === undefined ? 'undefined' : v);
  return {
    panelUrl: shown(window.__BR_PANEL_URL),
    bootLang: shown(window.__BR_BOOT_LANG),
    desktop: shown(window.__BRIMO_DESKTOP__),
    scopeTarget: typeof window.__brScopeTarget,
  };
}
)";

std::string scenario(const std::string& body) { return kPrelude + body; }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void write_script(const std::filesystem::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

class Scripts : public E2eTest {
 protected:
  // Stand-in speech programs in a folder put first on the shell's PATH:
  // `which` logs its arguments and answers for spd-say with `available`;
  // `spd-say` logs its arguments, one call a line.
  Env speech(bool available) {
    bin_ = std::filesystem::temp_directory_path() / "speech-bin";
    std::filesystem::create_directories(bin_);
    write_script(bin_ / "which", "echo \"$*\" >> '" + which_log().string() + "'\n" +
                                     (available ? "[ \"$1\" = spd-say ] && exit 0\n" : "") + "exit 1\n");
    write_script(bin_ / "spd-say", "echo \"$*\" >> '" + speech_log().string() + "'\n");
    const char* path = std::getenv("PATH");
    return Env{{"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }
  std::filesystem::path speech_log() const { return bin_ / "spd-say.log"; }
  std::filesystem::path which_log() const { return bin_ / "which.log"; }

  // Polls the speech log until one of its lines equals `line`.
  bool wait_speech_line(const std::string& line, std::chrono::milliseconds timeout) {
    const auto end = brimo::e2e::Clock::now() + timeout;
    for (;;) {
      const auto calls = lines(read_file(speech_log()));
      if (std::find(calls.begin(), calls.end(), line) != calls.end()) return true;
      if (brimo::e2e::Clock::now() >= end || (shell && !shell->running())) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  json report(std::string_view name) {
    auto r = service.wait_report(name, brimo::e2e::kPageTimeout, shell_exited());
    EXPECT_TRUE(r) << "no report " << name << "\n" << service.describe();
    return r ? *r : json();
  }

  // The next report of `name` whose `key` equals `value` (earlier ones are skipped).
  json report_where(std::string_view name, const std::string& key, const json& value) {
    for (;;) {
      auto r = service.wait_report(name, brimo::e2e::kPageTimeout, shell_exited());
      if (!r) {
        ADD_FAILURE() << "no report " << name << " with " << key << " = " << value.dump() << "\n"
                      << service.describe();
        return json();
      }
      if ((*r)[key] == value) return *r;
    }
  }

  // The launcher at https://panel.brimo.test/, numbering its landings: each
  // copy reports "launcher-stayed" with its landing number, its address and
  // the bounce record when it is still the page 1.5 s after it started (a
  // copy the scope guard replaced is gone by then).
  void number_launcher_landings() {
    auto landings = std::make_shared<std::atomic<int>>(0);
    service.set_handler("/", [landings](const Request&) {
      const std::string n = std::to_string(++*landings);
      return Answer::html(
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>Brimo</title>\n"
          "<script src=\"/__fixture/lib.js\"></script></head>\n"
          "<body><h1>Brimo launcher, landing " + n + "</h1>\n<script>\n"
          "const v = {landing: " + n + ", href: location.href,\n"
          "           record: sessionStorage.getItem('brimo.scope.bounce')};\n"
          "sleep(1500).then(() => report('launcher-stayed', v));\n"
          "</script></body></html>\n");
    });
  }

  std::filesystem::path bin_;
};

// --- speech bridge -------------------------------------------------------------

TEST_F(Scripts, PingIsAnsweredInTheMainWindowAndItsTrustedFramesAndSpeechReachesTheProgram) {
  service.set_scenario(scenario(R"(
    // The panel posts to its parent, which is its own window.
    const pong = nextPong(20000);
    window.parent.postMessage({type: 'brimo.tts.ping'}, '*');
    await report('pong', await pong);
    window.parent.postMessage({type: 'brimo.tts.speak', text: '  سلام بریمو \n', rate: '1.5'}, '*');
    for (const host of ['games.brimo.test', 'other.brimo.test', 'www.other.test', 'evilbrimo.test']) {
      const f = document.createElement('iframe');
      f.src = 'https://' + host + '/app/frame';
      document.body.appendChild(f);
    }
  )"));
  service.set_scenario("frame", scenario(R"(
    const trusted = location.hostname.endsWith('.brimo.test');
    const pong = nextPong(trusted ? 20000 : 5000);
    window.parent.postMessage({type: 'brimo.tts.ping'}, '*');
    await report('frame ' + location.hostname, {pong: await pong, globals: globals()});
  )"));
  ASSERT_TRUE(launch({}, speech(true)));

  json pong = report("pong");
  ASSERT_TRUE(pong.is_object()) << "no pong in the main window: " << pong.dump();
  EXPECT_EQ(pong["data"], kPong);
  EXPECT_EQ(pong["origin"], "https://panel.brimo.test");
  EXPECT_EQ(pong["fromParent"], true);  // the top window is its own parent

  // Default language fa-IR, a rate that is not a number gives speed 0, the text trimmed.
  EXPECT_TRUE(wait_speech_line("-r 0 -l fa -- سلام بریمو", brimo::e2e::kStepTimeout))
      << "speech log:\n" << read_file(speech_log()) << "\nshell stderr:\n" << shell->err();

  for (const char* host : {"games.brimo.test", "other.brimo.test"}) {
    json frame = report(std::string("frame ") + host);
    ASSERT_TRUE(frame["pong"].is_object()) << host << ": no pong in the frame: " << frame.dump();
    EXPECT_EQ(frame["pong"]["data"], kPong) << host;
    EXPECT_EQ(frame["pong"]["origin"], "https://panel.brimo.test") << host;
    EXPECT_EQ(frame["pong"]["fromParent"], true) << host;
  }
  for (const char* host : {"www.other.test", "evilbrimo.test"}) {
    json frame = report(std::string("frame ") + host);
    EXPECT_TRUE(frame["pong"].is_null()) << host << " got an answer: " << frame.dump();
  }
  snap("main-window-with-frames");

  // One speech call, after the shell cancelled earlier speech.
  EXPECT_EQ(lines(read_file(speech_log())), (std::vector<std::string>{"-C", "-r 0 -l fa -- سلام بریمو"}));
  EXPECT_NE(read_file(which_log()).find("spd-say"), std::string::npos);
}

// A long text whose 400-code-unit cut falls inside a surrogate pair (an
// emoji at units 399 and 400) still reaches the speech program, without the
// split character: half a pair would make the whole call unreadable.
TEST_F(Scripts, ALongTextCutAtAnEmojiIsStillSpoken) {
  service.set_scenario(scenario(R"(
    const pong = nextPong(20000);
    window.parent.postMessage({type: 'brimo.tts.ping'}, '*');
    await report('pong', await pong);
    window.parent.postMessage({type: 'brimo.tts.speak', text: 'x'.repeat(399) + '\u{1F4E1}' + 'tail'}, '*');
  )"));
  ASSERT_TRUE(launch({}, speech(true)));
  ASSERT_TRUE(report("pong").is_object()) << "no pong";
  const std::string spoken = "-r 0 -l fa -- " + std::string(399, 'x');
  EXPECT_TRUE(wait_speech_line(spoken, brimo::e2e::kStepTimeout))
      << "speech log:\n" << read_file(speech_log()) << "\nshell stderr:\n" << shell->err();
  EXPECT_EQ(lines(read_file(speech_log())), (std::vector<std::string>{"-C", spoken}));
}

TEST_F(Scripts, WithoutASpeechProgramAPingGetsNoPongAndSpeechIsNotPassedOn) {
  service.set_scenario(scenario(R"(
    const pong = nextPong(4000);
    window.parent.postMessage({type: 'brimo.tts.ping'}, '*');
    const direct = await invoke('tts_available', {});
    window.parent.postMessage({type: 'brimo.tts.speak', text: 'سلام'}, '*');
    await report('result', {pong: await pong, direct});
  )"));
  ASSERT_TRUE(launch({}, speech(false)));
  json result = report("result");
  EXPECT_TRUE(result["pong"].is_null()) << result.dump();
  EXPECT_EQ(result["direct"], (json{{"ok", false}}));
  EXPECT_NE(read_file(which_log()).find("spd-say"), std::string::npos) << "the stand-in which was not asked";
  EXPECT_FALSE(std::filesystem::exists(speech_log())) << read_file(speech_log());
}

TEST_F(Scripts, FurtherWindowsAnswerByTheirLabel) {
  // The main window starts on another address of the panel: further windows
  // still get the built-in one.
  const std::string start = "https://panel.brimo.test/app/vendra?from=argument";
  service.set_scenario(scenario(R"(
    await report('main', globals());
    await invokeAndReport('open game', 'brimo_open_window', {url: 'https://panel.brimo.test/app/game'});
    await invokeAndReport('open battle', 'brimo_open_window',
                          {url: 'https://panel.brimo.test/app/battle', label: 'brimo-battle-1'});
  )"));
  const std::string further = scenario(R"(
    const pong = nextPong(FIXTURE.panel === 'battle' ? 20000 : 5000);
    window.parent.postMessage({type: 'brimo.tts.ping'}, '*');
    const direct = await invoke('tts_available', {});
    await report(FIXTURE.panel, {pong: await pong, direct, globals: globals()});
  )");
  service.set_scenario("game", further);
  service.set_scenario("battle", further);
  ASSERT_TRUE(launch({start}, speech(true)));

  json main = report("main");
  EXPECT_EQ(main["panelUrl"], start);
  EXPECT_TRUE(main["bootLang"].is_string()) << main.dump();
  EXPECT_EQ(report("open game"), (json{{"ok", nullptr}}));
  EXPECT_EQ(report("open battle"), (json{{"ok", nullptr}}));

  json game = report("game");
  EXPECT_TRUE(game["pong"].is_null()) << game.dump();
  EXPECT_EQ(game["direct"], (json{{"err", "Command tts_available not allowed by ACL"}}));
  json battle = report("battle");
  ASSERT_TRUE(battle["pong"].is_object()) << battle.dump();
  EXPECT_EQ(battle["pong"]["data"], kPong);
  EXPECT_EQ(battle["direct"], (json{{"ok", true}}));
  for (const json& w : {game, battle}) {
    EXPECT_EQ(w["globals"]["panelUrl"], kPanelUrl) << w.dump();
    EXPECT_EQ(w["globals"]["bootLang"], "undefined") << w.dump();
    EXPECT_EQ(w["globals"]["desktop"], true) << w.dump();
  }
  snap("three-windows");
}

// --- scope guard -----------------------------------------------------------------

TEST_F(Scripts, LauncherSendsTheWindowBackThreeTimesAndTheFourthLandingStays) {
  number_launcher_landings();
  service.set_scenario(scenario(R"(
    await report('panel', {load: FIXTURE.load, href: location.href,
                           record: JSON.parse(sessionStorage.getItem('brimo.scope.bounce'))});
    if (FIXTURE.load <= 4) location.href = '/';
  )"));
  ASSERT_TRUE(launch());

  for (int load = 1; load <= 4; ++load) {
    json panel = report("panel");
    EXPECT_EQ(panel["load"], load);
    EXPECT_EQ(panel["href"], kPanelUrl) << "load " << load;
    if (load == 1) {
      EXPECT_TRUE(panel["record"].is_null()) << panel.dump();
    } else {
      EXPECT_EQ(panel["record"]["n"], load - 1) << panel.dump();
    }
  }
  json stayed = report_where("launcher-stayed", "landing", 4);
  EXPECT_EQ(stayed["href"], "https://panel.brimo.test/");
  ASSERT_TRUE(stayed["record"].is_string()) << stayed.dump();
  EXPECT_EQ(json::parse(stayed["record"].get<std::string>())["n"], 3) << stayed.dump();
  EXPECT_EQ(service.requests("/").size(), 4u) << service.describe();
  EXPECT_EQ(service.panel_loads(), 4) << service.describe();
  snap("launcher-after-three-bounces");
}

TEST_F(Scripts, BrowserPanelIsNeverSentBack) {
  number_launcher_landings();
  service.set_scenario("browser", scenario(R"(
    await report('panel', {load: FIXTURE.load, globals: globals()});
    if (FIXTURE.load === 1) location.href = '/';
  )"));
  ASSERT_TRUE(launch({"https://panel.brimo.test/app/browser"}));
  json panel = report("panel");
  EXPECT_EQ(panel["globals"]["panelUrl"], "https://panel.brimo.test/app/browser");
  json stayed = report_where("launcher-stayed", "landing", 1);
  EXPECT_EQ(stayed["href"], "https://panel.brimo.test/");
  EXPECT_TRUE(stayed["record"].is_null()) << stayed.dump();
  EXPECT_EQ(service.panel_loads("browser"), 1) << service.describe();
}

// --- where and when the script runs -------------------------------------------------

TEST_F(Scripts, ScriptRunsBeforeThePageInTheTopFrameOfEveryDocument) {
  // Each page records in its first inline script what the page-start script
  // left there. Step 1 holds frames on its own origin and on another trusted
  // one, then follows a link; step 2 replaces itself with step 3.
  const std::string first_script =
      "<script>window.EARLY = {first: document.scripts.length === 1, "
      "desktop: window.__BRIMO_DESKTOP__ === true, "
      "panelUrl: window.__BR_PANEL_URL === undefined ? 'undefined' : window.__BR_PANEL_URL, "
      "bootLang: typeof window.__BR_BOOT_LANG, guard: window.__BR_SCOPE_GUARD__ === true, "
      "scopeTarget: typeof window.__brScopeTarget};</script>\n";
  service.set_answer("/app/vendra", Answer::html(
      "<!doctype html><html><head><meta charset=\"utf-8\">\n" + first_script +
      "<script src=\"/__fixture/lib.js\"></script></head><body><h1>Early panel</h1>\n"
      "<a id=\"next\" href=\"/app/vendra?step=2\">next</a>\n<script>\n(async () => {\n"
      "  const step = Number(new URLSearchParams(location.search).get('step') || 1);\n"
      "  const st = window.__brScopeTarget;\n"
      "  const decide = typeof st === 'function' ? [\n"
      "    st(window.__BR_PANEL_URL, 'https://panel.brimo.test/', ''),\n"
      "    st(window.__BR_PANEL_URL, 'https://panel.brimo.test/app/vendra/settings', ''),\n"
      "    st('no address', 'https://panel.brimo.test/', '')] : null;\n"
      "  await report('top', {step, href: location.href, early: window.EARLY, decide});\n"
      "  if (step === 1) {\n"
      "    const done = new Set();\n"
      "    const all = new Promise((resolve) => window.addEventListener('message', (e) => {\n"
      "      if (e.data === 'frame-done') { done.add(e.origin); if (done.size === 2) resolve(); }\n"
      "    }));\n"
      "    for (const host of ['panel.brimo.test', 'games.brimo.test']) {\n"
      "      const f = document.createElement('iframe');\n"
      "      f.src = 'https://' + host + '/app/inner';\n"
      "      document.body.appendChild(f);\n"
      "    }\n"
      "    await all;\n"
      "    document.getElementById('next').click();\n"
      "  } else if (step === 2) {\n"
      "    location.replace('/app/vendra?step=3');\n"
      "  }\n"
      "})();\n</script></body></html>\n"));
  service.set_answer("/app/inner", Answer::html(
      "<!doctype html><html><head><meta charset=\"utf-8\">\n" + first_script +
      "<script src=\"/__fixture/lib.js\"></script></head><body>frame\n<script>\n"
      "report('frame ' + location.hostname, window.EARLY).then(() => parent.postMessage('frame-done', '*'));\n"
      "</script></body></html>\n"), std::string(brimo::e2e::kAnyHost));
  ASSERT_TRUE(launch());

  const json early_top = {{"first", true},  {"desktop", true}, {"panelUrl", kPanelUrl},
                          {"bootLang", "string"}, {"guard", true}, {"scopeTarget", "function"}};
  for (int step = 1; step <= 3; ++step) {
    json top = report("top");
    ASSERT_EQ(top["step"], step) << top.dump();
    EXPECT_EQ(top["early"], early_top) << "step " << step;
    EXPECT_EQ(top["decide"], (json{kPanelUrl, "", ""})) << "step " << step;
  }
  // The script is not run in frames, not even on the window's own origin.
  const json early_frame = {{"first", true},  {"desktop", false}, {"panelUrl", "undefined"},
                            {"bootLang", "undefined"}, {"guard", false}, {"scopeTarget", "undefined"}};
  for (const char* host : {"panel.brimo.test", "games.brimo.test"}) {
    EXPECT_EQ(report(std::string("frame ") + host), early_frame) << host;
  }
}

}  // namespace
