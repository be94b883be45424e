// The page's tests: units under src/ in happy-dom; the browser tests (tests/e2e) and the round-trip
// benchmark (tests/bench) run in Node, starting their own backend and chromium.
import { defineConfig } from "vitest/config";

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  test: {
    include: ["src/**/*.test.{ts,tsx}", "tests/e2e/**/*.test.ts", "tests/bench/**/*.test.ts"],
    environment: "happy-dom",
    restoreMocks: true,
    testTimeout: 20000,
    hookTimeout: 60000,
  },
});
