import { defineConfig } from "vitest/config";

// Unit tests of the page's helpers and stores; no browser involved.
export default defineConfig({
  test: {
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    environment: "node",
    // Some tests walk queues of 10,000 rows; they assert what is read and
    // merged, not how fast, and a loaded 2-core machine takes seconds.
    testTimeout: 60_000,
  },
});
