// The page client against a stub window.__kestro that answers like the shell.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

import * as kestro from '../kestro.js';

let calls;
let answer;  // (name, args) => value, or throws the rejection value

beforeEach(() => {
  calls = [];
  answer = () => null;
  globalThis.window = {
    __kestro: Object.freeze({
      invoke: (name, args) => {
        calls.push([name, args]);
        try {
          return Promise.resolve(answer(name, args));
        } catch (reason) {
          return Promise.reject(reason);
        }
      },
    }),
  };
});

test('each function calls its command or host function with its keys', async () => {
  const printers = [{ ip: '127.0.0.10', port: 9100, name: 'Caja', role: 'caja' }];
  const table = [
    [() => kestro.printTicket('Mesa 4\n', 'cocina'), 'print_ticket', { text: 'Mesa 4\n', role: 'cocina' }],
    [() => kestro.printToIp('Hola', '127.0.0.10', 9100), 'print_to_ip', { text: 'Hola', ip: '127.0.0.10', port: 9100 }],
    [() => kestro.printTest('127.0.0.10', 9100), 'print_test', { ip: '127.0.0.10', port: 9100 }],
    [() => kestro.openDrawer(), 'open_drawer', {}],
    [() => kestro.getPrinters(), 'get_printers', {}],
    [() => kestro.setPrinters(printers), 'set_printers', { printers }],
    [() => kestro.scanPrinters(), 'scan_printers', {}],
    [() => kestro.scanPrinters(9101), 'scan_printers', { port: 9101 }],
    [() => kestro.scanPrinters(null), 'scan_printers', { port: null }],
    [() => kestro.printerStatus('127.0.0.10', 9100), 'printer_status', { ip: '127.0.0.10', port: 9100 }],
    [() => kestro.app.name(), 'app.name', {}],
    [() => kestro.appVersion(), 'app.version', {}],
    [() => kestro.appIdentifier(), 'app.identifier', {}],
    [() => kestro.win.title(), 'window.title', {}],
    [() => kestro.windowInnerSize(), 'window.inner_size', {}],
    [() => kestro.windowScaleFactor(), 'window.scale_factor', {}],
    [() => kestro.shell.open('https://example.org'), 'shell.open', { url: 'https://example.org' }],
  ];
  for (const [call, name, args] of table) {
    calls = [];
    await call();
    assert.deepEqual(calls, [[name, args]], name);
  }
});

test('replies come back unchanged', async () => {
  const printers = [{ ip: '127.0.0.11', port: 9100, name: 'Cocina', role: 'cocina' }];
  answer = (name) =>
    ({
      print_ticket: 'Impreso OK en Cocina (127.0.0.11)',
      get_printers: printers,
      scan_printers: ['127.0.0.10', '127.0.0.11'],
      'window.inner_size': { width: 1280, height: 800 },
    })[name];
  assert.equal(await kestro.printTicket('x', 'cocina'), 'Impreso OK en Cocina (127.0.0.11)');
  assert.deepEqual(await kestro.getPrinters(), printers);
  assert.deepEqual(await kestro.scanPrinters(), ['127.0.0.10', '127.0.0.11']);
  assert.deepEqual(await kestro.windowInnerSize(), { width: 1280, height: 800 });
});

test('rejections become KestroErrors that keep the text and say who refused', async () => {
  const cases = [
    ['print_ticket', 'Error imprimiendo: No se pudo conectar a 127.0.0.10:9100: Connection refused (os error 111)', 'failed'],
    ['open_drawer', 'No hay impresora de caja configurada', 'failed'],
    ['print_ticket', 'Command print_ticket not found', 'not_found'],
    ['print_ticket', 'Command print_ticket not allowed by ACL', 'not_allowed'],
    ['print_ticket', 'invalid args `role` for command `print_ticket`: command print_ticket missing required key role', 'invalid_args'],
    ['print_ticket', 'the page that made this call is gone', 'bridge'],
    // Another command's refusal text is not this call's.
    ['print_ticket', 'Command open_drawer not found', 'failed'],
  ];
  for (const [name, text, kind] of cases) {
    answer = () => {
      throw text;
    };
    const e = await kestro.invoke(name, {}).then(() => assert.fail('resolved'), (e) => e);
    assert.ok(e instanceof kestro.KestroError && e instanceof Error, text);
    assert.equal(e.message, text);
    assert.equal(e.text, text);
    assert.equal(e.kind, kind, text);
    assert.equal(e.call, name);
    assert.equal(e.reason, text);
  }
  // A bridge that rejects with an Error still gives its message as the text.
  answer = () => {
    throw new Error('Command window.set_title not allowed by ACL');
  };
  const e = await kestro.invoke('window.set_title', { title: 'x' }).catch((x) => x);
  assert.equal(e.kind, 'not_allowed');
});

test('argument errors split into key, command and reason', () => {
  assert.deepEqual(
    kestro.parseArgumentError('invalid args `port` for command `print_to_ip`: invalid value: integer `65536`'),
    { key: 'port', command: 'print_to_ip', reason: 'invalid value: integer `65536`' },
  );
  assert.equal(kestro.parseArgumentError('Error: IP invalida: invalid socket address syntax'), null);
});

test('outside the shell every call rejects at once', async () => {
  delete globalThis.window;
  const e = await kestro.openDrawer().catch((x) => x);
  assert.equal(e.kind, 'bridge');
  assert.equal(e.text, kestro.bridgeTexts.missing);
});
