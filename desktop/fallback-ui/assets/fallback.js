// Placeholder page embedded when ui/dist has not been built: it says so and
// shows whether the window's page interface is present.
const root = document.getElementById("root");
const heading = document.createElement("h1");
heading.textContent = "Tessellane Glimmerhold";
const note = document.createElement("p");
note.textContent =
  "The web UI was not built when this program was compiled. Run `npm run build` in ui/ and rebuild.";
const bridge = document.createElement("p");
bridge.id = "bridge-state";
bridge.textContent = window.__TESSELLANE_IPC__ ? "page interface: present" : "page interface: missing";
root.append(heading, note, bridge);
