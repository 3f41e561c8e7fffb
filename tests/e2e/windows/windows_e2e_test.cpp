// The window commands end to end: the real shell under Xvfb with openbox.
// The panel page calls brimo_window_ctl, brimo_open_window and
// brimo_open_app_window and reads the results back through the framework's
// window getters (plugin:window|*); further windows report what their page
// sees; a second instance is found by its command line.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "brimo/e2e/e2e.h"

using namespace std::chrono_literals;
using brimo::e2e::Answer;
using brimo::e2e::E2eTest;
using brimo::e2e::Fixture;
using nlohmann::json;

namespace {

// The compiled-in panel address of the e2e build.
const std::string kPanelUrl = "https://panel.brimo.test/app/vendra?standalone=1&sv=1.1.0.13";

// Scenario helpers shared by the main-window pages.
const std::string kHelpers = R"(
const ctl = (op, extra) => invoke('brimo_window_ctl', Object.assign({op}, extra || {}));
async function state(label) {
  const a = label === undefined ? {} : {label};
  const get = async (cmd) => (await invoke('plugin:window|' + cmd, a)).ok;
  return {size: await get('inner_size'), maximized: await get('is_maximized'),
          fullscreen: await get('is_fullscreen'), decorated: await get('is_decorated'),
          position: await get('outer_position'), title: await get('title')};
}
// The window's state once pred holds (polled), or the last state seen.
async function until(pred, label) {
  let last;
  const ok = await waitFor(async () => { last = await state(label); return pred(last); }, 30000, 100);
  return Object.assign({reached: !!ok}, last);
}
const sized = (w, h) => (s) => s.size && s.size.width === w && s.size.height === h;
)";

// The processes running `program` with exactly `args`, found through /proc.
std::vector<pid_t> processes_running(const std::string& program, const std::vector<std::string>& args) {
  // /proc has one numbered directory per process, whose cmdline file holds the arguments, each
  // ended by a NUL byte. The file is split back into a list and compared with the wanted one.
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries that are not all digits, such as "self", are not process ids. Skipping them also
    // keeps std::stoi below from throwing on a name.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read. The text is then empty, and so is argv,
    // which cannot match because the expected list has at least the program.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    for (std::size_t at = 0; at < raw.size();) {
      // For "openbox", NUL, "--sm-disable", NUL the first NUL is at 7, so the first piece is bytes
      // 0 to 6 and the next search starts at 8. The second NUL is at 20, and 21 is the size, which
      // ends the loop. An empty argument stays as an empty string, and a last piece without a NUL
      // runs to the end.
      const std::size_t end = raw.find('\0', at);
      argv.push_back(raw.substr(at, end - at));
      at = end == std::string::npos ? raw.size() : end + 1;
    }
    std::vector<std::string> expected{program};
    expected.insert(expected.end(), args.begin(), args.end());
    // The whole list has to be equal, so a process with one more or one fewer argument is not a
    // match. argv[0] is compared as the process was started, not as a resolved path.
    if (argv == expected) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// The tests here are a dialogue between two sides: the page script acts and reports, and the C++
// side checks the reports in turn. Where the page must not run ahead, it waits at a gate that the
// C++ side opens.
class Windows : public E2eTest {
 protected:
  // The shell without the shared sign-in, so the main window opens on the
  // start address itself.
  bool start(const std::vector<std::string>& args = {}) { return launch(args, {{"BRIMO_SHARED_SIGNIN", "0"}}); }

  // Waits for the page's report of this name, and also watches for the shell's exit. On failure it
  // returns a null value, so the checks that follow fail with a message instead of reading an
  // empty optional.
  json report(std::string_view name) {
    auto r = service.wait_report(name, brimo::e2e::kPageTimeout, shell_exited());
    EXPECT_TRUE(r) << "no report " << name;
    return r ? *r : json();
  }

};

// --- brimo_window_ctl -----------------------------------------------------------

TEST_F(Windows, WindowCtlChangesTheCallingWindow) {
  // A further window that may call commands changes itself: it has no
  // minimum size, so the clamped size shows in full.
  service.set_scenario("ctl", kHelpers + R"(
    await report('ctl-clamped', {r: await ctl('size', {width: 100, height: 99999}),
        s: await until(sized(320, 4320))});
    await report('ctl-wide', {r: await ctl('size', {width: 1e9, height: -5}), s: await until(sized(7680, 240))});
    await report('ctl-main', await state('main'));
  )");
  // This page runs in the main window. The "ctl" script above runs only when this one opens its
  // window in the last step, so by then the main window has its final size.
  service.set_scenario(kHelpers + R"(
    await report('start', await until((s) => s.maximized));
    await report('fullscreen', {r: await ctl('fullscreen'), s: await until((s) => s.fullscreen)});
    // "size" with no arguments leaves full screen, restores and centres.
    await report('size-default', {r: await ctl('size'),
        s: await until((s) => !s.fullscreen && !s.maximized && sized(1280, 800)(s))});
    // Once more at that size: centred.
    await report('size-again', {r: await ctl('size'),
        s: await until((s) => Math.abs(s.position.x - 160) <= 16 && Math.abs(s.position.y - 100) <= 40)});
    await report('frameless', {r: await ctl('frameless'), s: await until((s) => s.decorated === false)});
    await report('snap', true);
    await gate('snapped');
    await report('framed', {r: await ctl('framed'), s: await until((s) => s.decorated === true)});
    await report('maximize', {r: await ctl('maximize'), s: await until((s) => s.maximized)});
    // The main window keeps its minimum inner size of 480 x 360.
    await report('size-clamped', {r: await ctl('size', {width: 100, height: 99999}),
        s: await until((s) => !s.maximized && sized(480, 4320)(s))});
    await report('size-fraction', {r: await ctl('size', {width: 700.4, height: 500.6}),
        s: await until(sized(700, 501))});
    await report('front', await ctl('front'));
    const errors = {};
    for (const op of ['Size', 'SIZE', 'close ', '', 'restore', 'unmaximize'])
      errors[JSON.stringify(op)] = await ctl(op);
    errors.missing = await invoke('brimo_window_ctl', {});
    errors.width = await invoke('brimo_window_ctl', {op: 'size', width: '1280'});
    errors.state = await state();
    await report('errors', errors);
    await report('open', await invoke('brimo_open_window', {url: 'https://panel.brimo.test/app/ctl', label: 'brimo-battle-ctl'}));
  )");
  ASSERT_TRUE(start());
  const json ok = {{"ok", nullptr}};
  // Checks two separate things: that the command answered without an error, and that the window
  // then got into the expected state. The state is polled for up to 30 seconds because the window
  // manager carries out changes after the command has answered. The last state seen is printed on
  // failure.
  const auto step = [&](std::string_view name) {
    json r = report(name);
    EXPECT_EQ(r["r"], ok) << name;
    EXPECT_TRUE(r["s"]["reached"]) << name << ": " << r;
    return r;
  };

  // The page waits for the maximized state before it sends any command, so the later steps start
  // from a known state.
  json initial = report("start");
  EXPECT_TRUE(initial["reached"]) << "the main window is created maximized: " << initial;
  step("fullscreen");
  step("size-default");
  step("size-again");
  step("frameless");
  // The page reports "snap" and then stops at the gate. The picture is taken while the window has
  // no frame, and only then does opening the gate let the page go on to "framed".
  report("snap");
  snap("frameless");
  service.open_gate("snapped");
  step("framed");
  step("maximize");
  // Starts from a maximized window, so the command has to restore it as well as resize it. The
  // height 99999 is cut to 4320, and the width 100 ends up as the window's own minimum of 480.
  step("size-clamped");
  // Fractions are rounded to the nearest whole pixel: 700.4 becomes 700 and 500.6 becomes 501.
  // This is the size the later checks expect to find unchanged.
  step("size-fraction");
  EXPECT_EQ(report("front"), ok);

  json errors = report("errors");
  const json unknown = {{"err", "brimo_window_ctl: unknown op"}};
  // The page used JSON.stringify for the keys, so they contain the quotes. The cases show that an
  // op must match exactly: other letter case, a trailing space and the empty string are all
  // unknown.
  for (const char* op : {"\"Size\"", "\"SIZE\"", "\"close \"", "\"\"", "\"restore\"", "\"unmaximize\""}) {
    EXPECT_EQ(errors[op], unknown) << op;
  }
  EXPECT_EQ(errors["missing"], (json{{"err", "invalid args `op` for command `brimo_window_ctl`: command "
                                             "brimo_window_ctl missing required key op"}}));
  // A number sent as a string is refused while the arguments are read, so even a valid op does not
  // take effect.
  EXPECT_EQ(errors["width"], (json{{"err", "invalid args `width` for command `brimo_window_ctl`: invalid type: "
                                           "string \"1280\", expected f64"}}));
  // None of the refused calls changed the window.
  EXPECT_EQ(errors["state"]["size"], (json{{"width", 700}, {"height", 501}})) << errors;
  EXPECT_EQ(errors["state"]["decorated"], true);
  EXPECT_EQ(errors["state"]["maximized"], false);

  // The label starts with "brimo-battle-", which is what lets the new window's page call commands
  // at all.
  EXPECT_EQ(report("open"), ok);
  // Without a minimum size on the window, the command's own limits show: 100 becomes 320 and 99999
  // becomes 4320.
  step("ctl-clamped");
  // The other two ends of the range: 1e9 becomes 7680 and -5 becomes 240.
  step("ctl-wide");
  // The further window asked for the state of "main" by its label after resizing itself twice.
  EXPECT_EQ(report("ctl-main")["size"], (json{{"width", 700}, {"height", 501}})) << "only the calling window changes";
  EXPECT_TRUE(shell->running());
}

// Centring after a change of size: "size" from the maximized main window
// centres the new size, not the one GTK still reports before the window
// manager has carried out the resize.
TEST_F(Windows, SizeCentresTheResizedWindow) {
  // The page waits for the maximized state first, because the test is about leaving it. A position
  // near 160, 100 is the centre for 1280 x 800 on a 1600 x 1000 area: (1600 - 1280) / 2 = 160 and
  // (1000 - 800) / 2 = 100. Size and position must hold in the same poll.
  service.set_scenario(kHelpers + R"(
    await until((s) => s.maximized);
    await report('size', {r: await ctl('size'),
        s: await until((s) => !s.maximized && sized(1280, 800)(s) &&
                              Math.abs(s.position.x - 160) <= 16 && Math.abs(s.position.y - 100) <= 40)});
  )");
  ASSERT_TRUE(start());
  json size = report("size");
  EXPECT_TRUE(size["s"]["reached"]) << size;
}

// The proof is the exit status of the process. The page's own "close" report is not awaited, since
// the window that would send it is being closed.
TEST_F(Windows, CloseOnTheLastWindowEndsTheProcessWithZero) {
  service.set_scenario(R"(
    await report('ready', true);
    await report('close', await invoke('brimo_window_ctl', {op: 'close'}, {timeoutMs: 5000}));
  )");
  ASSERT_TRUE(start());
  report("ready");
  auto status = shell->wait(brimo::e2e::kPageTimeout);
  // Has to stop the test, because the status is read on the next line and is empty when the wait
  // ran out.
  ASSERT_TRUE(status) << "the shell did not end";
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << shell->err();
}

// --- brimo_open_window -------------------------------------------------------------

TEST_F(Windows, OpenWindowOpensOrFrontsAWindowOnThePanelHost) {
  // A further window's page: what it sees, and whether it may call commands.
  const std::string further = R"(
    await report(FIXTURE.panel, {
      href: location.href, load: FIXTURE.load,
      panelUrl: window.__BR_PANEL_URL, bootLang: typeof window.__BR_BOOT_LANG,
      desktop: window.__BRIMO_DESKTOP__ === true,
      tts: await invoke('tts_available'), core: await invoke('plugin:app|version'),
    });
  )";
  // The scripts for the further windows are set before the shell starts, so each one is ready when
  // its window loads. They share one text and report under their own panel name.
  service.set_scenario("battle", further);
  service.set_scenario("game", further);
  service.set_scenario("third", further);
  service.set_scenario("other", further);
  service.set_scenario("long", further);
  service.set_scenario(kHelpers + R"(
    const PANEL = 'https://panel.brimo.test/app/';
    const open = (a) => invoke('brimo_open_window', a);
    await report('main', {panelUrl: window.__BR_PANEL_URL, bootLang: typeof window.__BR_BOOT_LANG});
    await report('open', {
      battle: await open({url: PANEL + 'battle?b=1#f', label: 'Battle #1 ü', width: 100, height: 5000, title: ''}),
      game: await open({url: 'https://panel.brimo.test:443/app/game'}),
    });
    await gate('loaded');
    const info = async (label) => {
      const s = await state(label);
      return {size: s.size, title: s.title};
    };
    await report('windows', {all: (await invoke('plugin:window|get_all_windows')).ok.sort(),
        battle: await info('Battle1'), game: await info('brimo-game')});

    // The label of an open window: fronted, not navigated.
    const focused = (label) => waitFor(async () => (await invoke('plugin:window|is_focused', {label})).ok, 20000, 100);
    await report('again', {r: await open({url: PANEL + 'other', label: 'Battle #1 ü', width: 2000, title: 'x'}),
                           focused: await focused('Battle1')});
    await report('main-again', {r: await open({url: PANEL + 'other', label: 'main'}), focused: await focused('main')});
    const bad = {};
    for (const [k, url] of [['http', 'http://panel.brimo.test/app/other'],
                            ['foreign', 'https://www.other.test/app/other'],
                            ['second', 'https://games.brimo.test/app/other'],
                            ['sub', 'https://other.brimo.test/app/other'],
                            ['lookalike', 'https://evilbrimo.test/app/other'],
                            ['slashless', 'https:/app/other'],
                            ['unparsable', 'not an address'],
                            ['empty', '']])
      bad[k] = await open({url, label: 'Battle1'});
    bad.focus = {main: (await invoke('plugin:window|is_focused', {label: 'main'})).ok,
                 battle: (await invoke('plugin:window|is_focused', {label: 'Battle1'})).ok};
    // Labels: at most 48 of the allowed characters; nothing left gives
    // "brimo-game", which is open already.
    bad.long = await open({url: PANEL + 'long', label: 'a'.repeat(30) + '/' + 'b'.repeat(30)});
    bad.nothingLeft = await open({url: PANEL + 'long', label: 'ü !?'});
    bad.emptyLabel = await open({url: PANEL + 'long', label: ''});
    bad.missing = await open({label: 'Battle1'});
    bad.width = await open({url: PANEL + 'other', width: '5'});
    await report('bad', bad);
    // A window labelled as a battle window gets the command set; its load
    // also comes after any navigation the calls above could have started.
    await report('third-open', await open({url: PANEL + 'third', label: 'brimo-battle-7', height: 100}));
    await gate('third');
    await report('after', {all: (await invoke('plugin:window|get_all_windows')).ok.sort(),
        battle: await info('Battle1'), third: await info('brimo-battle-7')});
  )");
  // The main window runs on another start address than the panel address.
  const std::string start_address = "https://panel.brimo.test/app/vendra?start=elsewhere";
  // The start address differs from kPanelUrl on purpose. Only so can the checks tell a window that
  // publishes its start address from one that publishes the compiled-in one.
  ASSERT_TRUE(start({start_address}));

  json main = report("main");
  EXPECT_EQ(main, (json{{"panelUrl", start_address}, {"bootLang", "string"}}));
  EXPECT_EQ(report("open"), (json{{"battle", {{"ok", nullptr}}}, {"game", {{"ok", nullptr}}}}));

  const json refused = {{"err", "Command tts_available not allowed by ACL"}};
  // The label "Battle #1 ü" is reduced to "Battle1", which does not start with "brimo-battle-".
  // That is why its commands are refused below.
  json battle = report("battle");
  EXPECT_EQ(battle["href"], "https://panel.brimo.test/app/battle?b=1#f");
  EXPECT_EQ(battle["load"], 1);
  EXPECT_EQ(battle["panelUrl"], kPanelUrl) << "further windows publish the panel address, not panel_start";
  EXPECT_EQ(battle["bootLang"], "undefined");
  EXPECT_EQ(battle["desktop"], true);
  EXPECT_EQ(battle["tts"], refused);
  EXPECT_EQ(battle["core"], (json{{"err", "Command plugin:app|version not allowed by ACL"}}));

  json game = report("game");
  // The address was given with ":443". That is the default port of https, so the page's href does
  // not show it.
  EXPECT_EQ(game["href"], "https://panel.brimo.test/app/game");
  EXPECT_EQ(game["panelUrl"], kPanelUrl);
  EXPECT_EQ(game["bootLang"], "undefined");
  EXPECT_EQ(game["tts"], refused) << "a brimo-game window can call nothing";
  EXPECT_EQ(game["core"], (json{{"err", "Command plugin:app|version not allowed by ACL"}}));
  // Opened only after both further pages have reported, so both windows exist and have loaded
  // before the page lists and measures them.
  service.open_gate("loaded");

  json windows = report("windows");
  // The page sorts the labels, and JavaScript puts upper-case letters before lower-case ones, so
  // "Battle1" comes first.
  EXPECT_EQ(windows["all"], (json{"Battle1", "brimo-game", "main"})) << windows;
  // The width is clamped to 480. The height asked for (5000, clamped to
  // 4320) does not show here: openbox fits a newly mapped window into the
  // monitor's work area. OpenWindowSizeIsClampedWithoutAWindowManager
  // checks it.
  EXPECT_EQ(windows["battle"]["size"]["width"], 480) << windows;
  // The title was given as an empty string and stays empty. The game window gave no title and gets
  // the default one, as the next check shows.
  EXPECT_EQ(windows["battle"]["title"], "") << windows;
  EXPECT_EQ(windows["game"], (json{{"size", {{"width", 1280}, {"height", 800}}}, {"title", "بریمو"}})) << windows;

  // The call used the raw label again and another address, width and title. It has to find
  // "Battle1" and only bring it to the front; the size, title and load count are compared further
  // down.
  EXPECT_EQ(report("again"), (json{{"r", {{"ok", nullptr}}}, {"focused", true}}));
  // This also puts the main window in front, which the focus check after the refused calls relies
  // on.
  EXPECT_EQ(report("main-again"), (json{{"r", {{"ok", nullptr}}}, {"focused", true}}));
  json bad = report("bad");
  const json foreign = {{"err", "brimo_open_window: foreign host refused"}};
  const json unparsable = {{"err", "brimo_open_window: bad address"}};
  // Plain http is refused with the same message as a foreign host. "evilbrimo.test" would get past
  // a bare comparison of the ending. "https:/app/other" does parse, because URL parsing forgives
  // the missing slash, but its host is then "app".
  for (const char* k : {"http", "foreign", "second", "sub", "lookalike", "slashless"}) EXPECT_EQ(bad[k], foreign) << k;
  // "long" opens a new window. The other two labels come down to "brimo-game", so these calls
  // succeed by fronting the window that is already open.
  for (const char* k : {"long", "nothingLeft", "emptyLabel"}) EXPECT_EQ(bad[k], (json{{"ok", nullptr}})) << k;
  EXPECT_EQ(bad["unparsable"], unparsable);
  EXPECT_EQ(bad["empty"], unparsable);
  EXPECT_EQ(bad["missing"], (json{{"err", "invalid args `url` for command `brimo_open_window`: command "
                                          "brimo_open_window missing required key url"}}));
  EXPECT_EQ(bad["width"], (json{{"err", "invalid args `width` for command `brimo_open_window`: invalid type: "
                                        "string \"5\", expected f64"}}));
  // The page read the focus right after the refused addresses and before the calls that succeed,
  // which may move it. The refused calls named "Battle1", so a window fronted too early would show
  // here.
  EXPECT_EQ(bad["focus"], (json{{"main", true}, {"battle", false}})) << "a refused call fronts no window";
  EXPECT_EQ(report("third-open"), (json{{"ok", nullptr}}));

  json third = report("third");
  EXPECT_EQ(third["panelUrl"], kPanelUrl);
  // Only the permission is tested. The value itself depends on whether the machine has a speech
  // program, so either boolean will do.
  EXPECT_TRUE(third["tts"]["ok"].is_boolean()) << "brimo-battle-* windows may call the speech commands: " << third;
  EXPECT_EQ(third["core"], (json{{"ok", "1.1.0"}}));
  // The page takes its last readings only after this, so a navigation started by an earlier call
  // has had time to show up in the load counts.
  service.open_gate("third");

  json after = report("after");
  // The slash is dropped and the rest is cut at 48 characters: 30 times "a" leaves room for 18 of
  // the 30 "b".
  const std::string long_label = std::string(30, 'a') + std::string(18, 'b');
  EXPECT_EQ(after["all"], (json{"Battle1", long_label, "brimo-battle-7", "brimo-game", "main"})) << after;
  EXPECT_EQ(report("long")["tts"], refused);
  // Three calls used this address, but only the one with the long label opened a window. The two
  // that fell back to "brimo-game" must not have loaded it.
  EXPECT_EQ(service.panel_loads("long"), 1);
  EXPECT_EQ(after["battle"], windows["battle"]) << "the existing window kept its size and title";
  // The width was not given and takes the default of 1280. The height 100 is raised to 360.
  EXPECT_EQ(after["third"]["size"], (json{{"width", 1280}, {"height", 360}}));
  // Neither the fronting calls nor the refused ones navigated a window.
  EXPECT_EQ(service.panel_loads("battle"), 1);
  // The address "other" was used only in calls that front a window or are refused, so a single
  // load would mean that one of them navigated.
  EXPECT_EQ(service.panel_loads("other"), 0);
  EXPECT_EQ(service.panel_loads("vendra"), 1);
  snap("windows");
}

TEST_F(Windows, OpenWindowSizeIsClampedWithoutAWindowManager) {
  // The page reports "ready" and then waits at the gate, so no window is opened until the window
  // manager is gone. Without one, nothing fits a new window into the work area and the requested
  // size can be read back directly.
  service.set_scenario(kHelpers + R"(
    await report('ready', true);
    await gate('no-wm');
    const PANEL = 'https://panel.brimo.test/app/';
    const sizes = {};
    for (const [label, a] of [['brimo-battle-tall', {width: 100, height: 5000}],
                              ['brimo-battle-wide', {width: 99999, height: 1}],
                              ['brimo-battle-plain', {}],
                              ['brimo-battle-fraction', {width: 640.4, height: 480.6}]]) {
      const r = await invoke('brimo_open_window', Object.assign({url: PANEL + 'other', label}, a));
      sizes[label] = r.err ? r : (await state(label)).size;
    }
    await report('sizes', sizes);
  )");
  ASSERT_TRUE(start());
  report("ready");
  // The sandbox's window manager is a child of this test; end it.
  auto wm = processes_running("openbox", {"--sm-disable"});
  // With no matching process there is nothing to end, so the condition this test needs cannot be
  // set up.
  if (wm.empty()) GTEST_SKIP() << "no openbox running";
  for (pid_t pid : wm) ::kill(pid, SIGTERM);
  // Waits up to 10 seconds. A process that has ended but has not been collected by its parent has
  // an empty cmdline, so it already counts as gone.
  for (int i = 0; i < 100 && !processes_running("openbox", {"--sm-disable"}).empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  // Stops the test before the gate opens, since sizes measured with openbox still running would
  // say nothing about the clamping.
  ASSERT_TRUE(processes_running("openbox", {"--sm-disable"}).empty()) << "openbox did not end";
  service.open_gate("no-wm");
  // Opening a window allows 480 to 7680 for the width and 360 to 4320 for the height. So 100 x
  // 5000 gives 480 x 4320, and 99999 x 1 gives 7680 x 360. No size gives 1280 x 800, and 640.4 x
  // 480.6 is rounded to 640 x 481.
  EXPECT_EQ(report("sizes"), (json{{"brimo-battle-tall", {{"width", 480}, {"height", 4320}}},
                                   {"brimo-battle-wide", {{"width", 7680}, {"height", 360}}},
                                   {"brimo-battle-plain", {{"width", 1280}, {"height", 800}}},
                                   {"brimo-battle-fraction", {{"width", 640}, {"height", 481}}}}));
}

// --- brimo_open_app_window ------------------------------------------------------------

class AppWindow : public Windows {
 protected:
  // Runs after a failed test too, so a second instance does not live on into the next one. It asks
  // politely first, waits up to 10 seconds, then kills what is left. The processes are looked up
  // anew each time, so a pid that has gone is not signalled again. The base class cleans up last.
  void TearDown() override {
    // The second instance is detached from the first: end it by its pid.
    for (pid_t pid : second_instances()) ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && !second_instances().empty(); ++i) std::this_thread::sleep_for(100ms);
    for (pid_t pid : second_instances()) ::kill(pid, SIGKILL);
    Windows::TearDown();
  }
  // Finds the second instance by its exact command line: the shell's path with links resolved,
  // then the normalized address as the only argument. The first instance is started without
  // arguments and so does not match. If the path cannot be resolved, it is used as given.
  std::vector<pid_t> second_instances() const {
    std::error_code ec;
    const auto exe = std::filesystem::canonical(brimo::e2e::shell_path(), ec);
    return processes_running(ec ? brimo::e2e::shell_path() : exe.string(), {"https://panel.brimo.test/app/vendra?y=2"});
  }
};

TEST_F(AppWindow, OpenAppWindowStartsASecondInstanceOnTheNormalizedAddress) {
  // Both instances load the same panel path and so run this same script. The query "?y=2" tells
  // them apart, and the early return keeps the second instance from opening a third.
  service.set_scenario(R"(
    if (location.search === '?y=2') {
      await report('second', {href: location.href, panelUrl: window.__BR_PANEL_URL,
                              windows: (await invoke('plugin:window|get_all_windows')).ok.sort()});
      return;
    }
    const open = (url) => invoke('brimo_open_app_window', url === undefined ? {} : {url});
    const bad = {http: await open('http://panel.brimo.test/app/vendra?y=2'),
                 foreign: await open('https://www.other.test/app/vendra?y=2'),
                 second: await open('https://games.brimo.test/app/vendra?y=2'),
                 unparsable: await open('::'), empty: await open(''), missing: await open()};
    await report('bad', bad);
    await report('open', await open('https://PANEL.BRIMO.TEST/app/vendra?y=2'));
  )");
  ASSERT_TRUE(start());
  json bad = report("bad");
  // These addresses parse but are not https on the panel host. "games.brimo.test" shows that
  // another host under the same domain is refused as well.
  for (const char* k : {"http", "foreign", "second"}) EXPECT_EQ(bad[k], (json{{"err", "foreign host refused"}})) << k;
  EXPECT_EQ(bad["unparsable"], (json{{"err", "bad address"}}));
  EXPECT_EQ(bad["empty"], (json{{"err", "bad address"}}));
  EXPECT_EQ(bad["missing"], (json{{"err", "invalid args `url` for command `brimo_open_app_window`: command "
                                          "brimo_open_app_window missing required key url"}}));
  EXPECT_EQ(report("open"), (json{{"ok", nullptr}}));

  json second = report("second");
  // The address was given with the host in capitals. Host names are lower-cased in parsing, so the
  // second instance sees the small form, which is also the one second_instances() looks for.
  EXPECT_EQ(second["href"], "https://panel.brimo.test/app/vendra?y=2");
  EXPECT_EQ(second["panelUrl"], "https://panel.brimo.test/app/vendra?y=2") << "its own start address";
  // The second instance lists only its own windows. Had the address been opened as a window of the
  // first process, more than "main" would be listed.
  EXPECT_EQ(second["windows"], (json{"main"})) << "its own process, with its own main window";
  auto seconds = second_instances();
  // Has to stop the test on any other count, because the next line reads the first element.
  ASSERT_EQ(seconds.size(), 1u) << "one second instance, started with the normalized address alone";
  EXPECT_NE(seconds[0], shell->pid());
  EXPECT_TRUE(shell->running()) << "the first instance goes on";
  // The refused calls started nothing: every load of the panel is one of the two instances.
  auto loads = service.requests("/app/vendra");
  // One load is the first instance's start page and the other is the second instance's. The count
  // is asserted because the second entry is read next.
  ASSERT_EQ(loads.size(), 2u) << service.describe();
  EXPECT_EQ(loads[1].query, "y=2");
  EXPECT_EQ(loads[1].host, "panel.brimo.test");
}

}  // namespace
