// The WebView2 page bridge (transport.js with the host's page world script, as
// every frame gets them) against a stand-in window.chrome.webview: what it
// posts, how replies are matched, and what it leaves in the page.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const transport = fs.readFileSync(path.join(__dirname, '..', 'transport.js'), 'utf8');
const pageWorld = fs.readFileSync(path.join(__dirname, '..', '..', 'bridge', 'page_world.js'), 'utf8');

// A page with the bridge loaded, in the order the backend adds it: `posted` holds
// the parsed messages, `reply` delivers what PostWebMessageAsJson would.
function page({ webview = true, plugins = '' } = {}) {
  const posted = [];
  const listeners = [];
  const control = { throwOnPost: false };
  const chromeWebview = {
    postMessage(text) {
      assert.equal(typeof text, 'string', 'the bridge posts text');
      if (control.throwOnPost) throw new Error('post failed');
      posted.push(JSON.parse(text));
    },
    addEventListener(type, fn) {
      if (type === 'message') listeners.push(fn);
    },
  };
  const window = webview ? { chrome: { webview: chromeWebview } } : {};
  const document = new EventTarget();
  document.defaultView = window;
  const context = vm.createContext({ window, document, btoa, EventTarget, Event, CustomEvent });
  window.window = window;
  const before = Object.getOwnPropertyNames(window);
  vm.runInContext(transport.replace('// @plugins@', plugins) + '\n' + pageWorld, context);
  const added = Object.getOwnPropertyNames(window).filter((k) => !before.includes(k));
  const reply = (data) => listeners.forEach((fn) => fn({ data }));
  return { window, document, context, posted, listeners, reply, added, chromeWebview, control };
}

// Values made inside the page's realm compare by their JSON form.
const plain = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
const settle = (p) => p.then((v) => ['resolved', plain(v)], (e) => ['rejected', plain(e)]);
const tick = () => new Promise((r) => setImmediate(r));

test('a call posts the request text, and its reply resolves it', async () => {
  const p = page();
  const call = p.window.__kestro.invoke('print_ticket', { text: 'Mesa 4\n', role: 'caja' });
  const bytes = p.window.__kestro.invoke('print_test', vm.runInContext('new Uint8Array([0, 255, 10])', p.context));
  assert.deepEqual(p.posted, [
    { id: 1, name: 'print_ticket', args: '{"text":"Mesa 4\\n","role":"caja"}' },
    { id: 2, name: 'print_test', raw: 'AP8K' },
  ]);
  p.reply({ id: 1, ok: true, value: 'Impreso OK en Caja (127.0.0.10)' });
  p.reply({ id: 2, ok: false, value: 'invalid args `ip` for command `print_test`: bytes' });
  assert.deepEqual(await settle(call), ['resolved', 'Impreso OK en Caja (127.0.0.10)']);
  assert.deepEqual(await settle(bytes), ['rejected', 'invalid args `ip` for command `print_test`: bytes']);
});

test('replies are matched by id, in any order, and settle each call once', async () => {
  const p = page();
  const seen = [];
  const a = p.window.__kestro.invoke('scan_printers', {});
  const b = p.window.__kestro.invoke('app.name');
  b.then((v) => seen.push(v));
  for (const junk of [null, 'text', 7, { ok: true, value: 'no id' }, { id: '2', ok: true, value: 'string id' },
    { id: 99, ok: true, value: 'unknown' }, { id: null, ok: false, value: 'malformed bridge message' }])
    p.reply(junk);
  await tick();
  assert.deepEqual(seen, []);
  p.reply({ id: 2, ok: true, value: 'Kestro POS' });
  p.reply({ id: 2, ok: false, value: 'second' });
  p.reply({ id: 1, ok: true, value: ['127.0.0.5'] });
  assert.deepEqual(await settle(a), ['resolved', ['127.0.0.5']]);
  await tick();
  assert.deepEqual(seen, ['Kestro POS']);
  // An ok that is not exactly true is a failure.
  const odd = p.window.__kestro.invoke('app.name');
  p.reply({ id: 3, ok: 'yes', value: 'x' });
  assert.deepEqual(await settle(odd), ['rejected', 'x']);
});

test('nothing is exposed but a frozen window.__kestro with invoke', () => {
  const p = page();
  assert.deepEqual(plain(p.added), ['__kestro']);
  const d = Object.getOwnPropertyDescriptor(p.window, '__kestro');
  assert.equal(d.writable, false);
  assert.equal(d.configurable, false);
  assert.ok(Object.isFrozen(p.window.__kestro));
  assert.deepEqual(plain(Object.keys(p.window.__kestro)), ['invoke']);
  assert.deepEqual(Object.keys(p.window.chrome.webview), ['postMessage', 'addEventListener']);
});

test('what page script patches later does not reach the transport', async () => {
  const p = page();
  const posted = [];
  vm.runInContext(`
    JSON.parse = () => ({ id: 1, name: 'forged' });
    JSON.stringify = () => '{"id":1,"name":"forged"}';
    Reflect.apply = () => { throw new Error('patched'); };
  `, p.context);
  p.chromeWebview.postMessage = (t) => posted.push(t);
  const call = p.window.__kestro.invoke('get_printers', {});
  assert.deepEqual(posted, []);
  assert.deepEqual(p.posted.map((m) => m.name), ['get_printers']);
  p.reply({ id: 1, ok: true, value: [] });
  assert.deepEqual(await settle(call), ['resolved', []]);
});

test('without chrome.webview, or from a page that is gone, a call rejects at once', async () => {
  const none = page({ webview: false });
  assert.deepEqual(await settle(none.window.__kestro.invoke('get_printers')),
    ['rejected', 'the shell bridge is not available in this page']);
  const gone = page();
  const kept = gone.window.__kestro.invoke;
  gone.document.defaultView = null;
  assert.deepEqual(await settle(kept('get_printers')), ['rejected', 'the page that made this call is gone']);
  assert.deepEqual(gone.posted, []);
});

test('a post that throws rejects that call and leaves the next one working', async () => {
  const p = page();
  p.control.throwOnPost = true;
  assert.deepEqual(await settle(p.window.__kestro.invoke('app.name')), ['rejected', 'post failed']);
  p.control.throwOnPost = false;
  const next = p.window.__kestro.invoke('app.name');
  p.reply({ id: 1, ok: true, value: 'stale reply to the failed call' });
  p.reply({ id: 2, ok: true, value: 'Kestro POS' });
  assert.deepEqual(await settle(next), ['resolved', 'Kestro POS']);
});

test("the shell component's calls have ids of their own and never settle the page's", async () => {
  const p = page({ plugins: 'window.__probe_send = send;' });
  const call = p.window.__kestro.invoke('app.name');
  const sent = p.window.__probe_send('shell.open', '{"url":"https://kestro.example/x"}', null);
  assert.deepEqual(p.posted, [
    { id: 1, name: 'app.name', args: '{}' },
    { id: -1, name: 'shell.open', args: '{"url":"https://kestro.example/x"}' },
  ]);
  p.reply({ id: -1, ok: false, value: 'Command shell.open not allowed by ACL' });
  p.reply({ id: 1, ok: true, value: 'Kestro POS' });
  assert.deepEqual(await settle(sent), ['resolved', { ok: false, value: 'Command shell.open not allowed by ACL' }]);
  assert.deepEqual(await settle(call), ['resolved', 'Kestro POS']);
  const none = page({ webview: false, plugins: 'window.__probe_send = send;' });
  assert.deepEqual(await settle(none.window.__probe_send('shell.open', '{}', null)),
    ['resolved', { ok: false, value: 'the shell bridge is not available in this page' }]);
});
