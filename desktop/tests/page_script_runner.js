// Runs the page interface's document-start script in a script context of
// its own, with a fake message handler, and settles one invoke() per case.
//
//   node page_script_runner.js <script file> <cases file>
//
// Each case is {"cmd": name, "resolve": text} or {"cmd": name, "reject":
// text} (the handler's promise rejects with an Error of that message), or
// {"cmd": name, "rejectValue": value} (it rejects with that value itself).
// Prints one JSON line a case: {"value": v} or {"error": e}.
"use strict";
const fs = require("fs");
const vm = require("vm");

const [scriptFile, casesFile] = process.argv.slice(2);
const script = fs.readFileSync(scriptFile, "utf8");
const cases = JSON.parse(fs.readFileSync(casesFile, "utf8"));

let settle = null; // how the next message's promise settles
const handler = {
  postMessage(text) {
    const how = settle;
    if (how.resolve !== undefined) return Promise.resolve(how.resolve);
    if (how.reject !== undefined) return Promise.reject(new Error(how.reject));
    return Promise.reject(how.rejectValue);
  },
};
const window = {
  location: { protocol: "tessellane-app:", host: "localhost" },
  webkit: { messageHandlers: { tessellane: handler, tessellanePart: handler } },
};
window.top = window;
vm.runInNewContext(script, { window, console });
const ipc = window.__TESSELLANE_IPC__;
if (!ipc) throw new Error("the script installed no page interface");

(async () => {
  for (const c of cases) {
    settle = c;
    try {
      process.stdout.write(JSON.stringify({ value: await ipc.invoke(c.cmd, {}) }) + "\n");
    } catch (e) {
      process.stdout.write(JSON.stringify({ error: e }) + "\n");
    }
  }
})();
