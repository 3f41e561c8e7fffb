// The shell's start-up road with the real executable: which address the main
// window opens, its title, state and page globals, and the command surface
// as the page meets it (own-page gate, routing, argument errors, reply
// order), the window commands' close ending the program.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
using brimo::e2e::Fixture;
using nlohmann::json;

namespace fs = std::filesystem;

namespace {

const std::string kPanelUrl(brimo::settings::kPanelUrl);

// Page helpers shared by the scenarios.
const std::string kHelpers = R"JS(
// What the page and the framework's window getters say about this window.
async function facts() {
  // The window manager may apply the maximized state a little after the map.
  const maximized = await waitFor(async () => {
    const r = await invoke('plugin:window|is_maximized');
    return r.ok === true ? r : false;
  }, 20000) || await invoke('plugin:window|is_maximized');
  return {
    href: location.href,
    documentTitle: document.title,
    panelUrl: window.__BR_PANEL_URL === undefined ? '<undefined>' : window.__BR_PANEL_URL,
    bootLang: window.__BR_BOOT_LANG === undefined ? '<undefined>' : window.__BR_BOOT_LANG,
    title: await invoke('plugin:window|title'),
    maximized,
    size: await invoke('plugin:window|inner_size'),
  };
}
)JS";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string private_tmp() {
  const char* tmp = std::getenv("BRIMO_E2E_TMP");
  return tmp ? tmp : "/tmp";
}

// True when a program of that name is on PATH.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

class Startup : public E2eTest {
 protected:
  json report(std::string_view name, std::chrono::milliseconds timeout = brimo::e2e::kPageTimeout) {
    auto r = service.wait_report(name, timeout, shell_exited());
    EXPECT_TRUE(r) << "no report " << name;
    return r ? *r : json();
  }

  // Starts the shell with `arg` (when given) and the shared sign-in off, and
  // returns the main page's facts.
  json start_and_read_facts(const std::vector<std::string>& args, const Env& env = {}) {
    service.clear_log();
    Env with_env = env;
    with_env.emplace("BRIMO_SHARED_SIGNIN", "0");
    if (!launch(args, with_env)) return json();
    return report("facts");
  }
};

// The main window with no argument: maximized on the built-in panel address,
// the own page for the gate commands, and the dispatcher's answers as the page
// sees them; closing it ends the program with status 0.
TEST_F(Startup, OpensMaximizedOnThePanelAndServesItsCommands) {
  ASSERT_FALSE(on_path("reg")) << "a reg program on PATH would give a boot language";
  // The asynchronous command's ticket request is held back, so a synchronous
  // command called after it is answered first.
  service.set_answer("/api/sso/ticket", Answer::json({{"ticket", "e2e-ticket-0123456789abcdef"}}).after(3s));
  service.set_scenario(kHelpers + R"JS(
    if (FIXTURE.load > 1) { report('reloaded', location.href); return; }
    await report('facts', await facts());
    const calls = {
      gateOpen: await invoke('brimo_gate_open'),
      gateShow: await invoke('brimo_gate_show'),
      ready: await invoke('brimo_app_ready'),
      devtools: await invoke('ruvo_devtools'),
      privateWindow: await invoke('ruvo_private_window', {}),
      stopSpace: await invoke('tts_stop '),
      stopCaps: await invoke('TTS_STOP'),
      stopShort: await invoke('tts_sto'),
      noText: await invoke('tts_speak', {}),
      textNumber: await invoke('tts_speak', {text: 5}),
      rateText: await invoke('tts_speak', {text: 'x', rate: 'fast'}),
      bytes: await invoke('tts_speak', new Uint8Array([1, 2, 3])),
      beginBytes: await invoke('brimo_update_begin', new Uint8Array([1])),
      beginNeither: await invoke('brimo_update_begin', {}),
      beginMinus: await invoke('brimo_update_begin', {filename: 'setup.exe', total: -1}),
      beginFraction: await invoke('brimo_update_begin', {filename: 'setup.exe', total: 1.5}),
      ctlNoOp: await invoke('brimo_window_ctl', {}),
    };
    await report('calls', calls);
    await gate('checked');
    await report('begin-null', await invoke('brimo_update_begin', {filename: 'setup.exe', total: null}));

    const order = [];
    const mint = invoke('brimo_signin_mint', {access: 'e2e-access'}, {timeoutMs: 60000})
        .then((r) => { order.push('brimo_signin_mint'); return r; });
    const ready = await invoke('brimo_app_ready');
    order.push('brimo_app_ready');
    const minted = await mint;
    await report('order', {order, ready, minted});

    await gate('close');
    await report('close', await invoke('brimo_window_ctl', {op: 'close'}));
  )JS");
  ASSERT_TRUE(launch());

  json facts = report("facts");
  EXPECT_EQ(facts["href"], kPanelUrl);
  EXPECT_EQ(facts["panelUrl"], kPanelUrl);
  EXPECT_EQ(facts["bootLang"], "");
  EXPECT_EQ(facts["documentTitle"], "Test panel vendra");  // the page's own
  EXPECT_EQ(facts["title"], json({{"ok", "Vendra"}}));    // the window's
  EXPECT_EQ(facts["maximized"], json({{"ok", true}}));
  // Maximized on the 1600x1000 screen: larger than the 1280x800 asked for.
  const json size = facts["size"]["ok"];
  ASSERT_TRUE(size.is_object()) << facts.dump();
  EXPECT_GT(size["width"].get<int>(), 1280) << size.dump();
  EXPECT_LE(size["width"].get<int>(), 1600) << size.dump();
  EXPECT_GT(size["height"].get<int>(), 800) << size.dump();
  EXPECT_LE(size["height"].get<int>(), 1000) << size.dump();
  // The shared sign-in is on: its start-up hand-off found no record.
  EXPECT_EQ(shell->err().find("start: off"), std::string::npos) << shell->err();
  auto loads = service.requests("/app/vendra");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].query, "standalone=1&sv=1.1.0.13");

  json calls = report("calls", brimo::e2e::kStepTimeout);
  const json expected = {
      {"gateOpen", {{"ok", nullptr}}},
      {"gateShow", {{"ok", nullptr}}},
      {"ready", {{"ok", nullptr}}},
      {"devtools", {{"err", "Command ruvo_devtools not found"}}},
      {"privateWindow", {{"err", "Command ruvo_private_window not found"}}},
      // Names outside the permission set are refused by the access check before
      // the dispatcher (which would not route them either).
      {"stopSpace", {{"err", "Command tts_stop  not allowed by ACL"}}},
      {"stopCaps", {{"err", "Command TTS_STOP not allowed by ACL"}}},
      {"stopShort", {{"err", "Command tts_sto not allowed by ACL"}}},
      {"noText", {{"err", "invalid args `text` for command `tts_speak`: command tts_speak missing required key text"}}},
      {"textNumber",
       {{"err", "invalid args `text` for command `tts_speak`: invalid type: integer `5`, expected a string"}}},
      {"rateText",
       {{"err", "invalid args `rate` for command `tts_speak`: invalid type: string \"fast\", expected f64"}}},
      {"bytes",
       {{"err", "invalid args `text` for command `tts_speak`: command tts_speak expected a value for key text but "
                "the IPC call used a bytes payload"}}},
      {"beginBytes",
       {{"err", "invalid args `filename` for command `brimo_update_begin`: command brimo_update_begin expected a "
                "value for key filename but the IPC call used a bytes payload"}}},
      {"beginNeither",
       {{"err", "invalid args `filename` for command `brimo_update_begin`: command brimo_update_begin missing "
                "required key filename"}}},
      {"beginMinus",
       {{"err", "invalid args `total` for command `brimo_update_begin`: invalid value: integer `-1`, expected u64"}}},
      {"beginFraction",
       {{"err",
         "invalid args `total` for command `brimo_update_begin`: invalid type: floating point `1.5`, expected u64"}}},
      {"ctlNoOp",
       {{"err", "invalid args `op` for command `brimo_window_ctl`: command brimo_window_ctl missing required key op"}}},
  };
  for (const auto& [key, want] : expected.items()) EXPECT_EQ(calls[key], want) << key;

  // The argument errors of brimo_update_begin created nothing.
  // (The sandbox's XDG_RUNTIME_DIR is private to this user: the update
  // folder is in there.)
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(runtime);
  const fs::path installer = fs::path(runtime) / "brimo-update" / "setup.exe";
  EXPECT_FALSE(fs::exists(installer));
  service.open_gate("checked");
  // A null total counts as absent: the download starts.
  EXPECT_EQ(report("begin-null", brimo::e2e::kStepTimeout), json({{"ok", installer.string()}}));
  EXPECT_TRUE(fs::exists(installer));

  // The asynchronous mint was answered after the synchronous ready called
  // after it.
  json order = report("order", brimo::e2e::kStepTimeout);
  EXPECT_EQ(order["order"], json({"brimo_app_ready", "brimo_signin_mint"})) << order.dump();
  EXPECT_EQ(order["ready"], json({{"ok", nullptr}}));
  EXPECT_FALSE(order["minted"].contains("timeout")) << order.dump();
  EXPECT_EQ(service.requests("/api/sso/ticket").size(), 1u);

  auto png = snap("main-window");
  ASSERT_TRUE(png);
  auto info = brimo::e2e::image_info(*png);
  ASSERT_TRUE(info) << info.error();
  EXPECT_GT(info->colours, 2) << "the screen is blank";

  service.open_gate("close");
  auto status = shell->wait(brimo::e2e::kStepTimeout);
  ASSERT_TRUE(status) << "the shell did not exit after its window closed";
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_TRUE(service.reports("reloaded").empty());
  EXPECT_TRUE(service.reports("scenario-error").empty());
}

// Only the main window on an https page of the panel's host is the own page:
// another path there is; a further window on the panel's page, another
// service host and a plain-http page are not.
TEST_F(Startup, GateAndReadyAnswerOnlyTheOwnPage) {
  const std::string own_checks = R"JS(
    const checks = async () => ({
      href: location.href,
      gate: await invoke('brimo_gate_open'),
      show: await invoke('brimo_gate_show'),
      ready: await invoke('brimo_app_ready'),
    });
  )JS";
  service.set_scenario(kHelpers + own_checks + R"JS(
    if (FIXTURE.load > 1) return;
    await report('opened', await invoke('brimo_open_window',
        {url: 'https://panel.brimo.test/app/further', label: 'private-x'}));
    await gate('further-done');
    location.href = 'https://panel.brimo.test:443/app/second?q=1#part';
  )JS");
  service.set_scenario("further", kHelpers + own_checks + R"JS(
    await report('further', Object.assign(await checks(), {
      panelUrl: window.__BR_PANEL_URL,
      bootLang: window.__BR_BOOT_LANG === undefined ? '<undefined>' : window.__BR_BOOT_LANG,
      windows: await invoke('plugin:window|get_all_windows'),
    }));
  )JS");
  service.set_scenario("second", kHelpers + own_checks + R"JS(
    await report('second', await checks());
    location.href = 'http://panel.brimo.test/app/plain';
  )JS");
  service.set_scenario("plain", kHelpers + own_checks + R"JS(
    await report('plain', await checks());
    location.href = 'https://games.brimo.test/app/games';
  )JS");
  service.set_scenario("games", kHelpers + own_checks + R"JS(
    await report('games', await checks());
  )JS");
  ASSERT_TRUE(launch({}, {{"BRIMO_SHARED_SIGNIN", "0"}}));

  const json ok = {{"ok", nullptr}};
  const json gate_refused = {{"err", "gate: not the application's own page"}};
  const json ready_refused = {{"err", "ready: not the application's own page"}};

  EXPECT_EQ(report("opened"), ok);
  json further = report("further");
  EXPECT_EQ(further["href"], "https://panel.brimo.test/app/further");
  EXPECT_EQ(further["gate"], gate_refused);
  EXPECT_EQ(further["show"], gate_refused);
  EXPECT_EQ(further["ready"], ready_refused);
  EXPECT_EQ(further["panelUrl"], kPanelUrl);
  EXPECT_EQ(further["bootLang"], "<undefined>");
  EXPECT_EQ(further["windows"]["ok"].size(), 2u) << further.dump();
  service.open_gate("further-done");

  json second = report("second");
  EXPECT_EQ(second["href"], "https://panel.brimo.test/app/second?q=1#part");
  EXPECT_EQ(second["gate"], ok);
  EXPECT_EQ(second["show"], ok);
  EXPECT_EQ(second["ready"], ok);

  // Plain http is refused by the access check before any command runs.
  json plain = report("plain");
  EXPECT_EQ(plain["href"], "http://panel.brimo.test/app/plain");
  EXPECT_EQ(plain["gate"], json({{"err", "Command brimo_gate_open not allowed by ACL"}}));
  EXPECT_EQ(plain["ready"], json({{"err", "Command brimo_app_ready not allowed by ACL"}}));

  json games = report("games");
  EXPECT_EQ(games["href"], "https://games.brimo.test/app/games");
  EXPECT_EQ(games["gate"], gate_refused);
  EXPECT_EQ(games["show"], gate_refused);
  EXPECT_EQ(games["ready"], ready_refused);
  EXPECT_TRUE(service.reports("scenario-error").empty());
}

// A Persian user whose installer left its language in the registry: the
// window title and the boot language follow.
TEST_F(Startup, PersianTitleAndTheInstallerLanguage) {
  const fs::path bin = fs::path(private_tmp()) / "reg-bin";
  fs::create_directories(bin);
  const fs::path calls = bin / "calls";
  std::ofstream(bin / "reg") << "#!/bin/sh\n"
                             << "printf '%s|' \"$@\" >> '" << calls.string() << "'\n"
                             << "printf '\\n' >> '" << calls.string() << "'\n"
                             << "printf '\\r\\nHKEY_CURRENT_USER\\\\Software\\\\brimo\\\\Brimo-vendra\\r\\n"
                                "    Installer Language    REG_SZ    1065\\r\\n\\r\\n'\n";
  fs::permissions(bin / "reg", fs::perms::owner_all);
  service.set_scenario(kHelpers + "await report('facts', await facts());");
  const char* path = std::getenv("PATH");
  json facts = start_and_read_facts({}, {{"LANG", "fa_IR.UTF-8"},
                                         {"LANGUAGE", std::nullopt},
                                         {"LC_ALL", std::nullopt},
                                         {"LC_MESSAGES", std::nullopt},
                                         {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  EXPECT_EQ(facts["title"], json({{"ok", "وندرا"}}));
  EXPECT_EQ(facts["bootLang"], "fa");
  EXPECT_EQ(facts["href"], kPanelUrl);
  EXPECT_EQ(facts["maximized"], json({{"ok", true}}));
  // The first candidate answered with a number: no second query.
  EXPECT_EQ(read_text(calls), "query|HKCU\\Software\\brimo\\Brimo-vendra|/v|Installer Language|\n");
}

// The two WebKit variables are set to "1" only where they are absent; a
// value given, an empty one included, is kept. What the shell's own
// environment holds is what its children get: a stand-in `reg` (started by
// the setup routine) records the variables it inherited.
TEST_F(Startup, WebKitVariablesAreSetOnlyWhenAbsent) {
  const fs::path seen = fs::path(private_tmp()) / "webkit-env";
  auto stub = brimo::e2e::write_stub(
      "reg", "env | grep -E '^WEBKIT_DISABLE_(DMABUF_RENDERER|COMPOSITING_MODE)=' | sort > '" + seen.string() +
                 "'\nexit 1\n");
  ASSERT_TRUE(stub) << stub.error();
  service.set_scenario(kHelpers + "await report('facts', await facts());");
  struct Case {
    std::optional<std::string> dmabuf, compositing;
    std::string inherited;
  } cases[] = {
      {std::nullopt, std::nullopt, "WEBKIT_DISABLE_COMPOSITING_MODE=1\nWEBKIT_DISABLE_DMABUF_RENDERER=1\n"},
      {std::nullopt, "", "WEBKIT_DISABLE_COMPOSITING_MODE=\nWEBKIT_DISABLE_DMABUF_RENDERER=1\n"},
      {"0", "yes", "WEBKIT_DISABLE_COMPOSITING_MODE=yes\nWEBKIT_DISABLE_DMABUF_RENDERER=0\n"},
  };
  for (const auto& c : cases) {
    fs::remove(seen);
    Env env = brimo::e2e::stubs_env();
    env["WEBKIT_DISABLE_DMABUF_RENDERER"] = c.dmabuf;
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = c.compositing;
    json facts = start_and_read_facts({}, env);
    EXPECT_EQ(facts["href"], kPanelUrl) << c.inherited;
    EXPECT_EQ(read_text(seen), c.inherited);
  }
}

// An https address on the panel's host given as the argument is opened and
// handed to the page unchanged; with the shared sign-in off, setup says so.
TEST_F(Startup, PanelHostArgumentIsUsedAsGiven) {
  const std::string given = "https://PANEL.brimo.test/app/vendra?x=1";
  service.set_scenario(kHelpers + R"JS(
    await report('facts', Object.assign(await facts(), {ready: await invoke('brimo_app_ready')}));
  )JS");
  json facts = start_and_read_facts({given});
  EXPECT_EQ(facts["href"], "https://panel.brimo.test/app/vendra?x=1");
  EXPECT_EQ(facts["panelUrl"], given);
  EXPECT_EQ(facts["ready"], json({{"ok", nullptr}}));
  EXPECT_EQ(facts["maximized"], json({{"ok", true}}));
  auto loads = service.requests("/app/vendra");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].query, "x=1");
  EXPECT_NE(shell->err().find("[brimo-signin] start: off\n"), std::string::npos) << shell->err();
}

// Any other argument is ignored without a word: the built-in panel opens.
TEST_F(Startup, OtherArgumentsAreIgnored) {
  service.set_scenario(kHelpers + "await report('facts', await facts());");
  for (const std::string arg : {"http://panel.brimo.test/app/vendra?x=2", "https://www.other.test/app/vendra",
                                "https://evilbrimo.test/app/vendra", "https://games.brimo.test/app/vendra",
                                "--brimo-signin-statex"}) {
    json facts = start_and_read_facts({arg, "ignored-second-argument"});
    EXPECT_EQ(facts["href"], kPanelUrl) << arg;
    EXPECT_EQ(facts["panelUrl"], kPanelUrl) << arg;
    auto loads = service.requests("/app/vendra");
    ASSERT_EQ(loads.size(), 1u) << arg;
    EXPECT_EQ(loads[0].host, "panel.brimo.test") << arg;
    EXPECT_EQ(shell->err().find(arg), std::string::npos) << shell->err();
  }
}

// The addresses of the shell's web views as WebKit's remote inspector lists
// them (its HTTP server on `port`); empty until it answers.
std::vector<std::string> inspected_addresses(int port) {
  httplib::Client inspector("127.0.0.1", port);
  inspector.set_connection_timeout(5s);
  inspector.set_read_timeout(5s);
  const auto got = inspector.Get("/");
  if (!got || got->status != 200) return {};
  const std::string& page = got->body;
  const std::string mark = "class=\"targeturl\">";
  std::vector<std::string> out;
  for (auto at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
    const auto begin = at + mark.size();
    out.push_back(page.substr(begin, page.find('<', begin) - begin));
  }
  return out;
}

// An argument whose scheme is written in capitals passes as the panel address
// but not the test for a web address: the main window shows the embedded page
// from the shell's own scheme, and nothing is asked of the service.
TEST_F(Startup, UpperCaseSchemeArgumentOpensTheEmbeddedPage) {
  constexpr int kInspectorPort = 9223;
  ASSERT_TRUE(launch({"HTTPS://panel.brimo.test/app/vendra"},
                     {{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(kInspectorPort)}}));
  std::vector<std::string> addresses;
  const auto deadline = std::chrono::steady_clock::now() + brimo::e2e::kPageTimeout;
  while (std::chrono::steady_clock::now() < deadline && shell->running()) {
    // A new web view is listed as about:blank until its first page commits.
    addresses = inspected_addresses(kInspectorPort);
    if (!addresses.empty() && addresses != std::vector<std::string>{"about:blank"}) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(addresses, std::vector<std::string>{"weft://localhost/index.html"});
  EXPECT_TRUE(shell->running()) << shell->err();
  EXPECT_TRUE(service.requests("/app/vendra").empty()) << service.describe();
  snap("embedded-page");
}

}  // namespace
