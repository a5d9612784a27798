import { defineConfig } from "vitest/config";

// Screen tests: the built page in Debian's Chromium, driven by playwright-core.
export default defineConfig({
  test: {
    include: ["tests/screen/**/*.test.ts"],
    environment: "node",
    globalSetup: ["tests/screen/globalSetup.ts"],
    // Steps wait for conditions, never for a fixed short time; these limits
    // only catch a test that hangs, so they are long enough for a machine
    // loaded far beyond its core count.
    testTimeout: 180_000,
    hookTimeout: 180_000,
    // A poll waits for what must happen: as long as a page step may take.
    expect: { poll: { timeout: 60_000, interval: 50 } },
    fileParallelism: true,
  },
});
