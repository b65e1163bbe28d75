// The WebView2 page bridge (transport.js) against a stand-in window.chrome.webview:
// what it posts, how replies are matched, and what it leaves in the page.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const source = fs.readFileSync(path.join(__dirname, '..', 'transport.js'), 'utf8');

// A page with the bridge loaded: `posted` holds the parsed messages, `reply`
// delivers what the host would post back with PostWebMessageAsJson.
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
  const document = { defaultView: window };
  const context = vm.createContext({ window, document, btoa });
  window.window = window;
  const before = Object.getOwnPropertyNames(window);
  vm.runInContext(source.replace('// @plugins@', plugins), context);
  const added = Object.getOwnPropertyNames(window).filter((k) => !before.includes(k));
  const reply = (data) => listeners.forEach((fn) => fn({ data }));
  return { window, document, context, posted, listeners, reply, added, chromeWebview, control };
}

// Values made inside the page's realm compare by their JSON form.
const plain = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
const settle = (p) => p.then((v) => ['resolved', plain(v)], (e) => ['rejected', plain(e)]);
const tick = () => new Promise((r) => setImmediate(r));

test('a call posts its name and its arguments as JSON text, and resolves with the value', async () => {
  const p = page();
  const call = p.window.__kestro.invoke('print_ticket', { text: 'Mesa 4\n', role: 'caja' });
  assert.deepEqual(p.posted, [{ id: 1, name: 'print_ticket', args: '{"text":"Mesa 4\\n","role":"caja"}' }]);
  p.reply({ id: 1, ok: true, value: 'Impreso OK en Caja (127.0.0.10)' });
  assert.deepEqual(await settle(call), ['resolved', 'Impreso OK en Caja (127.0.0.10)']);
});

test('arguments: none is an empty object, bytes travel as base64, names as text', async () => {
  const p = page();
  p.window.__kestro.invoke('get_printers');
  // Made in the page's own realm, as a page makes them.
  p.window.__kestro.invoke('print_test', vm.runInContext('new Uint8Array([0, 255, 10])', p.context));
  p.window.__kestro.invoke('print_test', vm.runInContext('new Uint8Array([1, 2, 3, 4]).buffer', p.context));
  p.window.__kestro.invoke(42, () => {});
  assert.deepEqual(p.posted, [
    { id: 1, name: 'get_printers', args: '{}' },
    { id: 2, name: 'print_test', raw: 'AP8K' },
    { id: 3, name: 'print_test', raw: 'AQIDBA==' },
    { id: 4, name: '42', args: 'null' },
  ]);
});

test('replies are matched by id, in any order; a failure rejects with its text', async () => {
  const p = page();
  const a = p.window.__kestro.invoke('scan_printers', {});
  const b = p.window.__kestro.invoke('print_ticket', { text: 'x' });
  p.reply({ id: 2, ok: false, value: 'invalid args `role` for command `print_ticket`: missing' });
  p.reply({ id: 1, ok: true, value: ['127.0.0.5'] });
  assert.deepEqual(await settle(a), ['resolved', ['127.0.0.5']]);
  assert.deepEqual(await settle(b), ['rejected', 'invalid args `role` for command `print_ticket`: missing']);
});

test('each call settles once: repeated, unknown and malformed replies change nothing', async () => {
  const p = page();
  const seen = [];
  p.window.__kestro.invoke('app.name').then((v) => seen.push(['a', v]), (e) => seen.push(['a!', e]));
  for (const junk of [null, 'text', 7, { ok: true, value: 'no id' }, { id: '1', ok: true, value: 'string id' },
    { id: 99, ok: true, value: 'unknown' }])
    p.reply(junk);
  await tick();
  assert.deepEqual(seen, []);
  p.reply({ id: 1, ok: true, value: 'Kestro POS' });
  p.reply({ id: 1, ok: false, value: 'second' });
  await tick();
  const later = p.window.__kestro.invoke('app.version');
  p.reply({ id: 1, ok: true, value: 'stale' });
  p.reply({ id: 2, ok: true, value: '1.0.0' });
  assert.deepEqual(await settle(later), ['resolved', '1.0.0']);
  assert.deepEqual(seen, [['a', 'Kestro POS']]);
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

test('what page script patches later does not reach the bridge', async () => {
  const p = page();
  const posted = [];
  vm.runInContext(`
    JSON.stringify = () => '{"id":1,"name":"forged"}';
    Map.prototype.get = () => undefined;
    Reflect.apply = () => { throw new Error('patched'); };
  `, p.context);
  p.chromeWebview.postMessage = (t) => posted.push(t);
  const call = p.window.__kestro.invoke('get_printers', {});
  assert.deepEqual(posted, []);
  assert.equal(p.posted.length, 1);
  assert.equal(p.posted[0].name, 'get_printers');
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
  p.reply({ id: 1, ok: true, value: 'Stale reply to the failed call' });
  p.reply({ id: 2, ok: true, value: 'Kestro POS' });
  assert.deepEqual(await settle(next), ['resolved', 'Kestro POS']);
});

test("the shell component's script gets send(name, args, raw) resolving with the reply", async () => {
  const p = page({ plugins: 'window.__probe_send = send;' });
  const sent = p.window.__probe_send('shell.open', '{"url":"https://kestro.example/x"}', null);
  assert.deepEqual(p.posted, [{ id: 1, name: 'shell.open', args: '{"url":"https://kestro.example/x"}' }]);
  p.reply({ id: 1, ok: false, value: 'Command shell.open not allowed by ACL' });
  assert.deepEqual(await settle(sent), ['resolved', { ok: false, value: 'Command shell.open not allowed by ACL' }]);
});
