// The road of a page command under hostile pages, end to end: the message
// channel a page falls back to when its Content-Security-Policy blocks the
// invoke endpoint, what frames and foreign pages get over either route,
// memory that wrong-key calls may keep, bodies nested too deep, and a page
// that patches the built-ins the page API uses.
#include "webview_e2e.h"

#include <thread>

using namespace std::chrono_literals;
using namespace weft_e2e;

namespace {

// open_gate takes a host as its third argument where the page waiting at the gate is a foreign
// frame, as in the flood test; the gates that panel pages wait at are opened without it.
const std::string kForeign = std::string(brimo::e2e::kForeignHost);
// The policy that broke every command: the page may connect to its own origin only.
const std::string kConnectSelf = "connect-src 'self'";

// How a page reaches the native side: the endpoint, or (its policy blocks the
// endpoint) the message channel.
enum class Route { Endpoint, Message };

// These words also serve as GoogleTest parameter names through INSTANTIATE_TEST_SUITE_P, so they
// must stay distinct and hold only letters, digits and underscores.
std::string route_name(Route r) { return r == Route::Endpoint ? "Endpoint" : "Message"; }
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the same namespace
// as Route. A failing case then prints the word rather than the raw value.
void PrintTo(Route r, std::ostream* os) { *os << route_name(r); }

// "Within a few MiB".
constexpr long kMemoryMarginKib = 16 * 1024;

// Base fixture of this file's tests on the test shell. It adds a patient memory reading and the
// choice of route to what Webview gives; a test picks its route before it starts the shell,
// because the policy travels with the page's response.
class Road : public Webview {
 protected:
  // The shell's resident memory once it is back within the margin of
  // `before` (the allocator may give memory back a moment later; up to 30 s),
  // or the last reading.
  long resident_kib_near(long before) const {
    // The difference is signed, so a reading below `before` ends the wait at once. With `before`
    // at 200000 KiB, 230000 is 30000 over and keeps the loop waiting, while 216384 is exactly
    // 16384 over and ends it. 300 turns of 100 ms make up the 30 s.
    long now = resident_kib();
    for (int i = 0; i < 300 && now - before > kMemoryMarginKib; ++i) {
      std::this_thread::sleep_for(100ms);
      now = resident_kib();
    }
    return now;
  }

  // The panel (and any page of that name) sends the policy for `route`.
  void use_route(Route route, const std::string& panel = "vendra") {
    // Route::Endpoint changes nothing, so the page is served with the headers it already has. The
    // headers belong to one panel name: a test with two pages on the message channel calls this
    // once for each name.
    if (route == Route::Message) service.set_panel_headers(panel, {{"Content-Security-Policy", kConnectSelf}});
  }
};

// --- the message channel --------------------------------------------------------

struct Policy {
  // Becomes the GoogleTest parameter name, which the policy text itself could not be because of
  // its spaces and quotes.
  const char* name;
  const char* csp;
};
void PrintTo(const Policy& p, std::ostream* os) { *os << p.csp; }

// The whole test runs once for each Policy, with a shell and a page of its own.
class CspPanel : public Road, public ::testing::WithParamInterface<Policy> {};

// The page script does the calling and sends each outcome under a name; the C++ side then compares
// the reports one by one. Only the opening fetch aims at the endpoint directly; everything after
// it goes through the page API, which has to find the other route by itself.
TEST_P(CspPanel, RunsItsCommandsOverTheMessageChannel) {
  service.set_panel_headers("vendra", {{"Content-Security-Policy", GetParam().csp}});
  service.set_scenario(R"(
    // The page's own policy does keep it off the endpoint.
    const blocked = await fetch('weft-ipc://localhost/test_echo', {method: 'POST', body: '{}'})
      .then(() => false, () => true);
    await report('endpoint-blocked', blocked);
    await invokeAndReport('echo', 'test_echo', {list: [1, 'x', null], text: 'وندرا "q"'});
    await invokeAndReport('args', 'test_args', {text: 5});
    await invokeAndReport('bytes', 'test_echo', new Uint8Array([1, 2, 3]));
    await invokeAndReport('version', 'plugin:app|version');
    const order = [];
    const a = invoke('test_wait').then((r) => order.push(['wait', r]));
    const b = invoke('test_release').then((r) => order.push(['release', r]));
    await Promise.all([a, b]);
    await report('order', order);
    const got = [];
    await listen('brimo://ping', (e) => got.push(e.payload));
    await invoke('test_emit', {event: 'brimo://ping', payload: {n: 1}});
    await waitFor(() => got.length);
    await report('event', got);
    await report('globals', {webkit: typeof window.webkit});
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  // This makes the rest meaningful: if the endpoint were reachable, the checks below could all
  // pass without the message channel carrying anything.
  EXPECT_EQ(report("endpoint-blocked"), true);
  // The arguments mix a number, a string, a null, non-Latin text and quotes, so a slip in escaping
  // or encoding on the way in or out shows up here. The caller is named by its window and origin
  // and is not local, since the page comes from an https host.
  EXPECT_EQ(report("echo"), (json{{"ok",
                                   {{"args", {{"list", {1, "x", nullptr}}, {"text", "وندرا \"q\""}}},
                                    {"window", "main"},
                                    {"origin", "https://panel.brimo.test"},
                                    {"local", false}}}}));
  EXPECT_EQ(report("args"),
            (json{{"err", "invalid args `text` for command `test_args`: invalid type: integer `5`, expected a string"}}));
  // For a raw body test_echo answers with the word "bytes" in place of the arguments, which shows
  // that the Uint8Array was not turned into JSON on its way.
  EXPECT_EQ(report("bytes")["ok"]["args"], "bytes");
  EXPECT_EQ(report("version"), (json{{"ok", "1.1.0"}}));
  // test_wait is sent first and answered last. Both calls are open at the same time, so a reply
  // must find its own caller and not simply the oldest open call, and a call still waiting must
  // not hold up the next one.
  EXPECT_EQ(report("order"), json::parse(R"([["release",{"ok":"released"}],["wait",{"ok":"waited"}]])"));
  EXPECT_EQ(report("event"), json::parse(R"([{"n":1}])"));
  // No message handler in the page's own world.
  EXPECT_EQ(report("globals"), (json{{"webkit", "undefined"}}));
  // The two runs are 'echo' and 'bytes'. The blocked fetch at the top of the script also names
  // test_echo, so a third line would mean that it got through after all.
  EXPECT_EQ(count(out(), "ran test_echo main\n"), 2) << out();
}

// The second policy has no connect-src, and connections then fall back to default-src, so the
// endpoint is blocked by another rule of the policy. Its 'unsafe-inline' keeps inline scripts
// allowed, which default-src 'self' alone would forbid.
INSTANTIATE_TEST_SUITE_P(Policies, CspPanel,
                         ::testing::Values(Policy{"ConnectSelf", "connect-src 'self'"},
                                           Policy{"DefaultSelf", "default-src 'self' 'unsafe-inline'"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes the page passes (an ArrayBuffer or a view on one) reach the command
// as they are, every byte value and the empty body included, over either
// route.
class BytesPanel : public Road, public ::testing::WithParamInterface<Route> {};

// The page passes the same 256 bytes whole, as a buffer and through partial views, then a body of
// 300000 bytes and a JSON object. The bytes run from 255 down to 0, so value and position differ
// and a shifted or reordered body cannot look right.
TEST_P(BytesPanel, ReachTheCommandUnchanged) {
  use_route(GetParam());
  service.set_scenario(R"(
    const all = new Uint8Array(256);
    for (let i = 0; i < 256; ++i) all[i] = 255 - i;
    const big = new Uint8Array(300000);
    for (let i = 0; i < big.length; ++i) big[i] = (i * 7919 + 13) & 255;
    let sum = 0;
    for (let i = 0; i < big.length; ++i) sum = (sum + (i % 251 + 1) * big[i]) >>> 0;
    const results = {};
    const call = async (name, args) => { results[name] = await invoke('test_bytes', args); };
    await call('all', all);
    await call('buffer', all.buffer);
    await call('view', new DataView(all.buffer, 250, 4));
    await call('slice', all.subarray(1, 3));
    await call('zeros', new Uint8Array(3));
    await call('empty', new Uint8Array(0));
    await call('big', big);
    await call('json', {a: 1});
    await report('bytes', {results, sum});
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  const json got = report("bytes");
  const json& r = got["results"];
  json all = json::array();
  for (int i = 0; i < 256; ++i) all.push_back(255 - i);
  // Same weighting as the page's loop and modulo 2^32 like its `>>> 0`. The weights run from 1 to
  // 251 by position, so swapping two neighbouring bytes of different value changes the sum, which
  // a plain total would miss.
  auto weighted = [](const json& bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) sum += std::uint32_t(i % 251 + 1) * bytes[i].get<std::uint32_t>();
    return sum;
  };
  auto ok = [](json value) { return json{{"ok", std::move(value)}}; };
  EXPECT_EQ(r["all"], ok({{"size", 256}, {"head", all}, {"sum", weighted(all)}}));
  // The bare ArrayBuffer holds the same bytes as the view that was sent before it, so both answers
  // must agree in size, head and sum.
  EXPECT_EQ(r["buffer"], r["all"]);
  // The view starts at offset 250, where the byte is 255 - 250 = 5, and goes on with 4, 3 and 2.
  // The sum is 5 + 8 + 9 + 8 = 30.
  EXPECT_EQ(r["view"], ok({{"size", 4}, {"head", {5, 4, 3, 2}}, {"sum", 5 + 2 * 4 + 3 * 3 + 4 * 2}}));
  // subarray(1, 3) covers positions 1 and 2 but still shares the 256-byte buffer. Sending the
  // buffer behind the view would give size 256 here instead of 2, with 255 as the first byte.
  EXPECT_EQ(r["slice"], ok({{"size", 2}, {"head", {254, 253}}, {"sum", 254 + 2 * 253}}));
  EXPECT_EQ(r["zeros"], ok({{"size", 3}, {"head", {0, 0, 0}}, {"sum", 0}}));
  // An empty body still counts as bytes: the command runs and sees size 0, rather than missing
  // arguments or JSON.
  EXPECT_EQ(r["empty"], ok({{"size", 0}, {"head", json::array()}, {"sum", 0}}));
  EXPECT_EQ(r["big"]["ok"]["size"], 300000);
  // The body is too long to list in the report, so the page computes the sum from what it sent and
  // the command computes one from what it received; the two must be equal.
  EXPECT_EQ(r["big"]["ok"]["sum"], got["sum"]);
  // The counterpart to the byte cases: a plain object sent to the same command must arrive as JSON
  // and not be taken for a raw body.
  EXPECT_EQ(r["json"], ok("json"));
}

INSTANTIATE_TEST_SUITE_P(Routes, BytesPanel, ::testing::Values(Route::Endpoint, Route::Message),
                         [](const auto& info) { return route_name(info.param); });

TEST_F(Road, OwnEmbeddedPageWithAPolicyIsLocalOverTheMessageChannel) {
  // Our own page (weft://localhost) with a policy that keeps it off the
  // endpoint: the caller is still Local.
  auto page = brimo::e2e::sandbox_tmp() / "csp.html";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // launch hands the file to the shell. In the page, the policy's meta element stands ahead of the
  // scripts because it governs only what follows it.
  std::ofstream(page) << R"(<!doctype html><html><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="connect-src 'self' https://panel.brimo.test">
<script src="https://panel.brimo.test/__fixture/lib.js"></script></head><body><script>
invokeAndReport('local', 'test_echo', {local: 1});
</script></body></html>)";
  // The name before the equals sign in --page and the one after app: in --window must match, as
  // that is how the window finds the sandbox file.
  ASSERT_TRUE(launch({"--page", "csp.html=" + page.string(), "--window", "main=app:csp.html"}));
  EXPECT_EQ(report("local"), (json{{"ok",
                                    {{"args", {{"local", 1}}},
                                     {"window", "main"},
                                     {"origin", "weft://localhost"},
                                     {"local", true}}}}));
}

// The shell itself (not the test shell) on a panel with that policy: its
// commands answer as they do over the endpoint.
class ShellOnACspPanel : public brimo::e2e::E2eTest {};

// The fixture derives from E2eTest and not from Road, so this test uses launch and
// service.wait_report directly. The page awaits the calls one after another while it builds a
// single object, and one report then carries all the answers.
TEST_F(ShellOnACspPanel, AnswersItsCommands) {
  service.set_panel_headers("vendra", {{"Content-Security-Policy", kConnectSelf}});
  service.set_scenario(R"(
    await report('calls', {
      available: await invoke('tts_available'),
      gate: await invoke('brimo_gate_open'),
      ready: await invoke('brimo_app_ready'),
      state: await invoke('brimo_signin_state'),
      begin: await invoke('brimo_update_begin', {}),
      version: await invoke('plugin:app|version'),
    });
  )");
  ASSERT_TRUE(launch({}, {{"BRIMO_SHARED_SIGNIN", "0"}}));
  auto calls = service.wait_report("calls", brimo::e2e::kPageTimeout, shell_exited());
  // The report is dereferenced from here on, so an empty result has to stop the test at this
  // point.
  ASSERT_TRUE(calls) << "no report";
  // Only the presence of "ok" is checked, so either answer about availability passes; what matters
  // is that the command replied without an error.
  EXPECT_TRUE((*calls)["available"].contains("ok")) << *calls;
  EXPECT_EQ((*calls)["gate"], (json{{"ok", nullptr}}));
  EXPECT_EQ((*calls)["ready"], (json{{"ok", nullptr}}));
  EXPECT_EQ((*calls)["state"], (json{{"ok", {{"signed_in", false}}}}));
  // The call is made with an empty object on purpose: the text names both the command and the
  // missing key, so the refusal must come from the argument check and not from the road.
  EXPECT_EQ((*calls)["begin"],
            (json{{"err", "invalid args `filename` for command `brimo_update_begin`: command brimo_update_begin "
                          "missing required key filename"}}));
  EXPECT_EQ((*calls)["version"], (json{{"ok", "1.1.0"}}));
}

class FrameOfACspPanel : public Road, public ::testing::WithParamInterface<const char*> {};

TEST_P(FrameOfACspPanel, GetsNothingOverEitherRoute) {
  // A frame of another site (also one the capability admits) has no page
  // API, no message handler, and no key: nothing it sends runs.
  use_route(Route::Message);
  // The race with a two-second sleep gives a request that neither succeeds nor fails the outcome
  // 'pending', so the frame reports in every case and the test does not hang on it.
  service.set_scenario("frame", R"(
    const outcome = (p) => Promise.race([p.then((r) => 'status ' + r.status, () => 'failed'),
                                         sleep(2000).then(() => 'pending')]);
    const endpoint = await outcome(fetch('weft-ipc://localhost/test_echo', {method: 'POST', body: '{}',
      headers: {'Content-Type': 'application/json', 'Weft-Invoke-Key': '0123456789abcdef0123456789abcdef'}}));
    await report('frame', {api: typeof window.__WEFT__, webkit: typeof window.webkit, endpoint});
  )");
  service.set_scenario(std::string("const f = document.createElement('iframe');") + "f.src = 'https://" +
                       GetParam() + "/app/frame'; document.body.appendChild(f);" + R"(
    await invokeAndReport('own', 'test_echo', {top: true});
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  EXPECT_EQ(report("own")["ok"]["args"], (json{{"top", true}}));
  // Waiting for the frame's report comes before the output is counted, so the frame's request has
  // had its chance to run by then.
  json frame = report("frame");
  EXPECT_EQ(frame["api"], "undefined");
  EXPECT_EQ(frame["webkit"], "undefined");
  // Both 'failed' and 'pending' pass. Only an outcome that starts with "status" would mean that
  // the frame was given a response.
  EXPECT_FALSE(frame["endpoint"].get<std::string>().starts_with("status")) << frame;
  // The one run is the top page's own test_echo. It shows that the road works for the panel in the
  // same window, so the frame's silence is not just a dead channel.
  EXPECT_EQ(count(out(), "ran "), 1) << out();
}

INSTANTIATE_TEST_SUITE_P(Hosts, FrameOfACspPanel, ::testing::Values("www.other.test", "other.brimo.test"),
                         [](const auto& info) {
                           // The parameter is a const char*, so one side is made a std::string to
                           // compare text and not pointers. The hosts cannot name the cases
                           // themselves because GoogleTest allows no dots there.
                           return std::string(info.param) == "www.other.test" ? "ForeignSite" : "AdmittedSibling";
                         });

class ForeignPage : public Road, public ::testing::WithParamInterface<Route> {};

// The window starts on the panel and is then sent to the foreign page. Unlike a frame, this
// top-level page does have the page API, so its calls are answered, with a refusal by the access
// list. Only page "x" gets the policy, since that is the page that calls.
TEST_P(ForeignPage, NavigatedToIsRefusedOverEitherRoute) {
  use_route(GetParam(), "x");
  service.set_scenario("x", R"(
    await invokeAndReport('own', 'test_echo', {});
    await invokeAndReport('core', 'plugin:app|version');
    await report('globals', {webkit: typeof window.webkit});
  )");
  service.set_scenario("location.href = 'https://www.other.test/app/x';");
  ASSERT_TRUE(start({"main=" + kPanel}));
  EXPECT_EQ(report("own"), (json{{"err", "Command test_echo not allowed by ACL"}}));
  EXPECT_EQ(report("core"), (json{{"err", "Command plugin:app|version not allowed by ACL"}}));
  EXPECT_EQ(report("globals"), (json{{"webkit", "undefined"}}));
  // The wording of the refusals alone would not rule out that a command ran first, so the shell's
  // output must show no run at all.
  EXPECT_EQ(count(out(), "ran "), 0) << out();
}

INSTANTIATE_TEST_SUITE_P(Routes, ForeignPage, ::testing::Values(Route::Endpoint, Route::Message),
                         [](const auto& info) { return route_name(info.param); });

TEST_F(Road, CallJustBeforeANavigationIsNotJudgedByTheNextPage) {
  // A foreign page (its policy sends it to the message channel) calls and at
  // once navigates to the panel. The call is judged by the page that made
  // it, whatever the window shows when it arrives: it never runs.
  use_route(Route::Message, "x");
  // The panel gets the policy too, so both pages of the test speak over the message channel and
  // the late call and the panel's own call take the same road.
  use_route(Route::Message);
  service.set_scenario("x", R"(
    await invokeAndReport('warm-up', 'plugin:app|version');
    __WEFT__.core.invoke('test_echo', {from: 'foreign'});
    location.href = 'https://panel.brimo.test/app/vendra?next=1';
  )");
  service.set_scenario(R"(
    await invokeAndReport('panel', 'test_echo', {from: 'panel'});
  )");
  ASSERT_TRUE(start({"main=https://www.other.test/app/x"}));
  // This call is awaited, so the channel is known to be up and refusing before the next call is
  // sent without waiting and the page leaves.
  EXPECT_EQ(report("warm-up"), (json{{"err", "Command plugin:app|version not allowed by ACL"}}));
  json panel = report("panel");
  EXPECT_EQ(panel["ok"]["args"], (json{{"from", "panel"}})) << panel;
  // Both pages live in the window main, so a foreign call judged by the panel's rights would print
  // the same line and make the count 2. The output is read only after the panel's later call has
  // been answered.
  EXPECT_EQ(count(out(), "ran test_echo main\n"), 1) << out();
}

TEST_F(Road, APageBackFromTheHistoryCacheStillCalls) {
  // A document restored from the back/forward cache runs no start-up script
  // again; the sender announces it once more and its calls go on working.
  // (A page served with "no-store" never goes into that cache.)
  for (const char* panel : {"vendra", "other"})
    service.set_panel_headers(panel, {{"Content-Security-Policy", kConnectSelf}, {"Cache-Control", "no-cache"}});
  // Going back can end in two ways. A restored document gets a pageshow event with `persisted` set
  // and reports from the listener; a document loaded afresh has a FIXTURE.load other than 1 and
  // reports from the else branch. The listener skips the ordinary pageshow of a first load, so
  // 'back' is not reported too early.
  service.set_scenario(R"(
    addEventListener('pageshow', async (e) => {
      if (!e.persisted) return;
      await invokeAndReport('back', 'test_echo', {restored: true});
    });
    if (FIXTURE.load === 1) {
      await invokeAndReport('first', 'test_echo', {load: 1});
      location.href = '/app/other';
    } else {
      await invokeAndReport('back', 'test_echo', {restored: false});
    }
  )");
  service.set_scenario("other", R"(
    await invokeAndReport('other', 'test_echo', {});
    history.back();
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  EXPECT_EQ(report("first")["ok"]["args"], (json{{"load", 1}}));
  EXPECT_TRUE(report("other").contains("ok"));
  json back = report("back");
  EXPECT_TRUE(back.contains("ok")) << back;
  // Whether the document is kept is up to the web engine, so either way passes; the line printed
  // here tells which of the two the run covered.
  std::cout << "restored from the cache: " << back["ok"]["args"] << "\n";
}

// --- memory -----------------------------------------------------------------------

TEST_F(Road, WrongKeyCallsFromAFrameKeepNoMemory) {
  // A foreign frame with no key and no permission sends 16 calls of 50 MB
  // with a made-up key. Afterwards the shell's resident memory is within a
  // few MiB of where it was before.
  service.set_scenario("flood", R"(
    await report('flood-ready', true);
    await gate('flood');
    const body = 'x'.repeat(50 << 20);
    for (let i = 0; i < 16; ++i) {
      fetch('weft-ipc://localhost/test_echo', {method: 'POST', body,
        headers: {'Content-Type': 'application/json', 'Weft-Invoke-Key': '0123456789abcdef0123456789abcdef'}})
        .catch(() => {});
    }
    parent.postMessage('sent', '*');
  )");
  // The listener is in place before the frame exists, so the frame's 'sent' message cannot be
  // missed.
  service.set_scenario(R"(
    const sent = new Promise((resolve) => addEventListener('message', (e) => e.data === 'sent' && resolve()));
    const f = document.createElement('iframe');
    f.src = 'https://www.other.test/app/flood';
    document.body.appendChild(f);
    await sent;
    // Sent after the frame's calls: its reply comes once they have arrived.
    await invokeAndReport('after', 'test_echo', {});
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  report("flood-ready");
  // Read once the frame is up but while it still waits at its gate, so loading the page and the
  // frame is part of the baseline and the flood is not.
  const long before = resident_kib();
  ASSERT_GT(before, 0);
  service.open_gate("flood", "go", kForeign);
  EXPECT_TRUE(report("after").contains("ok"));
  const long after = resident_kib_near(before);
  std::cout << "shell VmRSS before " << before << " KiB, after " << after << " KiB\n";
  // The 16 bodies come to 800 MiB against a margin of 16 MiB, so keeping even one of them would
  // fail. A reading below the baseline passes, as the difference is signed.
  EXPECT_LE(after - before, kMemoryMarginKib) << "before " << before << " KiB, after " << after << " KiB";
  EXPECT_EQ(count(out(), "ran test_echo"), 1) << out();
}

TEST_F(Road, BigCallsOverTheMessageChannelKeepNoMemory) {
  // The message channel keeps nothing of a call once it is answered: 16
  // calls of 16 MiB each leave the shell where it was.
  use_route(Route::Message);
  // The text is built and one small call is made before 'ready', so the costs of first use fall
  // before the baseline. Each big call is awaited before the next is sent, so one body at a time
  // is under way; if all were kept they would add 256 MiB.
  service.set_scenario(R"(
    const text = 'x'.repeat(16 << 20);
    await invoke('test_release');
    await report('ready', true);
    await gate('big');
    const replies = [];
    for (let i = 0; i < 16; ++i) replies.push(await invoke('test_release', {text}));
    await report('big', replies.filter((r) => r.ok === 'released').length);
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  report("ready");
  const long before = resident_kib();
  ASSERT_GT(before, 0);
  service.open_gate("big");
  // All 16 replies must be 'released'. Without this, calls that were refused or lost would also
  // leave the memory flat and the check below would pass for the wrong reason.
  EXPECT_EQ(report("big"), 16);
  const long after = resident_kib_near(before);
  std::cout << "shell VmRSS before " << before << " KiB, after " << after << " KiB\n";
  EXPECT_LE(after - before, kMemoryMarginKib) << "before " << before << " KiB, after " << after << " KiB";
}

// --- nesting ------------------------------------------------------------------------

struct Nesting {
  const char* name;
  Route route;
  int depth;  // of the whole body
};

void PrintTo(const Nesting& n, std::ostream* os) { *os << n.name; }

class DeepBody : public Road, public ::testing::WithParamInterface<Nesting> {};

// The limit is tested on both sides and on both routes with three commands: two that pass the
// payload on as an event and one that refuses nested arrays itself.
TEST_P(DeepBody, IsRefusedBeyond128Levels) {
  // Arrays nested in the argument that recursive code copies and writes out;
  // the body's outer object is its first level.
  const Nesting& n = GetParam();
  use_route(n.route);
  // nest(depth - 1) plus the outer object gives the wanted depth: for 128 the payload has 127
  // arrays, and the string 'leaf' adds no level. Beyond the limit the script does not wait for
  // events, as none are due, and `levels` stays -1.
  service.set_scenario("const depth = " + std::to_string(n.depth) + ";" + R"(
    const nest = (levels) => { let v = 'leaf'; for (let i = 0; i < levels; ++i) v = [v]; return v; };
    const got = [];
    await listen('brimo://deep', (e) => got.push(e.payload));
    await invokeAndReport('emit', 'plugin:event|emit', {event: 'brimo://deep', payload: nest(depth - 1)});
    await invokeAndReport('emit_to', 'plugin:event|emit_to', {target: 'main', event: 'brimo://deep', payload: nest(depth - 1)});
    await invokeAndReport('join', 'plugin:path|join', {paths: nest(depth - 1)});
    // Events are delivered before the reply that follows them.
    if (depth <= 128) await waitFor(() => got.length >= 2, 30000);
    let levels = -1;
    if (got.length) { levels = 0; for (let v = got[0]; Array.isArray(v); v = v[0]) ++levels; }
    await report('delivered', {count: got.length, levels});
    await invokeAndReport('alive', 'test_echo', {});
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  const json emit = report("emit");
  const json emit_to = report("emit_to");
  const json join = report("join");
  const json delivered = report("delivered");
  if (n.depth <= 128) {
    EXPECT_EQ(emit, (json{{"ok", nullptr}}));
    EXPECT_EQ(emit_to, (json{{"ok", nullptr}}));
    // Parsed, then refused by the command itself.
    EXPECT_EQ(join, (json{{"err", "invalid args `paths` for command `plugin:path|join`: expected strings"}}));
    // One event comes from emit and one from emit_to. The first is unwrapped in the page and must
    // still have 127 levels, so the payload was neither cut nor flattened on its way back.
    EXPECT_EQ(delivered, (json{{"count", 2}, {"levels", n.depth - 1}}));
  } else {
    EXPECT_EQ(emit, (json{{"err", "invalid JSON arguments for command plugin:event|emit"}}));
    EXPECT_EQ(emit_to, (json{{"err", "invalid JSON arguments for command plugin:event|emit_to"}}));
    // At 129 levels the text differs from the "expected strings" above: the body is turned down
    // while it is parsed, before the command looks at its paths.
    EXPECT_EQ(join, (json{{"err", "invalid JSON arguments for command plugin:path|join"}}));
    EXPECT_EQ(delivered, (json{{"count", 0}, {"levels", -1}}));
  }
  // An ordinary call after the deep ones shows that the shell still answers, whichever way they
  // ended.
  EXPECT_TRUE(report("alive").contains("ok"));
}

INSTANTIATE_TEST_SUITE_P(Depths, DeepBody,
                         ::testing::Values(Nesting{"Endpoint128", Route::Endpoint, 128},
                                           Nesting{"Endpoint129", Route::Endpoint, 129},
                                           Nesting{"Message128", Route::Message, 128},
                                           Nesting{"Message129", Route::Message, 129}),
                         [](const auto& info) { return std::string(info.param.name); });

// String.repeat builds the nesting without recursion in the page. The fetch goes straight to the
// endpoint, which this page may reach since it is served without the policy, and so the test sees
// the plain status and body that the page API would otherwise wrap.
TEST_F(Road, BodyNested200000LevelsDoesNotEndTheShell) {
  // Too deep for the page's own JSON writer, so the page posts the text
  // itself (with the key the test hands it).
  service.set_scenario(R"(
    const key = await gate('key');
    const deep = '['.repeat(200000) + ']'.repeat(200000);
    const bodies = {
      'plugin:event|emit': '{"event":"brimo://deep","payload":' + deep + '}',
      'plugin:event|emit_to': '{"target":"main","event":"brimo://deep","payload":' + deep + '}',
      'plugin:path|join': '{"paths":' + deep + '}',
    };
    const out = {};
    for (const [cmd, body] of Object.entries(bodies)) {
      const r = await fetch('weft-ipc://localhost/' + encodeURIComponent(cmd), {method: 'POST', body,
        headers: {'Content-Type': 'application/json', 'Weft-Invoke-Key': key}});
      out[cmd] = {status: r.status, body: await r.text()};
    }
    await report('deep', out);
    await invokeAndReport('alive', 'test_echo', {});
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  // The page waits at the gate until the shell is running and its key can be read; the value given
  // here is what `await gate('key')` returns in the script.
  service.open_gate("key", invoke_key());
  json deep = report("deep");
  // The body is itself JSON, a string with its quotes, which is why the expected text has escaped
  // quotes at both ends. 400 belongs to the parse step, so none of the three commands gets to see
  // its arguments.
  for (const char* cmd : {"plugin:event|emit", "plugin:event|emit_to", "plugin:path|join"})
    EXPECT_EQ(deep[cmd], (json{{"status", 400}, {"body", "\"invalid JSON arguments for command " + std::string(cmd) + "\""}}))
        << cmd;
  EXPECT_TRUE(report("alive").contains("ok"));
  // Recursion over 200000 levels could exhaust the stack and end the whole process, which no error
  // reply would report, so the process itself is checked as well.
  EXPECT_TRUE(shell->running());
}

// --- the key --------------------------------------------------------------------------

// Installed by the page before it calls anything: every built-in the page API
// could touch on its way is replaced or wrapped, and everything the hooks see
// is searched for 32 hex digits (the form of the key).
const char* kSpy = R"JS(
  const seen = new Set();
  const O = Object, R = Reflect, A = Array, S = String, P = Promise, F = Function.prototype;
  const apply = R.apply, ownKeys = R.ownKeys, getDesc = O.getOwnPropertyDescriptor, define = O.defineProperty;
  const setPrototypeOf = O.setPrototypeOf;
  const exec = RegExp.prototype.exec, hex = /[0-9a-f]{32}/g;
  const headersEntries = Headers.prototype.entries, HeadersRef = Headers, iterNext = [][Symbol.iterator]().next;
  let busy = false;
  function note(text) {
    hex.lastIndex = 0;
    for (let m; (m = apply(exec, hex, [text]));) seen.add(m[0]);
  }
  function scan(v, depth = 0) {
    if (busy || depth > 3) return;
    busy = true;
    try {
      if (typeof v === 'string') { note(v); return; }
      if ((typeof v !== 'object' && typeof v !== 'function') || v === null) return;
      if (v instanceof HeadersRef) {
        const it = apply(headersEntries, v, []);
        for (let e = it.next(); !e.done; e = it.next()) { note(e.value[0]); note(e.value[1]); }
      }
      for (const k of ownKeys(v)) {
        if (typeof k === 'string') note(k);
        const d = getDesc(v, k);
        busy = false;
        if (d && 'value' in d) scan(d.value, depth + 1);
        busy = true;
      }
    } catch (_) {
    } finally {
      busy = false;
    }
  }
  function scanAll(self, args) { scan(self); for (let i = 0; i < args.length; ++i) scan(args[i]); }
  // Getters and setters on Object.prototype for names a page API might read
  // or write on its own objects.
  const names = ['signal', 'mode', 'cache', 'credentials', 'integrity', 'keepalive', 'priority', 'redirect',
    'referrer', 'referrerPolicy', 'window', 'duplex', 'body', 'headers', 'method', 'then', 'toJSON', 'length',
    'Weft-Invoke-Key', 'Content-Type', 'Weft-Callback', 'Weft-Error', 'data', 'ports', 'key', 'detail', 'bubbles',
    'cancelable', 'composed', 'relatedTarget', 'view', '0', '1', '2', '3', '4', '5', '6', '7'];
  for (const name of names) {
    if (O.prototype.hasOwnProperty(name)) continue;
    define(O.prototype, name, {configurable: true, get() { scan(this); return undefined; },
      set(v) { scan(this); scan(v); define(this, name, {value: v, writable: true, enumerable: true, configurable: true}); }});
  }
  for (const sym of [Symbol.iterator, Symbol.toPrimitive, Symbol.toStringTag, Symbol.asyncIterator]) {
    if (O.prototype.hasOwnProperty(sym)) continue;
    define(O.prototype, sym, {configurable: true, get() { scan(this); return undefined; }});
  }
  // Methods: wrapped, so they still work.
  function wrap(target, key) {
    const d = getDesc(target, key);
    if (!d || typeof d.value !== 'function') return;
    const orig = d.value;
    define(target, key, {configurable: true, writable: true, value: function (...args) {
      scanAll(this, args);
      return new.target ? R.construct(orig, args, new.target) : apply(orig, this, args);
    }});
  }
  function wrapAll(target, keys) { for (const k of keys || ownKeys(target)) if (k !== 'constructor') wrap(target, k); }
  wrapAll(A.prototype);
  wrapAll(P.prototype);
  wrapAll(S.prototype);
  wrapAll(O.prototype, ['toString', 'valueOf', 'hasOwnProperty', 'isPrototypeOf', 'propertyIsEnumerable']);
  wrapAll(O, ['assign', 'create', 'defineProperty', 'defineProperties', 'freeze', 'keys', 'entries', 'values',
              'getOwnPropertyDescriptor', 'getPrototypeOf', 'setPrototypeOf']);
  wrapAll(F, ['call', 'apply', 'bind', 'toString']);
  wrapAll(R);
  wrapAll(JSON);
  wrapAll(Map.prototype); wrapAll(Set.prototype); wrapAll(WeakMap.prototype);
  wrapAll(Headers.prototype);
  wrapAll(Response.prototype);
  wrapAll(EventTarget.prototype);
  wrapAll(MessagePort.prototype);
  wrapAll(Event.prototype);
  wrapAll(Uint8Array.prototype); wrapAll(O.getPrototypeOf(Uint8Array.prototype)); wrapAll(ArrayBuffer.prototype);
  for (const proto of [MessageEvent.prototype, CustomEvent.prototype, MouseEvent.prototype, UIEvent.prototype,
                       Response.prototype, Event.prototype, O.getPrototypeOf(Uint8Array.prototype),
                       ArrayBuffer.prototype, DataView.prototype]) {
    for (const k of ownKeys(proto)) {
      const d = getDesc(proto, k);
      if (!d || !d.get) continue;
      define(proto, k, {configurable: true, get() { const v = apply(d.get, this, []); scan(this); scan(v); return v; }});
    }
  }
  for (const ctor of [P, A]) {
    define(ctor, Symbol.species, {configurable: true, get() { scan(this); return this; }});
  }
  for (const name of ['encodeURIComponent', 'encodeURI', 'String', 'ArrayBuffer', 'Uint8Array', 'MessageChannel',
                      'MessageEvent', 'Event', 'CustomEvent', 'MouseEvent', 'EventTarget', 'setTimeout',
                      'queueMicrotask']) {
    const orig = window[name];
    window[name] = function (...args) {
      scanAll(this, args);
      return new.target ? R.construct(orig, args, new.target) : apply(orig, this, args);
    };
    window[name].prototype = orig.prototype;
    setPrototypeOf(window[name], orig);  // static members still work
  }
  const origFetch = window.fetch;
  window.fetch = function (...args) { scanAll(this, args); return apply(origFetch, this, args); };
  window.Headers = class extends HeadersRef {
    constructor(...args) { scanAll(null, args); super(...args); }
  };
  addEventListener('securitypolicyviolation', (e) => { scan(e.blockedURI); scan(e.sample); }, true);
  addEventListener('message', (e) => scan(e.data), true);
  window.__SEEN = seen;
)JS";

// kSpy keeps the original built-ins in its own constants and calls them through the saved
// Reflect.apply, so its search does not set off its own hooks; `busy` stops what still gets
// through. A scan goes down four levels, from 0 to 3, and reads plain values from property
// descriptors, so it runs no getters of the objects it looks at.
class PatchedPage : public Road, public ::testing::WithParamInterface<Route> {};

TEST_P(PatchedPage, NeverLearnsTheKey) {
  use_route(GetParam());
  // The spy has to come first in the script, so its hooks are in place before the first invoke.
  // The calls cover JSON, an error reply, raw bytes and an event, since each may touch different
  // built-ins.
  service.set_scenario(std::string(kSpy) + R"(
    const results = {};
    const errors = [];
    const call = async (name, cmd, args) => { results[name] = await invoke(cmd, args); };
    await call('echo', 'test_echo', {list: [1, 2], text: 'x'});
    await call('args', 'test_args', {text: 5});
    await call('bytes', 'test_echo', new Uint8Array([1, 2, 3]));
    const got = [];
    try {
      await listen('brimo://ping', (e) => got.push(e.payload));
    } catch (e) {
      errors.push('listen: ' + e);
    }
    await call('emit', 'test_emit', {event: 'brimo://ping', payload: {n: 1}});
    await waitFor(() => got.length, 10000);
    await report('patched', {results, got, errors, seen: Array.from(window.__SEEN)});
  )");
  ASSERT_TRUE(start({"main=" + kPanel}));
  const std::string key = invoke_key();
  // The spy looks for runs of exactly 32 lowercase hex digits. If the key had another length, an
  // empty `seen` would prove nothing, so the form is checked first.
  ASSERT_EQ(key.size(), 32u);
  json patched = report("patched");
  // No 32-hex-digit text at all went past a hook: neither the key nor any
  // other secret of the page API.
  EXPECT_EQ(patched["seen"], json::array()) << "key " << key;
  // This searches the whole report, including the replies and error texts that the page received,
  // and does not depend on the hooks having caught anything.
  EXPECT_EQ(patched.dump().find(key), std::string::npos);
  // The commands still work.
  EXPECT_EQ(patched["results"]["echo"]["ok"]["args"], (json{{"list", {1, 2}}, {"text", "x"}}));
  EXPECT_EQ(patched["results"]["args"]["err"],
            "invalid args `text` for command `test_args`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(patched["results"]["bytes"]["ok"]["args"], "bytes");
  EXPECT_EQ(patched["results"]["emit"], (json{{"ok", nullptr}}));
  // Exactly one event with its payload intact: event delivery, too, must survive the wrapped
  // built-ins and the accessors on Object.prototype.
  EXPECT_EQ(patched["got"], json::parse(R"([{"n":1}])"));
}

INSTANTIATE_TEST_SUITE_P(Routes, PatchedPage, ::testing::Values(Route::Endpoint, Route::Message),
                         [](const auto& info) { return route_name(info.param); });

}  // namespace
