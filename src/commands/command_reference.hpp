#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kestro {

// What a page (or kestro-pos-cli) needs to call one command: its argument keys
// in decoding order, what it resolves with and every text it rejects with. The
// README's command reference and `kestro-pos-cli help COMMAND` are written from
// it, and a test holds it to the command table, so neither can drift.
struct ArgumentDoc {
  std::string_view key;
  std::string_view type;     // "string", "port", "optional port", ...
  std::string_view meaning;  // one line
};

struct CommandDoc {
  std::string_view name;
  std::string_view summary;  // what it does, one line
  std::span<const ArgumentDoc> arguments;
  std::string_view resolves;                  // the success value
  std::span<const std::string_view> rejects;  // its own failure texts
  std::string_view example;                   // ARGS_JSON of a call that works as written, or empty
};

// One entry per command of the command table, in its order.
std::span<const CommandDoc> command_reference();

// The entry of `name`, matched exactly; null for a name that is not a command.
const CommandDoc* find_command_doc(std::string_view name);

// What every command may also be refused with: the argument error and the host's own texts.
std::span<const std::string_view> common_rejections();

// `kestro-pos-cli help NAME`: the entry as plain text.
std::string command_help_text(const CommandDoc& doc);

// The README's table: one row per command.
std::string command_reference_markdown();

// The command whose name is closest to `name` (fewest single-letter edits), for
// "did you mean"; empty when none is close.
std::string_view nearest_command(std::string_view name);

}  // namespace kestro
