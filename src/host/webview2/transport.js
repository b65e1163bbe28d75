// The page bridge over WebView2, in every frame at document start. There is no
// private script world here, so this script is the whole bridge and nothing it
// sends is trusted: the host takes the caller's origin from the browser's own
// record of the sending document, never from the message.
(() => {
  'use strict';
  const doc = document;
  const webview = window.chrome && window.chrome.webview;
  const post = webview && webview.postMessage;
  const listen = webview && webview.addEventListener;
  const apply = Reflect.apply;
  const stringify = JSON.stringify;
  const PromiseType = Promise;
  const Buffer = ArrayBuffer;
  const isView = ArrayBuffer.isView;
  const Bytes = Uint8Array;
  const fromCharCode = String.fromCharCode;
  const base64 = btoa;
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const mapDelete = Map.prototype.delete;
  const pending = new Map();
  const take = (id) => {
    const settle = apply(mapGet, pending, [id]);
    apply(mapDelete, pending, [id]);
    return settle;
  };
  let next = 0;

  // Each call is settled once, by the first reply that carries its id.
  if (typeof listen === 'function') {
    apply(listen, webview, ['message', (e) => {
      const r = e && e.data;
      if (r === null || typeof r !== 'object' || typeof r.id !== 'number') return;
      const settle = take(r.id);
      if (settle) settle(r.ok === true, r.value);
    }]);
  }

  // Posts one call; `settle(ok, value)` gets its reply.
  const request = (name, args, raw, settle) => {
    // A function kept from a page that has since gone has no bridge behind it.
    if (doc.defaultView === null) return settle(false, 'the page that made this call is gone');
    if (typeof post !== 'function') return settle(false, 'the shell bridge is not available in this page');
    const id = ++next;
    const message = raw === null ? { id, name, args } : { id, name, raw };
    apply(mapSet, pending, [id, settle]);
    try {
      apply(post, webview, [stringify(message)]);
    } catch (err) {
      take(id);
      settle(false, String(err && err.message ? err.message : err));
    }
  };

  // For the shell component's scripts below: resolves with the reply {ok, value}.
  const send = (name, args, raw) =>
    new PromiseType((resolve) => request(name, args, raw, (ok, value) => resolve({ ok, value })));

  const encode = (v) => {
    const b = v instanceof Buffer ? new Bytes(v) : new Bytes(v.buffer, v.byteOffset, v.byteLength);
    let s = '';
    for (let i = 0; i < b.length; i++) s += fromCharCode(b[i]);
    return base64(s);
  };

  const invoke = (name, args) => new PromiseType((resolve, reject) => {
    let text = null;
    let raw = null;
    if (args instanceof Buffer || isView(args)) {
      raw = encode(args);
    } else {
      text = stringify(args === undefined ? {} : args);
      if (text === undefined) text = 'null';
    }
    request(String(name), text, raw, (ok, value) => (ok ? resolve : reject)(value));
  });

  Object.defineProperty(window, '__kestro', { value: Object.freeze({ invoke }) });

  // @plugins@
})();
