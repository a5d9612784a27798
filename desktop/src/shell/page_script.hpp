// The script the shell runs at document start in the main window's own
// pages: it freezes Object.prototype and installs the page interface
// window.__TESSELLANE_IPC__ (see desktop/IPC.md):
//
//   invoke(cmd, args = {}) -> Promise<result>      rejects with the error text (a string)
//   listen(event, handler) -> Promise<listener id>  handler({event, id, payload})
//   unlisten(event, id)    -> Promise<null>
//
// Calls travel as JSON text over the script message handler named
// kMessageHandlerName; the reply is the JSON envelope {"ok", "value"|"error"}.
// A large envelope comes as the header {"reply", "parts", ...} instead, and
// the script asks for its parts over kPartHandlerName and puts the envelope
// together (see reply_parts.hpp).
// Events arrive through window.__TESSELLANE_IPC_EVENT__, which the shell
// calls with one JSON object literal. Both globals are non-writable and
// non-configurable, so page script cannot replace them.
#pragma once

#include <string>
#include <string_view>

namespace tessellane::shell {

inline constexpr const char* kMessageHandlerName = "tessellane";
inline constexpr const char* kPartHandlerName = "tessellanePart";

// The script for the given app origin ("tessellane-app://localhost").
std::string page_script(std::string_view app_origin, bool freeze_prototype);

}  // namespace tessellane::shell
