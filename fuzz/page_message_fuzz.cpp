// links: tl_fuzz_page tl_command_args
// Fuzzes a call from the page as the shell receives it: the message text
// {"cmd": name, "args": {...}} parsed and checked, then its arguments read
// as the named command reads them.
//
// A message that parses names a command of 1 to 256 bytes and carries an
// object of arguments nested no deeper than the message bound (so that
// copying, comparing and writing them, which recurse once per level, stay
// shallow); every answer the page can get back (refusal texts and the reply
// envelopes) is valid JSON. The corpus holds messages nested 100,000 deep.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/command_arguments.hpp"
#include "fuzz_require.hpp"
#include "shell/ipc.hpp"

namespace {

// Levels of objects and arrays in `v`, `v` itself counted.
std::size_t depth_of(const nlohmann::json& v) {
  if (!v.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessellane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = shell::parse_request(text);
  if (!request) {
    require(!request.error().empty());
    return 0;
  }
  require(!request->cmd.empty() && request->cmd.size() <= 256);
  require(request->args.is_object());
  // The message object holds the arguments: one level more.
  require(depth_of(request->args) + 1 <= shell::kMaxMessageDepth);
  const nlohmann::json copy = request->args;
  require(copy == request->args);
  require(nlohmann::json::accept(shell::to_json_text(request->args)));
  if (commands::command_arguments(request->cmd)) {
    const auto decoded = commands::decode_command_arguments(request->cmd, request->args);
    if (decoded) {
      require(decoded->is_object());
      require(nlohmann::json::accept(shell::to_json_text(*decoded)));
    } else {
      require(decoded.error().find(request->cmd) != std::string::npos);
    }
  }
  return 0;
}
