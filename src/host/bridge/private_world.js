// The bridge's private world, every frame, at document start. Page script
// cannot reach this world, so the origin captured here is the frame's own.
(() => {
  'use strict';
  const origin = self.origin;
  const handler = window.webkit.messageHandlers.kestro;
  const doc = document;

  // Posts one call; resolves with the host's reply envelope {ok, value}.
  const send = (name, args, raw) =>
    handler.postMessage(JSON.stringify({ origin, name, args, raw })).then((text) => JSON.parse(text));

  const respond = (id, ok, value) =>
    doc.dispatchEvent(new CustomEvent('kestro:response', { detail: JSON.stringify({ id, ok, value }) }));

  doc.addEventListener('kestro:request', (e) => {
    if (typeof e.detail !== 'string' || doc.defaultView === null) return;
    let req;
    try { req = JSON.parse(e.detail); } catch (_) { return; }
    if (req === null || typeof req !== 'object' || typeof req.id !== 'number' || typeof req.name !== 'string')
      return;
    e.preventDefault();
    const raw = typeof req.raw === 'string' ? req.raw : null;
    const args = raw === null ? (typeof req.args === 'string' ? req.args : '{}') : null;
    send(req.name, args, raw).then(
      (r) => respond(req.id, r.ok === true, r.value),
      (err) => respond(req.id, false, String(err && err.message ? err.message : err)));
  }, true);

  // @plugins@
})();
