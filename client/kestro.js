// Kestro POS page client: one function per shell command and host function,
// over the shell's single page global, window.__kestro.invoke(name, args).
//
// Every function returns a promise. It resolves with the shell's reply value
// and rejects with a KestroError whose `text` is the shell's rejection text,
// exactly as the shell wrote it (Spanish for the commands' own failures).

/** Rejection texts of the page bridge itself and of this module. */
export const bridgeTexts = Object.freeze({
  gone: 'the page that made this call is gone',
  unavailable: 'the shell bridge is not available in this page',
  missing: 'window.__kestro is not available: this page is not running inside Kestro POS',
});

const argumentErrorPattern = /^invalid args `([^`]*)` for command `([^`]*)`: ([\s\S]*)$/;

/**
 * Splits an argument error ("invalid args `{}` for command `{}`: {}") into its
 * key, command and reason; null for any other text.
 */
export function parseArgumentError(text) {
  const m = argumentErrorPattern.exec(String(text));
  return m ? { key: m[1], command: m[2], reason: m[3] } : null;
}

// The frame each printing command puts around what send_to_printer said.
const sendFrames = {
  print_ticket: 'Error imprimiendo: ',
  print_to_ip: 'Error: ',
  print_to_queue: 'Error: ',
  print_test: 'Error: ',
  printer_status: 'Error: ',
};
// The shell's own faults: none is the page's or a printer's doing.
const internalTexts = ['poisoned lock: another task failed inside', 'Error: busqueda de impresoras no disponible'];

// What went wrong between the shell and the printer, from the text below the frame.
function printerKind(inner) {
  const queue = queueKind(inner);
  if (queue) return queue;
  if (inner.startsWith('IP invalida: ')) return 'printer_address';
  if (inner.startsWith('No se pudo conectar')) return 'printer_unreachable';
  if (inner.startsWith('Sin estado de ')) return 'no_status';
  return 'printer_write';
}

// What a system printer queue said, from the text below the frame; null for other texts.
function queueKind(inner) {
  if (/^La cola [\s\S]* no existe$/.test(inner)) return 'queue_missing';
  if (/^La cola [\s\S]* esta pausada$/.test(inner)) return 'queue_paused';
  if (/^La cola [\s\S]* rechazo el trabajo(: |$)/.test(inner)) return 'queue_refused';
  if (inner.startsWith('El trabajo sigue en la cola ')) return 'queue_held';
  if (inner.startsWith('No se pudo usar la cola ')) return 'queue_unavailable';
  return null;
}

// The client's own refusal of a strict role (see printTicket): the shell never says it.
const noPrinterForRole = (role) => `No hay impresora para el rol ${JSON.stringify(role)}`;
const noPrinterForRolePattern = /^No hay impresora para el rol "/;

function classify(name, text) {
  if (text === `Command ${name} not found`) return 'not_found';
  if (text === `Command ${name} not allowed by ACL`) return 'acl';
  if (text === bridgeTexts.gone) return 'page_gone';
  if (text === bridgeTexts.unavailable || text === bridgeTexts.missing) return 'bridge';
  if (argumentErrorPattern.test(text) || text.startsWith('invalid args: ')) return 'args';
  if (internalTexts.includes(text) || text.startsWith('Error interno') || text.startsWith('internal error: '))
    return 'internal';
  if (name === 'print_ticket' && text === 'No hay impresoras configuradas') return 'no_printers';
  if (name === 'print_ticket' && noPrinterForRolePattern.test(text)) return 'no_printer_for_role';
  if (name === 'open_drawer') {
    if (text === 'No hay impresora de caja configurada') return 'no_printers';
    // The drawer's own connect text has no address; after it, the socket's own texts.
    return printerKind(text);
  }
  // The system's own text when its spooler cannot be asked.
  if (name === 'list_system_printers' && text.startsWith('Error: ')) return 'queue_unavailable';
  const frame = sendFrames[name];
  if (frame && text.startsWith(frame)) return printerKind(text.slice(frame.length));
  return 'failed';
}

// A rejection value that is neither a text nor an Error, as one line of text.
function describeReason(reason) {
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

/** A rejected call: `text` is the shell's text, `kind` says what went wrong. */
export class KestroError extends Error {
  constructor(name, reason) {
    const text =
      typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : describeReason(reason);
    super(text);
    this.name = 'KestroError';
    this.call = name;
    this.text = text;
    this.kind = classify(String(name), text);
    this.reason = reason;
  }
}

function bridge() {
  const scope = globalThis.window ?? globalThis;
  const k = scope.__kestro;
  return k && typeof k.invoke === 'function' ? k : null;
}

/** True when this page runs inside the shell and can call its commands. */
export function isAvailable() {
  return bridge() !== null;
}

/** Calls any command or host function by name; the other functions use this. */
export async function invoke(name, args = {}) {
  const k = bridge();
  if (!k) throw new KestroError(name, bridgeTexts.missing);
  try {
    return await k.invoke(name, args);
  } catch (reason) {
    throw new KestroError(name, reason);
  }
}

// Checks made here, before the call, give the text the shell itself would give
// for the same arguments. Anything whose text cannot be told here for certain
// (a fraction, an integer beyond 2^53, a string with a lone surrogate, a value
// JSON cannot write) goes to the shell, which answers for itself.

// The shell's description of a value as the page's JSON carries it; null when unsure.
function described(wire) {
  const value = JSON.parse(wire);
  if (value === null) return 'null';
  if (typeof value === 'boolean') return `boolean \`${wire}\``;
  if (typeof value === 'number') return /^-?[0-9]+$/.test(wire) ? `integer \`${wire}\`` : null;
  if (typeof value === 'string') return isWellFormed(value) ? `string ${wire}` : null;
  return Array.isArray(value) ? 'sequence' : 'map';
}

const isWellFormed = (s) => !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(s);

// JSON text of a value as the bridge sends it; undefined when the key would be
// dropped; null when JSON cannot write it (the shell's bridge then answers).
function wireText(value) {
  try {
    return JSON.stringify(value);
  } catch {
    return null;
  }
}

// The argument error for `key` of `command`, or null when the value decodes (or may).
function argumentProblem(command, key, type, value) {
  const frame = `invalid args \`${key}\` for command \`${command}\`: `;
  if (type === 'string' && typeof value === 'string') return null;
  const wire = wireText(value);
  if (wire === null) return null;
  if (wire === undefined) {
    if (type === 'optional port') return null;
    return `${frame}command ${command} missing required key ${key}`;
  }
  // The list's own reader answers for its records, and the shell for each address.
  if (type === 'printers' || type === 'addresses') return null;
  if (type === 'optional port' && wire === 'null') return null;
  const what = described(wire);
  if (what === null) return null;
  if (type === 'string') return `${frame}invalid type: ${what}, expected a string`;
  if (what.startsWith('integer ')) {
    const n = BigInt(wire);
    return n >= 0n && n <= 65535n ? null : `${frame}invalid value: ${what}, expected u16`;
  }
  return `${frame}invalid type: ${what}, expected u16`;
}

// Calls `command` unless one of its arguments, checked in the shell's order, would be refused,
// or `precheck` (when given) rejects once the arguments passed.
async function call(command, keys, args, precheck) {
  for (const [key, type] of keys) {
    const problem = argumentProblem(command, key, type, args[key]);
    if (problem !== null) throw new KestroError(command, problem);
  }
  if (precheck) await precheck();
  return invoke(command, args);
}

// The commands.

// printTicket's third argument: an encoding name, or { encoding, strict }.
function ticketOptions(options) {
  if (options === null || typeof options !== 'object') return { encoding: options, strict: false };
  return { encoding: options.encoding, strict: options.strict === true };
}

// A text job as UTF-8, or converted to `encoding` when one is given; the shell
// answers for the encoding's name itself.
const textJob = (text, encoding) => (encoding === undefined ? { text } : { text, encoding });

// With a strict role the page gets no_printer_for_role where the shell would fall
// back to the first printer. Decided here, from the list the shell holds, so that
// the shell's own rule and texts stay as they are; an empty list is left to the
// shell, which says "No hay impresoras configuradas".
const strictRole = (strict, role) =>
  strict
    ? async () => {
        const printers = await getPrinters();
        if (printers.length > 0 && !printers.some((p) => p.role === role))
          throw new KestroError('print_ticket', noPrinterForRole(role));
      }
    : undefined;

/**
 * Prints `text` on the printer of `role` (or the first printer): "Impreso OK en {name} ({ip})".
 * `options` is an encoding name ("cp437", "cp850", "cp858", "cp1252", "iso-8859-15"), for which
 * the shell converts the text to that code page and selects it on the printer, or
 * { encoding, strict }: with strict: true a role no printer has rejects with
 * no_printer_for_role instead of printing on the first printer.
 */
export const printTicket = (text, role, options) => {
  const { encoding, strict } = ticketOptions(options);
  return call('print_ticket', [['text', 'string'], ['role', 'string']], { ...textJob(text, encoding), role },
    strictRole(strict, role));
};

/** Prints `text` on ip:port: "Impreso OK en {ip}:{port}". `encoding` as for printTicket. */
export const printToIp = (text, ip, port, encoding) =>
  call('print_to_ip', [['text', 'string'], ['ip', 'string'], ['port', 'port']], {
    ...textJob(text, encoding),
    ip,
    port,
  });

// The bytes of a job: a Uint8Array (a Node Buffer is one), an ArrayBuffer, or a
// binary string, one character per byte (U+0000 to U+00FF), as some layout
// libraries return. Throws a TypeError naming what is wrong.
function jobBytes(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (typeof bytes === 'string') {
    const out = new Uint8Array(bytes.length);
    for (let i = 0; i < bytes.length; ++i) {
      const c = bytes.charCodeAt(i);
      if (c > 0xff) {
        const code = c.toString(16).toUpperCase().padStart(4, '0');
        throw new TypeError(`a binary string holds one byte per character, but character ${i} is U+${code}`);
      }
      out[i] = c;
    }
    return out;
  }
  const what =
    bytes === null || bytes === undefined
      ? String(bytes)
      : Array.isArray(bytes)
        ? 'an array'
        : typeof bytes === 'object'
          ? `a ${bytes.constructor?.name ?? 'plain object'}`
          : `a ${typeof bytes}`;
  throw new TypeError(`expected a Uint8Array, an ArrayBuffer or a binary string, not ${what}`);
}

/**
 * Standard base64 with padding, as the shell's `bytes` argument takes it, of a Uint8Array, an
 * ArrayBuffer or a binary string; throws a TypeError for anything else.
 */
export function toBase64(bytes) {
  const data = jobBytes(bytes);
  let binary = '';
  // In slices, so a large job does not overflow the argument list.
  for (let i = 0; i < data.length; i += 0x8000)
    binary += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
  return btoa(binary);
}

// The `bytes` argument of `command`, or a KestroError of kind args, in the shell's frame.
function bytesArgument(command, bytes) {
  try {
    return toBase64(bytes);
  } catch (e) {
    if (!(e instanceof TypeError)) throw e;
    throw new KestroError(command, `invalid args \`bytes\` for command \`${command}\`: ${e.message}`);
  }
}

/**
 * Prints the page's own job (a receipt encoder's output, say) on the printer of `role`,
 * byte for byte: nothing is added before or after it. `options.strict` as for printTicket.
 */
export const printTicketBytes = async (bytes, role, options) =>
  call('print_ticket', [['role', 'string']], { bytes: bytesArgument('print_ticket', bytes), role },
    strictRole(ticketOptions(options).strict, role));

/** Prints the page's own job on ip:port, byte for byte. */
export const printToIpBytes = async (bytes, ip, port) =>
  call('print_to_ip', [['ip', 'string'], ['port', 'port']], { bytes: bytesArgument('print_to_ip', bytes), ip, port });

/**
 * Prints `text` in the system printer queue `queue` (a USB printer installed with its maker's
 * driver, by the queue's name as the system shows it), raw: "Impreso OK en {queue}" once the
 * system reports the whole job printed. `encoding` as for printTicket.
 */
export const printToQueue = (text, queue, encoding) =>
  call('print_to_queue', [['text', 'string'], ['queue', 'string']], { ...textJob(text, encoding), queue });

/** Prints the page's own job in the system printer queue `queue`, byte for byte. */
export const printToQueueBytes = async (bytes, queue) =>
  call('print_to_queue', [['queue', 'string']], { bytes: bytesArgument('print_to_queue', bytes), queue });

/** The system's printer queues, [{ name, default }], for a printer record's `queue`. */
export const listSystemPrinters = () => invoke('list_system_printers', {});

/** Prints the test page on ip:port: "Test enviado a {ip}:{port}". */
export const printTest = (ip, port) => call('print_test', [['ip', 'string'], ['port', 'port']], { ip, port });

/** Pulses the drawer of the "caja" printer (or the first printer): "Cajon abierto". */
export const openDrawer = () => invoke('open_drawer', {});

/** The configured printers, in their order. */
export const getPrinters = () => invoke('get_printers', {});

/** Replaces the whole printer list (and its file): "{n} impresoras configuradas". */
export const setPrinters = (printers) => call('set_printers', [['printers', 'printers']], { printers });

/** Addresses of the local /24 network that accept a connection on `port` (9100 when not given). */
export const scanPrinters = (port) =>
  call('scan_printers', [['port', 'optional port']], port === undefined ? {} : { port });

/**
 * What the printer at ip:port says of itself:
 * { online, cover_open, paper: "ok" | "near_end" | "out", error, drawer_open }.
 * A printer that gives no status rejects with "Error: Sin estado de {address}: ...".
 */
export const printerStatus = (ip, port) =>
  call('printer_status', [['ip', 'string'], ['port', 'port']], { ip, port });

/**
 * What the printer at each address says of itself (ESC/POS GS I), and the
 * address's MAC from the system's neighbour table, in the order given:
 * [{ ip, port, maker, model, serial, mac }], null for what is not known. The
 * port is 9100 unless given. Nothing is printed. A record given to setPrinters
 * with `mac` is followed when the router gives that printer another address.
 */
export const identifyPrinters = (addresses, port) =>
  call('identify_printers', [['addresses', 'addresses'], ['port', 'optional port']],
    port === undefined ? { addresses } : { addresses, port });

/**
 * What the system knows of its queue `queue`, without asking the printer:
 * { queue, paused, accepting, offline, jobs_waiting, message }.
 */
export const queueStatus = (queue) => call('printer_status', [['queue', 'string']], { queue });

// The outbox: a job stored on the till and sent until it prints (see the README).

/**
 * Stores a ticket for the printer of `role` and resolves with its id, `{ id }`, once it is on
 * the till's disk, before anything is sent. `ticket` is a text (with an optional `encoding`,
 * as for printTicket) or the page's own job as a Uint8Array or an ArrayBuffer, byte for byte.
 */
export const queueTicket = async (ticket, role, encoding) =>
  typeof ticket === 'string'
    ? call('queue_ticket', [['text', 'string'], ['role', 'string']], { ...textJob(ticket, encoding), role })
    : call('queue_ticket', [['role', 'string']], { bytes: bytesArgument('queue_ticket', ticket), role });

/** The job's record: { id, state, role, printer, attempts, queued_at, last_error }. */
export const jobStatus = (id) => call('job_status', [['id', 'string']], { id });
/** The jobs not yet printed, oldest first, then the last finished ones, newest first. */
export const listJobs = () => invoke('list_jobs', {});
/** Sends a held, cancelled or finished job again, or a waiting one without its pause. */
export const retryJob = (id) => call('retry_job', [['id', 'string']], { id });
/** Cancels a queued or held job. */
export const cancelJob = (id) => call('cancel_job', [['id', 'string']], { id });

// Events: what the shell tells the page unasked. One wait at a time per page,
// shared by every listener, started by the first and ended after the last.

const listeners = new Map([
  ['job', new Set()],
  ['printer_moved', new Set()],
]);
let listening = false;
const anyListener = () => [...listeners.values()].some((set) => set.size > 0);
const pauseFor = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function listen() {
  if (listening) return;
  listening = true;
  let after; // left out at first: the events from now on
  let pause = 0;
  let over = false;
  while (!over && anyListener()) {
    let answer;
    try {
      answer = await invoke('next_events', after === undefined ? {} : { after });
    } catch (e) {
      // Not the POS origin's page, no bridge, or a shell without events: nothing will come.
      if (e.kind === 'acl' || e.kind === 'not_found' || e.kind === 'bridge' || e.kind === 'page_gone') {
        over = true;
      } else {
        pause = Math.min(pause === 0 ? 500 : pause * 2, 30000);
        await pauseFor(pause);
      }
      continue;
    }
    pause = 0;
    after = answer.next;
    for (const event of answer.events) {
      const member = event.type === 'job' ? event.job : event.printer;
      for (const handler of [...(listeners.get(event.type) ?? [])]) {
        try {
          handler(member);
        } catch (e) {
          // One listener's fault is the page's to see, and the others still hear.
          setTimeout(() => {
            throw e;
          });
        }
      }
    }
  }
  listening = false;
  // A listener added while the last wait was ending.
  if (!over && anyListener()) listen();
}

function subscribe(type, handler) {
  if (typeof handler !== 'function') throw new TypeError(`the ${type} listener must be a function`);
  const set = listeners.get(type);
  set.add(handler);
  listen();
  return () => {
    set.delete(handler);
  };
}

/**
 * Calls `handler(job)` on every state change of an outbox job (the record jobStatus gives), as it
 * happens, without polling; only pages of the POS origin are told. Returns a function that stops it.
 */
export const onJob = (handler) => subscribe('job', handler);

/**
 * Calls `handler({ name, from, to, port })` when a printer with a `mac` was found at a new address
 * and the list took it (getPrinters shows it). Returns a function that stops it.
 */
export const onPrinterMoved = (handler) => subscribe('printer_moved', handler);

// Host functions.

export const appName = () => invoke('app.name', {});
export const appVersion = () => invoke('app.version', {});
export const appIdentifier = () => invoke('app.identifier', {});
export const windowTitle = () => invoke('window.title', {});
/** The window's inner size in logical pixels: { width, height }. */
export const windowInnerSize = () => invoke('window.inner_size', {});
export const windowScaleFactor = () => invoke('window.scale_factor', {});
/** Opens a mailto:, tel:, http: or https: address with the system's default handler. */
export const shellOpen = (url) => invoke('shell.open', { url });

/** The same functions grouped as the shell names them. */
export const app = Object.freeze({ name: appName, version: appVersion, identifier: appIdentifier });
export const win = Object.freeze({ title: windowTitle, innerSize: windowInnerSize, scaleFactor: windowScaleFactor });
export const shell = Object.freeze({ open: shellOpen });
