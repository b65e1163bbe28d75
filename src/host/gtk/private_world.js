// The WebKitGTK transport: the bridge's private world, every frame, at
// document start. Page script cannot reach this world, so the origin captured
// here is the frame's own; it travels on a line of its own before the request.
(() => {
  'use strict';
  const origin = self.origin;
  const handler = window.webkit.messageHandlers.kestro;
  const doc = document;

  // Posts one request text; resolves with the host's reply envelope text.
  const post = (text) => handler.postMessage(origin + '\n' + text);

  // For the plugins' scripts: posts one call, resolves with the parsed envelope.
  const send = (name, args, raw) => post(JSON.stringify({ id: 0, name, args, raw })).then((t) => JSON.parse(t));

  const respond = (text) => doc.dispatchEvent(new CustomEvent('kestro:response', { detail: text }));

  doc.addEventListener('kestro:request', (e) => {
    if (typeof e.detail !== 'string' || doc.defaultView === null) return;
    let req;
    try { req = JSON.parse(e.detail); } catch (_) { return; }
    if (req === null || typeof req !== 'object' || typeof req.id !== 'number' || typeof req.name !== 'string')
      return;
    e.preventDefault();
    post(e.detail).then(respond, (err) =>
      respond(JSON.stringify({ id: req.id, ok: false, value: String(err && err.message ? err.message : err) })));
  }, true);

  // @plugins@
})();
