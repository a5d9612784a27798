// The arguments each command reads, by command name.
//
// Every command's handler reads its arguments through Args, in the order
// listed here, and stops at the first one that cannot be read. The decoder
// below does the same reads without running the command, so the argument
// decoding of all commands can be checked (and fuzzed) on its own:
//
//   decode_command_arguments("pause_transfer", Json{{"transferId", 7}}).error()
//       == "invalid args `transferId` for command `pause_transfer`: invalid type: integer `7`, expected a string"
//
// A decoded call is given back in a canonical form: one member per
// argument, records as objects with every field (null for an unset
// optional one, the default for a defaulted one). Decoding the canonical
// form again gives the same canonical form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/args.hpp"

namespace tessellane::commands {

enum class ArgumentKind : std::uint8_t { Text, OptionalText, Bool, U32, OptionalU64, Record, OptionalRecord };

struct ArgumentSpec {
  std::string_view key;
  ArgumentKind kind;
  std::string_view record;  // the record's name for the two record kinds, else empty
};

// The arguments `command` reads, in reading order; nullopt for a name that
// names no command.
std::optional<std::span<const ArgumentSpec>> command_arguments(std::string_view command);

// Every command name the table knows, in the dispatcher's order.
std::span<const std::string_view> command_argument_names();

// Reads the arguments of `command` from `args` as its handler does: the
// canonical form, or the handler's error text for the first argument that
// cannot be read. An unknown command name is refused with its own text.
[[nodiscard]] std::expected<Json, std::string> decode_command_arguments(std::string_view command, const Json& args);

}  // namespace tessellane::commands
