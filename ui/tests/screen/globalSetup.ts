// Builds the page and the widget harness once into a temporary folder for the
// screen tests, so they never run against a stale dist/.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { build } from "vite";
import type { TestProject } from "vitest/node";

const uiRoot = fileURLToPath(new URL("../..", import.meta.url));

declare module "vitest" {
  export interface ProvidedContext {
    appDist: string;
    harnessDist: string;
  }
}

export default async function setup(project: TestProject) {
  // Vitest runs with NODE_ENV "test", which would give the page React's
  // development build; the tests are about the page as it ships.
  process.env.NODE_ENV = "production";
  const out = await mkdtemp(path.join(tmpdir(), "tl-ui-screen-"));
  const appDist = path.join(out, "app");
  const harnessDist = path.join(out, "harness");
  await build({
    root: uiRoot,
    configFile: path.join(uiRoot, "vite.config.ts"),
    mode: "production",
    logLevel: "warn",
    build: { outDir: appDist, emptyOutDir: true },
  });
  await build({
    root: path.join(uiRoot, "tests/screen/harness"),
    configFile: false,
    mode: "production",
    plugins: [react()],
    logLevel: "warn",
    base: "/",
    build: { outDir: harnessDist, emptyOutDir: true, modulePreload: false },
  });
  project.provide("appDist", appDist);
  project.provide("harnessDist", harnessDist);
  return async () => {
    await rm(out, { recursive: true, force: true });
  };
}
