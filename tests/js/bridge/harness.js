// A small simulated browser window for the page-start script: it runs the
// configured bridge.js from the build tree in a fresh node `vm` context per
// document, with the page globals a browser would give it (window, self, top,
// location with replace, document.referrer, sessionStorage, postMessage and
// message-event dispatch) and a stub of the web-view framework's page API
// (__WEFT__.core.invoke) that records every call and returns promises the
// test settles.
"use strict";
const fs = require("node:fs");
const vm = require("node:vm");

const BRIDGE_JS = process.env.BRIMO_BRIDGE_JS;
const SERVICE_DOMAIN = process.env.BRIMO_SERVICE_DOMAIN;
if (!BRIDGE_JS || !SERVICE_DOMAIN) {
  throw new Error("BRIMO_BRIDGE_JS and BRIMO_SERVICE_DOMAIN must be set (ctest sets them)");
}
const source = fs.readFileSync(BRIDGE_JS, "utf8");
const script = new vm.Script(source, { filename: BRIDGE_JS });

// Values made in the window's realm carry that realm's prototypes; compare
// them as plain data.
function plain(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

// Lets every queued promise reaction and posted message run.
async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
}

// Session storage of one browsing session; survives navigations.
class FakeStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
    this.full = false;
  }
  getItem(key) {
    return this.map.has(key) ? this.map.get(key) : null;
  }
  setItem(key, value) {
    if (this.full) throw new Error("QuotaExceededError");
    this.map.set(key, String(value));
  }
  removeItem(key) {
    this.map.delete(key);
  }
}

// The framework's page API. Every call is recorded as {cmd, args, resolve,
// reject}; `answer(cmd, args)` decides what the call returns: undefined for a
// pending promise the test settles through the record, anything else as is.
function makePageApi(answer = () => undefined) {
  const calls = [];
  const api = {
    core: {
      invoke(cmd, args) {
        const call = { cmd, args: plain(args) };
        calls.push(call);
        const given = answer(cmd, args, call);
        if (given !== undefined) return given;
        return new Promise((resolve, reject) => {
          call.resolve = resolve;
          call.reject = reject;
        });
      },
    },
  };
  return { api, calls };
}

// Answers tts_available with `value` (a boolean, or "reject"), and every other
// command with a resolved promise.
function speechApi(value) {
  return makePageApi((cmd) => {
    if (cmd !== "tts_available") return Promise.resolve(null);
    return value === "reject" ? Promise.reject(new Error("Command tts_available not allowed by ACL")) : Promise.resolve(value);
  });
}

// Another window (a frame or an opener) that only receives messages.
function otherWindow() {
  const posted = [];
  return {
    posted,
    postMessage(data, targetOrigin) {
      posted.push({ data: plain(data), targetOrigin });
    },
  };
}

// One document. Options:
//   href       the document's address
//   referrer   document.referrer, or a function that throws when read
//   frame      true: the document is not its own top window
//   storage    the session's FakeStorage; null: reading sessionStorage throws
//   api        the page API object (__WEFT__); omitted: none
//   panelUrl   window.__BR_PANEL_URL as the template sets it; omitted: not set
//   now        the page clock (Date.now()) in ms
//   globals    further page globals set before the script runs
function makeWindow(opts = {}) {
  const href = opts.href ?? "https://app." + SERVICE_DOMAIN + "/app/vendra";
  const listeners = [];
  const posted = [];
  const replaced = [];
  const clock = { now: opts.now ?? 1700000000000 };
  const ctx = vm.createContext({ URL });
  vm.runInContext("var window = globalThis; var self = globalThis;", ctx);
  ctx.top = opts.frame ? { frameTop: true } : ctx;

  let origin;
  try {
    origin = new URL(href).origin;
  } catch {
    origin = "null";
  }
  ctx.location = {
    href,
    origin,
    replace(url) {
      if (opts.replaceThrows) throw new Error("navigation blocked");
      replaced.push(String(url));
    },
  };
  const doc = {};
  if (typeof opts.referrer === "function") {
    Object.defineProperty(doc, "referrer", { get: opts.referrer });
  } else {
    doc.referrer = opts.referrer ?? "";
  }
  ctx.document = doc;

  if (opts.storage === null) {
    Object.defineProperty(ctx, "sessionStorage", {
      get() {
        throw new Error("SecurityError: storage is disabled");
      },
    });
  } else {
    ctx.sessionStorage = opts.storage ?? new FakeStorage();
  }

  ctx.addEventListener = (type, fn) => listeners.push({ type, fn });
  ctx.removeEventListener = (type, fn) => {
    const i = listeners.findIndex((l) => l.type === type && l.fn === fn);
    if (i >= 0) listeners.splice(i, 1);
  };

  // Delivers a message event to the window's listeners, synchronously, the
  // way a browser runs one event's listeners. Returns what the listeners did
  // to the event.
  function dispatch(message) {
    const { data } = message;
    const from = "origin" in message ? message.origin : origin;
    const source = "source" in message ? message.source : ctx;
    const effects = { stopped: false, prevented: false, threw: [] };
    const ev = {
      type: "message",
      data,
      origin: from,
      source,
      stopPropagation() {
        effects.stopped = true;
      },
      stopImmediatePropagation() {
        effects.stopped = true;
      },
      preventDefault() {
        effects.prevented = true;
      },
    };
    for (const l of listeners.filter((x) => x.type === "message")) {
      try {
        l.fn(ev);
      } catch (e) {
        effects.threw.push(e);
      }
    }
    return effects;
  }

  // window.postMessage: recorded, then delivered later from this window's own
  // origin with this window as the source.
  ctx.postMessage = (data, targetOrigin) => {
    posted.push({ data: plain(data), targetOrigin });
    setImmediate(() => dispatch({ data, origin, source: ctx }));
  };

  vm.runInContext("Date.now = function () { return __clock(); };", ctx);
  ctx.__clock = () => clock.now;

  if (opts.api !== undefined) ctx.__WEFT__ = opts.api;
  if (opts.panelUrl !== undefined) ctx.__BR_PANEL_URL = opts.panelUrl;
  for (const [k, v] of Object.entries(opts.globals ?? {})) ctx[k] = v;

  function run() {
    script.runInContext(ctx);
  }
  run();

  return {
    ctx,
    origin,
    clock,
    listeners,
    posted,
    replaced,
    dispatch,
    run,
    messageListeners: () => listeners.filter((l) => l.type === "message").length,
  };
}

module.exports = { SERVICE_DOMAIN, FakeStorage, makePageApi, speechApi, otherWindow, makeWindow, plain, settle };
