// @vitest-environment node
// The built page in chromium against a real backend (vorn-backend-harness): start-up order,
// health screen, onboarding and main layout, themes, layout breakpoints, window commands, the
// console mirror and id conversion through window.rpc.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { existsSync } from "node:fs";
import type { Browser, Page } from "playwright-core";
import { Harness } from "./support/harness";
import { launch, Session } from "./support/browser";
import { servePage } from "./support/serve";
import { CoreApp } from "./support/core-app";

const dist = process.env.VORN_DIST ?? "";
let harness: Harness;
let browser: Browser;
let site: { url: string; close(): Promise<void> };
let dashboard = false; // the harness runs the dashboard's own operations
const sessions: Session[] = [];

const READY = { status: "ready", message: "Backend ready", db: "ready", vorn: "ready", store: "ready", webserver: "ready" };

async function open(options: Parameters<Session["open"]>[1] = {}): Promise<[Session, Page]> {
  const s = new Session(harness);
  sessions.push(s);
  const page = await s.open(browser, options);
  return [s, page];
}

// The plain harness sends no health record of its own: publish one on its bus.
async function ready(page: Page): Promise<void> {
  if (!dashboard) {
    await until(page, () => window.signalSubscriptionStatus === "connected");
    expect(await harness.command("publish", ["backend.health", READY])).toBeNull();
  }
  await page.waitForSelector("[data-testid=identity-creation], #layout", { state: "attached" });
}

// Polled on a timer: animation frames may stop in a headless page that is not painting.
const until = (page: Page, fn: () => unknown) => page.waitForFunction(fn, undefined, { polling: 50 });
const signals = (page: Page) => page.evaluate(() => (window.receivedSignals ?? []).map((s) => s.message));
const ops = (sent: Record<string, any>[]) => sent.map((m) => (m.op === "vorn" ? `vorn ${m.args[0]}` : m.op));

beforeAll(async () => {
  if (!existsSync(`${dist}/index.html`)) throw new Error(`no built page in VORN_DIST (${dist})`);
  site = await servePage(dist);
  browser = await launch();
  harness = new Harness();
  try {
    await harness.start(["--dashboard"]);
    dashboard = true;
  } catch (e) {
    if (!String(e).includes("--dashboard")) throw e;
    await harness.stop();
    harness = new Harness();
    await harness.start();
  }
});

afterAll(async () => {
  for (const s of sessions) await s.close().catch(() => {});
  await browser?.close();
  await harness?.stop();
  await site?.close();
});

describe.sequential("the page on a backend", { timeout: 60000 }, () => {
  let identityHex = "";

  test("held replies keep the health screen; then the start-up reads in order, ids from 1 on every load", async () => {
    const [s, page] = await open();
    s.holdReplies = true;
    await page.goto(site.url);
    const port = new URL(site.url).port;
    await page.getByText("Connecting to backend...").waitFor();
    await page.getByText(`Backend: ws://127.0.0.1:${port} (connecting)`).waitFor();
    await page.getByText("DB: connecting | Vorn: initializing | Store: initializing | Web: starting").waitFor();
    await s.shot("health-screen");
    expect(s.log.commands[0].cmd).toBe("rpc_init");
    await expect.poll(() => s.sent.length).toBe(1);
    expect(s.sent).toEqual([{ op: "vorn", args: ["identity.list", []], id: 1 }]);
    expect(Object.keys(s.sent[0])).toEqual(["op", "args", "id"]);

    await s.release();
    await until(page, () => window.signalSubscriptionStatus === "connected");
    expect(ops(s.sent)).toEqual([
      "vorn identity.list", "vorn nearby.list", "vorn identity.contact.request.list",
      "introduction.requests", "transfer.list", "vorn connection.list", "peer.list", "signals",
    ]);
    expect(s.sent.map((m) => m.id)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    await ready(page);
    await page.locator("main[data-testid=identity-creation]").waitFor({ state: "attached" });
    await s.shot("onboarding");

    const before = s.sent.length;
    const channels = () => s.log.commands.filter((c) => c.cmd === "rpc_init").map((c) => (c.args as { channel: string }).channel);
    await page.reload();
    await until(page, () => window.signalSubscriptionStatus === "connected");
    expect(s.sent[before].id).toBe(1);
    expect(s.sent.slice(before).filter((m) => m.op === "signals").length).toBe(1);
    expect(new Set(channels()).size).toBe(2);
  });

  test("console lines reach the backend's standard error; of 501 early lines the first 500 arrive in order", async () => {
    const [, page] = await open();
    await page.goto(site.url);
    await page.evaluate(() => console.log("m", { n: 42 }));
    await harness.waitForStderr('[webui:log] m {"n":42}\n');

    const [, held] = await open({ holdShell: true });
    await held.goto(site.url);
    const tag = `early-${Date.now()}`;
    await held.evaluate((t) => {
      for (let i = 0; i <= 500; i++) console.log(t, i);
    }, tag);
    await held.evaluate(() => (window as any).__vornReleaseShell());
    await harness.waitForStderr(`[webui:log] ${tag} 499\n`);
    const lines = harness.stderr.split("\n").filter((l) => l.startsWith(`[webui:log] ${tag} `));
    expect(lines).toEqual(Array.from({ length: 500 }, (_, i) => `[webui:log] ${tag} ${i}`));
  });

  test("an app's admin request brings the window to the front", async () => {
    const [s, page] = await open();
    await page.goto(site.url);
    await until(page, () => window.signalSubscriptionStatus === "connected");
    const app = await CoreApp.open(harness.socket, "asking-app", false);
    try {
      const asked = await app.call("admin.request", ["identity", "to sign in"]);
      expect(asked.ack).toBeDefined();
      await until(page, () => (window.receivedSignals ?? []).some((x) => x.message === "Signal: admin.request with data"));
      await expect.poll(() => s.log.window).toEqual(["show", "unminimize", "set_focus"]);
    } finally {
      app.close();
    }
  });

  test("an identity made by an outside app brings the main layout without a reload", async (ctx) => {
    if (!dashboard) ctx.skip();
    const [s, page] = await open();
    await page.goto(site.url);
    await ready(page);
    await page.locator("main[data-testid=identity-creation]").waitFor({ state: "attached" });
    const app = await CoreApp.open(harness.socket, "outside-app", true);
    try {
      const made = await app.call("identity.create", ["Outside"]);
      identityHex = Buffer.from(made.ack.uid).toString("hex");
    } finally {
      app.close();
    }
    await page.locator("#layout").waitFor();
    expect(await signals(page)).toContain("Signal: identity no data");
    expect(await page.evaluate(() => window.signalSubscriptionStatus)).toBe("connected");
    await s.shot("main-layout");

    // A later report that is not "ready" leaves the layout up.
    expect(await harness.command("publish", ["backend.health", { ...READY, status: "degraded", message: "Core lost" }])).toBeNull();
    await until(page, () => (window.receivedSignals ?? []).filter((x) => x.message.startsWith("Signal: backend.health")).length >= 1);
    expect(await page.locator("#layout").count()).toBe(1);

    // Ids both ways through window.rpc.
    const got = await page.evaluate(async (hex) => {
      const rpc = (window as any).rpc;
      const [, list] = await rpc.vorn("identity.list", []);
      const [err, one] = await rpc.vorn("identity.get", [list[0].uid]);
      return { err, uid: String(one?.uid), isId: typeof one?.uid?.short === "function", short: one?.uid?.short?.(), hex };
    }, identityHex);
    expect(got).toEqual({ err: null, uid: identityHex, isId: true, short: identityHex.slice(0, 8), hex: identityHex });
    const asked = s.sent.filter((m) => m.op === "vorn" && m.args[0] === "identity.get").at(-1)!;
    expect(asked.args[1][0]).toBeInstanceOf(Uint8Array);
    expect(Buffer.from(asked.args[1][0]).toString("hex")).toBe(identityHex);
  });

  test("the theme cycles system, light, dark, system and is kept over a reload", async (ctx) => {
    if (!dashboard || !identityHex) ctx.skip();
    const [s, page] = await open();
    await page.goto(site.url);
    await page.locator("#layout").waitFor();
    const theme = () => page.evaluate(() => [document.documentElement.getAttribute("data-theme"), localStorage.getItem("tesk-theme")]);
    const steps: [string, string | null][] = [["system", "light"], ["light", "dark"], ["dark", "system"], ["system", "light"], ["light", "dark"]];
    for (const [from, to] of steps) {
      await page.getByTitle(`Theme: ${from}`).click();
      expect(await theme()).toEqual([to === "system" ? null : to, to]);
      if (from === "system" || from === "light") await s.shot(`theme-${to}`);
    }
    await page.reload();
    await page.locator("#layout").waitFor();
    expect(await theme()).toEqual(["dark", "dark"]);
    await page.getByTitle("Theme: dark").waitFor();
  });

  test("no title bar on a phone; the rail moves to the bottom at 768 px and stays left at 769", async (ctx) => {
    if (!dashboard || !identityHex) ctx.skip();
    const iphone = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1";
    const [phone, page] = await open({ userAgent: iphone, width: 390 });
    await page.goto(site.url);
    await page.locator("#layout").waitFor();
    expect(await page.locator("[data-testid=topbar]").count()).toBe(0);
    expect(await page.evaluate(() => document.documentElement.hasAttribute("data-desktop"))).toBe(false);
    await phone.shot("phone");

    for (const [width, bottom] of [[768, true], [769, false]] as const) {
      const [s, p] = await open({ width });
      await p.goto(site.url);
      await p.locator("#layout").waitFor();
      const nav = (await p.locator("nav").boundingBox())!;
      const main = (await p.locator("#layout > main").boundingBox())!;
      if (bottom) expect(nav.y).toBeGreaterThanOrEqual(main.y + main.height - 1);
      else expect([nav.x, nav.width, main.x]).toEqual([0, 60, 60]);
      await s.shot(`width-${width}`);
    }
  });

  test("window controls call their commands; maximize turns into Restore", async (ctx) => {
    if (!dashboard || !identityHex) ctx.skip();
    const [s, page] = await open();
    await page.goto(site.url);
    await page.locator("#layout").waitFor();
    await expect.poll(() => s.log.window).toEqual(["is_maximized"]);
    await page.getByTitle("Minimize").click();
    await page.getByTitle("Maximize").click();
    await page.getByTitle("Restore").waitFor();
    await page.getByTitle("Close").click();
    await expect.poll(() => s.log.window).toEqual(["is_maximized", "minimize", "toggle_maximize", "is_maximized", "close"]);
    expect(s.log.refused).toEqual([]);
    await s.shot("title-bar-maximized");
  });
});
