import { defineConfig } from "vitest/config";

// Unit tests of the page's helpers and stores; no browser involved.
export default defineConfig({
  test: {
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    environment: "node",
  },
});
