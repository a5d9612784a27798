import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";
import appConfig from "../config/app.json" with { type: "json" };

// The shared application defaults live one folder up (config/app.json) and are
// read by both this build and the C++ build, so the dev server must be allowed
// to serve files from the repository root.
const repoRoot = fileURLToPath(new URL("..", import.meta.url));

// The page title names the service's host, taken from the same default origin
// the script uses, so the address is written down only once.
function serviceHostInTitle(): Plugin {
  const host = new URL(appConfig.defaultServerUrl).hostname;
  return {
    name: "service-host-in-title",
    transformIndexHtml: (html) => html.replaceAll("%SERVICE_HOST%", host),
  };
}

export default defineConfig({
  plugins: [react(), serviceHostInTitle()],
  base: "/",
  server: {
    port: 5173,
    strictPort: true,
    fs: { allow: [repoRoot] },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // One script and one style sheet (one entry, no dynamic imports): the desktop
    // program embeds exactly what lands in dist/, so keep that set small.
    modulePreload: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
  },
});
