// One chromium for a run of the browser tests: started before the first file, closed after the
// last; each file connects to it and keeps its pages in contexts of its own.
import { chromium } from "playwright-core";
import type { TestProject } from "vitest/node";

declare module "vitest" {
  export interface ProvidedContext {
    chromium?: string;
  }
}

export const CHROMIUM_ARGS = [
  "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-extensions",
  "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-default-apps",
  "--disable-dev-shm-usage",
];

export const CHROMIUM = process.env.VORN_CHROMIUM ?? "/usr/bin/chromium";

// A start costs about 6 CPU-seconds under load, as much as a short file's cases.
export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  const server = await chromium.launchServer({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  project.provide("chromium", server.wsEndpoint());
  return () => server.close();
}
