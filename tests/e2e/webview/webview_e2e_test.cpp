// The web-view framework end to end: the test shell (weft with a test
// dispatcher) under Xvfb, its windows on pages of the loopback fixture
// service. The pages call commands through window.__WEFT__ and report what
// they got; the shell prints "ran <command> <window>" for every handler run.
#include "webview_e2e.h"

using namespace std::chrono_literals;
using namespace weft_e2e;

namespace {

// The text mixes non-Latin letters and quotation marks, and the list mixes types, so a fault in
// escaping or conversion on either leg of the trip would show in the echoed arguments.
TEST_F(Webview, PanelPageInMainGetsTheJsonReply) {
  service.set_scenario(R"(
    await invokeAndReport('echo', 'test_echo', {list: [1, 'x', null], text: 'وندرا "q"'});
    await invokeAndReport('window', 'test_window');
    await invokeAndReport('version', 'plugin:app|version');
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  json echo = report("echo");
  EXPECT_EQ(echo, (json{{"ok",
                         {{"args", {{"list", {1, "x", nullptr}}, {"text", "وندرا \"q\""}}},
                          {"window", "main"},
                          {"origin", "https://panel.brimo.test"},
                          {"local", false}}}}));
  json window = report("window");
  // 800 by 600 is the inner size the shell gives each window it makes.
  EXPECT_EQ(window["ok"]["url"], kPanel);
  EXPECT_EQ(window["ok"]["width"], 800);
  EXPECT_EQ(window["ok"]["height"], 600);
  EXPECT_EQ(report("version"), (json{{"ok", "1.1.0"}}));
  // The shell prints its line before it replies, and the page reports only after the reply, so the
  // output is complete here without another wait. The newline in the needle makes the label match
  // as a whole.
  EXPECT_EQ(count(out(), "ran test_echo main\n"), 1);
}

TEST_F(Webview, AsyncReplyArrivesAfterALaterSyncOne) {
  // test_wait (asynchronous) replies only once test_release (synchronous,
  // called after it) has run.
  service.set_scenario(R"(
    const order = [];
    const a = invoke('test_wait').then((r) => order.push(['wait', r]));
    const b = invoke('test_release').then((r) => order.push(['release', r]));
    await Promise.all([a, b]);
    await report('order', order);
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  // Each promise records itself when its reply arrives, so the array shows the order of replies
  // and not that of calls. If test_wait held up the calls behind it, test_release would never run,
  // Promise.all would not settle and the report would be missing.
  EXPECT_EQ(report("order"), json::parse(R"([["release",{"ok":"released"}],["wait",{"ok":"waited"}]])"));
}

TEST_F(Webview, UnroutedNameIsNotFound) {
  // Permitted by the capability, not routed by the dispatcher.
  service.set_scenario(R"(
    await invokeAndReport('devtools', 'ruvo_devtools', {});
    await invokeAndReport('args', 'test_args', {text: 5});
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  EXPECT_EQ(report("devtools"), (json{{"err", "Command ruvo_devtools not found"}}));
  // Unlike the first call, this one does reach its handler; the rejection comes from required_arg,
  // which names both the argument and the command.
  EXPECT_EQ(report("args"),
            (json{{"err", "invalid args `text` for command `test_args`: invalid type: integer `5`, expected a string"}}));
}

// --- the access check: who may call ------------------------------------------

struct Caller {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold only
  // letters and digits, as GoogleTest requires.
  const char* name;
  const char* label;
  std::string address;
  bool allowed;
};

void PrintTo(const Caller& c, std::ostream* os) { *os << c.label << " on " << c.address; }

class AccessCheck : public Webview, public ::testing::WithParamInterface<Caller> {};

// One command of the shell and one of a core plugin are called, so the check is seen to cover both
// kinds. Both reports are awaited before the output is counted; otherwise a zero could just mean
// that the calls had not happened yet.
TEST_P(AccessCheck, RefusedCallsNeverReachTheHandler) {
  const Caller& c = GetParam();
  service.set_scenario(R"(
    await invokeAndReport('own', 'test_echo', {});
    await invokeAndReport('core', 'plugin:app|version');
  )");
  ASSERT_TRUE(start({std::string(c.label) + "=" + c.address}));
  json own = report("own");
  json core = report("core");
  if (c.allowed) {
    EXPECT_EQ(own["ok"]["window"], c.label);
    EXPECT_EQ(core, (json{{"ok", "1.1.0"}}));
    EXPECT_EQ(count(out(), "ran test_echo"), 1);
  } else {
    EXPECT_EQ(own, (json{{"err", "Command test_echo not allowed by ACL"}}));
    EXPECT_EQ(core, (json{{"err", "Command plugin:app|version not allowed by ACL"}}));
    // Counts "ran " without a command name, so a run of any test handler at all fails the case.
    EXPECT_EQ(count(out(), "ran "), 0) << out();
  }
}

// The first three rows keep the good panel address and vary the label; the next four keep the
// label "main" and vary the address. So each refusal has a single cause. "evilbrimo.test" ends in
// "brimo.test" but not in ".brimo.test", which catches a suffix comparison that forgets the dot.
// The last two rows show that other labels and other subdomains do pass.
INSTANTIATE_TEST_SUITE_P(
    Callers, AccessCheck,
    ::testing::Values(
        Caller{"GameWindow", "brimo-game", kPanel, false},
        Caller{"MainInCapitals", "Main", kPanel, false},
        Caller{"PrivateWithoutHyphen", "private", kPanel, false},
        Caller{"PlainHttp", "main", "http://panel.brimo.test/app/vendra", false},
        Caller{"BareServiceDomain", "main", "https://brimo.test/app/vendra", false},
        Caller{"ForeignDomain", "main", "https://www.other.test/app/vendra", false},
        Caller{"LookalikeDomain", "main", "https://evilbrimo.test/app/vendra", false},
        Caller{"SecondServiceInPrivateWindow", "private-1", "https://games.brimo.test/app/vendra", true},
        Caller{"SubdomainInBattleWindow", "brimo-battle-x", "https://other.brimo.test/app/vendra", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Webview, CrossOriginFrameWithTheCopiedKeyIsRefused) {
  // The foreign frame gets the real key from the test (through the page) and
  // calls the channel itself; its own origin decides.
  service.set_answer("/frame.html", Answer::html(R"(<!doctype html><html><head>
<script src="/__fixture/lib.js"></script></head><body><script>
report('frame-globals', {api: typeof window.__WEFT__, init: typeof window.__TEST_INIT});
window.addEventListener('message', async (e) => {
  const r = await fetch('weft-ipc://localhost/test_echo', {method: 'POST', body: '{}',
    headers: {'Content-Type': 'application/json', 'Weft-Invoke-Key': e.data.key}});
  await report('frame-call', {status: r.status, body: await r.text()});
});
</script></body></html>)"),
                     std::string(brimo::e2e::kForeignHost));
  // The gate holds the page until the test has read the key from the shell's output. The page
  // posts the key only after the frame's load event, when the frame's message listener is in
  // place; a message sent earlier would be lost and "frame-call" would never arrive.
  service.set_scenario(R"(
    const key = await gate('key');
    // The same key works from the allowed top page...
    const own = await fetch('weft-ipc://localhost/test_echo', {method: 'POST', body: '{"top":1}',
      headers: {'Content-Type': 'application/json', 'Weft-Invoke-Key': key}});
    await report('top-call', {status: own.status, body: JSON.parse(await own.text())});
    // ...and is handed to a frame of another site.
    const f = document.createElement('iframe');
    f.src = 'https://www.other.test/frame.html';
    await new Promise((resolve) => { f.onload = resolve; document.body.appendChild(f); });
    f.contentWindow.postMessage({key}, '*');
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  ASSERT_TRUE(shell->wait_output("key ", brimo::e2e::kPageTimeout, brimo::e2e::Stream::Out));
  std::string text = out();
  // Skips the four characters of "key " and takes the 32 of the key. The wait above makes sure
  // that find has something to find.
  std::string key = text.substr(text.find("key ") + 4, 32);
  service.open_gate("key", key);

  json top = report("top-call");
  EXPECT_EQ(top["status"], 200);
  EXPECT_EQ(top["body"]["args"], (json{{"top", 1}}));
  EXPECT_EQ(report("frame-globals"), (json{{"api", "undefined"}, {"init", "undefined"}}));
  // The frame reports the raw body, hence the quotation marks inside the string, while the top
  // page parses its own. Getting a status at all shows that the key was accepted and the origin
  // refused: a call with a wrong key gets no status.
  EXPECT_EQ(report("frame-call"), (json{{"status", 400}, {"body", "\"Command test_echo not allowed by ACL\""}}));
  // The single run is the top page's own call.
  EXPECT_EQ(count(out(), "ran test_echo"), 1) << out();
}

TEST_F(Webview, WrongKeyGetsNoReply) {
  // No status and no body: the request fails at once like a broken
  // connection, so nothing of it is kept while it waits.
  service.set_scenario(R"(
    const settled = {};
    const call = (name, headers) => fetch('weft-ipc://localhost/test_echo', {method: 'POST', body: '{}',
        headers: Object.assign({'Content-Type': 'application/json'}, headers)})
      .then((r) => { settled[name] = 'status ' + r.status; }, () => { settled[name] = 'failed'; });
    await Promise.all([call('wrong', {'Weft-Invoke-Key': '0123456789abcdef0123456789abcdef'}), call('none', {})]);
    const good = await invoke('test_echo', {good: true});
    await report('wrong-key', {settled, good: good.ok && good.ok.args});
  )");
  // In the page, fetch rejects only when there is no response; an error status would still resolve
  // and be recorded as "status 400". "failed" therefore proves that no reply came. The good call
  // at the end shows that the channel still works after the two bad ones.
  ASSERT_TRUE(start({"main=" + kPanel}));
  EXPECT_EQ(report("wrong-key"),
            (json{{"settled", {{"wrong", "failed"}, {"none", "failed"}}}, {"good", {{"good", true}}}}));
  EXPECT_EQ(count(out(), "ran test_echo"), 1) << out();
}

// --- window operations and web data ---------------------------------------------

TEST_F(Webview, WindowOperationsFromAWorkerApplyInOrder) {
  // The reply to test_resize does not mean that the window has its new size yet, so the page polls
  // test_window until both sides match. A window left at the half size of 320 by 240 would not
  // satisfy the poll.
  service.set_scenario(R"(
    await invokeAndReport('resize', 'test_resize', {width: 640, height: 480});
    const size = await waitFor(async () => {
      const r = await invoke('test_window');
      return r.ok && r.ok.width === 640 && r.ok.height === 480 && r.ok;
    }, 30000, 100);
    await report('size', size);
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  EXPECT_EQ(report("resize"), (json{{"ok", nullptr}}));
  json size = report("size");
  EXPECT_EQ(size["width"], 640) << size;
  EXPECT_EQ(size["height"], 480) << size;
}

// The shell is started twice, so in the second run the cookie can only come from stored data and
// not from the memory of the first process.
TEST_F(Webview, CookiesPersistAcrossRunsUntilBrowsingDataIsCleared) {
  // Max-Age makes this a persistent cookie; without it the cookie would end with the first run's
  // session. Secure fits because the panel page is served over https.
  service.set_answer("/set-cookie",
                     Answer::text("ok").with_header("Set-Cookie", "sid=e2e-session; Max-Age=3600; Path=/; Secure"));
  // Answers with the Cookie header the request carried, or "none", so the test sees what the web
  // view really sends.
  service.set_handler("/probe", [](const brimo::e2e::Request& r) {
    return Answer::text(r.header("Cookie").value_or("none"));
  });
  // Both scenarios start with this function. The no-store option keeps a cached answer from hiding
  // that the cookie has changed.
  const std::string probe = R"(
    async function probe() { return (await fetch('/probe', {cache: 'no-store'})).text(); }
  )";
  // First run: the service sets a persistent cookie; the shell exits.
  service.set_scenario(probe + R"(
    await fetch('/set-cookie', {cache: 'no-store'});
    await report('first', await probe());
    await invoke('test_exit', {status: 0});
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  EXPECT_EQ(report("first"), "sid=e2e-session");
  // The first shell must have ended cleanly before the second starts, so that the two runs never
  // overlap on the same stored data.
  auto status = shell->wait(brimo::e2e::kPageTimeout);
  ASSERT_TRUE(status && status->success());

  // Second run: the cookie is still there; after clearing, it is gone.
  service.set_scenario(probe + R"(
    await report('second', await probe());
    await invoke('test_clear');
    const gone = await waitFor(async () => (await probe()) === 'none', 30000, 100);
    await report('cleared', gone);
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  EXPECT_EQ(report("second"), "sid=e2e-session");
  // The page polls until the probe answers "none", and waitFor then hands back true.
  EXPECT_EQ(report("cleared"), true);
}

// --- events ---------------------------------------------------------------------

TEST_F(Webview, NativeEventReachesListenersOnly) {
  // "other" in window private-b listens and unlistens; "vendra" in main keeps
  // listening. The native side then emits from a worker.
  service.set_scenario("other", R"(
    const got = [];
    const off = await listen('brimo://ping', (e) => got.push(e.payload));
    await off();
    await listen('brimo://done', () => report('b-got', got));
    await report('b-ready', true);
  )");
  // The two emits are awaited one after the other, which puts the "done" event behind the "ping".
  // "done" is thus the marker at which each window reports what it has collected.
  service.set_scenario(R"(
    const got = [];
    await listen('brimo://ping', (e) => got.push(e));
    await listen('brimo://done', () => report('a-got', got));
    await report('a-ready', true);
    await gate('emit');
    await invoke('test_emit', {event: 'brimo://ping', payload: {received: 5, total: 10, text: 'وندرا "q"'}});
    await invoke('test_emit', {event: 'brimo://done'});
  )");
  ASSERT_TRUE(start({"main=" + kPanel, "private-b=" + Fixture::panel_url("other")}));
  report("a-ready");
  report("b-ready");
  // Opened only after both windows have reported ready. Without that, the events could be sent
  // before a listener is registered, and an empty list from private-b would prove nothing.
  service.open_gate("emit");
  json a = report("a-got");
  // Stops the test on a wrong count, because the checks below read a[0].
  ASSERT_EQ(a.size(), 1u) << a;
  EXPECT_EQ(a[0]["event"], "brimo://ping");
  EXPECT_EQ(a[0]["payload"], (json{{"received", 5}, {"total", 10}, {"text", "وندرا \"q\""}}));
  // This window did receive "done", so its empty list means that unlistening worked and not that
  // events fail to reach it.
  EXPECT_EQ(report("b-got"), json::array());
}

// --- the initialization script ------------------------------------------------

TEST_F(Webview, InitScriptRunsFirstInTheTopFrameOfEveryDocument) {
  // The frame comes from the same host as the page around it, so the missing globals are due to
  // its being a subframe and not to a foreign origin.
  service.set_scenario("frame", R"(
    await report('frame', {init: typeof window.__TEST_INIT, api: typeof window.__WEFT__});
    parent.postMessage('frame-done', '*');
  )");
  // Only the first load adds the frame and navigates; the second just reports, which keeps the
  // page from reloading itself forever. The page waits for "frame-done" before it leaves, because
  // navigating would tear the frame down before its report is out.
  service.set_scenario(R"(
    await report('init', {load: FIXTURE.load, init: window.__TEST_INIT});
    if (FIXTURE.load === 1) {
      const done = new Promise((resolve) => addEventListener('message', (e) => e.data === 'frame-done' && resolve()));
      const f = document.createElement('iframe');
      f.src = '/app/frame';
      document.body.appendChild(f);
      await done;
      location.href = '/app/vendra?again=1';
    }
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  // It ran before the page's first script, after the page API.
  json expected = {{"count", 1}, {"api", "object"}, {"fixture", "undefined"}, {"scripts", 0}};
  EXPECT_EQ(report("init"), (json{{"load", 1}, {"init", expected}}));
  EXPECT_EQ(report("frame"), (json{{"init", "undefined"}, {"api", "undefined"}}));
  // A fresh run in the next document.
  EXPECT_EQ(report("init"), (json{{"load", 2}, {"init", expected}}));
}

// Warming the web views up before the first window shows nothing and loads
// nothing; the window made afterwards is as any other: its page, the page API
// and the init script first, the channel.
TEST_F(Webview, WarmingUpLeavesTheFirstWindowAsItWas) {
  service.set_scenario(R"(
    await report('init', window.__TEST_INIT);
    await invokeAndReport('echo', 'test_echo', {text: 'x'});
  )");
  // Calls launch directly because start has no way to pass --warm-up. The init script therefore
  // has to be given here as well.
  ASSERT_TRUE(launch({"--init", WEFT_TEST_INIT_SCRIPT, "--warm-up", "--window", "main=" + kPanel}));
  EXPECT_EQ(report("init"), (json{{"count", 1}, {"api", "object"}, {"fixture", "undefined"}, {"scripts", 0}}));
  EXPECT_EQ(report("echo")["ok"]["window"], "main");
  EXPECT_NE(out().find("warmed up, 0 windows\n"), std::string::npos) << out();
  // One load in total: the window's own. A warm-up that fetched the page would make it two.
  EXPECT_EQ(service.panel_loads(), 1);
}

// --- the end of the process --------------------------------------------------------

TEST_F(Webview, ClosingTheLastWindowEndsWithZero) {
  // Each window reports before it closes itself, so both reports arrive although the process ends
  // soon after.
  service.set_scenario("other", "await report('second', true); await invoke('test_close');");
  service.set_scenario(R"(
    await report('first', true);
    await invoke('test_close');
  )");
  ASSERT_TRUE(start({"main=" + kPanel, "private-2=" + Fixture::panel_url("other")}));
  // The names say which window reports, not when: either may close first. The process must outlive
  // the first close, which the two runs of test_close below confirm.
  report("first");
  report("second");
  auto status = shell->wait(brimo::e2e::kPageTimeout);
  ASSERT_TRUE(status) << "the shell did not end";
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_EQ(count(out(), "ran test_close"), 2);
  // main prints this line after run() has returned, so finding it shows that the event loop ended
  // in the normal way.
  EXPECT_NE(out().find("exit 0\n"), std::string::npos) << out();
}

TEST_F(Webview, ExitRequestFromAWorkerEndsWithItsStatus) {
  // The page reports nothing, as the shell may be gone before a report gets through; the exit
  // status is the whole evidence.
  service.set_scenario("await invoke('test_exit', {status: 7});");
  ASSERT_TRUE(start({"main=" + kPanel}));
  auto status = shell->wait(brimo::e2e::kPageTimeout);
  ASSERT_TRUE(status) << "the shell did not end";
  // Checked apart from the code to show that the process ended by itself and not through a signal.
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 7) << status->describe();
}

TEST_F(Webview, DuplicateLabelFailsTheSetup) {
  // Only the launch has to succeed here. The second window with the label "main" fails later,
  // inside the setup hook, and shows as a failing exit status. No scenario is needed, since no
  // page has to run.
  ASSERT_TRUE(start({"main=" + kPanel, "main=" + Fixture::panel_url("other")}));
  auto status = shell->wait(brimo::e2e::kPageTimeout);
  ASSERT_TRUE(status) << "the shell did not end";
  EXPECT_FALSE(status->success());
  EXPECT_NE(shell->err().find("Failed to setup app: error encountered during setup hook: a window with the label "
                              "`main` already exists\n"),
            std::string::npos)
      << shell->err();
}

}  // namespace
