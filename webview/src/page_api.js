// weft page API: injected at document start into the top frame of every
// document, before the window's own initialization script. Defines
// window.__WEFT__ with core.invoke(cmd, args) -> Promise and
// event.listen(name, handler) / event.unlisten(name, id).
(function () {
  'use strict';
  if (window.__WEFT__) return;
  var KEY = '@WEFT_INVOKE_KEY@';
  var ENDPOINT = 'weft-ipc://localhost/';
  var nextId = 1;
  var fetchRef = window.fetch.bind(window);
  var stringify = JSON.stringify;
  var parse = JSON.parse;

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var callback = nextId++;
      var error = nextId++;
      var body;
      var type;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        body = args;
        type = 'application/octet-stream';
      } else {
        body = stringify(args === undefined ? {} : args);
        type = 'application/json';
      }
      fetchRef(ENDPOINT + encodeURIComponent(String(cmd)), {
        method: 'POST',
        body: body,
        headers: {
          'Content-Type': type,
          'Weft-Invoke-Key': KEY,
          'Weft-Callback': String(callback),
          'Weft-Error': String(error)
        }
      }).then(function (response) {
        return response.text().then(function (text) {
          var value = null;
          if (text.length) {
            try { value = parse(text); } catch (e) { value = text; }
          }
          if (response.ok) resolve(value); else reject(value);
        });
      }, function (e) {
        reject(String(e && e.message ? e.message : e));
      });
    });
  }

  // Event name -> Map(id -> handler)
  var listeners = new Map();

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('event.listen needs a handler function');
    var id = nextId++;
    var forName = listeners.get(event);
    if (!forName) { forName = new Map(); listeners.set(event, forName); }
    forName.set(id, handler);
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      return function () { return unlisten(event, id); };
    }, function (e) {
      forName.delete(id);
      throw e;
    });
  }

  function unlisten(event, id) {
    var forName = listeners.get(event);
    if (forName) forName.delete(id);
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  function dispatch(event, payload) {
    var forName = listeners.get(event);
    if (!forName) return;
    Array.from(forName.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: event, id: entry[0], payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload });
  }

  var api = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({
      listen: listen,
      unlisten: unlisten,
      emit: emit,
      emitTo: emitTo,
      __dispatch: dispatch
    })
  });
  Object.defineProperty(window, '__WEFT__', { value: api, writable: false, configurable: false, enumerable: false });
})();
