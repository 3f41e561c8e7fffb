// A JavaScript engine for the page scripts' unit tests, and a small
// simulated window: the parts of the DOM the page API takes at its start
// (Response, events on the window, message ports), with fetch left to each
// test.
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

// Response(ok, text); window events (add/remove/dispatch, preventDefault
// makes dispatchEvent return false); MessageEvent(type, {data, ports});
// MessagePort records what is posted in `sent` and keeps its onmessage.
inline constexpr const char* kWindowPrelude = R"JS(
  function Response(ok, text) { this._ok = ok; this._text = text; }
  Object.defineProperty(Response.prototype, 'ok', { get: function () { return this._ok; } });
  Response.prototype.text = function () { return Promise.resolve(this._text); };
  var windowListeners = {};
  function EventTarget() {}
  EventTarget.prototype.addEventListener = function (type, fn) {
    (windowListeners[type] = windowListeners[type] || []).push(fn);
  };
  EventTarget.prototype.removeEventListener = function (type, fn) {
    var list = windowListeners[type] || [];
    var at = list.indexOf(fn);
    if (at >= 0) list.splice(at, 1);
  };
  EventTarget.prototype.dispatchEvent = function (e) {
    (windowListeners[e.type] || []).slice().forEach(function (fn) { fn(e); });
    return !e.defaultPrevented;
  };
  window.addEventListener = EventTarget.prototype.addEventListener;
  window.dispatchEvent = EventTarget.prototype.dispatchEvent;
  function Event(type) { this.type = type; this.defaultPrevented = false; }
  Event.prototype.preventDefault = function () { this.defaultPrevented = true; };
  Event.prototype.stopImmediatePropagation = function () {};
  function MessageEvent(type, init) {
    Event.call(this, type);
    this._data = init && init.data;
    this._ports = (init && init.ports) || [];
  }
  MessageEvent.prototype = Object.create(Event.prototype);
  Object.defineProperty(MessageEvent.prototype, 'data', { get: function () { return this._data; } });
  Object.defineProperty(MessageEvent.prototype, 'ports', { get: function () { return this._ports; } });
  function MessagePort() { this.sent = []; this.handler = null; }
  MessagePort.prototype.postMessage = function (m) { this.sent.push(m); };
  Object.defineProperty(MessagePort.prototype, 'onmessage', {
    get: function () { return this.handler; },
    set: function (f) { this.handler = f; }
  });
)JS";

}  // namespace weft_test
