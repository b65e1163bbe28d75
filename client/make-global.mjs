// Writes kestro.global.js, the client for a plain <script> tag, from the ES
// module kestro.js: the same code inside one function, its exports gathered in
// window.KestroPOS. The package test checks that the committed file is what this
// writes, so the two cannot drift.
//   usage: node make-global.mjs [--check]
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export function globalBuild(source) {
  const names = [];
  const body = source.replace(/^export (const|function|async function|class) ([A-Za-z_$][\w$]*)/gm, (_, kind, name) => {
    names.push(name);
    return `${kind} ${name}`;
  });
  if (/^export /m.test(body)) throw new Error('kestro.js has an export this build does not know');
  // Not indented: a template literal over several lines must keep its text.
  return `// Generated from kestro.js by make-global.mjs: edit kestro.js, then run \`node make-global.mjs\`.
// The Kestro POS page client for a plain <script src="kestro.global.js"> tag: the
// same functions as the ES module, as window.KestroPOS.
(function () {
'use strict';
${body}
globalThis.KestroPOS = Object.freeze({ ${names.join(', ')} });
})();
`;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const built = globalBuild(readFileSync(join(here, 'kestro.js'), 'utf8'));
  const target = join(here, 'kestro.global.js');
  if (process.argv[2] === '--check') {
    if (readFileSync(target, 'utf8') !== built) {
      console.error('kestro.global.js is not what make-global.mjs writes: run node make-global.mjs');
      process.exit(1);
    }
  } else {
    writeFileSync(target, built);
  }
}
