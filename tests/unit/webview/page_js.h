// A JavaScript engine for the page scripts' unit tests, and a small
// simulated window: the parts of the DOM the page API takes at its start
// (Response, event targets and events), with fetch left to each test.
#pragma once

#include <jsc/jsc.h>

#include <string>

namespace weft_test {

// A bare JavaScript context; `window` is the global object.
class Js {
 public:
  Js() : ctx_(jsc_context_new()) { run("var window = globalThis;"); }
  ~Js() { g_object_unref(ctx_); }
  Js(const Js&) = delete;
  Js& operator=(const Js&) = delete;

  // Evaluates `code` (and the promise jobs it queued); the result as a string.
  std::string run(const std::string& code) {
    JSCValue* v = jsc_context_evaluate(ctx_, code.c_str(), gssize(code.size()));
    if (JSCException* e = jsc_context_get_exception(ctx_)) {
      std::string text = jsc_exception_get_message(e);
      jsc_context_clear_exception(ctx_);
      g_object_unref(v);
      return "exception: " + text;
    }
    char* s = jsc_value_to_string(v);
    std::string out = s ? s : "";
    g_free(s);
    g_object_unref(v);
    return out;
  }

 private:
  JSCContext* ctx_;
};

// Response(ok, text); event targets (window and `new EventTarget()`: add,
// remove, dispatch; preventDefault makes dispatchEvent return false);
// Event, CustomEvent (detail) and MouseEvent (relatedTarget), whose
// constructors read their options as a browser does.
inline constexpr const char* kWindowPrelude = R"JS(
  function Response(ok, text) { this._ok = ok; this._text = text; }
  Object.defineProperty(Response.prototype, 'ok', { get: function () { return this._ok; } });
  Response.prototype.text = function () { return Promise.resolve(this._text); };
  // (Listeners are kept in objects without a prototype and called in plain
  // loops: a test page may patch the built-ins, the platform does not use them.)
  var platformCreate = Object.create, platformDefine = Object.defineProperty;
  function EventTarget() {}
  function listenersOf(target, type) {
    if (!target.__listeners) platformDefine(target, '__listeners', { value: platformCreate(null) });
    var all = target.__listeners;
    return all[type] || (all[type] = platformCreate(null));
  }
  var nextListener = 0;
  EventTarget.prototype.addEventListener = function (type, fn) { listenersOf(this, type)[nextListener++] = fn; };
  EventTarget.prototype.removeEventListener = function (type, fn) {
    var list = listenersOf(this, type);
    for (var id in list) if (list[id] === fn) delete list[id];
  };
  EventTarget.prototype.dispatchEvent = function (e) {
    var list = listenersOf(this, e.type), ids = platformCreate(null), n = 0;
    for (var id in list) ids[n++] = id;
    for (var i = 0; i < n; ++i) if (list[ids[i]]) list[ids[i]](e);
    return !e.defaultPrevented;
  };
  window.addEventListener = EventTarget.prototype.addEventListener;
  window.removeEventListener = EventTarget.prototype.removeEventListener;
  window.dispatchEvent = EventTarget.prototype.dispatchEvent;
  function initEvent(e, type, init) {
    e.type = type;
    e.defaultPrevented = false;
    if (init) { e.bubbles = !!init.bubbles; e.cancelable = !!init.cancelable; e.composed = !!init.composed; }
  }
  function Event(type, init) { initEvent(this, type, init); }
  Event.prototype.preventDefault = function () { this.defaultPrevented = true; };
  Event.prototype.stopImmediatePropagation = function () {};
  function CustomEvent(type, init) {
    initEvent(this, type, init);
    this._detail = init ? init.detail : null;
  }
  CustomEvent.prototype = Object.create(Event.prototype);
  Object.defineProperty(CustomEvent.prototype, 'detail', { get: function () { return this._detail; } });
  function MouseEvent(type, init) {
    initEvent(this, type, init);
    this._related = init ? init.relatedTarget : null;
  }
  MouseEvent.prototype = Object.create(Event.prototype);
  Object.defineProperty(MouseEvent.prototype, 'relatedTarget', { get: function () { return this._related; } });
)JS";

}  // namespace weft_test
