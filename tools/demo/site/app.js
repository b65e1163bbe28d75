// The demo POS page: everything the shell offers, one button each.
import * as kestro from "/kestro.js";
import { config } from "/config.js";

const $ = (id) => document.getElementById(id);
const stations = ["caja", "cocina", "barra"];

// Each reply keeps the number it got when it came; the newest stands first.
let replies = 0;
function log(what, ok, value) {
  const item = document.createElement("li");
  item.className = ok ? "ok" : "err";
  item.value = ++replies;
  item.textContent = `${what} → ${ok ? "" : "ERROR: "}${JSON.stringify(value)}`;
  $("log").prepend(item);
}

// Runs one call, shows its reply, and gives back {ok, value}.
async function run(what, call) {
  try {
    const value = await call();
    log(what, true, value);
    return { what, ok: true, value };
  } catch (error) {
    const value = error instanceof Error ? error.message : error;
    log(what, false, value);
    return { what, ok: false, value };
  }
}

// A job in progress: its button waits, disabled, until the reply comes, so a
// second click cannot print twice; the window keeps working meanwhile.
async function busy(button, label, job) {
  const idle = button.textContent;
  button.disabled = true;
  button.textContent = label;
  try {
    return await job();
  } finally {
    button.disabled = false;
    button.textContent = idle;
  }
}

function addRow(printer = { ip: "", port: config.printerPort, name: "", role: "caja" }) {
  const row = document.createElement("tr");
  // Kept with the row, so the saved record lets the shell follow the printer when its address changes.
  if (printer.mac) row.dataset.mac = printer.mac;
  const cell = (value, type = "text") => {
    const td = document.createElement("td");
    const input = document.createElement("input");
    input.type = type;
    input.value = value;
    td.append(input);
    return td;
  };
  const roleCell = document.createElement("td");
  const role = document.createElement("select");
  for (const s of new Set([...stations, printer.role])) role.add(new Option(s, s, false, s === printer.role));
  roleCell.append(role);
  const removeCell = document.createElement("td");
  const remove = document.createElement("button");
  remove.textContent = "Quitar";
  remove.onclick = () => row.remove();
  removeCell.append(remove);
  row.append(cell(printer.ip), cell(printer.port, "number"), cell(printer.name), roleCell, removeCell);
  $("printers").append(row);
}

function rows() {
  return [...$("printers").rows].map((row) => {
    const [ip, port, name] = [...row.querySelectorAll("input")].map((i) => i.value);
    const record = { ip, port: Number(port), name, role: row.querySelector("select").value };
    return row.dataset.mac ? { ...record, mac: row.dataset.mac } : record;
  });
}

async function reload() {
  const r = await run("get_printers", () => kestro.getPrinters());
  if (!r.ok) return r;
  $("printers").replaceChildren();
  r.value.forEach((p) => addRow(p));
  return r;
}

async function scan() {
  $("scan-button").disabled = true;
  $("found").replaceChildren(Object.assign(document.createElement("li"), { textContent: "Buscando…" }));
  const r = await run(`scan_printers ${config.printerPort}`, () => kestro.scanPrinters(config.printerPort));
  $("found").replaceChildren();
  // What each address says of itself tells the kitchen's printer from the bar's without a test page.
  const addresses = r.ok ? r.value : [];
  const known = addresses.length === 0 ? { ok: true, value: [] }
    : await run(`identify_printers ${config.printerPort}`, () => kestro.identifyPrinters(addresses, config.printerPort));
  $("scan-button").disabled = false;
  for (const ip of addresses) {
    const who = (known.ok ? known.value : []).find((i) => i.ip === ip) ?? {};
    const item = document.createElement("li");
    const test = Object.assign(document.createElement("button"), { textContent: "Imprimir prueba" });
    test.onclick = () =>
      busy(test, "Imprimiendo…", () => run(`print_test ${ip}`, () => kestro.printTest(ip, config.printerPort)));
    const add = Object.assign(document.createElement("button"), { textContent: "Añadir a la lista" });
    add.onclick = () => addRow({ ip, port: config.printerPort, name: who.model ?? `Impresora ${ip}`, role: "caja",
                                 mac: who.mac ?? undefined });
    item.append(`${ip}:${config.printerPort} `, identity(who), " ", test, add);
    $("found").append(item);
  }
  if (r.ok && r.value.length === 0) $("found").textContent = "No se encontró ninguna impresora.";
  return r;
}

// "KESTRO KVP-80, n.º de serie KVP00001, MAC 02:00:5e:10:00:21", with what the printer did not say left out.
function identity(who) {
  const parts = [[who.maker, who.model].filter(Boolean).join(" ") || "modelo desconocido"];
  if (who.serial) parts.push(`n.º de serie ${who.serial}`);
  if (who.mac) parts.push(`MAC ${who.mac}`);
  return Object.assign(document.createElement("span"), { className: "identity", textContent: parts.join(", ") });
}

// A status in words a cashier reads at a glance.
function describeStatus(s) {
  const words = [];
  if (s.paper === "out") words.push("sin papel");
  else if (s.paper === "near_end") words.push("papel por acabarse");
  if (s.cover_open) words.push("tapa abierta");
  if (s.error) words.push("error de la impresora");
  if (s.drawer_open) words.push("cajón abierto");
  if (words.length === 0) return "lista";
  return (s.online ? "" : "detenida: ") + words.join(", ");
}

// Asks every configured printer for its status, one after the other, as the shell runs them.
async function refreshStatus() {
  const list = await run("get_printers", () => kestro.getPrinters());
  const results = [];
  $("status-rows").replaceChildren();
  for (const p of list.ok ? list.value : []) {
    const row = $("status-rows").insertRow();
    row.insertCell().textContent = p.name;
    row.insertCell().textContent = `${p.ip}:${p.port}`;
    const state = row.insertCell();
    state.textContent = "Preguntando…";
    const r = await run(`printer_status ${p.role}`, () => kestro.printerStatus(p.ip, p.port));
    state.textContent = r.ok ? describeStatus(r.value) : r.value;
    row.className = r.ok && r.value.online && r.value.paper === "ok" ? "ok" : "err";
    results.push(r);
  }
  return results;
}

// The receipt a POS page builds with a receipt encoder from the npm registry (the
// same one tests/data/receipt-encoder makes), sent as the encoder's own bytes.
async function encoderReceipt() {
  const { default: ReceiptPrinterEncoder } = await import("/vendor/receipt-printer-encoder.js");
  return new ReceiptPrinterEncoder({ language: "esc-pos", columns: 48, codepageMapping: "epson" })
    .initialize()
    .codepage("cp858")
    .align("center").bold(true).line("Bar Kestro").bold(false).align("left")
    .table([{ width: 36 }, { width: 12, align: "right" }], [["Café con leche", "1,80 €"], ["Tostada", "2,50 €"]])
    .rule()
    .qrcode("https://pos.example/ticket/1042")
    .barcode("4006381333931", "ean13", 60)
    .line("¡Gracias! Vuelva pronto, señor.")
    .cut()
    .encode();
}

const printEncoderReceipt = () =>
  run("print_ticket bytes caja", async () => kestro.printTicketBytes(await encoderReceipt(), "caja"));

// A printer set to cp858, not to UTF-8: the text as sent, then converted for it.
const cp858Text = "Café 3,00 €\n";
const cp858Printer = () => config.codePagePrinter ?? { ip: "127.0.0.12", port: config.printerPort };
const printCp858 = (encoding) => {
  const { ip, port } = cp858Printer();
  return run(`print_to_ip cp858 ${encoding ? "encoding" : "text"}`, () => kestro.printToIp(cp858Text, ip, port, encoding));
};

// Redrawn only when a printer drew something new, so a picture never flickers.
let shownReceipts = "";
async function showReceipts() {
  try {
    const receipts = await (await fetch("/api/receipts")).json();
    const key = JSON.stringify(receipts.map((r) => [r.station, r.jobs]));
    if (key === shownReceipts) return receipts;
    shownReceipts = key;
    // Each printer's last few pictures, the newest first.
    $("receipts").replaceChildren(...receipts.map((r) => {
      const figure = document.createElement("figure");
      const pictures = document.createElement("div");
      pictures.className = "pictures";
      for (const [i, picture] of (r.pictures ?? [r.picture]).entries())
        pictures.append(Object.assign(document.createElement("img"),
                                      { src: `${picture}?${r.jobs}`, alt: i === 0 ? r.transcript : picture }));
      const caption = Object.assign(document.createElement("figcaption"),
                                    { textContent: `${r.station.replace("_", ":")} · ${r.jobs} trabajos` });
      figure.append(pictures, caption);
      return figure;
    }));
    if (receipts.length === 0) $("receipts").textContent = "Todavía no se ha impreso nada.";
    return receipts;
  } catch {
    // The picture list is a convenience of the demo; the shell does not depend on it.
    return [];
  }
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Waits until each station shows as many pictures as it was sent and all are loaded.
async function receiptsShown(want, limitMs) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const receipts = await showReceipts();
    const counts = Object.fromEntries(receipts.map((r) => [r.station, r.jobs]));
    const images = [...$("receipts").querySelectorAll("img")];
    const loaded = images.length > 0 && images.every((i) => i.complete && i.naturalWidth > 0);
    if ((loaded && Object.entries(want).every(([s, n]) => counts[s] === n)) || Date.now() > deadline)
      return receipts.map((r) => ({ station: r.station, jobs: r.jobs, picture: r.picture, pictures: r.pictures }));
    await sleep(250);
  }
}

// The whole demo without a person: used by the end-to-end test and by ./run.sh
// without a display. The ticket is the one in the text box, accents and all.
async function autoRun() {
  const results = [];
  const step = async (r) => results.push(await r);
  await step(reload());
  const found = await scan();
  results.push(found);
  const [caja, cocina] = (found.ok ? found.value : []).filter((ip) => ip === "127.0.0.10" || ip === "127.0.0.11");
  const printers = [
    { ip: caja, port: config.printerPort, name: "Caja", role: "caja" },
    { ip: cocina, port: config.printerPort, name: "Cocina", role: "cocina" },
  ];
  await step(run("set_printers", () => kestro.setPrinters(printers)));
  await step(reload());
  results.push(...(await refreshStatus()));
  // The test page first: caja then shows it, the ticket and the encoder's receipt.
  await step(run("print_test caja", () => kestro.printTest(caja, config.printerPort)));
  await step(run("print_ticket caja", () => kestro.printTicket($("ticket-text").value, "caja")));
  await step(printEncoderReceipt());
  await step(run("print_ticket cocina", () => kestro.printTicket("Comanda cocina\n2 x Tortilla\n", "cocina")));
  await step(printCp858(undefined));
  await step(printCp858("cp858"));
  await step(run("open_drawer", () => kestro.openDrawer()));
  const { ip: cp858Ip, port: cp858Port } = cp858Printer();
  const receipts = await receiptsShown({
    [`${caja}_${config.printerPort}`]: 3, [`${cocina}_${config.printerPort}`]: 1, [`${cp858Ip}_${cp858Port}`]: 2,
  }, 20000);
  const replies = [...$("log").children].map((li) => [li.value, li.textContent]);
  const page = { width: document.documentElement.scrollWidth, height: document.documentElement.scrollHeight };
  await fetch("/api/report", {
    method: "POST",
    body: JSON.stringify({ done: true, results, ticket: $("ticket-text").value, receipts, replies, page }),
  });
}

async function start() {
  $("scan-port").textContent = String(config.printerPort);
  $("scan-button").onclick = scan;
  $("add-row").onclick = () => addRow();
  $("reload-button").onclick = reload;
  $("save-button").onclick = () => run("set_printers", () => kestro.setPrinters(rows()));
  $("ticket-button").onclick = () =>
    busy($("ticket-button"), "Imprimiendo…", () =>
      run(`print_ticket ${$("ticket-role").value}`, () => kestro.printTicket($("ticket-text").value, $("ticket-role").value)));
  $("drawer-button").onclick = () =>
    busy($("drawer-button"), "Abriendo…", () => run("open_drawer", () => kestro.openDrawer()));
  $("status-button").onclick = refreshStatus;
  $("encoder-button").onclick = () => busy($("encoder-button"), "Imprimiendo…", printEncoderReceipt);
  $("cp858-plain").onclick = () => busy($("cp858-plain"), "Imprimiendo…", () => printCp858(undefined));
  $("cp858-encoded").onclick = () => busy($("cp858-encoded"), "Imprimiendo…", () => printCp858("cp858"));
  $("code-page-printer").textContent = `${cp858Printer().ip}:${cp858Printer().port}`;
  try {
    const [name, version] = await Promise.all([kestro.app.name(), kestro.app.version()]);
    $("app-info").textContent = `${name} ${version} · la página habla con el programa a través de window.__kestro`;
  } catch (error) {
    $("app-info").textContent = `Esta página no está dentro de Kestro POS (${error.message ?? error}).`;
  }
  showReceipts();
  setInterval(showReceipts, 1500);
  if (config.auto) await autoRun();
  else {
    await reload();
    await refreshStatus();
  }
}

start();
