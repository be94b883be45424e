// The page's tests: units under src/ in happy-dom; the browser tests (tests/e2e) and the round-trip
// benchmark (tests/bench) run in Node, starting their own backend, on one chromium per run.
import { defineConfig } from "vitest/config";

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  test: {
    restoreMocks: true,
    testTimeout: 20000,
    hookTimeout: 60000,
    // Files share their worker's modules and DOM: each sets up its own stores, mocks and renders,
    // and a fresh process and DOM per file tripled the units' CPU. More than two workers only
    // contend with the tests ctest runs beside them.
    isolate: false,
    maxWorkers: 2,
    minWorkers: 1,
    // A project's global setup runs only when the run holds files of it, so the units start no
    // chromium.
    projects: [
      { extends: true, test: { name: "units", include: ["src/**/*.test.{ts,tsx}"], environment: "happy-dom" } },
      {
        extends: true,
        test: {
          name: "browser",
          include: ["tests/e2e/**/*.test.ts", "tests/bench/**/*.test.ts"],
          environment: "node",
          globalSetup: ["tests/e2e/support/chromium.ts"],
          // A poll waits on a page and a backend that a loaded machine slows: the default second
          // failed a Load more of 50 edits under the sanitizers beside other tests.
          expect: { poll: { timeout: 10000 } },
        },
      },
    ],
  },
});
