// Events to pages: the dispatch script's payload encoding, checked by running
// it (and the real page API script) in a JavaScript engine.
#include <gtest/gtest.h>

#include <string>

#include "internal.h"
#include "page_js.h"

namespace d = brimo::webview::detail;
using nlohmann::json;

namespace {

using weft_test::Js;

// Runs the scripts that the native side produces in a JavaScript engine and reads the results back
// as text, mostly through JSON.stringify. State stays in a Js object from one run to the next, so
// the order is fixed: the window or a stub first, then the page API or dispatch script, then the
// page's own calls. The EventScript tests use a stub of __WEFT__ or none; the PageApi tests load
// the real script over a replaced fetch.
TEST(EventScript, PayloadArrivesIntactInThePage) {
  const json payloads[] = {
      json{{"received", 10}, {"total", 100}, {"percent", 10}},
      json("quote \" backslash \\ </script> <!-- newline \n tab \t"),
      json("line separators \u2028 \u2029 and non-ASCII \u0648\u0646\u062f\u0631\u0627 \U0001F600"),
      json(nullptr),
      json::array({1, -2.5, true, false, json::object()}),
      json(18446744073709551615ull),
  };
  for (const auto& payload : payloads) {
    Js js;
    js.run(R"(var got = null;
      window.__WEFT__ = { event: { __dispatch: function (n, p) { got = JSON.stringify([n, p]); } } };)");
    js.run(d::event_dispatch_script("brimo://update-progress", payload));
    std::string got = js.run("got");
    // Parsed without exceptions: bad text gives a discarded value, so the next check can print it.
    json back = json::parse(got, nullptr, false);
    ASSERT_FALSE(back.is_discarded()) << got;
    EXPECT_EQ(back[0], "brimo://update-progress");
    // Only the last payload takes this branch, as the int values are stored as signed.
    // 18446744073709551615 is 2^64 - 1, which a double rounds to 2^64.
    if (payload.is_number_unsigned())
      EXPECT_DOUBLE_EQ(back[1].get<double>(), payload.get<double>());  // JS numbers are doubles
    else
      EXPECT_EQ(back[1], payload) << got;
  }
}

TEST(EventScript, IsPlainAsciiAndHarmlessWithoutThePageApi) {
  std::string script = d::event_dispatch_script("a", json("\u00e9\u2028\xff"));  // invalid UTF-8 is replaced
  // The unsigned type matters: where char is signed, a byte such as 0xE9 would be negative and
  // pass the comparison.
  for (unsigned char c : script) EXPECT_LT(c, 0x80);
  Js js;
  EXPECT_EQ(js.run(script), "undefined");  // a page without __WEFT__ ignores it
}

TEST(EventNames, Allowed) {
  EXPECT_TRUE(d::valid_event_name("brimo://update-progress"));
  EXPECT_TRUE(d::valid_event_name("a_b-c/d:e9"));
  EXPECT_FALSE(d::valid_event_name(""));
  EXPECT_FALSE(d::valid_event_name("with space"));
  EXPECT_FALSE(d::valid_event_name("quote\""));
  EXPECT_FALSE(d::valid_event_name("dot.name"));
}

// The real page API, with fetch replaced by a recorder that answers every
// call with the given JSON text.
TEST(PageApi, ListenRegistersNativelyAndUnlistenStopsDelivery) {
  Js js;
  js.run(weft_test::kWindowPrelude);
  js.run(R"(var calls = [];
    window.fetch = function (url, init) {
      calls.push({url: url, method: init.method, headers: init.headers, body: init.body});
      return Promise.resolve(new Response(true, 'null'));
    };)");
  EXPECT_EQ(js.run(d::page_api_script("00112233445566778899aabbccddeeff", "a1")), "undefined");
  // off is set in a promise callback and read in later runs, so the test relies on pending
  // callbacks having run by then.
  js.run(R"(var got = []; var off = null;
    __WEFT__.event.listen('brimo://update-progress', function (e) { got.push(e.payload); })
      .then(function (f) { off = f; });)");
  ASSERT_EQ(js.run("calls.length"), "1");
  json call = json::parse(js.run("JSON.stringify(calls[0])"));
  // The command plugin:event|listen travels as one path segment, with the colon and the bar
  // percent-encoded.
  EXPECT_EQ(call["url"], "weft-ipc://localhost/plugin%3Aevent%7Clisten");
  EXPECT_EQ(call["method"], "POST");
  EXPECT_EQ(call["headers"]["Weft-Invoke-Key"], "00112233445566778899aabbccddeeff");
  EXPECT_EQ(call["headers"]["Content-Type"], "application/json");
  // The body is JSON text held in a string of the recorded call, hence a second parse.
  json body = json::parse(call["body"].get<std::string>());
  EXPECT_EQ(body["event"], "brimo://update-progress");
  EXPECT_TRUE(body["handler"].is_number_unsigned());

  js.run(d::event_dispatch_script("brimo://update-progress", json{{"percent", 50}}));
  js.run(d::event_dispatch_script("brimo://other", json{{"percent", 99}}));
  EXPECT_EQ(js.run("JSON.stringify(got)"), R"([{"percent":50}])");

  EXPECT_EQ(js.run("typeof off"), "function");
  js.run("off();");
  json unlisten = json::parse(js.run("JSON.stringify(calls[1])"));
  EXPECT_EQ(unlisten["url"], "weft-ipc://localhost/plugin%3Aevent%7Cunlisten");
  // The recorder answered the listen call with null, so this id can't come from the reply: it is
  // the handler number the page API sent itself.
  EXPECT_EQ(json::parse(unlisten["body"].get<std::string>())["eventId"], body["handler"]);
  js.run(d::event_dispatch_script("brimo://update-progress", json{{"percent", 75}}));
  EXPECT_EQ(js.run("JSON.stringify(got)"), R"([{"percent":50}])");
}

TEST(PageApi, InvokeResolvesAndRejectsFromTheReply) {
  Js js;
  js.run(weft_test::kWindowPrelude);
  // This Response takes a success flag and the text. The error text is quoted JSON, so the
  // rejection arrives as the bare string.
  js.run(R"(window.fetch = function (url, init) {
      var ok = url.indexOf('good') >= 0;
      return Promise.resolve(new Response(ok, ok ? '{"v":1}' : '"Command bad not found"'));
    };)");
  js.run(d::page_api_script("00112233445566778899aabbccddeeff", "a1"));
  js.run(R"(var out = [];
    __WEFT__.core.invoke('good', {a: 1}).then(function (v) { out.push(['ok', v]); });
    __WEFT__.core.invoke('bad').then(null, function (e) { out.push(['err', e]); });)");
  EXPECT_EQ(js.run("JSON.stringify(out)"), R"([["ok",{"v":1}],["err","Command bad not found"]])");
  // The global cannot be replaced by the page.
  js.run("try { window.__WEFT__ = 1; } catch (e) {}");
  // Had the assignment taken effect, __WEFT__ would be the number 1, and reading core.invoke from
  // it would throw.
  EXPECT_EQ(js.run("typeof window.__WEFT__.core.invoke"), "function");
}

}  // namespace
