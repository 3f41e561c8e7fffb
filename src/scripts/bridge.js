/*
 * Brimo desktop shell: page-start script.
 *
 * Runs at the start of every document of a shell window's top frame, before
 * any script of the page. The window's template has already set
 * window.__BR_PANEL_URL (and, in the main window, window.__BR_BOOT_LANG).
 *
 * Section 1, the speech bridge: answers the panel's "brimo.tts.*" messages
 * (speak, stop, ping) posted to this window and hands speech to the shell's
 * native speech commands through the web-view framework's page API
 * (window.__WEFT__.core.invoke). A panel whose ping gets no pong keeps its own
 * browser speech.
 *
 * Section 2, the scope guard: sends the window back to its own panel when it
 * lands on the service's launcher page.
 *
 * The two sections share nothing but page globals, and neither ever throws
 * into the page.
 */
(function () {
  "use strict";

  var w = window;
  if (w.__BRIMO_DESKTOP_BRIDGE_INSTALLED__) {
    return;
  }
  w.__BRIMO_DESKTOP_BRIDGE_INSTALLED__ = true;
  w.__BRIMO_DESKTOP__ = true;

  // The service's domain, compiled in by the build (one value for the native
  // side and this script).
  var SERVICE_DOMAIN = "@BRIMO_SERVICE_DOMAIN@";
  var PREFIX = "brimo.tts.";
  var MAX_TEXT = 400; // UTF-16 code units
  var DEFAULT_LANG = "fa-IR";
  var DEFAULT_RATE = 1.0;

  // Taken before the page's own scripts run, so a page that later replaces
  // these globals does not change how the bridge judges its messages.
  var URLCtor = w.URL;
  var PromiseCtor = Promise;

  var probed = false;
  var available = false;

  // Calls a native command through the page API; nothing when the API is
  // missing or the call throws.
  function invoke(cmd, args) {
    try {
      var api = w.__WEFT__;
      var core = api ? api.core : undefined;
      var fn = core ? core.invoke : undefined;
      if (typeof fn !== "function") {
        return undefined;
      }
      return fn.call(core, cmd, args);
    } catch (e) {
      return undefined;
    }
  }

  // A call whose outcome nobody looks at: a rejection is swallowed so that it
  // never shows up as an unhandled rejection of the page.
  function fire(cmd, args) {
    var p = invoke(cmd, args);
    try {
      if (p && typeof p.then === "function") {
        p.then(undefined, function () {});
      }
    } catch (e) {
      // nothing to do
    }
  }

  function isTrustedOrigin(o) {
    try {
      if (o === String(w.location.origin)) {
        return true;
      }
      var host = new URLCtor(o).hostname;
      var dotted = "." + SERVICE_DOMAIN;
      return (
        host === SERVICE_DOMAIN ||
        (host.length >= dotted.length && host.slice(host.length - dotted.length) === dotted) ||
        host === "localhost" ||
        host === "127.0.0.1"
      );
    } catch (e) {
      return false;
    }
  }

  // Asks the native side once per document whether speech is available.
  // While the first probe is pending, later callers get the current answer
  // (false) at once.
  function probeNativeTts() {
    if (probed) {
      return PromiseCtor.resolve(available);
    }
    probed = true;
    var p = invoke("tts_available", {});
    return new PromiseCtor(function (resolve) {
      function no() {
        available = false;
        resolve(false);
      }
      try {
        if (!p || typeof p.then !== "function") {
          no();
          return;
        }
        p.then(
          function (result) {
            available = !!result;
            resolve(available);
          },
          no
        );
      } catch (e) {
        no();
      }
    });
  }

  // The first MAX_TEXT code units of a text, never ending in the first half
  // of a surrogate pair: a character outside the BMP that the cut would
  // split is dropped whole (half a pair is no text the native side reads).
  function cutText(text) {
    var cut = text.slice(0, MAX_TEXT);
    var last = cut.charCodeAt(cut.length - 1);
    return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
  }

  function onSpeak(d) {
    var rawText = d.text;
    var text = typeof rawText === "string" ? cutText(rawText).trim() : "";
    if (!text) {
      return;
    }
    var rawLang = d.lang;
    var lang = typeof rawLang === "string" ? rawLang : DEFAULT_LANG;
    var rawRate = d.rate;
    var rate = typeof rawRate === "number" && rawRate > 0 && rawRate <= 2 ? rawRate : DEFAULT_RATE;
    probeNativeTts().then(function (ok) {
      if (ok) {
        fire("tts_speak", { text: text, lang: lang, rate: rate });
      }
    });
  }

  function onStop() {
    if (available) {
      fire("tts_stop", {});
    }
  }

  function onPing(ev) {
    var source = ev.source;
    var origin = ev.origin;
    probeNativeTts().then(function (ok) {
      if (!ok) {
        return;
      }
      try {
        var target = source || w;
        target.postMessage({ type: PREFIX + "pong" }, origin === "null" ? "*" : origin);
      } catch (e) {
        // the sender has gone or cannot be reached: the pong is dropped
      }
    });
  }

  function onMessage(ev) {
    try {
      var d = ev.data;
      if (!d) {
        return;
      }
      var type = d.type;
      if (typeof type !== "string" || type.slice(0, PREFIX.length) !== PREFIX) {
        return;
      }
      if (!isTrustedOrigin(ev.origin)) {
        return;
      }
      if (type === PREFIX + "speak") {
        onSpeak(d);
      } else if (type === PREFIX + "stop") {
        onStop();
      } else if (type === PREFIX + "ping") {
        onPing(ev);
      }
    } catch (e) {
      // a malformed message is dropped without a trace
    }
  }

  try {
    w.addEventListener("message", onMessage);
  } catch (e) {
    // no message events in this document: nothing to bridge
  }
})();

/*
 * Scope guard. Other panels of the service sometimes send the window to the
 * host's root, the launcher page shared by all panels, which may then forward
 * it to yet another panel. When the top frame lands on the launcher's entry
 * page (and the visit is not a sign-in or hand-off), the window goes back to
 * its own start address, window.__BR_PANEL_URL. Everything else is left alone.
 *
 * A bounce record in session storage ("brimo.scope.bounce", {n, t}) limits the
 * bounces to three within 15 seconds of each other, so a start address that
 * itself ends on the launcher cannot bounce for ever. Without usable session
 * storage the count travels in the address as the query parameter "brb",
 * limited to two.
 *
 * The decision function is published as window.__brScopeTarget.
 */
(function () {
  "use strict";

  var w = window;
  if (w.__BR_SCOPE_GUARD__) {
    return;
  }
  w.__BR_SCOPE_GUARD__ = true;

  var URLCtor = w.URL;
  var KEEP_PARAMS = ["auth", "next", "redirect", "share", "brimo_sso", "signin", "login", "ticket"];
  var LAUNCHER_ENTRY_PATHS = ["", "/", "/index.html", "/index.htm", "/home"];
  var PANEL_PATH = /^\/app\/[^\/]+/;
  var BROWSER_PANEL = "/app/browser";
  var RECORD_KEY = "brimo.scope.bounce";
  var BOUNCE_WINDOW_MS = 15000;
  var BOUNCE_LIMIT = 3;
  var FALLBACK_PARAM = "brb";
  var FALLBACK_LIMIT = 2;

  function sameOrigin(a, b) {
    return a.protocol === b.protocol && a.hostname === b.hostname && a.port === b.port;
  }

  function isLauncherEntry(path) {
    return LAUNCHER_ENTRY_PATHS.indexOf(path) !== -1;
  }

  // The address to send the window back to, or "" to leave it alone. Pure.
  function scopeTarget(start, here, referrer) {
    try {
      var s, h;
      try {
        s = new URLCtor(start);
        h = new URLCtor(here);
      } catch (e) {
        return "";
      }
      if (!sameOrigin(s, h)) {
        return "";
      }
      var m = PANEL_PATH.exec(s.pathname);
      if (!m) {
        return "";
      }
      var ownPanel = m[0];
      if (ownPanel === BROWSER_PANEL) {
        return "";
      }
      var p = h.pathname;
      if (p === ownPanel || p.slice(0, ownPanel.length + 1) === ownPanel + "/") {
        return "";
      }
      for (var i = 0; i < KEEP_PARAMS.length; i++) {
        if (h.searchParams.has(KEEP_PARAMS[i])) {
          return "";
        }
      }
      if (isLauncherEntry(p)) {
        return s.href;
      }
      if (referrer) {
        var r = null;
        try {
          r = new URLCtor(referrer);
        } catch (e) {
          r = null;
        }
        if (r && sameOrigin(r, s) && isLauncherEntry(r.pathname)) {
          return s.href;
        }
      }
      return "";
    } catch (e) {
      return "";
    }
  }

  w.__brScopeTarget = scopeTarget;

  try {
    if (w.top !== w) {
      return;
    }
    var start = w.__BR_PANEL_URL;
    if (typeof start !== "string" || !start) {
      return;
    }
    var here = String(w.location.href);
    var referrer = "";
    try {
      referrer = w.document.referrer ? String(w.document.referrer) : "";
    } catch (e) {
      referrer = "";
    }
    var target = scopeTarget(start, here, referrer);
    if (!target) {
      return;
    }

    var recorded = false;
    try {
      var store = w.sessionStorage;
      var now = Date.now();
      var n = 0;
      var raw = store.getItem(RECORD_KEY);
      if (raw) {
        var rec = JSON.parse(raw);
        if (rec && typeof rec.t === "number" && now - rec.t < BOUNCE_WINDOW_MS && typeof rec.n === "number") {
          n = rec.n | 0;
        }
      }
      if (n >= BOUNCE_LIMIT) {
        return;
      }
      store.setItem(RECORD_KEY, JSON.stringify({ n: n + 1, t: now }));
      recorded = true;
    } catch (e) {
      recorded = false;
    }
    if (recorded) {
      w.location.replace(target);
      return;
    }

    // Fallback: the count travels in the address.
    var seenMatch = /[?&]brb=(\d+)/.exec(here);
    var seen = seenMatch ? Number(seenMatch[1]) | 0 : 0;
    if (seen >= FALLBACK_LIMIT) {
      return;
    }
    try {
      var u = new URLCtor(target);
      u.searchParams.set(FALLBACK_PARAM, String(seen + 1));
      w.location.replace(u.href);
    } catch (e) {
      // leave the window where it is
    }
  } catch (e) {
    // the guard never stops a page from loading
  }
})();
