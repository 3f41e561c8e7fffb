// Helper of the scripts unit tests: evaluates generated script text in node
// and prints what a page would see, as JSON on standard output.
//
//   node eval_in_node.js literals <file>   one quoted literal per line -> their values
//   node eval_in_node.js window <file>     a window's page-start script -> its page globals
//   node eval_in_node.js offline <file>    the offline page -> what its script does
"use strict";
const fs = require("node:fs");
const vm = require("node:vm");

const [mode, file] = process.argv.slice(2);
const text = fs.readFileSync(file, "utf8");

function out(value) {
  process.stdout.write(JSON.stringify(value));
}

if (mode === "literals") {
  // Strict code, so a legacy octal escape would be a syntax error.
  const lines = text.split("\n").filter((l) => l.length > 0);
  out(lines.map((l) => vm.runInNewContext('"use strict";\n(' + l + ")")));
} else if (mode === "window") {
  const listeners = [];
  const ctx = vm.createContext({ URL });
  vm.runInContext("var window = globalThis; var self = globalThis; var top = globalThis;", ctx);
  ctx.addEventListener = (type, fn) => listeners.push(type);
  ctx.location = { href: "https://elsewhere.example/", origin: "https://elsewhere.example", replace() {} };
  ctx.document = { referrer: "" };
  vm.runInContext(text, ctx, { filename: "window-script.js" });
  out({
    panelType: typeof ctx.__BR_PANEL_URL,
    panel: ctx.__BR_PANEL_URL,
    langType: typeof ctx.__BR_BOOT_LANG,
    lang: ctx.__BR_BOOT_LANG === undefined ? null : ctx.__BR_BOOT_LANG,
    desktop: ctx.__BRIMO_DESKTOP__ === true,
    guard: typeof ctx.__brScopeTarget,
    listeners,
  });
} else if (mode === "offline") {
  const scripts = [...text.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  const clicks = [];
  const timers = [];
  const replaced = [];
  const ctx = vm.createContext({
    document: {
      getElementById(id) {
        return { addEventListener: (type, fn) => clicks.push({ id, type, fn }) };
      },
    },
    location: { replace: (u) => replaced.push(u) },
    setInterval: (fn, ms) => timers.push({ fn, ms }),
  });
  for (const s of scripts) vm.runInContext(s, ctx);
  for (const c of clicks) c.fn();
  const afterClick = replaced.length;
  for (const t of timers) t.fn();
  out({
    scripts: scripts.length,
    listeners: clicks.map((c) => [c.id, c.type]),
    intervals: timers.map((t) => t.ms),
    afterClick,
    replaced,
  });
} else {
  process.stderr.write("unknown mode\n");
  process.exit(2);
}
