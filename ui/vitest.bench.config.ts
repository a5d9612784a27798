import { defineConfig } from "vitest/config";

// Page benchmarks: the built page in Debian's Chromium, printing figures.
export default defineConfig({
  test: {
    include: ["bench/**/*.bench.ts"],
    environment: "node",
    testTimeout: 600_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
