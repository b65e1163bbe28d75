// Types of the Kestro POS page client (kestro.js).

/** One configured printer; members in this order in every reply. */
export interface PrinterConfig {
  ip: string;
  /** 0 to 65535 */
  port: number;
  name: string;
  /** A station chosen by the page; "caja" drives the cash drawer. */
  role: string;
  /**
   * A system printer queue (a USB printer behind its maker's driver), by its name as
   * listSystemPrinters gives it: jobs go there and `ip` and `port` are not used.
   * Present only when set.
   */
  queue?: string;
  /**
   * The printer's MAC ("02:00:5e:10:00:21", as identifyPrinters gives it): a ticket for a
   * printer that is not at `ip` looks for it by this MAC, and if it is found at one new
   * address prints there and keeps that address. Present only when set.
   */
  mac?: string | null;
}

/** What identifyPrinters learnt of one address; null for what is not known. */
export interface PrinterIdentity {
  ip: string;
  port: number;
  maker: string | null;
  model: string | null;
  serial: string | null;
  mac: string | null;
}

/**
 * What set_printers also accepts for a printer: the four-element array form, and a queue
 * printer without its unused address (the file still gets `"ip": ""` and `"port": 0`).
 */
export type PrinterRecord =
  | PrinterConfig
  | { name: string; role: string; queue: string; ip?: string; port?: number }
  | [ip: string, port: number, name: string, role: string];

/** One of the system's printer queues. */
export interface SystemPrinter {
  name: string;
  /** The system's default printer. */
  default: boolean;
}

/** What the system knows of one of its queues (printer_status with `queue`). */
export interface QueueStatus {
  queue: string;
  /** Stopped by an administrator: no job is sent to it. */
  paused: boolean;
  /** Takes new jobs. */
  accepting: boolean;
  /** The system reports its device offline or unreachable. */
  offline: boolean;
  jobs_waiting: number;
  /** The system's last word on the queue, in its own language; "" when none. */
  message: string;
}

export interface WindowSize {
  width: number;
  height: number;
}

// Success texts.
export type PrintTicketReply = `Impreso OK en ${string} (${string})`;
export type PrintToIpReply = `Impreso OK en ${string}:${number}`;
export type PrintToQueueReply = `Impreso OK en ${string}`;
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
  /** The printer took no byte for 10 seconds (paper out, a jammed spooler). */
  | 'write timed out'
  | Other;
export type PrintTicketError = PoisonedLockText | 'No hay impresoras configuradas' | `Error imprimiendo: ${string}`;
export type PrintToIpError = `Error: ${string}`;
/** What a system printer queue fails with, inside the commands' frames. */
export type QueueErrorText =
  | `La cola ${string} no existe`
  | `La cola ${string} esta pausada`
  | `La cola ${string} rechazo el trabajo: ${string}`
  /** Taken, but not reported printed within 10 seconds: it may still print. */
  | `El trabajo sigue en la cola ${string} sin imprimir: ${string}`
  | `No se pudo usar la cola ${string}: ${string}`;
export type PrintToQueueError = `Error: ${string}`;
export type PrintTestError = `Error: ${string}`;
/** As PrintTestError; a printer that answers no status gives "Error: Sin estado de {address}: {why}". */
export type PrinterStatusError = `Error: ${string}`;
export type OpenDrawerError =
  | PoisonedLockText
  | 'No hay impresora de caja configurada'
  | 'IP invalida: invalid socket address syntax'
  | `No se pudo conectar: ${string}`
  | 'write timed out'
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
 * The texts each `kind` of a KestroError covers. A page branches on `kind`;
 * `text` (also the error's `message`) stays exactly what the shell said.
 */
export interface KestroErrorTexts {
  /**
   * The calling page is not one of the POS origin's own pages (a foreign
   * frame, a sandboxed or data: frame), so the shell refused the call:
   * "Command {name} not allowed by ACL".
   */
  acl: NotAllowedText;
  /** No command or host function has that name: "Command {name} not found". */
  not_found: CommandNotFoundText;
  /**
   * An argument is missing, of the wrong type or out of range; nothing was
   * printed, locked or saved. "invalid args `{key}` for command `{command}`: {reason}"
   * (parseArgumentError splits it), for example
   * "invalid args `role` for command `print_ticket`: command print_ticket missing required key role" or
   * "invalid args `port` for command `print_to_ip`: invalid type: string \"9100\", expected u16";
   * also the whole call's "invalid args: the arguments are not valid JSON",
   * "invalid args: recursion limit exceeded (more than 128 levels)" and
   * "invalid args: the byte payload is not valid base64". The checks this
   * client makes before a call give these same texts.
   */
  args: ArgumentErrorText | `invalid args: ${string}`;
  /**
   * This client's own refusal of a strict role (`{ strict: true }`) that no
   * configured printer has, exactly as written: `No hay impresora para el rol "{role}"`.
   * Nothing was printed; the shell itself would have printed on the first printer.
   */
  no_printer_for_role: `No hay impresora para el rol "${string}"`;
  /**
   * The printer list is empty: "No hay impresoras configuradas" (print_ticket),
   * "No hay impresora de caja configurada" (open_drawer).
   */
  no_printers: 'No hay impresoras configuradas' | 'No hay impresora de caja configurada';
  /**
   * The printer's ip and port do not make a socket address; nothing was sent.
   * "Error imprimiendo: IP invalida: invalid socket address syntax" (print_ticket),
   * "Error: IP invalida: invalid socket address syntax" (print_to_ip, print_test, printer_status),
   * "IP invalida: invalid socket address syntax" (open_drawer).
   */
  printer_address:
    | 'Error imprimiendo: IP invalida: invalid socket address syntax'
    | 'Error: IP invalida: invalid socket address syntax'
    | 'IP invalida: invalid socket address syntax';
  /**
   * No connection within 5 seconds, or the connection was refused; nothing was
   * printed. "Error imprimiendo: No se pudo conectar a {ip}:{port}: {reason}"
   * (print_ticket), "Error: No se pudo conectar a {ip}:{port}: {reason}"
   * (print_to_ip, print_test, printer_status), "No se pudo conectar: {reason}" (open_drawer); the
   * reason is "connection timed out" or the system's "{message} (os error {n})".
   */
  printer_unreachable:
    | `Error imprimiendo: No se pudo conectar a ${string}: ${string}`
    | `Error: No se pudo conectar a ${string}: ${string}`
    | `No se pudo conectar: ${string}`;
  /**
   * Connected, but the job did not go through whole (the printer reset the
   * connection or stopped reading); part of it may have been printed.
   * "Error imprimiendo: {reason}" (print_ticket), "Error: {reason}" (print_to_ip,
   * print_test), "{reason}" alone (open_drawer), where the reason is
   * "failed to write whole buffer" or the system's "{message} (os error {n})".
   */
  printer_write: `Error imprimiendo: ${string}` | `Error: ${string}` | Other;
  /**
   * printer_status connected, but no status came back: the printer does not
   * answer status requests, closed the connection, or the request could not be
   * sent. "Error: Sin estado de {ip}:{port}: {why}".
   */
  no_status: `Error: Sin estado de ${string}: ${string}`;
  /** The system has no printer queue of that name: "La cola {queue} no existe" in the command's frame. */
  queue_missing: `Error imprimiendo: La cola ${string} no existe` | `Error: La cola ${string} no existe` | `La cola ${string} no existe`;
  /** The queue is paused by its administrator; nothing was sent: "La cola {queue} esta pausada". */
  queue_paused:
    | `Error imprimiendo: La cola ${string} esta pausada`
    | `Error: La cola ${string} esta pausada`
    | `La cola ${string} esta pausada`;
  /** The system refused the job or gave it up: "La cola {queue} rechazo el trabajo: {why}". */
  queue_refused: `Error imprimiendo: La cola ${string}` | `Error: La cola ${string}` | `La cola ${string}`;
  /**
   * The system took the whole job but did not report it printed within 10 seconds (the
   * printer is off, unplugged or out of paper): it stays in the queue and prints when the
   * printer is back, so printing it again may give a copy. "El trabajo sigue en la cola
   * {queue} sin imprimir: {the system's reason}".
   */
  queue_held: `Error imprimiendo: El trabajo sigue en la cola ${string}` | `Error: El trabajo sigue en la cola ${string}` | `El trabajo sigue en la cola ${string}`;
  /**
   * The system's spooler could not be asked: "No se pudo usar la cola {queue}: {why}",
   * or list_system_printers' "Error: {why}".
   */
  queue_unavailable: `Error imprimiendo: No se pudo usar la cola ${string}` | `Error: ${string}` | `No se pudo usar la cola ${string}`;
  /**
   * The shell's own fault, neither the page's nor the printer's; a restart of
   * the shell clears it. "poisoned lock: another task failed inside",
   * "Error interno", "Error interno: {what}", "internal error: {what}" and
   * "Error: busqueda de impresoras no disponible".
   */
  internal:
    | PoisonedLockText
    | 'Error interno'
    | `Error interno: ${string}`
    | `internal error: ${string}`
    | 'Error: busqueda de impresoras no disponible';
  /**
   * The page cannot reach the shell: it is not running inside Kestro POS
   * ("window.__kestro is not available: this page is not running inside Kestro POS"),
   * or the shell's bridge did not take the call
   * ("the shell bridge is not available in this page").
   */
  bridge: (typeof bridgeTexts)['missing'] | (typeof bridgeTexts)['unavailable'];
  /**
   * The call came through a function kept from a page that has since been
   * left or reloaded: "the page that made this call is gone". Nothing ran.
   */
  page_gone: (typeof bridgeTexts)['gone'];
  /**
   * Any other refusal, with its own text: shell.open's
   * "address `{url}` does not match the open rule {rule}", or the system's
   * text when no program opens the address.
   */
  failed: Other;
}

/** What went wrong, for a page to branch on; KestroErrorTexts lists the texts of each. */
export type KestroErrorKind = keyof KestroErrorTexts;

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

/** A KestroError of one kind, with the texts of that kind: `KestroErrorOf<'no_printers'>`. */
export type KestroErrorOf<K extends KestroErrorKind> = KestroError & {
  readonly kind: K;
  readonly text: KestroErrorTexts[K];
};

/** True when the page runs inside Kestro POS and can call its commands; never waits. */
export declare function isAvailable(): boolean;

export declare function parseArgumentError(
  text: string,
): { key: string; command: string; reason: ArgumentErrorReason } | null;

/**
 * What order is kept: the shell takes the page's commands one at a time, in the
 * order they were called, off the window's own thread: it decodes them, reads
 * and replaces the printer list and chooses each job's printer in that order (so
 * a ticket after a `setPrinters` uses the new list). Each printer then has a lane
 * of its own: its jobs (tickets, direct prints, test pages, status requests,
 * drawer pulses) run one at a time in call order, and jobs for different
 * printers run side by side, so their promises may settle out of call order. A
 * stalled kitchen printer holds up only the kitchen: `getPrinters`,
 * `setPrinters`, the drawer and other printers answer at once. A printer that
 * takes no byte for 10 seconds fails its job with "write timed out" inside the
 * command's frame (for example "Error imprimiendo: write timed out"), and one
 * that does not answer fails it within 5 seconds. Each promise settles exactly
 * once. `scanPrinters` only starts in that order; its scan runs apart. Host
 * functions (`app`, `win`, `shellOpen`) answer at once.
 */
export declare function invoke(name: string, args?: unknown): Promise<unknown>;

/** The code pages a text job can be converted to (the names match exactly). */
export type Encoding = 'cp437' | 'cp850' | 'cp858' | 'cp1252' | 'iso-8859-15';

/** printTicket's options: the code page, and whether a role no printer has is refused. */
export interface TicketOptions {
  encoding?: Encoding;
  /**
   * Reject with a `no_printer_for_role` KestroError, and print nothing, when no
   * printer has this role; decided from getPrinters() just before the call.
   */
  strict?: boolean;
}

/**
 * A job's bytes: a Uint8Array (a Node Buffer is one), an ArrayBuffer, or a binary
 * string with one byte per character (U+0000 to U+00FF).
 */
export type JobBytes = Uint8Array | ArrayBuffer | string;

/**
 * Rejects with a KestroError whose text is a PrintTicketError, an argument error or a host text.
 * With `encoding`, a character the code page lacks prints as "?".
 */
export declare function printTicket(
  text: string,
  role: string,
  options?: Encoding | TicketOptions,
): Promise<PrintTicketReply>;
/** Rejects with a PrintToIpError, an argument error or a host text. */
export declare function printToIp(text: string, ip: string, port: number, encoding?: Encoding): Promise<PrintToIpReply>;
/** Standard base64 with padding; throws a TypeError for anything but JobBytes. */
export declare function toBase64(bytes: JobBytes): string;
/**
 * Sends `bytes` exactly as they are (at most 16 MiB): the job must bring its own
 * initialise and cut. Rejects as printTicket does; a value that is not JobBytes
 * rejects with an `args` KestroError before the call.
 */
export declare function printTicketBytes(
  bytes: JobBytes,
  role: string,
  options?: Pick<TicketOptions, 'strict'>,
): Promise<PrintTicketReply>;
/** Sends `bytes` exactly as they are to ip:port. Rejects as printToIp does. */
export declare function printToIpBytes(bytes: JobBytes, ip: string, port: number): Promise<PrintToIpReply>;
/**
 * Prints in the system printer queue `queue`, raw, with the same framing as printToIp.
 * Resolves once the system reports the whole job printed. Rejects with a PrintToQueueError
 * (a QueueErrorText in its frame), an argument error or a host text.
 */
export declare function printToQueue(text: string, queue: string, encoding?: Encoding): Promise<PrintToQueueReply>;
/** Sends `bytes` exactly as they are to the queue. Rejects as printToQueue does. */
export declare function printToQueueBytes(bytes: JobBytes, queue: string): Promise<PrintToQueueReply>;
/** The system's printer queues, in its order; rejects with "Error: {the system's text}". */
export declare function listSystemPrinters(): Promise<SystemPrinter[]>;
/** Rejects with "Error: La cola {queue} no existe", "Error: No se pudo usar la cola {queue}: {why}" or an argument error. */
export declare function queueStatus(queue: string): Promise<QueueStatus>;
/** Rejects with a PrintTestError, an argument error or a host text. */
/** Where an outbox job stands. */
export type JobState = 'queued' | 'sending' | 'printed' | 'delivered' | 'held' | 'cancelled';

/** An outbox job as job_status, list_jobs, retry_job and cancel_job give it. */
export interface Job {
  id: string;
  /**
   * `printed`: the printer answered after the job; `delivered`: it took every byte but never answers,
   * or, for a printer behind a system queue, the system took the job (it prints it later when
   * `last_error` says the job is still in the queue; sending it again may print it twice).
   */
  state: JobState;
  role: string;
  /** The name of the printer it is meant for now (another of its role after a move). */
  printer: string;
  attempts: number;
  /** UTC, as 2025-05-01T20:14:03.123Z. */
  queued_at: string;
  /** Why the last attempt failed; empty once it printed; for a delivered queue job, why the system holds it. */
  last_error: string;
}

export type OutboxUnavailableText = `Error: cola de impresion no disponible: ${string}`;
export type OutboxFullText = `Error: la cola de impresion esta llena (${string})`;
export type QueueTicketError = OutboxUnavailableText | OutboxFullText | PoisonedLockText | 'No hay impresoras configuradas';
export type JobError = OutboxUnavailableText | `Error: ${string}`;

/**
 * Stores a ticket for the printer of `role` and resolves with its id once it is on the till's
 * disk, before anything is sent; the outbox then sends it until it prints. A Uint8Array is the
 * page's own job, byte for byte; a text takes an optional `encoding` as printTicket does.
 * Rejects with QueueTicketError.
 */
export declare function queueTicket(ticket: string | Uint8Array | ArrayBuffer, role: string, encoding?: Encoding): Promise<{ id: string }>;
/** Rejects with JobError for an unknown id. */
export declare function jobStatus(id: string): Promise<Job>;
/** The jobs not yet printed, oldest first, then the last 20 finished ones, newest first. */
export declare function listJobs(): Promise<Job[]>;
/** A held, cancelled or finished job again (marked as a possible duplicate once sent), or a waiting one now. */
export declare function retryJob(id: string): Promise<Job>;
/** Cancels a queued or held job; one being sent or finished is refused. */
export declare function cancelJob(id: string): Promise<Job>;

/** A printer with a `mac` that was found at a new address; the list (getPrinters) has it now. */
export interface PrinterMove {
  name: string;
  /** The address it had. */
  from: string;
  /** The address the list took. */
  to: string;
  port: number;
}
/**
 * Calls `handler` on every state change of an outbox job as it happens (queued, sending, printed,
 * delivered, held, cancelled), without polling; only pages of the POS origin are told. One wait
 * for events serves every listener of the page. Returns a function that stops this listener.
 */
export declare function onJob(handler: (job: Job) => void): () => void;
/** Calls `handler` when a printer is found at a new address. Returns a function that stops it. */
export declare function onPrinterMoved(handler: (move: PrinterMove) => void): () => void;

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
/**
 * Each address (IPv4, as scanPrinters gives them) asked for its maker, model and serial number,
 * each answer awaited about a second, and its MAC read from the neighbour table. Port 9100 unless
 * given. Never rejects for a printer that does not answer: its members are null. Rejects with an
 * argument error (an address that is not IPv4) or a host text.
 */
export declare function identifyPrinters(addresses: string[], port?: number | null): Promise<PrinterIdentity[]>;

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
    /** The client of kestro.global.js, for pages that load it with a plain <script> tag. */
    readonly KestroPOS?: typeof import('./kestro.js');
    /** The shell's page bridge; present only inside Kestro POS. */
    readonly __kestro?: { invoke(name: string, args?: unknown): Promise<unknown> };
  }
}
