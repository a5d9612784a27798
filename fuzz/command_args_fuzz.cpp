// links: tl_command_args
// Fuzzes the argument decoding of every command: a JSON text, as the page
// sends a call's arguments, read as the chosen command reads it.
//
// A decoding either answers the handler's error text, naming the command
// and one of its own argument keys, or a canonical form with exactly its
// keys, every required one present in the input and every value taken as
// given; the canonical form decodes again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/command_arguments.hpp"
#include "fuzz_require.hpp"

namespace {

using namespace tessellane::commands;

bool is_optional(ArgumentKind k) {
  return k == ArgumentKind::OptionalText || k == ArgumentKind::OptionalU64 || k == ArgumentKind::OptionalRecord;
}

// Every field of a decoded record that the input gave (by key or by
// position) has the value the input gave, or the input left it null.
void check_record_fields(const Json& given, const Json& decoded) {
  require(decoded.is_object());
  if (given.is_object()) {
    for (const auto& [key, value] : decoded.items()) {
      auto it = given.find(key);
      if (it != given.end() && !it->is_null()) require(*it == value);
    }
  } else if (given.is_array()) {
    require(given.size() <= decoded.size());
    // The canonical object's keys are sorted, so positions are matched by
    // value: each given element equals some decoded field.
    for (const auto& element : given) {
      bool found = element.is_null();
      for (const auto& [key, value] : decoded.items()) found = found || value == element;
      require(found);
    }
  }
}

void check_command(std::string_view name, const Json& args) {
  const auto specs = command_arguments(name);
  require(specs.has_value());
  const auto decoded = decode_command_arguments(name, args);
  if (!decoded) {
    const std::string& text = decoded.error();
    bool named = false;
    for (const auto& spec : *specs) {
      const std::string prefix =
          "invalid args `" + std::string(spec.key) + "` for command `" + std::string(name) + "`: ";
      named = named || (text.starts_with(prefix) && text.size() > prefix.size());
    }
    require(named);
    return;
  }
  require(decoded->is_object() && decoded->size() == specs->size());
  for (const auto& spec : *specs) {
    const std::string key(spec.key);
    require(decoded->contains(key));
    const Json& out = (*decoded)[key];
    const bool present = args.is_object() && args.contains(key) && !args[key].is_null();
    if (!is_optional(spec.kind)) require(present);
    if (!present) {
      require(out.is_null());
      continue;
    }
    if (spec.kind == ArgumentKind::Record || spec.kind == ArgumentKind::OptionalRecord) {
      check_record_fields(args[key], out);
    } else {
      require(out == args[key]);
    }
  }
  const auto again = decode_command_arguments(name, *decoded);
  require(again.has_value() && *again == *decoded);
}

}  // namespace

// Input: one byte choosing the command (its index in the table, modulo the
// table's size), then the JSON text of the call's arguments.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto names = command_argument_names();
  const std::string_view name = names[data[0] % names.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const Json args = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;
  check_command(name, args);
  // The text as a bare record too, as the argument of each name that
  // carries one ("input", "settings", "filter").
  const auto specs = command_arguments(name);
  for (const auto& spec : *specs) {
    if (spec.kind == ArgumentKind::Record || spec.kind == ArgumentKind::OptionalRecord) {
      check_command(name, Json{{std::string(spec.key), args}});
    }
  }
  require(!decode_command_arguments("no_such_command", args).has_value());
  return 0;
}
