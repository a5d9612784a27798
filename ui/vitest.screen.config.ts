import { defineConfig } from "vitest/config";

// Screen tests: the built page in Debian's Chromium, driven by playwright-core.
export default defineConfig({
  test: {
    include: ["tests/screen/**/*.test.ts"],
    environment: "node",
    globalSetup: ["tests/screen/globalSetup.ts"],
    testTimeout: 20_000,
    hookTimeout: 40_000,
    fileParallelism: true,
  },
});
