// weft page API: injected at document start into the top frame of every
// document, before the window's own initialization script. Defines
// window.__WEFT__ with core.invoke(cmd, args) -> Promise and
// event.listen(name, handler) / event.unlisten(name, id).
//
// A call goes to the invoke endpoint (a fetch to our URI scheme). When the
// page cannot reach the endpoint (its Content-Security-Policy leaves the
// scheme out of connect-src), the same call goes over a private line to the
// sender script in the framework's own script world, which hands it to the
// native message handler. The line is an event target no page script can
// reach: the two scripts dispatch their calls and replies on it.
//
// The key must stay inside this script: page scripts run later and may
// replace any built-in. So everything a call uses is taken now, before any
// page script runs, and the objects that carry the key (the request's
// options and headers, the options of the event on the line) have no
// prototype: no getter, setter or method a page defines ever sees them. The
// call on the line is an array of our own that only the engine reads.
(function () {
  'use strict';
  if (window.__WEFT__) return;
  var KEY = '@WEFT_INVOKE_KEY@';
  var LINE_TOKEN = '@WEFT_LINE_TOKEN@';
  var ENDPOINT = 'weft-ipc://localhost/';

  var global = window;
  var apply = Reflect.apply;
  var create = Object.create;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var getPrototypeOf = Object.getPrototypeOf;
  var getter = function (proto, name) { return Object.getOwnPropertyDescriptor(proto, name).get; };
  var fetchFn = global.fetch;
  var PromiseCtor = Promise;
  var then = Promise.prototype.then;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var encode = encodeURIComponent;
  var toText = String;
  var ArrayBufferCtor = ArrayBuffer;
  var isView = ArrayBuffer.isView;
  var sliceBuffer = ArrayBuffer.prototype.slice;
  var typedProto = getPrototypeOf(Uint8Array.prototype);
  var typedBuffer = getter(typedProto, 'buffer');
  var typedOffset = getter(typedProto, 'byteOffset');
  var typedLength = getter(typedProto, 'byteLength');
  var viewBuffer = getter(DataView.prototype, 'buffer');
  var viewOffset = getter(DataView.prototype, 'byteOffset');
  var viewLength = getter(DataView.prototype, 'byteLength');
  var responseOk = getter(Response.prototype, 'ok');
  var responseText = Response.prototype.text;
  var setTimer = global.setTimeout;
  var addListener = EventTarget.prototype.addEventListener;
  var removeListener = EventTarget.prototype.removeEventListener;
  var dispatchEvent = EventTarget.prototype.dispatchEvent;
  var EventCtor = Event;
  var CustomEventCtor = CustomEvent;
  var preventDefault = Event.prototype.preventDefault;
  var stopImmediate = Event.prototype.stopImmediatePropagation;
  var eventDetail = getter(CustomEvent.prototype, 'detail');
  var eventRelated = getter(MouseEvent.prototype, 'relatedTarget');

  var nextId = 1;

  function when(promise, onValue, onError) {
    return apply(then, promise, [onValue, onError]);
  }

  function errorText(e) {
    return toText(e && e.message ? e.message : e);
  }

  // A reply's body: JSON text (a value or an error string).
  function settle(ok, text, resolve, reject) {
    var value = null;
    if (text.length) {
      try { value = parse(text); } catch (e) { value = text; }
    }
    if (ok) resolve(value); else reject(value);
  }

  // A copy of the bytes of an ArrayBuffer or a view on one; null for
  // anything else.
  function bytesOf(value) {
    if (typeof value !== 'object' || value === null) return null;
    if (isView(value)) {
      var buffer, offset, length;
      try {
        buffer = apply(typedBuffer, value, []);
        offset = apply(typedOffset, value, []);
        length = apply(typedLength, value, []);
      } catch (e) {  // a DataView
        buffer = apply(viewBuffer, value, []);
        offset = apply(viewOffset, value, []);
        length = apply(viewLength, value, []);
      }
      return apply(sliceBuffer, buffer, [offset, offset + length]);
    }
    return value instanceof ArrayBufferCtor ? apply(sliceBuffer, value, [0]) : null;
  }

  // --- the private line to the sender ----------------------------------------
  // Set up now, before any page script runs: the sender (in our own script
  // world) makes an event target and offers it as the related target of an
  // event on the window whose type carries the line token; the first such
  // offer is taken and no other. Whichever of the two scripts runs first, the
  // offer is made once both listen: the sender offers at its start and again
  // when this script says it is ready.
  var OFFER = 'weft-line-' + LINE_TOKEN;
  var line = null;
  var waiting = create(null);  // callback id -> [resolve, reject]

  // A reply from the sender: [callback, ok, body text].
  function onReply(event) {
    var data = apply(eventDetail, event, []);
    var entry = waiting[data[0]];
    if (!entry) return;
    delete waiting[data[0]];
    settle(data[1], data[2], entry[0], entry[1]);
  }

  function onOffer(event) {
    if (line) return;
    apply(stopImmediate, event, []);
    apply(preventDefault, event, []);
    line = apply(eventRelated, event, []);
    apply(addListener, line, ['reply', onReply]);
    apply(removeListener, global, [OFFER, onOffer, true]);
  }

  apply(addListener, global, [OFFER, onOffer, true]);
  apply(dispatchEvent, global, [new EventCtor('weft-line-ready')]);

  function viaLine(call, resolve, reject) {
    waiting[call.callback] = [resolve, reject];
    var init = create(null);
    init.detail = [call.callback, call.error, call.cmd, call.type, call.body, KEY];
    apply(dispatchEvent, line, [new CustomEventCtor('call', init)]);
  }

  // --- the endpoint ---------------------------------------------------------------
  var LINE = 1;
  var route = 0;  // LINE once the endpoint was found out of reach
  var probing = null;

  // Whether even a bare OPTIONS request (which runs nothing) cannot reach the
  // endpoint: then a failed call never reached it either and may be sent
  // again over the line. Otherwise the failure was something else (a
  // navigation cancelled the request, which may have run) and is the answer.
  function endpointOutOfReach() {
    if (!probing) {
      var init = create(null);
      init.method = 'OPTIONS';
      probing = new PromiseCtor(function (resolve) {
        when(apply(fetchFn, global, [ENDPOINT, init]),
             function () { probing = null; resolve(false); },
             function () { resolve(true); });
      });
    }
    return probing;
  }

  function viaEndpoint(call, resolve, reject) {
    var headers = create(null);
    headers['Content-Type'] = call.type;
    headers['Weft-Invoke-Key'] = KEY;
    headers['Weft-Callback'] = toText(call.callback);
    headers['Weft-Error'] = toText(call.error);
    var init = create(null);
    init.method = 'POST';
    init.body = call.body;
    init.headers = headers;
    when(apply(fetchFn, global, [ENDPOINT + call.path, init]), function (response) {
      var ok = apply(responseOk, response, []);
      when(apply(responseText, response, []), function (text) { settle(ok, text, resolve, reject); }, function (e) {
        reject(errorText(e));
      });
    }, function (e) {
      when(endpointOutOfReach(), function (outOfReach) {
        if (outOfReach && line) {
          route = LINE;
          viaLine(call, resolve, reject);
        } else {
          reject(errorText(e));
        }
      });
    });
  }

  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      var call = create(null);
      call.cmd = toText(cmd);
      call.path = encode(call.cmd);
      call.callback = nextId++;
      call.error = nextId++;
      var bytes = bytesOf(args);
      if (bytes) {
        call.body = bytes;
        call.type = 'application/octet-stream';
      } else {
        call.body = args === undefined ? '{}' : stringify(args);
        call.type = 'application/json';
      }
      if (route === LINE) viaLine(call, resolve, reject); else viaEndpoint(call, resolve, reject);
    });
  }

  // --- events ------------------------------------------------------------------------
  // Event name -> (id -> handler)
  var listeners = create(null);

  function listen(event, handler) {
    if (typeof handler !== 'function') {
      return new PromiseCtor(function (resolve, reject) { reject('event.listen needs a handler function'); });
    }
    var id = nextId++;
    var name = toText(event);
    var forName = listeners[name] || (listeners[name] = create(null));
    forName[id] = handler;
    var args = create(null);
    args.event = event;
    args.handler = id;
    return when(invoke('plugin:event|listen', args), function () {
      return function () { return unlisten(event, id); };
    }, function (e) {
      delete forName[id];
      throw e;
    });
  }

  function unlisten(event, id) {
    var forName = listeners[toText(event)];
    if (forName) delete forName[id];
    var args = create(null);
    args.event = event;
    args.eventId = id;
    return invoke('plugin:event|unlisten', args);
  }

  function dispatch(event, payload) {
    var forName = listeners[toText(event)];
    if (!forName) return;
    var ids = create(null), count = 0;
    for (var id in forName) ids[count++] = id;
    for (var i = 0; i < count; ++i) {
      var handler = forName[ids[i]];
      if (!handler) continue;
      try {
        handler({ event: event, id: +ids[i], payload: payload });
      } catch (error) {
        apply(setTimer, global, [function () { throw error; }]);
      }
    }
  }

  function emit(event, payload) {
    var args = create(null);
    args.event = event;
    args.payload = payload;
    return invoke('plugin:event|emit', args);
  }

  function emitTo(target, event, payload) {
    var args = create(null);
    args.target = target;
    args.event = event;
    args.payload = payload;
    return invoke('plugin:event|emit_to', args);
  }

  var api = freeze({
    core: freeze({ invoke: invoke }),
    event: freeze({ listen: listen, unlisten: unlisten, emit: emit, emitTo: emitTo, __dispatch: dispatch })
  });
  defineProperty(global, '__WEFT__', { value: api, writable: false, configurable: false, enumerable: false });
})();
