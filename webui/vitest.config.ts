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
    // Files share their worker's modules and DOM: each sets up its own stores, mocks and renders,
    // and a fresh process and DOM per file tripled the units' CPU. More than two workers only
    // contend with the tests ctest runs beside them.
    isolate: false,
    maxWorkers: 2,
    minWorkers: 1,
  },
});
