// @vitest-environment node
// Benchmark, not a test (run by the bench_webui target): round trips per second of
// window.rpc.vorn("host.get") in chromium through the stand-in shell and the harness, beside the
// same frames written to the harness directly.
import { afterAll, beforeAll, test } from "vitest";
import { encode, decode } from "cbor2";
import type { Browser } from "playwright-core";
import { Harness } from "../e2e/support/harness";
import { launch, Session } from "../e2e/support/browser";
import { servePage } from "../e2e/support/serve";

const SECONDS = Number(process.env.VORN_BENCH_SECONDS ?? 3);
let harness: Harness;
let browser: Browser;
let site: Awaited<ReturnType<typeof servePage>>;
let dashboard = true;

beforeAll(async () => {
  site = await servePage(process.env.VORN_DIST ?? "");
  browser = await launch();
  harness = new Harness();
  try {
    await harness.start(["--dashboard"]);
  } catch (e) {
    if (!String(e).includes("--dashboard")) throw e;
    dashboard = false;
    await harness.stop();
    harness = new Harness();
    await harness.start();
  }
});

afterAll(async () => {
  await browser?.close();
  await harness?.stop();
  await site?.close();
});

test("host.get round trips", { timeout: 120000 }, async () => {
  // Direct: one frame out, wait for its reply on the channel, again.
  const channel = 1_000_000;
  let settle: (() => void) | null = null;
  harness.channels.set(channel, (msg) => {
    const m = decode(msg) as Record<string, unknown>;
    if ("ack" in m || "err" in m) {
      settle?.();
    }
  });
  await harness.command("init", channel);
  let id = 0;
  let direct = 0;
  const start = performance.now();
  while (performance.now() - start < SECONDS * 1000) {
    const done = new Promise<void>((r) => (settle = r));
    void harness.command("send", Buffer.from(encode({ op: "vorn", args: ["host.get", []], id: ++id })));
    await done;
    direct++;
  }
  const directRate = direct / ((performance.now() - start) / 1000);

  const s = new Session(harness);
  const page = await s.open(browser);
  await page.goto(site.url);
  await page.waitForFunction(() => window.signalSubscriptionStatus === "connected", undefined, { polling: 50 });
  const inPage = await page.evaluate(async (seconds) => {
    const rpc = (window as any).rpc;
    let n = 0;
    let failed = 0;
    const t0 = performance.now();
    while (performance.now() - t0 < seconds * 1000) {
      const [err] = await rpc.vorn("host.get", []);
      if (err) failed++;
      n++;
    }
    return { n, failed, seconds: (performance.now() - t0) / 1000 };
  }, SECONDS);
  await s.close();
  const pageRate = inPage.n / inPage.seconds;
  console.log(
    [
      `backend: ${dashboard ? "harness --dashboard" : "plain harness (\"vorn\" unserved: every round trip is an error reply)"}`,
      `direct frames:       ${directRate.toFixed(0)} round trips/s (${direct} in ${SECONDS} s)`,
      `window.rpc in page:  ${pageRate.toFixed(0)} round trips/s (${inPage.n}, ${inPage.failed} error replies)`,
      `page / direct:       ${(pageRate / directRate).toFixed(3)}`,
    ].join("\n"),
  );
});
