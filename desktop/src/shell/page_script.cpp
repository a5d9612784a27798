// The document-start script of the page interface.
#include "shell/page_script.hpp"

#include <nlohmann/json.hpp>

namespace tessellane::shell {
namespace {

constexpr std::string_view kBody = R"JS(
  if (window.top !== window) return;
  if (window.location.protocol + "//" + window.location.host !== APP_ORIGIN) return;
  // Before any page script: adding to the object prototype has no effect.
  if (FREEZE_PROTOTYPE) Object.freeze(Object.prototype);
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[HANDLER_NAME];
  const partChannel = handlers && handlers[PART_HANDLER_NAME];
  if (!channel || typeof channel.postMessage !== "function") return;
  if (!partChannel || typeof partChannel.postMessage !== "function") return;
  // Captured before any page script runs.
  const post = channel.postMessage.bind(channel);
  const postPart = partChannel.postMessage.bind(partChannel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toText = (e) => (e && typeof e.message === "string" ? e.message : String(e));
  const listeners = new Map(); // listener id -> { event, handler }
  const PARTED = '{"reply":';

  // A large reply comes as {"reply": token, "parts": n}: its text is fetched
  // one part per message, each a task of its own on either side, and read
  // once joined.
  function whole(reply) {
    if (typeof reply !== "string" || reply.slice(0, PARTED.length) !== PARTED) return reply;
    const header = parse(reply);
    const token = String(header.reply);
    const parts = [];
    const next = () =>
      postPart(token).then((part) => {
        parts.push(part);
        return parts.length < header.parts ? next() : parts.join("");
      });
    return next();
  }

  function invoke(cmd, args) {
    if (typeof cmd !== "string") return Promise.reject("invoke: the command name must be a string");
    if (args === undefined || args === null) args = {};
    if (typeof args !== "object" || Array.isArray(args)) {
      return Promise.reject("invalid arguments for " + cmd + ": expected an object");
    }
    let text;
    try {
      text = stringify({ cmd: cmd, args: args });
    } catch (e) {
      return Promise.reject("invalid arguments for " + cmd + ": " + toText(e));
    }
    return post(text).then(whole).then(
      (reply) => {
        let r;
        try {
          r = parse(reply);
        } catch (e) {
          throw "malformed reply for " + cmd;
        }
        if (r && r.ok === true) return r.value === undefined ? null : r.value;
        throw String(r && r.error !== undefined ? r.error : "command failed: " + cmd);
      },
      (e) => {
        throw toText(e);
      }
    );
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen: the handler must be a function");
    return invoke("plugin:event|listen", { event: event }).then((id) => {
      listeners.set(id, { event: event, handler: handler });
      return id;
    });
  }

  function unlisten(event, id) {
    listeners.delete(id);
    return invoke("plugin:event|unlisten", { event: event, id: id }).then(() => null);
  }

  function deliver(msg) {
    if (!msg || typeof msg.event !== "string" || !Array.isArray(msg.ids)) return;
    for (const id of msg.ids) {
      const l = listeners.get(id);
      if (!l || l.event !== msg.event) continue;
      try {
        l.handler({ event: msg.event, id: id, payload: msg.payload });
      } catch (e) {
        console.error("listener for " + msg.event + " failed", e);
      }
    }
  }

  const fixed = (value) => ({ value: value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__TESSELLANE_IPC__", fixed(Object.freeze({ invoke, listen, unlisten })));
  Object.defineProperty(window, "__TESSELLANE_IPC_EVENT__", fixed(deliver));
)JS";

}  // namespace

std::string page_script(std::string_view app_origin, bool freeze_prototype) {
  using nlohmann::json;
  std::string s = "(() => {\n  \"use strict\";\n";
  s += "  const APP_ORIGIN = " + json(std::string(app_origin)).dump() + ";\n";
  s += "  const HANDLER_NAME = " + json(kMessageHandlerName).dump() + ";\n";
  s += "  const PART_HANDLER_NAME = " + json(kPartHandlerName).dump() + ";\n";
  s += std::string("  const FREEZE_PROTOTYPE = ") + (freeze_prototype ? "true" : "false") + ";\n";
  s += kBody;
  s += "})();\n";
  return s;
}

}  // namespace tessellane::shell
