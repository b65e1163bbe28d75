// The client as a user gets it: `npm pack`, unpacked under node_modules, then
// imported by its name from JavaScript and type-checked from TypeScript.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const client = dirname(dirname(fileURLToPath(import.meta.url)));
let work;
let installed;
let packed;

before(() => {
  work = mkdtempSync(join(tmpdir(), 'kestro-client-'));
  // Offline: packing a folder needs no registry, and nothing here may reach one.
  const out = execFileSync(
    'npm',
    ['pack', '--offline', '--no-update-notifier', '--json', '--pack-destination', work],
    { cwd: client, encoding: 'utf8', env: { ...process.env, npm_config_cache: join(work, 'npm-cache') } },
  );
  packed = JSON.parse(out)[0];
  installed = join(work, 'node_modules', 'kestro-pos-client');
  mkdirSync(installed, { recursive: true });
  execFileSync('tar', ['-xzf', join(work, packed.filename), '-C', installed, '--strip-components=1']);
});

after(() => rmSync(work, { recursive: true, force: true }));

test('npm pack holds the module, its types, the README, the licence and the example, and nothing else', () => {
  assert.equal(packed.name, 'kestro-pos-client');
  assert.deepEqual(packed.files.map((f) => f.path).sort(), [
    'LICENSE',
    'README.md',
    'examples/print-ticket.html',
    'examples/print-ticket.ts',
    'kestro.d.ts',
    'kestro.global.js',
    'kestro.js',
    'package.json',
  ]);
  const manifest = JSON.parse(readFileSync(join(installed, 'package.json'), 'utf8'));
  assert.notEqual(manifest.private, true, 'a private package cannot be published');
  assert.equal(manifest.license, 'Apache-2.0');
  const licence = readFileSync(join(installed, 'LICENSE'), 'utf8');
  assert.equal(licence, readFileSync(join(client, '..', 'LICENSE'), 'utf8'), 'the root LICENSE, unchanged');
});

test('the unpacked package imports by its name', async () => {
  writeFileSync(
    join(work, 'use.mjs'),
    "import { isAvailable, printTicket } from 'kestro-pos-client';\n" +
      'console.log(isAvailable(), typeof printTicket);\n',
  );
  const r = spawnSync(process.execPath, [join(work, 'use.mjs')], { encoding: 'utf8' });
  assert.equal(r.stderr, '');
  assert.equal(r.stdout, 'false function\n');
});

test('an editor finds the types: tsc checks the example and catches misuse', (t) => {
  const tsc = spawnSync('tsc', ['--version'], { encoding: 'utf8' });
  if (tsc.error) return t.skip('tsc is not installed (Debian package node-typescript)');
  const src = join(work, 'src');
  mkdirSync(src);
  copyFileSync(join(installed, 'examples', 'print-ticket.ts'), join(src, 'print-ticket.ts'));
  writeFileSync(
    join(src, 'misuse.ts'),
    `import * as kestro from 'kestro-pos-client';
export const reply: Promise<kestro.PrintTicketReply> = kestro.printTicket('x', 'caja');
// @ts-expect-error a port is a number
kestro.printTest('127.0.0.1', '9100');
// @ts-expect-error the role is required
kestro.printTicket('x');
export function text(e: kestro.KestroErrorOf<'no_printers'>): 'No hay impresoras configuradas' | 'No hay impresora de caja configurada' {
  return e.text;
}
// @ts-expect-error an old name, not a kind
export const old: kestro.KestroErrorKind = 'not_allowed';
export const kinds: kestro.KestroErrorKind[] = ['acl', 'not_found', 'args', 'no_printers', 'printer_address',
  'printer_unreachable', 'printer_write', 'no_status', 'internal', 'bridge', 'page_gone', 'failed',
  'no_printer_for_role'];
export const inside: boolean = kestro.isAvailable();
export const strict: Promise<kestro.PrintTicketReply> = kestro.printTicket('x', 'barra', { strict: true, encoding: 'cp858' });
kestro.printTicketBytes(new ArrayBuffer(2), 'caja', { strict: true });
kestro.printToIpBytes('\\x1b@', '127.0.0.1', 9100);
// @ts-expect-error a job is bytes, not an array of numbers
kestro.printToIpBytes([27, 64], '127.0.0.1', 9100);
export function role(e: kestro.KestroErrorOf<'no_printer_for_role'>): \`No hay impresora para el rol "\${string}"\` {
  return e.text;
}
`,
  );
  writeFileSync(
    join(work, 'tsconfig.json'),
    JSON.stringify({
      compilerOptions: {
        strict: true,
        noEmit: true,
        module: 'node16',
        moduleResolution: 'node16',
        target: 'es2022',
        lib: ['es2022', 'dom'],
        types: [],
      },
      include: ['src'],
    }),
  );
  writeFileSync(join(work, 'package.json'), JSON.stringify({ type: 'module', private: true }));
  const r = spawnSync('tsc', ['-p', work], { encoding: 'utf8' });
  assert.equal(r.stdout + r.stderr, '', 'tsc reported problems');
  assert.equal(r.status, 0);
});
