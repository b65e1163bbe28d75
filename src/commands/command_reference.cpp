/*
 * Holds a fixed table of the commands the shell answers and renders it for people. Each CommandDoc
 * gives a name, a one-line summary, its argument docs in the order they are listed for decoding,
 * what the call resolves with, its own rejection texts and an optional example. `common` holds the
 * refusals any command may give, and both renderers append them after a command's own.
 * command_help_text formats one entry as aligned plain text, command_reference_markdown turns the
 * whole table into one Markdown table, find_command_doc looks a name up exactly, and
 * nearest_command suggests the closest name by edit distance. All of it is constexpr data of
 * string_views, so the spans handed out stay valid for the whole program.
 */
#include "commands/command_reference.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace kestro {
namespace {

// The job of print_ticket and print_to_ip: `text` or `bytes`, read at the place of `text`.
constexpr ArgumentDoc text_arg{
    "text", "string", "the ticket, sent as UTF-8 (or converted to `encoding`); give `text` or `bytes`"};
// The argument docs here are shared constants: print_ticket, print_to_ip, print_to_queue and
// queue_ticket all list text_arg, bytes_arg and encoding_arg, so editing one text changes the help
// of every command that uses it.
constexpr ArgumentDoc bytes_arg{
    "bytes", "string",
    "instead of `text`: the job's own bytes, standard base64 with padding, at most "
    "16 MiB, sent as they are"};
// Its type says optional, unlike text and bytes, and its meaning ties it to `text`; the renderers
// print these texts as given and check nothing.
constexpr ArgumentDoc encoding_arg{"encoding", "optional string",
                                   "with `text` only: cp437, cp850, cp858, cp1252 or iso-8859-15, selected "
                                   "with ESC t; a character the table lacks prints as ?"};
constexpr ArgumentDoc ip_arg{"ip", "string", "the printer's IPv4 or IPv6 address"};
constexpr ArgumentDoc port_arg{"port", "port", "an integer from 0 to 65535, usually 9100"};

// The order inside each array is the order the help prints as the decoding order, so text, bytes
// and encoding come before role here.
constexpr std::array print_ticket_args{
    text_arg, bytes_arg, encoding_arg,
    ArgumentDoc{
        "role", "string",
        "the station; the first printer of that role, matched exactly, else the first printer of the list"}};
constexpr std::array print_to_ip_args{text_arg, bytes_arg, encoding_arg, ip_arg, port_arg};
constexpr std::array address_args{ip_arg, port_arg};
// The queue entry comes last, after ip and port, and its text says it replaces them.
constexpr std::array printer_status_args{
    ip_arg, port_arg,
    ArgumentDoc{"queue", "optional string",
                "instead of `ip` and `port`: a system printer queue, answered by the system"}};
constexpr ArgumentDoc queue_arg{"queue", "string",
                                "a system printer queue by its name, as list_system_printers gives it"};
constexpr std::array print_to_queue_args{text_arg, bytes_arg, encoding_arg, queue_arg};
constexpr std::array identify_args{
    ArgumentDoc{"addresses", "address list", "IPv4 addresses, such as scan_printers answers"},
    ArgumentDoc{"port", "optional port", "the port to ask on; 9100 when missing or null"}};
constexpr std::array set_printers_args{ArgumentDoc{
    "printers", "printer list",
    "the whole new list, in order: [{\"ip\":\"...\",\"port\":9100,\"name\":\"...\",\"role\":\"...\"}] or "
    "[[ip, port, name, role]]"}};
constexpr std::array scan_args{
    ArgumentDoc{"port", "optional port", "the port to try on each host; 9100 when missing or null"}};

// One text shared by print_ticket, open_drawer and set_printers, the commands whose failures go
// through the printer list's lock.
constexpr std::string_view poisoned = "\"poisoned lock: another task failed inside\"";

// In every rejection list the quoted part is the text the caller receives, with {name}
// placeholders; what follows the colon outside the quotes is a note for the reader.
constexpr std::array<std::string_view, 3> print_ticket_rejects{
    "\"No hay impresoras configuradas\"",
    "\"Error imprimiendo: {reason}\": \"IP invalida: invalid socket address syntax\", \"No se pudo conectar "
    "a {ip}:{port}: {why}\", \"write timed out\" or the system's text (\"... (os error N)\")",
    poisoned};
constexpr std::array<std::string_view, 1> by_address_rejects{
    "\"Error: {reason}\", the reasons of print_ticket"};
constexpr std::array<std::string_view, 3> printer_status_rejects{
    "\"Error: IP invalida: invalid socket address syntax\"",
    "\"Error: No se pudo conectar a {ip}:{port}: {why}\"",
    "\"Error: Sin estado de {ip}:{port}: {why}\": connected, but no status came back"};
constexpr std::array<std::string_view, 5> queue_rejects{
    "\"Error: La cola {queue} no existe\"", "\"Error: La cola {queue} esta pausada\": nothing was sent",
    "\"Error: La cola {queue} rechazo el trabajo: {why}\"",
    "\"Error: El trabajo sigue en la cola {queue} sin imprimir: {why}\": it prints once the printer is back",
    "\"Error: No se pudo usar la cola {queue}: {why}\""};
constexpr std::array<std::string_view, 1> list_queues_rejects{
    "\"Error: {why}\": the system's print service did not answer"};
constexpr std::array queue_ticket_args{
    text_arg, bytes_arg, encoding_arg,
    ArgumentDoc{"role", "string", "the station, chosen as print_ticket chooses it, when the job is queued"}};
constexpr std::array job_id_args{ArgumentDoc{"id", "string", "the id queue_ticket answered"}};
// Shared by queue_ticket, job_status, retry_job, cancel_job and list_jobs, so each of the outbox
// commands lists the same database failure.
constexpr std::string_view outbox_unavailable =
    "\"Error: cola de impresion no disponible: {why}\": the outbox's database could not be opened";
constexpr std::array<std::string_view, 3> queue_ticket_rejects{
    "\"No hay impresoras configuradas\"", "\"Error: la cola de impresion esta llena ({why})\"",
    outbox_unavailable};
constexpr std::array<std::string_view, 2> job_rejects{"\"Error: no hay ningun trabajo {id}\"",
                                                      outbox_unavailable};
constexpr std::array<std::string_view, 3> job_change_rejects{
    "\"Error: no hay ningun trabajo {id}\"",
    "\"Error: el trabajo {id} se esta enviando\" or \"... ya termino ({state})\"", outbox_unavailable};
constexpr std::array<std::string_view, 1> list_jobs_rejects{outbox_unavailable};
constexpr std::string_view job_shape =
    "{\"id\",\"state\",\"role\",\"printer\",\"attempts\",\"queued_at\",\"last_error\"}, state queued, "
    "sending, printed, delivered (for a printer behind a system queue: the system took the job), held or "
    "cancelled";
constexpr std::array<std::string_view, 5> open_drawer_rejects{
    "\"No hay impresora de caja configurada\"", "\"IP invalida: invalid socket address syntax\"",
    "\"No se pudo conectar: {why}\"", "\"write timed out\" or the system's text", poisoned};
constexpr std::array<std::string_view, 2> set_printers_rejects{
    "\"{n} impresoras configuradas, pero no se pudieron guardar: {why}\": the list is in use until the next "
    "start, but not saved",
    poisoned};
constexpr std::array<std::string_view, 2> scan_rejects{
    "\"Error: no se pudo abrir un socket para sondear {ip}: {why}\"",
    "\"Error: busqueda de impresoras no disponible\""};

constexpr std::array next_events_args{ArgumentDoc{
    "after", "optional integer", "the `next` of the previous answer; left out, the events from now on"}};
constexpr std::array<std::string_view, 1> next_events_rejects{
    "\"Error: solo la ventana de Kestro POS avisa a la pagina\": kestro-pos-cli has no page to tell"};

// The table's order is the order of the Markdown rows and the order both lookups search; on equal
// edit distances nearest_command keeps the earlier entry, so moving an entry can change which name
// it suggests.
constexpr std::array reference{
    CommandDoc{"print_ticket", "prints a ticket on the printer of a station", print_ticket_args,
               "\"Impreso OK en {name} ({ip})\", naming the printer that took it", print_ticket_rejects,
               R"({"text":"Mesa 4\n2 x Cafe\n","role":"caja"})"},
    CommandDoc{"print_to_ip", "prints a text or a job on the printer at an address", print_to_ip_args,
               "\"Impreso OK en {ip}:{port}\"", by_address_rejects,
               R"({"text":"Hola\n","ip":"127.0.0.10","port":9100})"},
    CommandDoc{"print_test", "prints the test page, which shows the printer's address", address_args,
               "\"Test enviado a {ip}:{port}\"", by_address_rejects, R"({"ip":"127.0.0.10","port":9100})"},
    CommandDoc{"open_drawer",
               "pulses the cash drawer of the \"caja\" printer, or else of the first printer",
               {},
               "\"Cajon abierto\"",
               open_drawer_rejects,
               ""},
    CommandDoc{
        "printer_status",
        "asks a printer for its real-time status (DLE EOT 1 to 4), or the system for a queue's",
        printer_status_args,
        "{\"online\":true,\"cover_open\":false,\"paper\":\"ok\",\"error\":false,\"drawer_open\":false}, "
        "paper \"ok\", \"near_end\" or \"out\"; for a queue {\"queue\",\"paused\",\"accepting\",\"offline\","
        "\"jobs_waiting\",\"message\"}",
        printer_status_rejects, R"({"ip":"127.0.0.10","port":9100})"},
    CommandDoc{"identify_printers",
               "asks each address what printer it is (GS I) and reads its MAC from the neighbour table",
               identify_args,
               "[{\"ip\",\"port\",\"maker\",\"model\",\"serial\",\"mac\"}, ...] in the order given, null for "
               "what is not known",
               {},
               R"({"addresses":["127.0.0.10"]})"},
    CommandDoc{"get_printers",
               "the printer list, in its order",
               {},
               "[{\"ip\":\"...\",\"port\":9100,\"name\":\"...\",\"role\":\"...\"}, ...]",
               {},
               ""},
    CommandDoc{"set_printers", "replaces the whole printer list and saves it to printers.json",
               set_printers_args, "\"{n} impresoras configuradas\"", set_printers_rejects,
               R"({"printers":[{"ip":"127.0.0.10","port":9100,"name":"Caja","role":"caja"}]})"},
    CommandDoc{"scan_printers", "finds the hosts of the local /24 network that accept a connection on a port",
               scan_args, "[\"{ip}\", ...]: the addresses that accepted, in host order", scan_rejects,
               R"({"port":9100})"},
    CommandDoc{"print_to_queue", "prints a text or a job, raw, in a system printer queue (a USB printer)",
               print_to_queue_args,
               "\"Impreso OK en {queue}\", once the system reports the whole job printed", queue_rejects, ""},
    CommandDoc{"list_system_printers",
               "the system's printer queues",
               {},
               "[{\"name\":\"...\",\"default\":true}, ...]",
               list_queues_rejects,
               ""},
    CommandDoc{"queue_ticket",
               "stores a ticket in the till's outbox and answers its id before anything is sent",
               queue_ticket_args, "{\"id\":\"...\"}", queue_ticket_rejects, ""},
    CommandDoc{"job_status", "one outbox job", job_id_args, job_shape, job_rejects, ""},
    CommandDoc{"list_jobs",
               "the outbox's jobs not yet printed, oldest first, then the last finished",
               {},
               "[job, ...], each as job_status answers",
               list_jobs_rejects,
               ""},
    CommandDoc{"retry_job", "sends a held, cancelled or finished job again, or a waiting one now",
               job_id_args, "the job, as job_status answers", job_change_rejects, ""},
    CommandDoc{"cancel_job", "cancels a queued or held job", job_id_args, "the job, as job_status answers",
               job_change_rejects, ""},
    CommandDoc{"next_events",
               "waits for what the shell tells the page unasked: outbox jobs that changed state, printers "
               "found at a new address",
               next_events_args,
               "{\"next\",\"events\",\"missed\"} as soon as there are events after `after` (or after 25 s, "
               "with none): each event {\"type\":\"job\",\"job\":job} (as job_status answers) or "
               "{\"type\":\"printer_moved\",\"printer\":{\"name\",\"from\",\"to\",\"port\"}}; ask again "
               "with `after` = `next`; `missed` counts events too old to be kept",
               next_events_rejects, ""},
};

// Appended after a command's own rejections in both the help text and the Markdown, so no
// CommandDoc repeats them.
constexpr std::array<std::string_view, 4> common{
    "\"invalid args `{key}` for command `{name}`: {reason}\": an argument missing, of the wrong type or out "
    "of "
    "range (the first one in the order above); nothing ran",
    "\"Command {name} not found\"", "\"Command {name} not allowed by ACL\": the page is not the POS origin's",
    "\"Error interno: {what}\": the shell's own fault"};

// Levenshtein distance with one row of |b|+1 counts, in time |a| times |b|. Example: "print_tiket"
// against "print_ticket" gives 1, one inserted c.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // `diagonal` keeps the previous row's value at j-1 before that cell is overwritten, which the
    // substitution step needs.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The three terms are deletion, insertion and substitution; a matching character makes
      // substitution free.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A table cell: no line breaks, and a | would end the cell.
std::string cell(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Only | is escaped, as \|; every other character is copied as it is.
    if (c == '|')
      out += "\\|";
    else
      out += c;
  }
  return out;
}

}  // namespace

// A span over the static array, so callers may keep it for the program's life.
std::span<const CommandDoc> command_reference() { return reference; }

// A linear, case-sensitive search for an exact name; nullptr when no entry matches, for which
// nearest_command can offer a suggestion.
const CommandDoc* find_command_doc(std::string_view name) {
  for (const CommandDoc& doc : reference)
    if (doc.name == name) return &doc;
  return nullptr;
}

std::span<const std::string_view> common_rejections() { return common; }

std::string command_help_text(const CommandDoc& doc) {
  std::string text = std::string(doc.name) + ": " + std::string(doc.summary) + ".\n";
  // An empty argument list prints this line instead of a header followed by no rows.
  if (doc.arguments.empty()) {
    text += "Arguments: none (any given are ignored).\n";
  } else {
    text += "Arguments, by key, decoded in this order (the first bad one stops the call):\n";
    // Both columns are padded to the longest key and type plus two blanks. For print_ticket the
    // longest key is encoding, 8 characters, so `text` is followed by 6 blanks.
    std::size_t key_width = 0, type_width = 0;
    for (const ArgumentDoc& a : doc.arguments) {
      key_width = std::max(key_width, a.key.size());
      type_width = std::max(type_width, a.type.size());
    }
    for (const ArgumentDoc& a : doc.arguments) {
      text += "  " + std::string(a.key) + std::string(key_width - a.key.size() + 2, ' ') +
              std::string(a.type) + std::string(type_width - a.type.size() + 2, ' ') +
              std::string(a.meaning) + "\n";
    }
  }
  text += "Resolves with: " + std::string(doc.resolves) + "\n";
  text += "Rejects with:\n";
  // The command's own rejections come first, then the texts every command may give.
  for (const std::string_view r : doc.rejects) text += "  " + std::string(r) + "\n";
  for (const std::string_view r : common) text += "  " + std::string(r) + "\n";
  // An entry whose example is empty has no Example section; a non-empty one is wrapped in single
  // quotes, so the JSON reaches the CLI as a single shell argument.
  if (!doc.example.empty())
    text += "Example:\n  kestro-pos-cli " + std::string(doc.name) + " '" + std::string(doc.example) + "'\n";
  return text;
}

std::string command_reference_markdown() {
  std::string md =
      "| Command | Arguments (key: type), in decoding order | Resolves with | Rejects with (besides the "
      "texts "
      "every command may give) |\n|---|---|---|---|\n";
  // Each argument becomes "`key`: type, meaning", joined with "; ", so a whole row stays in one
  // table line.
  for (const CommandDoc& doc : reference) {
    std::string args;
    for (const ArgumentDoc& a : doc.arguments) {
      if (!args.empty()) args += "; ";
      args += "`" + std::string(a.key) + "`: " + std::string(a.type) + ", " + std::string(a.meaning);
    }
    std::string rejects;
    for (const std::string_view r : doc.rejects) {
      if (!rejects.empty()) rejects += "; ";
      rejects += r;
    }
    // Every column except the command name passes through cell; an empty argument or rejection
    // list prints "none" or "none of its own".
    md += "| `" + std::string(doc.name) + "`: " + cell(doc.summary) + " | " +
          cell(args.empty() ? "none" : args) + " | " + cell(doc.resolves) + " | " +
          cell(rejects.empty() ? "none of its own" : rejects) + " |\n";
  }
  md += "\nEvery command may also be refused with:\n\n";
  for (const std::string_view r : common) md += "- " + std::string(r) + "\n";
  return md;
}

// The largest allowed distance is max(2, length/3) of the best match: 4 for print_ticket (12
// characters), 3 for job_status (10). "print_tiket" is 1 away, so print_ticket comes back; a name
// with no entry within reach gets an empty view.
std::string_view nearest_command(std::string_view name) {
  std::string_view best;
  std::size_t best_distance = 0;
  for (const CommandDoc& doc : reference) {
    const std::size_t d = edit_distance(name, doc.name);
    // `best` is empty only before the first entry, so the first entry always sets the starting
    // distance; the strict < keeps the earlier entry on ties.
    if (best.empty() || d < best_distance) {
      best = doc.name;
      best_distance = d;
    }
  }
  // Further than a third of the name is another word, not a slip.
  return best_distance <= std::max<std::size_t>(2, best.size() / 3) ? best : std::string_view();
}

}  // namespace kestro
