// Types of the Kestro POS page client (kestro.js).

/** One configured printer; members in this order in every reply. */
export interface PrinterConfig {
  ip: string;
  /** 0 to 65535 */
  port: number;
  name: string;
  /** A station chosen by the page; "caja" drives the cash drawer. */
  role: string;
}

/** What set_printers also accepts for a printer: the four-element array form. */
export type PrinterRecord = PrinterConfig | [ip: string, port: number, name: string, role: string];

export interface WindowSize {
  width: number;
  height: number;
}

// Success texts.
export type PrintTicketReply = `Impreso OK en ${string} (${string})`;
export type PrintToIpReply = `Impreso OK en ${string}:${number}`;
export type PrintTestReply = `Test enviado a ${string}:${number}`;
export type OpenDrawerReply = 'Cajon abierto';
export type SetPrintersReply = `${number} impresoras configuradas`;
/** What a printer reported through the ESC/POS real-time status requests. */
export interface PrinterStatus {
  online: boolean;
  cover_open: boolean;
  paper: 'ok' | 'near_end' | 'out';
  /** A mechanical, cutter or unrecoverable error. */
  error: boolean;
  /** The drawer connector's level: what "open" reads as depends on the drawer. */
  drawer_open: boolean;
}

// Error texts. `string & {}` keeps the listed forms while admitting the
// socket layer's own texts ("... (os error N)"), which come from the system.
type Other = string & {};
export type PoisonedLockText = 'poisoned lock: another task failed inside';
/** What send_to_printer fails with, inside the commands' frames. */
export type SendErrorText =
  | 'IP invalida: invalid socket address syntax'
  | `No se pudo conectar a ${string}: ${string}`
  | 'failed to write whole buffer'
  | Other;
export type PrintTicketError = PoisonedLockText | 'No hay impresoras configuradas' | `Error imprimiendo: ${string}`;
export type PrintToIpError = `Error: ${string}`;
export type PrintTestError = `Error: ${string}`;
/** As PrintTestError; a printer that answers no status gives "Error: Sin estado de {address}: {why}". */
export type PrinterStatusError = `Error: ${string}`;
export type OpenDrawerError =
  | PoisonedLockText
  | 'No hay impresora de caja configurada'
  | 'IP invalida: invalid socket address syntax'
  | `No se pudo conectar: ${string}`
  | Other;
export type SetPrintersError = PoisonedLockText;

// The host's texts.
export type CommandNotFoundText<Name extends string = string> = `Command ${Name} not found`;
export type NotAllowedText<Name extends string = string> = `Command ${Name} not allowed by ACL`;
/** "invalid args `{key}` for command `{command}`: {reason}" */
export type ArgumentErrorText = `invalid args \`${string}\` for command \`${string}\`: ${string}`;
/** The two fixed reasons of an argument error; other reasons describe a type or range mismatch. */
export type ArgumentErrorReason =
  | `command ${string} missing required key ${string}`
  | `command ${string} expected a value for key ${string} but the IPC call used a bytes payload`
  | Other;

export declare const bridgeTexts: Readonly<{
  gone: 'the page that made this call is gone';
  unavailable: 'the shell bridge is not available in this page';
  missing: 'window.__kestro is not available: this page is not running inside Kestro POS';
}>;

/**
 * Who refused a call: the host (`not_found`, `not_allowed`, `invalid_args`),
 * the page bridge (`bridge`), or the command or host function itself (`failed`,
 * with its own text such as "Error imprimiendo: ...").
 */
export type KestroErrorKind = 'not_found' | 'not_allowed' | 'invalid_args' | 'bridge' | 'failed';

export declare class KestroError extends Error {
  constructor(call: string, reason: unknown);
  readonly name: 'KestroError';
  /** The command or host function that was called. */
  readonly call: string;
  /** The rejection text exactly as the shell gave it; also the message. */
  readonly text: string;
  readonly kind: KestroErrorKind;
  /** The rejection value as the bridge gave it. */
  readonly reason: unknown;
}

export declare function parseArgumentError(
  text: string,
): { key: string; command: string; reason: ArgumentErrorReason } | null;

export declare function invoke(name: string, args?: unknown): Promise<unknown>;

/** Rejects with a KestroError whose text is a PrintTicketError, an argument error or a host text. */
export declare function printTicket(text: string, role: string): Promise<PrintTicketReply>;
/** Rejects with a PrintToIpError, an argument error or a host text. */
export declare function printToIp(text: string, ip: string, port: number): Promise<PrintToIpReply>;
/** Rejects with a PrintTestError, an argument error or a host text. */
export declare function printTest(ip: string, port: number): Promise<PrintTestReply>;
/** Rejects with an OpenDrawerError or a host text. */
export declare function openDrawer(): Promise<OpenDrawerReply>;
export declare function getPrinters(): Promise<PrinterConfig[]>;
/** Rejects with a SetPrintersError, an argument error (a bad record) or a host text. */
export declare function setPrinters(printers: PrinterRecord[]): Promise<SetPrintersReply>;
/** Without a port (or with null) the scan probes 9100. Resolves once all 254 probes are over. */
export declare function scanPrinters(port?: number | null): Promise<string[]>;
/** Rejects with a PrinterStatusError, an argument error or a host text. */
export declare function printerStatus(ip: string, port: number): Promise<PrinterStatus>;

export declare function appName(): Promise<string>;
export declare function appVersion(): Promise<string>;
export declare function appIdentifier(): Promise<string>;
export declare function windowTitle(): Promise<string>;
export declare function windowInnerSize(): Promise<WindowSize>;
export declare function windowScaleFactor(): Promise<number>;
/** Rejects when the address is outside the open rule (mailto:, tel:, http://, https://). */
export declare function shellOpen(url: string): Promise<null>;

export declare const app: Readonly<{
  name: typeof appName;
  version: typeof appVersion;
  identifier: typeof appIdentifier;
}>;
export declare const win: Readonly<{
  title: typeof windowTitle;
  innerSize: typeof windowInnerSize;
  scaleFactor: typeof windowScaleFactor;
}>;
export declare const shell: Readonly<{ open: typeof shellOpen }>;

declare global {
  interface Window {
    /** The shell's page bridge; present only inside Kestro POS. */
    readonly __kestro?: { invoke(name: string, args?: unknown): Promise<unknown> };
  }
}
