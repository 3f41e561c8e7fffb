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

  // The line to the page API: an event target of this world's making,
  // offered as the related target of an event on the window whose type
  // carries the line token. The page API takes the first offer (it cancels
  // the event); until then, an offer is made now and whenever the page API
  // says it is ready, since either script may run first. Calls and replies
  // are events on the line, which no page script can reach.
  var OFFER = 'weft-line-' + LINE_TOKEN;
  var line = null;

  // A call from the page API: [callback, error, command, type, body, key].
  // The reply goes back as [callback, ok, body text]; a call the native side
  // does not answer (a wrong key, a document no longer shown) gets nothing.
  // A body of bytes (an ArrayBuffer) travels as base64 text: the message
  // handler receives strings, numbers, arrays and plain objects only.
  function base64(buffer) {
    var bytes = new Uint8Array(buffer);
    var text = '';
    for (var i = 0; i < bytes.length; i += 8192) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
    return btoa(text);
  }

  function reply(callback, ok, text) {
    line.dispatchEvent(new CustomEvent('reply', { detail: [callback, ok, text] }));
  }

  function onCall(event) {
    var m = event.detail;
    if (!Array.isArray(m) || m.length !== 6) return;
    var callback = m[0];
    var body = typeof m[4] === 'string' || m[4] === undefined ? m[4] : base64(m[4]);
    var message = {
      kind: 'call', document: documentId, callback: m[0], error: m[1],
      command: m[2], type: m[3], body: body, key: m[5]
    };
    handler.postMessage(message).then(function (answer) {
      if (typeof answer !== 'string' || !answer.length) return;
      reply(callback, answer.charAt(0) === '+', answer.slice(1));
    }, function (e) {
      reply(callback, false, JSON.stringify(String(e && e.message ? e.message : e)));
    });
  }

  function offer() {
    if (line) return;
    var target = new EventTarget();
    var event = new MouseEvent(OFFER, { relatedTarget: target, cancelable: true });
    if (window.dispatchEvent(event)) return;  // not taken (yet)
    line = target;
    line.addEventListener('call', onCall);
    window.removeEventListener('weft-line-ready', offer, true);
  }
  window.addEventListener('weft-line-ready', offer, true);
  offer();
})();
