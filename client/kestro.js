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

function classify(name, text) {
  if (text === `Command ${name} not found`) return 'not_found';
  if (text === `Command ${name} not allowed by ACL`) return 'not_allowed';
  if (argumentErrorPattern.test(text)) return 'invalid_args';
  if (Object.values(bridgeTexts).includes(text)) return 'bridge';
  return 'failed';
}

/** A rejected call: `text` is the shell's text, `kind` says who refused it. */
export class KestroError extends Error {
  constructor(name, reason) {
    const text =
      typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : JSON.stringify(reason);
    super(text);
    this.name = 'KestroError';
    this.call = name;
    this.text = text;
    this.kind = classify(name, text);
    this.reason = reason;
  }
}

function bridge() {
  const scope = globalThis.window ?? globalThis;
  const k = scope.__kestro;
  return k && typeof k.invoke === 'function' ? k : null;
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

// The seven commands.

/** Prints `text` on the printer of `role` (or the first printer): "Impreso OK en {name} ({ip})". */
export const printTicket = (text, role) => invoke('print_ticket', { text, role });

/** Prints `text` on ip:port: "Impreso OK en {ip}:{port}". */
export const printToIp = (text, ip, port) => invoke('print_to_ip', { text, ip, port });

/** Prints the test page on ip:port: "Test enviado a {ip}:{port}". */
export const printTest = (ip, port) => invoke('print_test', { ip, port });

/** Pulses the drawer of the "caja" printer (or the first printer): "Cajon abierto". */
export const openDrawer = () => invoke('open_drawer', {});

/** The configured printers, in their order. */
export const getPrinters = () => invoke('get_printers', {});

/** Replaces the whole printer list (and its file): "{n} impresoras configuradas". */
export const setPrinters = (printers) => invoke('set_printers', { printers });

/** Addresses of the local /24 network that accept a connection on `port` (9100 when not given). */
export const scanPrinters = (port) => invoke('scan_printers', port === undefined ? {} : { port });

/**
 * What the printer at ip:port says of itself:
 * { online, cover_open, paper: "ok" | "near_end" | "out", error, drawer_open }.
 * A printer that gives no status rejects with "Error: Sin estado de {address}: ...".
 */
export const printerStatus = (ip, port) => invoke('printer_status', { ip, port });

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
