import { defineConfig } from "vitest/config";

// Chromium against the built pages, served by the program's own page table on 127.0.0.1.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
