// The same ticket from TypeScript: the types come with the package.
import { isAvailable, printTicket, KestroError, type KestroErrorKind } from 'kestro-pos-client';

const advice: Partial<Record<KestroErrorKind, string>> = {
  no_printers: 'Configure una impresora primero.',
  printer_unreachable: 'Compruebe que la impresora está encendida y conectada a la red.',
};

export async function printAtCashDesk(ticket: string): Promise<string> {
  if (!isAvailable()) return 'Esta página no está dentro de Kestro POS.';
  try {
    // Resolves with "Impreso OK en {name} ({ip})".
    return await printTicket(ticket, 'caja');
  } catch (e) {
    if (!(e instanceof KestroError)) throw e;
    return `${e.text} ${advice[e.kind] ?? ''}`.trim();
  }
}
