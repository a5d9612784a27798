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
    expect: { poll: { timeout: 30_000, interval: 50 } },
    fileParallelism: true,
  },
});
