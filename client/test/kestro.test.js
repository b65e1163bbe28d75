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
    [() => kestro.printTicket('Caf\u00e9', 'caja', 'cp858'), 'print_ticket', { text: 'Caf\u00e9', encoding: 'cp858', role: 'caja' }],
    [() => kestro.printToIp('x', '127.0.0.10', 9100, 'cp437'), 'print_to_ip', { text: 'x', encoding: 'cp437', ip: '127.0.0.10', port: 9100 }],
    [() => kestro.printTicketBytes(new Uint8Array([0x1b, 0x40, 0xd5]), 'caja'), 'print_ticket', { bytes: 'G0DV', role: 'caja' }],
    [() => kestro.printToIpBytes(new Uint8Array([0]), '127.0.0.10', 9100), 'print_to_ip', { bytes: 'AA==', ip: '127.0.0.10', port: 9100 }],
    [() => kestro.printTest('127.0.0.10', 9100), 'print_test', { ip: '127.0.0.10', port: 9100 }],
    [() => kestro.printToQueue('Hola', 'Caja'), 'print_to_queue', { text: 'Hola', queue: 'Caja' }],
    [() => kestro.printToQueue('x', 'Caja', 'cp858'), 'print_to_queue', { text: 'x', encoding: 'cp858', queue: 'Caja' }],
    [() => kestro.printToQueueBytes(new Uint8Array([0x1b, 0x70, 0]), 'EPSON TM-T20'), 'print_to_queue', { bytes: 'G3AA', queue: 'EPSON TM-T20' }],
    [() => kestro.listSystemPrinters(), 'list_system_printers', {}],
    [() => kestro.queueStatus('Caja'), 'printer_status', { queue: 'Caja' }],
    [() => kestro.openDrawer(), 'open_drawer', {}],
    [() => kestro.getPrinters(), 'get_printers', {}],
    [() => kestro.setPrinters(printers), 'set_printers', { printers }],
    [() => kestro.scanPrinters(), 'scan_printers', {}],
    [() => kestro.scanPrinters(9101), 'scan_printers', { port: 9101 }],
    [() => kestro.scanPrinters(null), 'scan_printers', { port: null }],
    [() => kestro.printerStatus('127.0.0.10', 9100), 'printer_status', { ip: '127.0.0.10', port: 9100 }],
    [() => kestro.identifyPrinters(['127.0.0.10']), 'identify_printers', { addresses: ['127.0.0.10'] }],
    [() => kestro.identifyPrinters([], 9101), 'identify_printers', { addresses: [], port: 9101 }],
    [() => kestro.queueTicket('Mesa 4\n', 'cocina'), 'queue_ticket', { text: 'Mesa 4\n', role: 'cocina' }],
    [() => kestro.queueTicket('Caf\u00e9', 'cocina', 'cp858'), 'queue_ticket', { text: 'Caf\u00e9', encoding: 'cp858', role: 'cocina' }],
    [() => kestro.queueTicket(new Uint8Array([0x1b, 0x40, 0xd5]), 'cocina'), 'queue_ticket', { bytes: 'G0DV', role: 'cocina' }],
    [() => kestro.jobStatus('ab12'), 'job_status', { id: 'ab12' }],
    [() => kestro.listJobs(), 'list_jobs', {}],
    [() => kestro.retryJob('ab12'), 'retry_job', { id: 'ab12' }],
    [() => kestro.cancelJob('ab12'), 'cancel_job', { id: 'ab12' }],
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

test('rejections become KestroErrors that keep the text and say what went wrong', async () => {
  const refused = 'Connection refused (os error 111)';
  const reset = 'Connection reset by peer (os error 104)';
  const cases = [
    ['print_ticket', 'Command print_ticket not allowed by ACL', 'acl'],
    ['window.set_title', 'Command window.set_title not allowed by ACL', 'acl'],
    ['print_ticket', 'Command print_ticket not found', 'not_found'],
    ['print_ticket', 'invalid args `role` for command `print_ticket`: command print_ticket missing required key role', 'args'],
    ['print_to_ip', 'invalid args: the arguments are not valid JSON', 'args'],
    ['get_printers', 'invalid args: recursion limit exceeded (more than 128 levels)', 'args'],
    ['print_ticket', 'No hay impresoras configuradas', 'no_printers'],
    ['open_drawer', 'No hay impresora de caja configurada', 'no_printers'],
    ['print_ticket', 'Error imprimiendo: IP invalida: invalid socket address syntax', 'printer_address'],
    ['print_to_ip', 'Error: IP invalida: invalid socket address syntax', 'printer_address'],
    ['open_drawer', 'IP invalida: invalid socket address syntax', 'printer_address'],
    ['print_ticket', `Error imprimiendo: No se pudo conectar a 127.0.0.10:9100: ${refused}`, 'printer_unreachable'],
    ['print_to_ip', 'Error: No se pudo conectar a 127.0.0.10:9100: connection timed out', 'printer_unreachable'],
    ['print_test', `Error: No se pudo conectar a [::1]:9100: ${refused}`, 'printer_unreachable'],
    ['open_drawer', 'No se pudo conectar: connection timed out', 'printer_unreachable'],
    ['print_ticket', `Error imprimiendo: ${reset}`, 'printer_write'],
    ['print_to_ip', 'Error: failed to write whole buffer', 'printer_write'],
    ['print_test', 'Error: Broken pipe (os error 32)', 'printer_write'],
    ['open_drawer', reset, 'printer_write'],
    ['printer_status', 'Error: IP invalida: invalid socket address syntax', 'printer_address'],
    ['printer_status', `Error: No se pudo conectar a 127.0.0.10:9100: ${refused}`, 'printer_unreachable'],
    ['printer_status', 'Error: Sin estado de 127.0.0.10:9100: la impresora cerro la conexion sin responder', 'no_status'],
    ['print_to_queue', 'Error: La cola Caja no existe', 'queue_missing'],
    ['print_ticket', 'Error imprimiendo: La cola Caja esta pausada', 'queue_paused'],
    ['open_drawer', 'La cola Caja rechazo el trabajo: Destination "Caja" is not accepting jobs.', 'queue_refused'],
    ['print_ticket', 'Error imprimiendo: El trabajo sigue en la cola Caja sin imprimir: The printer is in use.', 'queue_held'],
    ['print_to_queue', 'Error: No se pudo usar la cola Caja: cannot reach the print scheduler', 'queue_unavailable'],
    ['list_system_printers', 'Error: The RPC server is unavailable. (os error 1722)', 'queue_unavailable'],
    ['printer_status', 'Error: La cola Caja no existe', 'queue_missing'],
    ['print_ticket', 'poisoned lock: another task failed inside', 'internal'],
    ['set_printers', 'poisoned lock: another task failed inside', 'internal'],
    ['scan_printers', 'Error interno: bad_alloc', 'internal'],
    ['scan_printers', 'Error: busqueda de impresoras no disponible', 'internal'],
    ['app.name', 'internal error: boom', 'internal'],
    ['print_ticket', 'the shell bridge is not available in this page', 'bridge'],
    ['print_ticket', 'the page that made this call is gone', 'page_gone'],
    ['shell.open', 'address `file:///etc` does not match the open rule ^x', 'failed'],
    // Another call's refusal text is not this call's, nor a printer's text another command's.
    ['print_ticket', 'Command open_drawer not found', 'failed'],
    ['get_printers', 'No hay impresoras configuradas', 'failed'],
    ['shell.open', 'Error: No se pudo conectar a x: y', 'failed'],
  ];
  for (const [name, text, kind] of cases) {
    answer = () => {
      throw text;
    };
    const e = await kestro.invoke(name, {}).then(() => assert.fail('resolved'), (e) => e);
    assert.ok(e instanceof kestro.KestroError && e instanceof Error, text);
    assert.equal(e.message, text);
    assert.equal(e.text, text);
    assert.equal(e.kind, kind, `${name}: ${text}`);
    assert.equal(e.call, name);
    assert.equal(e.reason, text);
  }
  // A bridge that rejects with an Error still gives its message as the text.
  answer = () => {
    throw new Error('Command window.set_title not allowed by ACL');
  };
  const e = await kestro.invoke('window.set_title', { title: 'x' }).catch((x) => x);
  assert.equal(e.kind, 'acl');
});

// What the shell answers for each (its router's texts), checked here before any call.
test('arguments the shell would refuse are refused before the call, with its texts', async () => {
  const frame = (key, command) => `invalid args \`${key}\` for command \`${command}\`: `;
  const missing = (key, command) => `${frame(key, command)}command ${command} missing required key ${key}`;
  const port = (what) => `${frame('port', 'print_to_ip')}${what}`;
  const cases = [
    [() => kestro.printTicket('Mesa 4'), missing('role', 'print_ticket')],
    [() => kestro.printTicket(), missing('text', 'print_ticket')],  // the first key in the shell's order
    [() => kestro.printTicket(null, 'caja'), `${frame('text', 'print_ticket')}invalid type: null, expected a string`],
    [() => kestro.printTicket('x', () => 'caja'), missing('role', 'print_ticket')],  // JSON drops a function
    [() => kestro.printTest(5, 9100), `${frame('ip', 'print_test')}invalid type: integer \`5\`, expected a string`],
    [() => kestro.printTest('127.0.0.1', '9100'), `${frame('port', 'print_test')}invalid type: string "9100", expected u16`],
    [() => kestro.printTest('127.0.0.1'), missing('port', 'print_test')],
    [() => kestro.printerStatus('127.0.0.1', '9100'), `${frame('port', 'printer_status')}invalid type: string "9100", expected u16`],
    [() => kestro.printerStatus(undefined, 9100), missing('ip', 'printer_status')],
    [() => kestro.printToIp('x', '127.0.0.1', '9100'), port('invalid type: string "9100", expected u16')],
    [() => kestro.printToIp('x', '127.0.0.1', 'a"\\\n'), port('invalid type: string "a\\"\\\\\\n", expected u16')],
    [() => kestro.printToIp('x', '127.0.0.1', 65536), port('invalid value: integer `65536`, expected u16')],
    [() => kestro.printToIp('x', '127.0.0.1', -1), port('invalid value: integer `-1`, expected u16')],
    [() => kestro.printToIp('x', '127.0.0.1', null), port('invalid type: null, expected u16')],
    [() => kestro.printToIp('x', '127.0.0.1', NaN), port('invalid type: null, expected u16')],  // JSON writes null
    [() => kestro.printToIp('x', '127.0.0.1', true), port('invalid type: boolean `true`, expected u16')],
    [() => kestro.printToIp('x', '127.0.0.1', [9100]), port('invalid type: sequence, expected u16')],
    [() => kestro.printToIp('x', '127.0.0.1', { port: 9100 }), port('invalid type: map, expected u16')],
    [() => kestro.scanPrinters('9100'), `${frame('port', 'scan_printers')}invalid type: string "9100", expected u16`],
    [() => kestro.scanPrinters(70000), `${frame('port', 'scan_printers')}invalid value: integer \`70000\`, expected u16`],
    [() => kestro.setPrinters(), missing('printers', 'set_printers')],
    [() => kestro.identifyPrinters(), missing('addresses', 'identify_printers')],
    [() => kestro.identifyPrinters([], '9100'), `${frame('port', 'identify_printers')}invalid type: string "9100", expected u16`],
  ];
  for (const [run, text] of cases) {
    calls = [];
    const e = await run().then(() => assert.fail(`resolved, expected ${text}`), (e) => e);
    assert.ok(e instanceof kestro.KestroError, text);
    assert.equal(e.text, text);
    assert.equal(e.kind, 'args');
    assert.deepEqual(calls, [], `no call for ${text}`);
  }
});

test('arguments the shell may take, or that only it can describe, go to the shell', async () => {
  const cases = [
    [() => kestro.printToIp('', '', 0), 'print_to_ip'],
    [() => kestro.printToIp('x', 'h', 65535), 'print_to_ip'],
    [() => kestro.printToIp('x', 'h', 9100.0), 'print_to_ip'],  // JSON writes 9100
    [() => kestro.printToIp('x', 'h', -0), 'print_to_ip'],
    [() => kestro.printToIp('x', 'h', 9100.5), 'print_to_ip'],  // the shell names the fraction its way
    [() => kestro.printToIp('x', 'h', 1e21), 'print_to_ip'],
    [() => kestro.printToIp('x', 'h', '\uD800'), 'print_to_ip'],  // a lone surrogate: the shell's JSON reader decides
    [() => kestro.printTicket('x', 'caja'), 'print_ticket'],
    [() => kestro.scanPrinters(null), 'scan_printers'],
    [() => kestro.setPrinters({ not: 'a list' }), 'set_printers'],  // the list's own reader answers
    [() => kestro.setPrinters([]), 'set_printers'],
    [() => kestro.identifyPrinters('127.0.0.1'), 'identify_printers'],  // the shell names what is not a list
  ];
  for (const [run, name] of cases) {
    calls = [];
    await run();
    assert.equal(calls.length, 1, name);
    assert.equal(calls[0][0], name);
  }
});

test('isAvailable says at once whether the page runs inside the shell', () => {
  assert.equal(kestro.isAvailable(), true);
  globalThis.window = {};
  assert.equal(kestro.isAvailable(), false);
  globalThis.window = { __kestro: { invoke: 'not a function' } };
  assert.equal(kestro.isAvailable(), false);
  delete globalThis.window;
  assert.equal(kestro.isAvailable(), false);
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
  assert.equal(e.call, 'open_drawer');
  assert.equal(e.text, kestro.bridgeTexts.missing);
});

test('bytes travel as standard padded base64, every byte value and large jobs included', () => {
  const all = new Uint8Array(256).map((_, i) => i);
  assert.equal(kestro.toBase64(all), Buffer.from(all).toString('base64'));
  const large = new Uint8Array(200000).map((_, i) => (i * 7) & 0xff);
  assert.equal(kestro.toBase64(large), Buffer.from(large).toString('base64'));
  assert.equal(kestro.toBase64(new Uint8Array([0x41])), 'QQ==');
  assert.equal(kestro.toBase64(new Uint8Array()), '');
  assert.throws(() => kestro.toBase64([27, 64]), TypeError);
});

test('a job is a Uint8Array, an ArrayBuffer or a binary string, with the same bytes on the wire', async () => {
  const bytes = new Uint8Array([0x1b, 0x40, 0x00, 0x80, 0xd5, 0xff]);
  const binary = String.fromCharCode(...bytes);  // what a layout library returns
  const slice = new Uint8Array([9, ...bytes, 9]).subarray(1, 7);  // a view into a larger buffer
  const inputs = [bytes, bytes.buffer, binary, slice, Buffer.from(bytes)];
  for (const input of inputs) {
    calls = [];
    await kestro.printTicketBytes(input, 'caja');
    await kestro.printToIpBytes(input, '127.0.0.10', 9100);
    assert.deepEqual(calls, [
      ['print_ticket', { bytes: 'G0AAgNX/', role: 'caja' }],
      ['print_to_ip', { bytes: 'G0AAgNX/', ip: '127.0.0.10', port: 9100 }],
    ], Object.prototype.toString.call(input));
  }
  assert.equal(kestro.toBase64(''), '');
  assert.equal(kestro.toBase64(large(70000)), Buffer.from(large(70000), 'latin1').toString('base64'));
});

const large = (n) => Array.from({ length: n }, (_, i) => String.fromCharCode(i & 0xff)).join('');

test('every rejection is a KestroError, bad jobs included, and nothing is called', async () => {
  const frame = (command) => `invalid args \`bytes\` for command \`${command}\`: `;
  const cases = [
    [() => kestro.printTicketBytes([27, 64], 'caja'), 'print_ticket', 'expected a Uint8Array, an ArrayBuffer or a binary string, not an array'],
    [() => kestro.printTicketBytes(undefined, 'caja'), 'print_ticket', 'expected a Uint8Array, an ArrayBuffer or a binary string, not undefined'],
    [() => kestro.printTicketBytes(null, 'caja'), 'print_ticket', 'expected a Uint8Array, an ArrayBuffer or a binary string, not null'],
    [() => kestro.printToIpBytes(new Uint16Array(2), '127.0.0.10', 9100), 'print_to_ip', 'expected a Uint8Array, an ArrayBuffer or a binary string, not a Uint16Array'],
    [() => kestro.printToIpBytes(42, '127.0.0.10', 9100), 'print_to_ip', 'expected a Uint8Array, an ArrayBuffer or a binary string, not a number'],
    [() => kestro.printTicketBytes('Caf\u00e9 3,00 \u20ac', 'caja'), 'print_ticket', 'a binary string holds one byte per character, but character 10 is U+20AC'],
    // The job is the shell's first argument: its error comes before the role's.
    [() => kestro.printTicketBytes({}, undefined), 'print_ticket', 'expected a Uint8Array, an ArrayBuffer or a binary string, not a Object'],
  ];
  for (const [run, command, reason] of cases) {
    calls = [];
    const e = await run().then(() => assert.fail(`resolved: ${reason}`), (x) => x);
    assert.ok(e instanceof kestro.KestroError, `${reason}: ${e}`);
    assert.equal(e.kind, 'args');
    assert.equal(e.call, command);
    assert.equal(e.text, frame(command) + reason);
    assert.deepEqual(kestro.parseArgumentError(e.text), { key: 'bytes', command, reason });
    assert.deepEqual(calls, []);
  }
  // Whatever else a function is given, it rejects (never throws) with a KestroError.
  const odd = [undefined, null, 1n, Symbol('x'), () => 1, {}, [], NaN, '\uD800'];
  const functions = Object.entries(kestro).filter(([name, f]) => typeof f === 'function' && /^[a-z]/.test(name)
    && !['isAvailable', 'parseArgumentError', 'toBase64', 'onJob', 'onPrinterMoved'].includes(name));
  answer = () => {
    throw 'refused';
  };
  for (const [name, f] of functions) {
    for (const value of odd) {
      const outcome = await Promise.resolve()
        .then(() => f(value, value, value))
        .then(() => 'resolved', (e) => e);
      assert.ok(outcome instanceof kestro.KestroError, `${name}(${String(value)}) gave ${String(outcome)}`);
    }
  }
});

test('a strict role rejects where the shell would fall back to the first printer', async () => {
  const printers = [
    { ip: '127.0.0.10', port: 9100, name: 'Caja', role: 'caja' },
    { ip: '127.0.0.11', port: 9100, name: 'Cocina', role: 'cocina' },
  ];
  let list = printers;
  answer = (name) => (name === 'get_printers' ? list : 'Impreso OK en Caja (127.0.0.10)');

  calls = [];
  const e = await kestro.printTicket('x', 'barra', { strict: true }).catch((x) => x);
  assert.ok(e instanceof kestro.KestroError);
  assert.equal(e.kind, 'no_printer_for_role');
  assert.equal(e.text, 'No hay impresora para el rol "barra"');
  assert.equal(e.call, 'print_ticket');
  assert.deepEqual(calls, [['get_printers', {}]], 'nothing printed');

  // Matched byte for byte, as the shell matches: "Cocina" is not "cocina".
  const cases = [
    [() => kestro.printTicket('x', 'cocina', { strict: true }), true],
    [() => kestro.printTicket('x', 'Cocina', { strict: true }), false],
    [() => kestro.printTicket('x', 'cocina', { strict: true, encoding: 'cp858' }), true],
    [() => kestro.printTicketBytes(new Uint8Array([1]), 'caja', { strict: true }), true],
    [() => kestro.printTicketBytes(new Uint8Array([1]), 'barra', { strict: true }), false],
    [() => kestro.printTicket('x', 'barra'), true],  // not strict: the shell's fallback
    [() => kestro.printTicket('x', 'barra', { strict: false }), true],
  ];
  for (const [run, prints] of cases) {
    calls = [];
    const outcome = await run().then(() => 'printed', (x) => x.kind);
    assert.equal(outcome, prints ? 'printed' : 'no_printer_for_role', JSON.stringify(calls));
    assert.equal(calls.some(([name]) => name === 'print_ticket'), prints);
  }
  calls = [];
  await kestro.printTicket('x', 'cocina', { strict: true, encoding: 'cp858' });
  assert.deepEqual(calls.at(-1), ['print_ticket', { text: 'x', encoding: 'cp858', role: 'cocina' }]);

  // An empty list is the shell's to answer, with its own text; a bad role fails as before.
  list = [];
  calls = [];
  await kestro.printTicket('x', 'barra', { strict: true });
  assert.deepEqual(calls.map(([name]) => name), ['get_printers', 'print_ticket']);
  calls = [];
  const missing = await kestro.printTicket('x', undefined, { strict: true }).catch((x) => x);
  assert.equal(missing.kind, 'args');
  assert.deepEqual(calls, []);
});

test('the plain <script> build is the ES module as window.KestroPOS', async () => {
  const { readFileSync } = await import('node:fs');
  const { runInNewContext } = await import('node:vm');
  const { globalBuild } = await import('../make-global.mjs');
  const source = readFileSync(new URL('../kestro.js', import.meta.url), 'utf8');
  const built = readFileSync(new URL('../kestro.global.js', import.meta.url), 'utf8');
  assert.equal(built, globalBuild(source), 'kestro.global.js is stale: run node client/make-global.mjs');

  const sent = [];
  const page = { __kestro: { invoke: async (name, args) => (sent.push([name, args]), 'Impreso OK en Caja (127.0.0.10)') } };
  page.window = page;
  runInNewContext(built, page);
  assert.deepEqual(Object.keys(page.KestroPOS).sort(), Object.keys(kestro).sort());
  assert.equal(await page.KestroPOS.printTicket('x', 'caja'), 'Impreso OK en Caja (127.0.0.10)');
  assert.equal(JSON.stringify(sent), JSON.stringify([['print_ticket', { text: 'x', role: 'caja' }]]));
  const e = await page.KestroPOS.printTicketBytes([1], 'caja').catch((x) => x);
  assert.ok(e instanceof page.KestroPOS.KestroError && e.kind === 'args');
});

test('the README names every function the module exports', async () => {
  const { readFileSync } = await import('node:fs');
  const readme = readFileSync(new URL('../README.md', import.meta.url), 'utf8');
  const table = readme.slice(readme.indexOf('## Functions'), readme.indexOf('## Errors'));
  const named = new Set([...table.matchAll(/^\| `([^`]+)`/gm)].flatMap(([, cell]) => [...cell.matchAll(/\b[A-Za-z]\w*/g)].map(([w]) => w)));
  const listed = (name) => named.has(name) || table.includes(`\`${name}`) || table.includes(`${name}(`);
  const absent = Object.keys(kestro).filter((name) => !listed(name));
  assert.deepEqual(absent, [], 'exports missing from the function table of client/README.md');
});

test('job and move listeners share one wait for events, ask again from `next`, and stop', async () => {
  const job = (state) => ({ id: 'ab12', state, role: 'cocina', printer: 'Cocina', attempts: 1, queued_at: '', last_error: '' });
  const move = { name: 'Cocina', from: '10.0.0.5', to: '10.0.0.9', port: 9100 };
  let release;
  const answers = [
    { next: 1, events: [{ type: 'job', job: job('queued') }], missed: 0 },
    { next: 3, events: [{ type: 'printer_moved', printer: move }, { type: 'job', job: job('printed') }], missed: 0 },
    new Promise((resolve) => { release = () => resolve({ next: 3, events: [], missed: 0 }); }),
  ];
  answer = () => answers.shift();
  const jobs = [];
  const moves = [];
  const heard = new Promise((resolve) => {
    const stopJobs = kestro.onJob((j) => {
      jobs.push(j.state);
      if (j.state === 'printed') resolve(stopJobs);
    });
  });
  const stopMoves = kestro.onPrinterMoved((m) => moves.push(m));
  (await heard)();
  stopMoves();
  release();
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.deepEqual(jobs, ['queued', 'printed']);
  assert.deepEqual(moves, [move]);
  assert.deepEqual(calls, [['next_events', {}], ['next_events', { after: 1 }], ['next_events', { after: 3 }]]);
  assert.throws(() => kestro.onJob('not a function'), TypeError);

  // A page the shell does not tell (not the POS origin) asks once and stops.
  calls = [];
  answer = () => { throw 'Command next_events not allowed by ACL'; };
  const stop = kestro.onJob(() => {});
  await new Promise((resolve) => setTimeout(resolve, 10));
  stop();
  assert.deepEqual(calls, [['next_events', {}]]);
});
