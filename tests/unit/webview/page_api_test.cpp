// The page API in a JavaScript engine with a simulated window: which route
// a call takes (the endpoint, or the line to the sender when the endpoint is
// out of reach), how the line is found, and that the key never meets a
// getter, setter or method a page script defines.
#include <gtest/gtest.h>

#include <string>

#include "internal.h"
#include "page_js.h"

namespace d = brimo::webview::detail;
using nlohmann::json;
using weft_test::Js;

namespace {

constexpr const char* kKey = "00112233445566778899aabbccddeeff";
constexpr const char* kToken = "0badc0de0badc0de0badc0de0badc0de";

// The sender's side of the line: an event target offered with the token,
// now and whenever the page API says it is ready (as the sender script
// does). The calls on it are kept in senderCalls.
constexpr const char* kSender = R"JS(
  var senderLine, senderCalls;
  function newLine() {
    var calls = [];
    senderLine = new EventTarget();
    senderCalls = calls;
    senderLine.addEventListener('call', function (e) { calls[calls.length] = e.detail; });
  }
  newLine();
  function offerLine(token) {
    return !window.dispatchEvent(new MouseEvent('weft-line-' + token, { relatedTarget: senderLine, cancelable: true }));
  }
  window.addEventListener('weft-line-ready', function () { offerLine(TOKEN); });
  // The native side's reply to the n-th call on the line.
  function replyOnLine(n, ok, text) {
    senderLine.dispatchEvent(new CustomEvent('reply', { detail: [senderCalls[n][0], ok, text] }));
  }
)JS";

// fetch that answers POST and OPTIONS as the test says: 'ok' (200 with the
// text), 'error' (400 with the text), 'fail' (a network failure).
constexpr const char* kFetch = R"JS(
  var fetched = [];
  var answer = { POST: ['ok', 'null'], OPTIONS: ['ok', ''] };
  window.fetch = function (url, init) {
    fetched.push(init.method + ' ' + url);
    var a = answer[init.method];
    if (a[0] === 'fail') return Promise.reject(new TypeError('Load failed'));
    return Promise.resolve(new Response(a[0] === 'ok', a[1]));
  };
)JS";

// A page in the simulated window.
struct Page {
  // The window, fetch, the sender (before or after the page API runs), the page API.
  void load(bool sender = true, bool sender_first = true) {
    js.run(weft_test::kWindowPrelude);
    js.run(std::string("var TOKEN = '") + kToken + "';");
    js.run(kFetch);
    if (sender && sender_first) js.run(kSender);
    ASSERT_EQ(js.run(d::page_api_script(kKey, kToken)), "undefined");
    if (sender && !sender_first) {
      js.run(kSender);
      ASSERT_EQ(js.run("offerLine(TOKEN)"), "true");  // the sender's offer at its start
    }
    js.run("var out = []; function call(cmd, args) {"
           "  return __WEFT__.core.invoke(cmd, args).then(function (v) { out.push(['ok', v]); },"
           "                                               function (e) { out.push(['err', e]); }); }");
  }
  json run_json(const std::string& code) { return json::parse(js.run("JSON.stringify(" + code + ")")); }
  std::string run(const std::string& code) { return js.run(code); }

  Js js;
};

class PageApiRoutes : public ::testing::Test {
 protected:
  void load(bool sender = true, bool sender_first = true) { page.load(sender, sender_first); }
  json run_json(const std::string& code) { return page.run_json(code); }

  Page page;
  Page& js = page;
};

TEST_F(PageApiRoutes, TheEndpointWhileItAnswers) {
  load();
  js.run("answer.POST = ['ok', '{\"v\":1}']; call('a', {x: 1});");
  js.run("answer.POST = ['error', '\"Command b not found\"']; call('b');");  // a rejection is an answer
  EXPECT_EQ(run_json("out"), json::parse(R"([["ok",{"v":1}],["err","Command b not found"]])"));
  EXPECT_EQ(run_json("fetched"), json::parse(R"(["POST weft-ipc://localhost/a","POST weft-ipc://localhost/b"])"));
  EXPECT_EQ(run_json("senderCalls"), json::array());
}

// Whichever of the sender and the page API runs first.
class PageApiLine : public PageApiRoutes, public ::testing::WithParamInterface<bool> {};

TEST_P(PageApiLine, TakesTheCallsOnceTheEndpointIsOutOfReach) {
  load(true, /*sender_first=*/GetParam());
  js.run("answer.POST = ['fail']; answer.OPTIONS = ['fail']; call('test_echo', {a: 1});");
  // The same call, with both callback ids and the key.
  EXPECT_EQ(run_json("senderCalls"),
            (json::parse(std::string(R"([[1,2,"test_echo","application/json","{\"a\":1}",")") + kKey + "\"]]")));
  js.run("replyOnLine(0, true, '{\"v\":1}');");
  // From now on straight to the line; replies go to their own calls.
  js.run("call('second'); call('third');");
  js.run("replyOnLine(2, false, '\"third failed\"'); replyOnLine(1, true, '2');");
  EXPECT_EQ(run_json("out"), json::parse(R"([["ok",{"v":1}],["err","third failed"],["ok",2]])"));
  EXPECT_EQ(run_json("fetched"), json::parse(R"(["POST weft-ipc://localhost/test_echo","OPTIONS weft-ipc://localhost/"])"));
  // A reply for no waiting call, or a second one for the same call, changes nothing.
  js.run("replyOnLine(0, true, '5'); replyOnLine(1, true, '6');");
  EXPECT_EQ(run_json("out.length"), 3);
}

INSTANTIATE_TEST_SUITE_P(Order, PageApiLine, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SenderFirst" : "PageApiFirst"; });

TEST_F(PageApiRoutes, AFailureWhileTheEndpointIsReachableIsTheAnswer) {
  // The request may have reached the endpoint (a navigation cancelled it):
  // it is not sent again.
  load();
  js.run("answer.POST = ['fail']; answer.OPTIONS = ['ok', '']; call('a');");
  EXPECT_EQ(run_json("out"), json::parse(R"([["err","Load failed"]])"));
  EXPECT_EQ(run_json("senderCalls"), json::array());
  js.run("answer.POST = ['ok', '7']; call('b');");
  EXPECT_EQ(run_json("out[1]"), json::parse(R"(["ok",7])"));
}

TEST_F(PageApiRoutes, NoLineNoFallback) {
  load(/*sender=*/false);
  js.run("answer.POST = ['fail']; answer.OPTIONS = ['fail']; call('a');");
  EXPECT_EQ(run_json("out"), json::parse(R"([["err","Load failed"]])"));
}

TEST_F(PageApiRoutes, OnlyTheFirstOfferWithTheTokenIsTaken) {
  load(/*sender=*/false);
  js.run(kSender);
  // A page's offer: it does not know the token.
  EXPECT_EQ(js.run("offerLine('ffffffffffffffffffffffffffffffff')"), "false");
  EXPECT_EQ(js.run("offerLine(TOKEN)"), "true");
  // Taken once; a later offer, even with the token, is not.
  js.run("var firstCalls = senderCalls; newLine();");
  EXPECT_EQ(js.run("offerLine(TOKEN)"), "false");
  js.run("answer.POST = ['fail']; answer.OPTIONS = ['fail']; call('a');");
  EXPECT_EQ(js.run("firstCalls.length + ',' + senderCalls.length"), "1,0");
}

TEST_F(PageApiRoutes, BytesAreACopyOfTheView) {
  load();
  js.run("answer.POST = ['fail']; answer.OPTIONS = ['fail'];"
         "var bytes = new Uint8Array([9, 1, 2, 3, 9]); call('b', bytes.subarray(1, 4)); bytes[2] = 7;"
         "call('d', new DataView(bytes.buffer, 3, 1));");
  EXPECT_EQ(run_json("senderCalls.map(function (m) { return [m[3], Array.from(new Uint8Array(m[4]))]; })"),
            json::parse(R"([["application/octet-stream",[1,2,3]],["application/octet-stream",[3]]])"));
}

// The page patches what a page API might use, then calls: the key must not
// reach any of its hooks. The platform's fetch reads the request options
// and headers as a browser does (a missing member is looked up through the
// object's prototype).
TEST(PageApiKey, NeverMeetsAPageGetterSetterOrMethod) {
  Js js;
  js.run(weft_test::kWindowPrelude);
  js.run(R"JS(
    var keys = Object.keys, create = Object.create, members = ['body', 'cache', 'credentials', 'headers', 'integrity', 'keepalive',
      'method', 'mode', 'priority', 'redirect', 'referrer', 'referrerPolicy', 'signal', 'window'];
    var sentHeaders = create(null), sentCount = 0, failing = false;
    // The sender's line, offered when the page API starts.
    var line = new EventTarget(), lineCalls, lineCount = 0;
    window.addEventListener('weft-line-ready', function () {
      window.dispatchEvent(new MouseEvent('weft-line-)JS" + std::string(kToken) + R"JS(', { relatedTarget: line, cancelable: true }));
    });
    window.fetch = function (url, init) {
      if (failing) return Promise.reject(new TypeError('Load failed'));
      var read = create(null);
      for (var i = 0; i < members.length; ++i) read[members[i]] = init[members[i]];
      var names = keys(read.headers);
      for (var j = 0; j < names.length; ++j) sentHeaders[sentCount++] = names[j] + ': ' + read.headers[names[j]];
      return Promise.resolve(new Response(true, '{"done":true}'));
    };
  )JS");
  js.run(d::page_api_script(kKey, kToken));
  // The page's code, in a function of its own (the key is the test's, not a global).
  js.run(std::string("var leakCount, leaks, out; (function (KEY) {") + R"JS(
    leaks = create(null); leakCount = 0; var apply = Reflect.apply, getDesc = Object.getOwnPropertyDescriptor, ownKeys = Reflect.ownKeys;
    function holds(v, depth) {
      if (v === KEY) return true;
      if (depth > 3 || v === null || (typeof v !== 'object' && typeof v !== 'function')) return false;
      var ks = ownKeys(v);
      for (var i = 0; i < ks.length; ++i) {
        var desc = getDesc(v, ks[i]);
        if (desc && 'value' in desc && holds(desc.value, depth + 1)) return true;
      }
      return false;
    }
    function check(where, self, args) {
      if (holds(self, 0)) leaks[leakCount++] = where;
      for (var i = 0; i < args.length; ++i) if (holds(args[i], 0)) leaks[leakCount++] = where;
    }
    ['signal', 'mode', 'cache', 'credentials', 'integrity', 'keepalive', 'priority', 'redirect', 'referrer',
     'referrerPolicy', 'window', 'headers', 'body', 'method', 'then', 'toJSON', 'Weft-Invoke-Key', '0', '1',
     'bubbles', 'cancelable', 'composed', 'detail', 'relatedTarget']
      .forEach(function (name) {
        Object.defineProperty(Object.prototype, name, { configurable: true,
          get: function () { check('get ' + name, this, []); },
          set: function (v) { check('set ' + name, this, [v]); } });
      });
    Object.defineProperty(Object.prototype, Symbol.iterator, { configurable: true,
      get: function () { check('get @@iterator', this, []); } });
    function wrap(target, name) {
      var orig = target[name];
      target[name] = function () { check(name, this, arguments); return apply(orig, this, arguments); };
    }
    ['push', 'map', 'forEach', 'join', 'slice', 'concat', 'indexOf'].forEach(function (n) { wrap(Array.prototype, n); });
    ['then', 'catch', 'finally'].forEach(function (n) { wrap(Promise.prototype, n); });
    ['call', 'apply', 'bind'].forEach(function (n) { wrap(Function.prototype, n); });
    ['stringify', 'parse'].forEach(function (n) { wrap(JSON, n); });
    ['apply', 'construct'].forEach(function (n) { wrap(Reflect, n); });
    ['create', 'defineProperty', 'freeze', 'keys', 'assign'].forEach(function (n) { wrap(Object, n); });
    ['addEventListener', 'dispatchEvent'].forEach(function (n) { wrap(EventTarget.prototype, n); });
    wrap(window, 'fetch');
    wrap(window, 'encodeURIComponent');
    wrap(window, 'String');
    // (The page's own arrays would meet its own setters: what the test
    // collects goes into objects without a prototype.)
    out = create(null);
    __WEFT__.core.invoke('test_echo', { a: 1 }).then(function (v) { out.echo = v; });
    __WEFT__.core.invoke('bytes', new Uint8Array([1, 2]).buffer).then(function (v) { out.bytes = v; });
    __WEFT__.event.listen('brimo://x', function () {}).then(function (f) { out.listen = typeof f; });
  )JS" + "})('" + kKey + "');");
  EXPECT_EQ(js.run("leakCount"), "0") << js.run("JSON.stringify(leaks)");
  // Then the endpoint is out of reach: the calls go over the line.
  js.run(R"JS(
    failing = true;
    lineCalls = Object.create(null);
    line.addEventListener('call', function (e) { lineCalls[lineCount++] = e.detail; });
    __WEFT__.core.invoke('test_echo', { b: 2 }).then(function (v) { out.line = v; });
  )JS");
  EXPECT_EQ(js.run("lineCount"), "1");
  EXPECT_EQ(js.run("lineCalls[0][5] === '" + std::string(kKey) + "'"), "true");  // the sender got the key
  js.run("line.dispatchEvent(new CustomEvent('reply', { detail: [lineCalls[0][0], true, '{\"line\":true}'] }));");
  EXPECT_EQ(js.run("JSON.stringify(out.line)"), R"({"line":true})");
  EXPECT_EQ(js.run("leakCount"), "0") << js.run("JSON.stringify(leaks)");
  EXPECT_EQ(js.run("JSON.stringify([out.echo, out.bytes, out.listen])"), R"([{"done":true},{"done":true},"function"])");
  // The platform did get the key.
  std::string sent;
  for (int i = 0; i < 3; ++i) sent += js.run("sentHeaders[" + std::to_string(i * 4 + 1) + "]") + "\n";
  const std::string line = std::string("Weft-Invoke-Key: ") + kKey + "\n";
  EXPECT_EQ(sent, line + line + line);
}

}  // namespace
