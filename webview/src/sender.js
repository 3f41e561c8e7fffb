// weft sender: injected at document start into the top frame of every
// document, in the framework's own script world. Page scripts cannot reach
// this world: its globals, its built-ins and the message handler registered
// in it are its own. It carries the page API's calls that cannot use the
// invoke endpoint to the native message handler, with this document's
// identity: an id made here for this document, announced when the document
// starts (and again when it comes back from the back/forward cache), and
// the document's origin as this world sees it.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.weft;
  if (!handler) return;
  var LINE_TOKEN = '@WEFT_LINE_TOKEN@';

  var words = new Uint32Array(4);
  crypto.getRandomValues(words);
  var documentId = '';
  for (var i = 0; i < words.length; ++i) documentId += ('0000000' + words[i].toString(16)).slice(-8);

  function announce() {
    handler.postMessage({ kind: 'document', document: documentId, origin: window.origin });
  }
  announce();
  window.addEventListener('pageshow', function (event) {
    if (event.isTrusted && event.persisted) announce();
  }, true);

  // The line to the page API: one end of a MessageChannel, offered in an
  // event on the window that carries the line token. The page API takes the
  // first offer (it cancels the event); until then, an offer is made now and
  // whenever the page API says it is ready, since either script may run first.
  var line = null;

  // A call from the page API: [callback, error, command, type, body, key].
  // The reply goes back as [callback, ok, body text]; a call the native side
  // does not answer (a wrong key, a document no longer shown) gets nothing.
  function onCall(event) {
    var m = event.data;
    if (!Array.isArray(m) || m.length !== 6) return;
    var callback = m[0];
    var message = {
      kind: 'call', document: documentId, callback: m[0], error: m[1],
      command: m[2], type: m[3], body: m[4], key: m[5]
    };
    handler.postMessage(message).then(function (reply) {
      if (typeof reply !== 'string' || !reply.length) return;
      line.postMessage([callback, reply.charAt(0) === '+', reply.slice(1)]);
    }, function (e) {
      line.postMessage([callback, false, JSON.stringify(String(e && e.message ? e.message : e))]);
    });
  }

  function offer() {
    if (line) return;
    var channel = new MessageChannel();
    var event = new MessageEvent('weft-line', { data: LINE_TOKEN, ports: [channel.port2], cancelable: true });
    if (window.dispatchEvent(event)) return;  // not taken (yet)
    line = channel.port1;
    line.onmessage = onCall;
    window.removeEventListener('weft-line-ready', offer, true);
  }
  window.addEventListener('weft-line-ready', offer, true);
  offer();
})();
