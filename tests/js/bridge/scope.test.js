// The scope guard: the pure decision function and the bounce at the start of
// a top-frame document, with its session-storage record and its fallback
// counter in the address.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { SERVICE_DOMAIN, FakeStorage, makeWindow } = require("./harness");

const HOST = "app." + SERVICE_DOMAIN;
const ORIGIN = "https://" + HOST;
const START = ORIGIN + "/app/vendra?standalone=1&sv=1.1.0.13";
const KEY = "brimo.scope.bounce";
const T0 = 1700000000000;

// The decision function as a page sees it.
const scopeTarget = makeWindow({ frame: true }).ctx.__brScopeTarget;

test("scopeTarget: what is sent back and what is left alone", async (t) => {
  const cases = [
    // [here, referrer, expected] with start = START
    [ORIGIN + "/", "", START],
    [ORIGIN, "", START],
    [ORIGIN + "/index.html", "", START],
    [ORIGIN + "/index.htm", "", START],
    [ORIGIN + "/home", "", START],
    [ORIGIN + "/#fragment", "", START],
    [ORIGIN + "/?x=1", "", START],
    [ORIGIN + "/?NEXT=1", "", START],
    [ORIGIN + "/#next=1", "", START],
    [ORIGIN + ":443/", "", START],
    [ORIGIN + "/?next=/x", "", ""],
    [ORIGIN + "/index.html?ticket=a", "", ""],
    [ORIGIN + "/?auth", "", ""],
    [ORIGIN + "/home?login=", "", ""],
    [ORIGIN + "/?redirect=1", "", ""],
    [ORIGIN + "/?share=1", "", ""],
    [ORIGIN + "/?brimo_sso=t", "", ""],
    [ORIGIN + "/?signin=1", "", ""],
    [ORIGIN + "/?a=1&next", "", ""],
    [ORIGIN + "/?%6Eext=1", "", ""],
    [ORIGIN + "/HOME", "", ""],
    [ORIGIN + "/home/", "", ""],
    [ORIGIN + "/index.html/", "", ""],
    [ORIGIN + "//", "", ""],
    [ORIGIN + "/app/vendra", "", ""],
    [ORIGIN + "/app/vendra?standalone=1", ORIGIN + "/", ""],
    [ORIGIN + "/app/vendra/settings", ORIGIN + "/", ""],
    [ORIGIN + "/app/vendrax", "", ""],
    [ORIGIN + "/app/vendrax", ORIGIN + "/", START],
    [ORIGIN + "/api/x", "", ""],
    [ORIGIN + "/auth", "", ""],
    [ORIGIN + "/app/other", ORIGIN + "/", START],
    [ORIGIN + "/app/other", ORIGIN, START],
    [ORIGIN + "/app/other", ORIGIN + "/home?next=1", START],
    [ORIGIN + "/app/other", ORIGIN + "/app/other2", ""],
    [ORIGIN + "/app/other", ORIGIN + "/app/vendra", ""],
    [ORIGIN + "/app/other", "https://other.example/", ""],
    [ORIGIN + "/app/other", "http://" + HOST + "/", ""],
    [ORIGIN + "/app/other", ORIGIN + ":8443/", ""],
    [ORIGIN + "/app/other", "not a url", ""],
    [ORIGIN + "/app/other?next=1", ORIGIN + "/", ""],
    [ORIGIN + "/app/other", "", ""],
    [ORIGIN + ":8443/", "", ""],
    ["http://" + HOST + "/", "", ""],
    ["https://other." + SERVICE_DOMAIN + "/", "", ""],
    ["https://other.example/", ORIGIN + "/", ""],
    ["not a url", "", ""],
    ["", "", ""],
  ];
  for (const [here, referrer, expected] of cases) {
    await t.test(`${here} from ${referrer || "(none)"}`, () => {
      assert.equal(scopeTarget(START, here, referrer), expected);
    });
  }
});

test("scopeTarget: the start address decides the own panel", async (t) => {
  const cases = [
    // [start, here, expected]
    [ORIGIN + "/", ORIGIN + "/", ""],
    [ORIGIN + "/app/", ORIGIN + "/", ""],
    [ORIGIN + "/app//x", ORIGIN + "/", ""],
    [ORIGIN + "/apps/vendra", ORIGIN + "/", ""],
    [ORIGIN + "/x/app/vendra", ORIGIN + "/", ""],
    [ORIGIN + "/app/browser", ORIGIN + "/", ""],
    [ORIGIN + "/app/browser?standalone=1", ORIGIN + "/", ""],
    [ORIGIN + "/app/browser/tab", ORIGIN + "/", ""],
    [ORIGIN + "/app/browserx", ORIGIN + "/", ORIGIN + "/app/browserx"],
    [ORIGIN + "/app/vendra/deep?a=1", ORIGIN + "/", ORIGIN + "/app/vendra/deep?a=1"],
    [ORIGIN + "/app/vendra/deep", ORIGIN + "/app/vendra/other", ""],
    ["HTTPS://" + HOST.toUpperCase() + ":443/app/vendra", ORIGIN + "/", ORIGIN + "/app/vendra"],
    [ORIGIN + "/app/vendra#top", ORIGIN + "/", ORIGIN + "/app/vendra#top"],
    ["http://" + HOST + "/app/vendra", "http://" + HOST + "/", "http://" + HOST + "/app/vendra"],
    ["not a url", ORIGIN + "/", ""],
    ["", ORIGIN + "/", ""],
  ];
  for (const [start, here, expected] of cases) {
    await t.test(`${start} at ${here}`, () => {
      assert.equal(scopeTarget(start, here, ""), expected);
    });
  }
});

test("scopeTarget never throws, whatever it is given", () => {
  const hostile = {
    toString() {
      throw new Error("boom");
    },
  };
  for (const args of [[], [undefined, null, {}], [hostile, ORIGIN + "/", ""], [START, hostile, ""], [START, ORIGIN + "/app/x", hostile], [START, 42, 7]]) {
    assert.equal(scopeTarget(...args), "");
  }
});

// One landing of the top frame on `here` in the session of `storage`.
function land(here, opts = {}) {
  return makeWindow({ href: here, panelUrl: START, storage: opts.storage, now: opts.now ?? T0, ...opts });
}

test("a landing on the launcher is sent back to the start address and recorded", () => {
  const storage = new FakeStorage();
  const w = land(ORIGIN + "/", { storage });
  assert.deepEqual(w.replaced, [START]);
  assert.equal(storage.getItem(KEY), JSON.stringify({ n: 1, t: T0 }));
  assert.equal(storage.getItem(KEY), '{"n":1,"t":1700000000000}');
});

test("landings that stay record nothing", () => {
  const storage = new FakeStorage();
  for (const here of [ORIGIN + "/app/vendra", ORIGIN + "/?next=/x", ORIGIN + "/api/x", "https://other.example/"]) {
    const w = land(here, { storage });
    assert.deepEqual(w.replaced, [], here);
  }
  assert.equal(storage.getItem(KEY), null);
});

test("three bounces within 15 s of each other, then the fourth landing stays; 15 s later it bounces again", () => {
  const storage = new FakeStorage();
  const times = [T0, T0 + 5000, T0 + 19999, T0 + 34998];
  const replaced = times.map((now) => land(ORIGIN + "/", { storage, now }).replaced.length);
  assert.deepEqual(replaced, [1, 1, 1, 0]);
  assert.equal(storage.getItem(KEY), JSON.stringify({ n: 3, t: T0 + 19999 }), "the fourth landing leaves the record");

  assert.deepEqual(land(ORIGIN + "/", { storage, now: T0 + 19999 + 14999 }).replaced, [], "14.999 s after");
  assert.deepEqual(land(ORIGIN + "/", { storage, now: T0 + 19999 + 15000 }).replaced, [START], "15 s after");
  assert.equal(storage.getItem(KEY), JSON.stringify({ n: 1, t: T0 + 34999 }));
});

test("the bounce record: what counts and what starts again at 0", async (t) => {
  const cases = [
    // [record, bounces, n written]
    [null, true, 1],
    ["", true, 1],
    [JSON.stringify({ n: 1, t: T0 - 1000 }), true, 2],
    [JSON.stringify({ n: 2, t: T0 - 14999 }), true, 3],
    [JSON.stringify({ n: 2, t: T0 - 15000 }), true, 1],
    [JSON.stringify({ n: 3, t: T0 - 15001 }), true, 1],
    [JSON.stringify({ n: 3, t: T0 - 1 }), false, null],
    [JSON.stringify({ n: 7, t: T0 }), false, null],
    [JSON.stringify({ n: 3, t: T0 + 60000 }), false, null],
    [JSON.stringify({ n: 1, t: T0 + 60000 }), true, 2],
    [JSON.stringify({ n: "3", t: T0 }), true, 1],
    [JSON.stringify({ n: null, t: T0 }), true, 1],
    [JSON.stringify({ t: T0 }), true, 1],
    [JSON.stringify({ n: 3, t: String(T0) }), true, 1],
    [JSON.stringify({ n: 3 }), true, 1],
    [JSON.stringify({ n: 2.9, t: T0 }), true, 3],
    [JSON.stringify({ n: 3.5, t: T0 }), false, null],
    [JSON.stringify({ n: -1.5, t: T0 }), true, 0],
    [JSON.stringify({ n: 4294967297, t: T0 }), true, 2],
    ["null", true, 1],
    ["5", true, 1],
    ["[]", true, 1],
    ['"text"', true, 1],
  ];
  for (const [record, bounces, written] of cases) {
    await t.test(String(record), () => {
      const storage = new FakeStorage(record === null ? {} : { [KEY]: record });
      const w = land(ORIGIN + "/", { storage });
      if (bounces) {
        assert.deepEqual(w.replaced, [START]);
        assert.equal(storage.getItem(KEY), JSON.stringify({ n: written, t: T0 }));
      } else {
        assert.deepEqual(w.replaced, []);
        assert.equal(storage.getItem(KEY), record, "the record stays unchanged");
      }
    });
  }
});

test("fallback counter in the address when session storage cannot be used", async (t) => {
  const notJson = () => new FakeStorage({ [KEY]: "not json" });
  const full = () => {
    const s = new FakeStorage();
    s.full = true;
    return s;
  };
  const cases = [
    // [storage factory, here, expected replacements]
    [notJson, ORIGIN + "/", [START + "&brb=1"]],
    [() => null, ORIGIN + "/", [START + "&brb=1"]],
    [full, ORIGIN + "/", [START + "&brb=1"]],
    [notJson, ORIGIN + "/?brb=1", [START + "&brb=2"]],
    [notJson, ORIGIN + "/?brb=2", []],
    [notJson, ORIGIN + "/?x=1&brb=7", []],
    [notJson, ORIGIN + "/?brb=01", [START + "&brb=2"]],
    [notJson, ORIGIN + "/#a&brb=2", []],
    [notJson, ORIGIN + "/#brb=2", [START + "&brb=1"]],
    [notJson, ORIGIN + "/?xbrb=2", [START + "&brb=1"]],
    [notJson, ORIGIN + "/?brb=x", [START + "&brb=1"]],
    [notJson, ORIGIN + "/?brb=&x=1&brb=2", []],
    [notJson, ORIGIN + "/?brb=4294967297", [START + "&brb=2"]],
  ];
  for (const [storage, here, expected] of cases) {
    await t.test(`${storage.name || "storage"} ${here}`, () => {
      const s = storage();
      const w = land(here, { storage: s });
      assert.deepEqual(w.replaced, expected);
      if (s) assert.equal(s.getItem(KEY), s.full ? null : "not json", "a broken record is never repaired");
    });
  }
});

test("the fallback replaces an existing brb of the start address", () => {
  const start = ORIGIN + "/app/vendra?brb=5&standalone=1";
  const w = makeWindow({ href: ORIGIN + "/?brb=1", panelUrl: start, storage: new FakeStorage({ [KEY]: "{" }) });
  assert.deepEqual(w.replaced, [ORIGIN + "/app/vendra?brb=2&standalone=1"]);
});

test("the fallback's own landing on the start address stays", () => {
  const storage = new FakeStorage({ [KEY]: "not json" });
  const first = land(ORIGIN + "/", { storage });
  assert.deepEqual(land(first.replaced[0], { storage }).replaced, []);
});

test("frames are never navigated but get __brScopeTarget", () => {
  const storage = new FakeStorage();
  const w = land(ORIGIN + "/", { storage, frame: true });
  assert.deepEqual(w.replaced, []);
  assert.equal(storage.getItem(KEY), null);
  assert.equal(typeof w.ctx.__brScopeTarget, "function");
  assert.equal(w.ctx.__brScopeTarget(START, ORIGIN + "/", ""), START);
  assert.equal(w.ctx.__BR_SCOPE_GUARD__, true);
});

test("a document without a usable __BR_PANEL_URL is never bounced", async (t) => {
  for (const panelUrl of [undefined, "", 0, null, ["x"], { toString: () => START }, "not a url"]) {
    await t.test(String(panelUrl), () => {
      const storage = new FakeStorage();
      const w = makeWindow({ href: ORIGIN + "/", panelUrl, storage });
      assert.deepEqual(w.replaced, []);
      assert.equal(storage.getItem(KEY), null);
      assert.equal(typeof w.ctx.__brScopeTarget, "function");
    });
  }
});

test("an unreadable referrer counts as none", () => {
  const boom = () => {
    throw new Error("boom");
  };
  assert.deepEqual(land(ORIGIN + "/", { referrer: boom }).replaced, [START]);
  assert.deepEqual(land(ORIGIN + "/app/other", { referrer: boom }).replaced, []);
  assert.deepEqual(land(ORIGIN + "/app/other", { referrer: ORIGIN + "/" }).replaced, [START]);
});

test("the guard acts once per document, and a failing navigation stays inside the script", () => {
  const storage = new FakeStorage();
  const w = land(ORIGIN + "/", { storage });
  w.run();
  assert.deepEqual(w.replaced, [START]);
  assert.equal(storage.getItem(KEY), JSON.stringify({ n: 1, t: T0 }));

  assert.doesNotThrow(() => land(ORIGIN + "/", { storage: new FakeStorage(), replaceThrows: true }));
  assert.doesNotThrow(() => land(ORIGIN + "/", { storage: null, replaceThrows: true }));
});

test("a document already marked as guarded is left alone", () => {
  const w = makeWindow({ href: ORIGIN + "/", panelUrl: START, globals: { __BR_SCOPE_GUARD__: true } });
  assert.deepEqual(w.replaced, []);
  assert.equal(w.ctx.__brScopeTarget, undefined);
});
