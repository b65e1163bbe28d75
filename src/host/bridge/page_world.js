// The page's own world, every frame, at document start: defines the one global
// the page may use. Nothing here is trusted; the private world stamps the origin.
(() => {
  'use strict';
  const doc = document;
  const listen = EventTarget.prototype.addEventListener;
  const fire = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseType = Promise;
  const Buffer = ArrayBuffer;
  const isView = ArrayBuffer.isView;
  const Bytes = Uint8Array;
  const fromCharCode = String.fromCharCode;
  const base64 = btoa;
  const pending = new Map();
  const take = (id) => {
    const p = Map.prototype.get.call(pending, id);
    Map.prototype.delete.call(pending, id);
    return p;
  };
  let next = 0;

  listen.call(doc, 'kestro:response', (e) => {
    if (typeof e.detail !== 'string') return;
    let r;
    try { r = parse(e.detail); } catch (_) { return; }
    const p = r && take(r.id);
    if (p) (r.ok === true ? p.resolve : p.reject)(r.value);
  }, true);

  const encode = (v) => {
    const b = v instanceof Buffer ? new Bytes(v) : new Bytes(v.buffer, v.byteOffset, v.byteLength);
    let s = '';
    for (let i = 0; i < b.length; i++) s += fromCharCode(b[i]);
    return base64(s);
  };

  const invoke = (name, args) => new PromiseType((resolve, reject) => {
    // A function kept from a page that has since gone has no bridge behind it.
    if (doc.defaultView === null) return reject('the page that made this call is gone');
    const id = ++next;
    const request = { id, name: String(name) };
    if (args instanceof Buffer || isView(args)) {
      request.raw = encode(args);
    } else {
      const text = stringify(args === undefined ? {} : args);
      request.args = text === undefined ? 'null' : text;
    }
    Map.prototype.set.call(pending, id, { resolve, reject });
    // The private world cancels the event when it takes the request.
    const taken = !fire.call(doc, new Custom('kestro:request', { detail: stringify(request), cancelable: true }));
    if (!taken) {
      take(id);
      reject('the shell bridge is not available in this page');
    }
  });

  Object.defineProperty(window, '__kestro', { value: Object.freeze({ invoke }) });
})();
