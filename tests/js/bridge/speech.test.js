// The speech bridge: message filtering, the three requests, the once-per-
// document probe and its failure paths.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { SERVICE_DOMAIN, makePageApi, speechApi, otherWindow, makeWindow, plain, settle } = require("./harness");

const OWN = "https://app." + SERVICE_DOMAIN;

const unhandled = [];
process.on("unhandledRejection", (reason) => unhandled.push(reason));
test.afterEach(async () => {
  await settle();
  assert.deepEqual(unhandled.splice(0), [], "the bridge left a promise rejection unhandled");
});

function cmds(calls) {
  return calls.map((c) => c.cmd);
}

test("installs its globals and one message listener, and asks the native side nothing", () => {
  const { api, calls } = makePageApi();
  const w = makeWindow({ api });
  assert.equal(w.ctx.__BRIMO_DESKTOP__, true);
  assert.equal(w.ctx.__BRIMO_DESKTOP_BRIDGE_INSTALLED__, true);
  assert.equal(w.messageListeners(), 1);
  assert.deepEqual(calls, []);
});

test("a second run in the same document installs no second listener", async () => {
  const { api, calls } = speechApi(true);
  const w = makeWindow({ api });
  w.run();
  w.run();
  assert.equal(w.messageListeners(), 1);
  w.ctx.postMessage({ type: "brimo.tts.ping" }, "*");
  await settle();
  assert.deepEqual(cmds(calls), ["tts_available"]);
  assert.equal(w.posted.filter((p) => p.data.type === "brimo.tts.pong").length, 1);
});

test("a document already marked as bridged gets no listener, but the scope guard still runs", () => {
  const w = makeWindow({ globals: { __BRIMO_DESKTOP_BRIDGE_INSTALLED__: 1 } });
  assert.equal(w.messageListeners(), 0);
  assert.equal(w.ctx.__BRIMO_DESKTOP__, undefined);
  assert.equal(typeof w.ctx.__brScopeTarget, "function");
});

test("origins: the document's own, the service domain and its subdomains, localhost on any scheme and port", async (t) => {
  const cases = [
    // [document address, message origin, trusted]
    [OWN + "/app/vendra", OWN, true],
    ["https://elsewhere.example/page", "https://elsewhere.example", true],
    [OWN + "/", "https://" + SERVICE_DOMAIN, true],
    [OWN + "/", "https://a.b.c." + SERVICE_DOMAIN, true],
    [OWN + "/", "http://x." + SERVICE_DOMAIN + ":8080", true],
    [OWN + "/", "https://X." + SERVICE_DOMAIN.toUpperCase(), true],
    [OWN + "/", "http://localhost", true],
    [OWN + "/", "https://localhost:5173", true],
    [OWN + "/", "ws://localhost:9", true],
    [OWN + "/", "http://127.0.0.1:3000", true],
    [OWN + "/", "https://evil" + SERVICE_DOMAIN, false],
    [OWN + "/", "https://x.evil" + SERVICE_DOMAIN, false],
    [OWN + "/", "https://" + SERVICE_DOMAIN + ".evil.example", false],
    [OWN + "/", "https://" + SERVICE_DOMAIN + ".", false],
    [OWN + "/", "https://other.example", false],
    [OWN + "/", "https://localhost.example", false],
    [OWN + "/", "https://127.0.0.2", false],
    [OWN + "/", "null", false],
    [OWN + "/", "", false],
    [OWN + "/", "not an origin", false],
    [OWN + "/", undefined, false],
  ];
  for (const [href, origin, trusted] of cases) {
    await t.test(`${origin} on ${href}`, async () => {
      const { api, calls } = speechApi(true);
      const w = makeWindow({ href, api });
      const frame = otherWindow();
      w.dispatch({ data: { type: "brimo.tts.ping" }, origin, source: frame });
      await settle();
      w.dispatch({ data: { type: "brimo.tts.speak", text: "salam" }, origin, source: frame });
      await settle();
      if (trusted) {
        assert.deepEqual(cmds(calls), ["tts_available", "tts_speak"]);
        assert.deepEqual(frame.posted, [{ data: { type: "brimo.tts.pong" }, targetOrigin: origin }]);
      } else {
        assert.deepEqual(calls, []);
        assert.deepEqual(frame.posted, []);
      }
    });
  }
});

test("messages that are not requests of the protocol are ignored", async (t) => {
  const bad = [
    null,
    undefined,
    0,
    "",
    "brimo.tts.ping",
    { type: 5 },
    { type: ["brimo.tts.ping"] },
    {},
    { type: "brimo.ttsping" },
    { type: "x.brimo.tts.ping" },
    { type: "Brimo.tts.ping" },
    { type: "brimo.tts." },
    { type: "brimo.tts.pong" },
    { type: "brimo.tts.speak " },
    { type: "brimo.tts.unknown", text: "salam" },
  ];
  for (const data of bad) {
    await t.test(JSON.stringify(data) ?? String(data), async () => {
      const { api, calls } = speechApi(true);
      const w = makeWindow({ api });
      const effects = w.dispatch({ data, origin: OWN });
      await settle();
      assert.deepEqual(calls, []);
      assert.deepEqual(w.posted, []);
      assert.deepEqual(effects.threw, []);
    });
  }
});

test("speak: text cut at 400 UTF-16 code units, never inside a surrogate pair, then trimmed; empty text is never probed", async (t) => {
  const a400 = "a".repeat(400);
  const cases = [
    // [text sent, text that reaches tts_speak or null for no call at all]
    ["salam", "salam"],
    ["  salam\n", "salam"],
    ["\u00a0\u2028\ufeff salam \u3000", "salam"],
    ["b".repeat(500), "b".repeat(400)],
    [a400 + "tail", a400],
    ["x".repeat(10) + " ".repeat(395) + "y", "x".repeat(10)],
    ["  " + "c".repeat(398) + "ddd", "c".repeat(398)],
    // A character outside the BMP across the cut is dropped whole: the text
    // never ends in half a pair (the native side refuses such JSON).
    ["e".repeat(399) + "\u{1F4E1}", "e".repeat(399)],
    ["x".repeat(399) + "\u{1F4E1}tail", "x".repeat(399)],
    ["e".repeat(398) + "\u{1F4E1}tail", "e".repeat(398) + "\u{1F4E1}"],
    ["\u{1F4E1}".repeat(200) + "x", "\u{1F4E1}".repeat(200)],
    ["y" + "\u{1F4E1}".repeat(200), "y" + "\u{1F4E1}".repeat(199)],
    ["z".repeat(398) + " \u{1F4E1}", "z".repeat(398)],
    ["\u0633\u0644\u0627\u0645", "\u0633\u0644\u0627\u0645"],
    ["   \n\t ", null],
    ["", null],
    [" ".repeat(400) + "late", null],
    [42, null],
    [undefined, null],
    [null, null],
    [{ toString: () => "x" }, null],
  ];
  for (const [text, spoken] of cases) {
    await t.test(JSON.stringify(String(text).slice(0, 30)), async () => {
      const { api, calls } = speechApi(true);
      const w = makeWindow({ api });
      w.dispatch({ data: { type: "brimo.tts.speak", text } });
      await settle();
      if (spoken === null) {
        assert.deepEqual(calls, []);
      } else {
        assert.deepEqual(cmds(calls), ["tts_available", "tts_speak"]);
        assert.equal(calls[1].args.text, spoken);
      }
    });
  }
});

test("speak: lang and rate rules, always all three arguments", async (t) => {
  const cases = [
    // [message fields, lang sent, rate sent]
    [{}, "fa-IR", 1],
    [{ lang: "en-US", rate: 1.5 }, "en-US", 1.5],
    [{ lang: "", rate: 0.05 }, "", 0.05],
    [{ lang: 5 }, "fa-IR", 1],
    [{ lang: null }, "fa-IR", 1],
    [{ lang: ["en"] }, "fa-IR", 1],
    [{ rate: 2 }, "fa-IR", 2],
    [{ rate: 0 }, "fa-IR", 1],
    [{ rate: -1 }, "fa-IR", 1],
    [{ rate: 2.5 }, "fa-IR", 1],
    [{ rate: 2.0000001 }, "fa-IR", 1],
    [{ rate: "1" }, "fa-IR", 1],
    [{ rate: NaN }, "fa-IR", 1],
    [{ rate: Infinity }, "fa-IR", 1],
    [{ rate: Number.MIN_VALUE }, "fa-IR", Number.MIN_VALUE],
  ];
  for (const [fields, lang, rate] of cases) {
    await t.test(JSON.stringify(fields) + (Number.isNaN(fields.rate) ? " NaN" : ""), async () => {
      const { api, calls } = speechApi(true);
      const w = makeWindow({ api });
      w.dispatch({ data: { type: "brimo.tts.speak", text: "salam", ...fields } });
      await settle();
      assert.deepEqual(cmds(calls), ["tts_available", "tts_speak"]);
      assert.deepEqual(calls[1].args, { text: "salam", lang, rate });
      assert.deepEqual(Object.keys(calls[1].args), ["text", "lang", "rate"]);
    });
  }
});

test("speak with speech unavailable makes no speak call", async () => {
  const { api, calls } = speechApi(false);
  const w = makeWindow({ api });
  w.dispatch({ data: { type: "brimo.tts.speak", text: "salam" } });
  w.dispatch({ data: { type: "brimo.tts.speak", text: "salam" } });
  await settle();
  assert.deepEqual(cmds(calls), ["tts_available"]);
});

test("stop does nothing and never probes until a probe has answered true", async () => {
  const { api, calls } = makePageApi();
  const w = makeWindow({ api });
  w.dispatch({ data: { type: "brimo.tts.stop" } });
  await settle();
  assert.deepEqual(calls, []);

  w.dispatch({ data: { type: "brimo.tts.ping" } });
  w.dispatch({ data: { type: "brimo.tts.stop" } });
  await settle();
  assert.deepEqual(cmds(calls), ["tts_available"], "stop while the probe is pending");

  calls[0].resolve(true);
  await settle();
  w.dispatch({ data: { type: "brimo.tts.stop" } });
  await settle();
  assert.deepEqual(cmds(calls), ["tts_available", "tts_stop"]);
  assert.deepEqual(calls[1].args, {});
});

test("stop after a negative probe does nothing", async () => {
  const { api, calls } = speechApi(false);
  const w = makeWindow({ api });
  w.dispatch({ data: { type: "brimo.tts.ping" } });
  await settle();
  w.dispatch({ data: { type: "brimo.tts.stop" } });
  await settle();
  assert.deepEqual(cmds(calls), ["tts_available"]);
});

test("ping posted by the panel to its own window brings one pong back from the page's origin", async () => {
  const { api } = speechApi(true);
  const w = makeWindow({ api });
  w.ctx.postMessage({ type: "brimo.tts.ping" }, "*");
  await settle();
  assert.deepEqual(w.posted, [
    { data: { type: "brimo.tts.ping" }, targetOrigin: "*" },
    { data: { type: "brimo.tts.pong" }, targetOrigin: w.origin },
  ]);
});

test("ping from a frame is answered in that frame with the frame's origin as target", async () => {
  const { api } = speechApi(true);
  const w = makeWindow({ api });
  const frame = otherWindow();
  w.dispatch({ data: { type: "brimo.tts.ping" }, origin: "https://games." + SERVICE_DOMAIN + ":8443", source: frame });
  await settle();
  assert.deepEqual(frame.posted, [{ data: { type: "brimo.tts.pong" }, targetOrigin: "https://games." + SERVICE_DOMAIN + ":8443" }]);
  assert.deepEqual(w.posted, []);
});

test("ping without a source is answered to this window", async () => {
  const { api } = speechApi(true);
  const w = makeWindow({ api });
  w.dispatch({ data: { type: "brimo.tts.ping" }, source: null });
  await settle();
  assert.deepEqual(w.posted, [{ data: { type: "brimo.tts.pong" }, targetOrigin: w.origin }]);
});

test('ping from the origin "null" of an opaque document is answered with target "*"', async () => {
  const { api } = speechApi(true);
  const w = makeWindow({ href: "data:text/html,offline", api });
  assert.equal(w.origin, "null");
  const frame = otherWindow();
  w.dispatch({ data: { type: "brimo.tts.ping" }, origin: "null", source: frame });
  await settle();
  assert.deepEqual(frame.posted, [{ data: { type: "brimo.tts.pong" }, targetOrigin: "*" }]);
});

test("a pong that cannot be posted is dropped without a trace", async () => {
  const { api } = speechApi(true);
  const w = makeWindow({ api });
  const gone = {
    postMessage() {
      throw new Error("window is closed");
    },
  };
  const effects = w.dispatch({ data: { type: "brimo.tts.ping" }, source: gone });
  await settle();
  assert.deepEqual(effects.threw, []);
});

test("no pong when speech is unavailable or the page API is broken", async (t) => {
  const throwingApi = {
    core: {
      invoke() {
        throw new Error("boom");
      },
    },
  };
  const thenThrows = {
    core: {
      invoke() {
        return {
          get then() {
            throw new Error("boom");
          },
        };
      },
    },
  };
  const getterThrows = {};
  Object.defineProperty(getterThrows, "core", {
    get() {
      throw new Error("boom");
    },
  });
  const cases = [
    ["tts_available false", speechApi(false).api],
    ["tts_available 0", makePageApi(() => Promise.resolve(0)).api],
    ["tts_available rejected", speechApi("reject").api],
    ["tts_available gives no promise", makePageApi(() => true).api],
    ["tts_available gives null", makePageApi(() => null).api],
    ["invoke throws", throwingApi],
    ["then getter throws", thenThrows],
    ["core getter throws", getterThrows],
    ["no core", {}],
    ["invoke not a function", { core: { invoke: "x" } }],
    ["no page API", undefined],
  ];
  for (const [name, api] of cases) {
    await t.test(name, async () => {
      const w = makeWindow({ api });
      const frame = otherWindow();
      for (const type of ["brimo.tts.ping", "brimo.tts.speak", "brimo.tts.stop", "brimo.tts.ping"]) {
        const effects = w.dispatch({ data: { type, text: "salam" }, source: frame });
        assert.deepEqual(effects.threw, []);
      }
      await settle();
      assert.deepEqual(frame.posted, []);
    });
  }
});

test("the probe is made once per document; a negative answer is not asked again", async (t) => {
  for (const value of [true, false, "reject"]) {
    await t.test(String(value), async () => {
      const { api, calls } = speechApi(value);
      const w = makeWindow({ api });
      const frame = otherWindow();
      for (let i = 0; i < 3; i++) {
        w.dispatch({ data: { type: "brimo.tts.ping" }, source: frame });
        await settle();
      }
      w.dispatch({ data: { type: "brimo.tts.speak", text: "salam" }, source: frame });
      await settle();
      assert.equal(cmds(calls).filter((c) => c === "tts_available").length, 1);
      assert.equal(frame.posted.length, value === true ? 3 : 0);
      assert.equal(cmds(calls).includes("tts_speak"), value === true);
    });
  }
});

test("a new document probes again", async () => {
  const { api, calls } = speechApi(true);
  makeWindow({ api }).dispatch({ data: { type: "brimo.tts.ping" } });
  await settle();
  makeWindow({ api }).dispatch({ data: { type: "brimo.tts.ping" } });
  await settle();
  assert.deepEqual(cmds(calls), ["tts_available", "tts_available"]);
});

test("while the first probe is pending, speak and ping are answered from false and dropped", async () => {
  const { api, calls } = makePageApi((cmd) => (cmd === "tts_available" ? undefined : Promise.resolve(null)));
  const w = makeWindow({ api });
  const frame = otherWindow();
  w.dispatch({ data: { type: "brimo.tts.ping" }, source: frame });
  w.dispatch({ data: { type: "brimo.tts.speak", text: "early" }, source: frame });
  w.dispatch({ data: { type: "brimo.tts.ping" }, source: frame });
  await settle();
  assert.deepEqual(cmds(calls), ["tts_available"]);
  assert.deepEqual(frame.posted, []);

  calls[0].resolve({ ok: true });
  await settle();
  assert.equal(frame.posted.length, 1, "only the first ping is answered");
  assert.deepEqual(cmds(calls), ["tts_available"], "the early speak request is gone");

  w.dispatch({ data: { type: "brimo.tts.speak", text: "later" }, source: frame });
  await settle();
  assert.deepEqual(cmds(calls), ["tts_available", "tts_speak"]);
  assert.equal(calls[1].args.text, "later");
});

test("rejected speak and stop calls are not observed and leave no unhandled rejection", async () => {
  const { api, calls } = makePageApi((cmd) =>
    cmd === "tts_available" ? Promise.resolve(true) : Promise.reject(new Error("no tts backend"))
  );
  const w = makeWindow({ api });
  w.dispatch({ data: { type: "brimo.tts.speak", text: "salam" } });
  await settle();
  w.dispatch({ data: { type: "brimo.tts.stop" } });
  await settle();
  assert.deepEqual(cmds(calls), ["tts_available", "tts_speak", "tts_stop"]);
});

test("malformed events and throwing getters never escape the listener", async () => {
  const { api, calls } = speechApi(true);
  const w = makeWindow({ api });
  const throwingType = {};
  Object.defineProperty(throwingType, "type", {
    get() {
      throw new Error("boom");
    },
  });
  const throwingText = { type: "brimo.tts.speak" };
  Object.defineProperty(throwingText, "text", {
    get() {
      throw new Error("boom");
    },
  });
  for (const data of [throwingType, throwingText]) {
    assert.deepEqual(w.dispatch({ data }).threw, []);
  }
  const weird = { type: "message", origin: OWN, source: w.ctx };
  Object.defineProperty(weird, "data", {
    get() {
      throw new Error("boom");
    },
  });
  assert.doesNotThrow(() => w.listeners[0].fn(weird));
  await settle();
  assert.deepEqual(calls, []);
});

test("the listener neither stops the event nor changes its data", async () => {
  const { api } = speechApi(true);
  const w = makeWindow({ api });
  const data = { type: "brimo.tts.speak", text: "  salam  ", lang: 5, rate: 9, extra: [1] };
  const before = JSON.stringify(data);
  const effects = w.dispatch({ data });
  await settle();
  assert.equal(JSON.stringify(data), before);
  assert.deepEqual(plain(effects), { stopped: false, prevented: false, threw: [] });
});

test("a page that replaces the URL global later does not change the origin check", async () => {
  const { api, calls } = speechApi(true);
  const w = makeWindow({ api });
  w.ctx.URL = function () {
    return { hostname: "localhost" };
  };
  w.dispatch({ data: { type: "brimo.tts.ping" }, origin: "https://other.example", source: otherWindow() });
  await settle();
  assert.deepEqual(calls, []);
});
