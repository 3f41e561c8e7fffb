// Page helpers of the end-to-end fixture, served at /__fixture/lib.js.
// Include with <script src="/__fixture/lib.js"></script> (or the full
// https://<test host>/__fixture/lib.js from a page on another origin).
// Everything is on window.fixture; report, invoke, invokeAndReport, listen,
// sleep and waitFor are also plain globals.
(function () {
  'use strict';
  if (window.fixture && window.fixture.__loaded) return;

  const script = document.currentScript;
  // Reports go back to the origin that served this file.
  const base = script && script.src ? new URL(script.src).origin : 'https://panel.brimo.test';

  function text(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    try {
      return JSON.stringify(e);
    } catch (_) {
      return String(e);
    }
  }

  // Sends {name, value} to the fixture. Resolves true once it arrived, false
  // when it could not be sent. A "simple" CORS request: no preflight needed.
  function report(name, value) {
    const body = JSON.stringify({ name: String(name), value: value === undefined ? null : value });
    return fetch(base + '/__fixture/report', {
      method: 'POST',
      mode: 'cors',
      credentials: 'omit',
      cache: 'no-store',
      keepalive: body.length < 60000,
      headers: { 'Content-Type': 'text/plain' },
      body,
    }).then((r) => r.ok, () => false);
  }

  function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  // Polls predicate() until it is truthy; resolves its value, or false after timeoutMs.
  async function waitFor(predicate, timeoutMs = 10000, stepMs = 50) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      let v;
      try {
        v = await predicate();
      } catch (_) {
        v = false;
      }
      if (v) return v;
      if (Date.now() >= end) return false;
      await sleep(stepMs);
    }
  }

  // Resolves once the document has been painted (two animation frames), or
  // after 3 s when frames do not come (a hidden window).
  function painted() {
    return new Promise((resolve) => {
      const done = () => setTimeout(resolve, 0);
      const timer = setTimeout(resolve, 3000);
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          clearTimeout(timer);
          done();
        }),
      );
    });
  }

  function pageApi() {
    const w = window.__WEFT__;
    return w && w.core && typeof w.core.invoke === 'function' ? w : null;
  }

  // Calls a native command through the page API. Never rejects; resolves
  //   {ok: value}      the command resolved (undefined becomes null)
  //   {err: text}      the command rejected (the rejection as text)
  //   {noapi: true}    this document has no window.__WEFT__
  //   {timeout: true}  no answer within opts.timeoutMs (default 15000)
  async function invoke(cmd, args, opts) {
    const timeoutMs = (opts && opts.timeoutMs) || 15000;
    const api = pageApi();
    if (!api) return { noapi: true };
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve({ timeout: true }), timeoutMs);
    });
    const call = Promise.resolve()
      .then(() => (args === undefined ? api.core.invoke(cmd) : api.core.invoke(cmd, args)))
      .then((v) => ({ ok: v === undefined ? null : v }), (e) => ({ err: text(e) }));
    try {
      return await Promise.race([call, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  // invoke(), then report the outcome under `name`; resolves the outcome.
  async function invokeAndReport(name, cmd, args, opts) {
    const outcome = await invoke(cmd, args, opts);
    await report(name, outcome);
    return outcome;
  }

  // Listens to a page event through the page API; resolves the unlisten
  // function, or null when there is no page API.
  async function listen(event, handler) {
    const api = window.__WEFT__;
    if (!api || !api.event || typeof api.event.listen !== 'function') return null;
    return api.event.listen(event, handler);
  }

  // Reports every `event` under `name` (the event object as delivered).
  function listenAndReport(name, event) {
    return listen(event, (e) => report(name, e === undefined ? null : e));
  }

  // Appends a line to the page (visible in screenshots) and the console.
  function log(...parts) {
    const line = parts.map((p) => (typeof p === 'string' ? p : text(p))).join(' ');
    console.log('[fixture]', line);
    const el = document.getElementById('fixture-log');
    if (el) el.textContent += line + '\n';
  }

  // Waits until the test opens the gate `name` (Fixture::open_gate) and
  // gives the text the test put there.
  async function gate(name, timeoutMs = 120000) {
    return waitFor(async () => {
      const r = await fetch('/__gate/' + name, { cache: 'no-store' });
      return r.ok ? (await r.text()) || true : false;
    }, timeoutMs, 100);
  }

  window.addEventListener('error', (e) => {
    report('page-error', { message: String(e.message), source: String(e.filename || ''), line: e.lineno || 0 });
  });
  window.addEventListener('unhandledrejection', (e) => {
    report('page-error', { message: 'unhandled rejection: ' + text(e.reason) });
  });

  const api = { __loaded: true, base, report, invoke, invokeAndReport, listen, listenAndReport, sleep, waitFor, gate, painted, log };
  window.fixture = api;
  for (const k of ['report', 'invoke', 'invokeAndReport', 'listen', 'sleep', 'waitFor', 'gate']) {
    if (!(k in window)) window[k] = api[k];
  }
})();
