// The document-start script of the page interface.
#include "shell/page_script.hpp"

#include <nlohmann/json.hpp>

namespace tessellane::shell {
namespace {

// Builds the text of a script that runs as one function: page_script writes four constants, and
// kBody, appended after them, reads them. In the page, invoke posts a call as JSON text, passes
// the reply (or a rejection whose message starts with "{") through envelope, which fetches any
// parts one after another, and unwraps it into a value or a string rejection. listen and unlisten
// go through invoke and share the listeners map with deliver. listen stores its handler only once
// the id is back, so deliver skips an event arriving earlier; unlisten removes the handler before
// asking, so it stays silent even if that call fails.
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

  const MALFORMED = {};
  const read = (text) => {
    try {
      return parse(text);
    } catch (e) {
      throw MALFORMED;
    }
  };

  // The envelope of a reply. A large one comes as a header {"reply": token,
  // "parts": n, ...}, and its n parts are fetched one per message, each a
  // task of its own on either side. With "arrays", the header holds the
  // envelope ("whole") with its large arrays left empty, and every part is a
  // JSON array of the next elements of one of them: each is read as it
  // comes. Without, the parts are the envelope's text, read once joined.
  function envelope(reply) {
    if (typeof reply !== "string" || reply.slice(0, PARTED.length) !== PARTED) return read(reply);
    const header = read(reply);
    const token = String(header.reply);
    const arrays = header.arrays;
    const into = []; // the array each part's elements go to
    if (arrays) {
      for (let a = 0; a < arrays.length; a++) {
        let target = header.whole;
        const path = arrays[a][0];
        for (let k = 0; k < path.length; k++) target = target == null ? target : target[path[k]];
        if (!Array.isArray(target)) throw MALFORMED;
        for (let n = 0; n < arrays[a][1]; n++) into.push(target);
      }
      if (into.length !== header.parts) throw MALFORMED;
    }
    const texts = [];
    let got = 0;
    const next = () =>
      postPart(token).then((part) => {
        if (arrays) {
          const items = read(part);
          if (!Array.isArray(items)) throw MALFORMED;
          const target = into[got];
          for (let i = 0; i < items.length; i++) target.push(items[i]);
        } else {
          texts.push(part);
        }
        if (++got < header.parts) return next();
        return arrays ? header.whole : read(texts.join(""));
      });
    return next();
  }

  // The program answers a command with the envelope's text as the reply's
  // error message, so that it makes no script value outside a message's
  // handler: the rejection carries the envelope. A rejection of WebKit's own
  // (a refused message) carries words, and stays a failure.
  function answered(e) {
    if (e && typeof e.message === "string" && e.message[0] === "{") return envelope(e.message);
    throw e;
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
    return post(text).then(envelope, answered).then(
      (r) => {
        if (r && r.ok === true) return r.value === undefined ? null : r.value;
        throw String(r && r.error !== undefined ? r.error : "command failed: " + cmd);
      },
      (e) => {
        throw e === MALFORMED ? "malformed reply for " + cmd : toText(e);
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
  // The directive has to be the first statement of the function; after any other statement it
  // would be a plain string with no effect.
  std::string s = "(() => {\n  \"use strict\";\n";
  // dump() adds the quotes and escapes quotes, backslashes and control characters, so the value
  // stays a single string literal whatever it contains. It throws when the text is not valid
  // UTF-8.
  s += "  const APP_ORIGIN = " + json(std::string(app_origin)).dump() + ";\n";
  s += "  const HANDLER_NAME = " + json(kMessageHandlerName).dump() + ";\n";
  // The body needs both channels: if either handler is not registered under its name, it returns
  // and neither global is defined.
  s += "  const PART_HANDLER_NAME = " + json(kPartHandlerName).dump() + ";\n";
  // Written as a bare boolean, since a quoted "false" would be a non-empty string, which counts as
  // true and would freeze the prototype anyway. The std::string around the first literal is needed
  // because two character pointers cannot be added.
  s += std::string("  const FREEZE_PROTOTYPE = ") + (freeze_prototype ? "true" : "false") + ";\n";
  // Must follow the constants: the body reads APP_ORIGIN in its second statement, and a const read
  // before its declaration throws. Its early returns are legal only because the text sits inside a
  // function.
  s += kBody;
  // Ends the function and calls it at once. The constants, the captured functions and the
  // listeners map stay local to that call, and page code reaches them only through the two window
  // properties.
  s += "})();\n";
  return s;
}

}  // namespace tessellane::shell
