// The WebView2 transport, in every frame at document start, beside the page
// world's invocation function. There is no private script world here, so
// nothing this script sends is trusted: the host takes the caller's origin
// from the browser's own record of the sending document, never from a message.
(() => {
  'use strict';
  const doc = document;
  const webview = window.chrome && window.chrome.webview;
  const post = webview && webview.postMessage;
  const listenOn = webview && webview.addEventListener;
  const listen = EventTarget.prototype.addEventListener;
  const fire = EventTarget.prototype.dispatchEvent;
  const preventDefault = Event.prototype.preventDefault;
  const Custom = CustomEvent;
  const apply = Reflect.apply;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseType = Promise;
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const mapDelete = Map.prototype.delete;
  const usable = typeof post === 'function' && typeof listenOn === 'function';

  // Calls of the shell component's scripts, by their (negative) ids; the page
  // world's own calls count up from 1, so the two never meet.
  const own = new Map();
  let nextOwn = 0;
  const take = (id) => {
    const settle = apply(mapGet, own, [id]);
    apply(mapDelete, own, [id]);
    return settle;
  };

  const respond = (text) => apply(fire, doc, [new Custom('kestro:response', { detail: text })]);

  const postText = (text) => {
    try {
      apply(post, webview, [text]);
      return null;
    } catch (err) {
      return String(err && err.message ? err.message : err);
    }
  };

  if (usable) {
    // Every reply carries its call's id; the page world settles each call once.
    apply(listenOn, webview, ['message', (e) => {
      const r = e && e.data;
      if (r === null || typeof r !== 'object' || typeof r.id !== 'number') return;
      const settle = take(r.id);
      if (settle) settle({ ok: r.ok === true, value: r.value });
      else respond(stringify(r));
    }]);

    apply(listen, doc, ['kestro:request', (e) => {
      if (typeof e.detail !== 'string' || doc.defaultView === null) return;
      let req;
      try { req = parse(e.detail); } catch (_) { return; }
      if (req === null || typeof req !== 'object' || typeof req.id !== 'number' || typeof req.name !== 'string')
        return;
      apply(preventDefault, e, []);
      const failed = postText(e.detail);
      if (failed !== null) respond(stringify({ id: req.id, ok: false, value: failed }));
    }, true]);
  }

  // For the shell component's scripts: posts one call, resolves with the reply {ok, value}.
  const send = (name, args, raw) => new PromiseType((resolve) => {
    if (!usable) return resolve({ ok: false, value: 'the shell bridge is not available in this page' });
    const id = --nextOwn;
    apply(mapSet, own, [id, resolve]);
    const failed = postText(stringify(raw === null ? { id, name, args } : { id, name, raw }));
    if (failed !== null) {
      take(id);
      resolve({ ok: false, value: failed });
    }
  });

  // @plugins@
})();
