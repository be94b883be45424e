// @vitest-environment node
// Onboarding and the People view in chromium on one dashboard harness: the welcome form's rule
// and single create, the connect step, the new identity's device, the onboarded flag over reloads
// and removals, the menu's create form, the join road's temporary identity, and contacts with
// their filter.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import { encode } from "cbor2";
import type { Browser, Page } from "playwright-core";
import { Harness } from "./support/harness";
import { launch, Session } from "./support/browser";
import { servePage } from "./support/serve";
import { CoreApp } from "./support/core-app";

const dist = process.env.VORN_DIST ?? "";
let harness: Harness;
let browser: Browser;
let site: { url: string; close(): Promise<void> };
let app: CoreApp; // an outside admin app on the harness's core
const sessions: Session[] = [];

const hex = (b: Uint8Array) => Buffer.from(b).toString("hex");
const until = (page: Page, fn: () => unknown) => page.waitForFunction(fn, undefined, { polling: 50 });
const flag = (page: Page) => page.evaluate(() => localStorage.getItem("tesk-onboarded"));
const creates = (s: Session) => s.sent.filter((m) => m.op === "identity.create").map((m) => m.args);

async function open(): Promise<[Session, Page]> {
  const s = new Session(harness);
  sessions.push(s);
  const page = await s.open(browser);
  await page.goto(site.url);
  await page.locator("[data-testid=identity-creation], #layout").first().waitFor();
  return [s, page];
}

async function coreIdentities(): Promise<{ uid: Uint8Array; name: string; privkey: boolean }[]> {
  const r = await app.call("identity.list", []);
  return r.ack ?? [];
}

function renderedHashes(): string[] {
  const db = join(harness.dir, "data", "rendered.db");
  return execFileSync("sqlite3", [db, "SELECT lower(hex(hash)) FROM identity"]).toString().trim().split("\n").filter(Boolean);
}

beforeAll(async () => {
  if (!existsSync(`${dist}/index.html`)) throw new Error(`no built page in VORN_DIST (${dist})`);
  site = await servePage(dist);
  browser = await launch();
  harness = new Harness();
  await harness.start(["--dashboard"]);
  app = await CoreApp.open(harness.socket, "people-test-app", true);
});

afterAll(async () => {
  app?.close();
  for (const s of sessions) await s.close().catch(() => {});
  await browser?.close();
  await harness?.stop();
  await site?.close();
});

describe.sequential("onboarding and people", { timeout: 60000 }, () => {
  let alice = "";

  test("welcome: the alias rule; one create for two quick submits; the connect step; Continue to App", async () => {
    const [s, page] = await open();
    const field = page.getByTestId("identity-alias-input");
    const button = page.getByTestId("identity-create");
    const hint = page.getByText("Alias must be at least 2 characters");
    await s.shot("welcome");
    for (const [alias, disabled, hinted] of [["", true, false], ["a", true, true], ["  ", false, false]] as const) {
      await field.fill(alias);
      expect([await button.isDisabled(), await hint.count()]).toEqual([disabled, hinted ? 1 : 0]);
    }
    await page.getByTestId("learn-more-button").click();
    await page.getByTestId("tech-content").waitFor();
    await s.shot("welcome-learn-more");
    await page.getByTestId("learn-more-button").click();

    await field.fill("Alice");
    // Both submits before the first create can answer: a second key press could find the form gone.
    await field.evaluate((el: HTMLInputElement) => {
      el.form!.requestSubmit();
      el.form!.requestSubmit();
    });
    await page.getByText("Hi Alice!").waitFor();
    expect(creates(s)).toEqual([["Alice"]]);
    const embedded = page.locator(".embedded");
    await embedded.getByText("Global Directory").waitFor();
    expect(await page.getByTitle("More actions").count()).toBe(0);
    expect(await page.getByTitle("Refresh").count()).toBe(0);
    await s.shot("connect-step");

    await page.getByTestId("continue-to-app-button").focus();
    await page.keyboard.press("Enter");
    await page.locator("#layout [data-testid=view-people]").waitFor();
    // The button went with the onboarding: the focus starts again at the view.
    await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest("#layout > main"))).toBe(true);
    expect(await flag(page)).toBe("true");
    if (!(await coreIdentities()).some((x) => x.privkey)) expect((await app.call("identity.create", ["Mo"])).err).toBeUndefined();
    const own = (await coreIdentities()).filter((x) => x.privkey);
    expect(own.map((x) => x.name)).toEqual(["Alice"]);
    alice = hex(own[0].uid);
    const card = page.getByTestId(`identity-card-${alice.slice(0, 8)}`);
    await card.waitFor();
    expect(renderedHashes()).toContain(alice);
    // This machine is the identity's device at once: counted on the card, listed in its panel.
    await card.getByText("1 device").waitFor({ timeout: 10000 });
    await s.shot("people-view");
    await card.click();
    await page.getByTestId("identity-hosts").getByTestId("identity-host").waitFor({ timeout: 10000 });
  });

  test("a reload with an identity and no flag goes to the People view and writes the flag", async () => {
    const [, page] = await open();
    await page.evaluate(() => localStorage.removeItem("tesk-onboarded"));
    await page.reload();
    await page.locator("#layout [data-testid=view-people]").waitFor();
    await until(page, () => localStorage.getItem("tesk-onboarded") === "true");
  });

  test("the menu's create form: blank refused, the name trimmed and sent once; a refused name stays with the banner", async () => {
    const [s, page] = await open();
    const menu = async () => {
      await page.locator("[aria-haspopup=menu]").first().click();
      await page.getByRole("menuitem").filter({ hasText: "New Identity" }).click();
    };
    await menu();
    const field = page.getByTestId("identity-name-input");
    const submit = page.getByTestId("identity-create-submit");
    await field.fill("   ");
    expect(await submit.isDisabled()).toBe(true);
    await field.fill("  Work  ");
    // Both submits before the first create can answer: a second key press could find the form gone.
    await field.evaluate((el: HTMLInputElement) => {
      el.form!.requestSubmit();
      el.form!.requestSubmit();
    });
    await page.getByTestId("identity-panel").waitFor();
    expect(creates(s)).toEqual([["Work"]]);
    await until(page, () => document.querySelectorAll("[data-testid^=identity-card-]").length === 2);

    // A refusal of the backend's (the field itself holds no name too long for the core).
    s.failOps.set("identity.create", "identity.create: Argument 1 (name) too long");
    await menu();
    const long = "n".repeat(40);
    await field.fill(long);
    await submit.click();
    await page.getByRole("alert").filter({ hasText: "Argument 1 (name) too long" }).waitFor();
    expect(await field.inputValue()).toBe(long);
    expect(await submit.textContent()).toBe("Create");
    s.failOps.delete("identity.create");
    await s.shot("people-create-refused");
  });

  test("Join Identity starts the join; a later start reuses the core's temporary identity", async () => {
    const [s, page] = await open();
    const temps = async () => (await coreIdentities()).filter((x) => x.name === "_join_temp").length;
    const startJoin = async () => {
      await page.locator("[aria-haspopup=menu]").first().click();
      await page.getByRole("menuitem").filter({ hasText: "Join Identity" }).click();
      await page.getByTestId("modal").getByText("Looking for your other instance on the local network...").waitFor();
    };
    await startJoin();
    await expect.poll(temps).toBe(1);
    await s.shot("join-dialog-searching");
    await page.reload();
    await page.locator("#layout").waitFor();
    await startJoin();
    await expect.poll(() => s.sent.filter((m) => m.op === "vorn" && m.args[0] === "identity.list").length).toBeGreaterThan(2);
    expect(await temps()).toBe(1);
    expect(s.sent.filter((m) => m.op === "vorn" && m.args[0] === "identity.create").length).toBe(1);
    await page.getByTestId("modal").getByText("Cancel").click();
    await expect.poll(temps).toBe(0);
  });

  test("removing every own identity from outside brings the welcome back without the flag; a refused alias returns the form", async () => {
    const [s, page] = await open();
    for (const x of (await coreIdentities()).filter((i) => i.privkey)) expect((await app.call("identity.remove", [new Uint8Array(x.uid)])).err).toEqual(undefined);
    const field = page.getByTestId("identity-alias-input");
    await field.waitFor();
    expect(await flag(page)).toBeNull();
    s.failOps.set("identity.create", "identity.create: Argument 1 (name) too long");
    await field.fill("a".repeat(40));
    await field.press("Enter");
    await page.getByText("Argument 1 (name) too long").waitFor();
    s.failOps.delete("identity.create");
    expect(await page.getByTestId("identity-create").textContent()).toBe("Join Network");
    expect(await page.locator(".animateUp").count()).toBe(0);
    await s.shot("welcome-refused");

    await field.fill("Alice");
    await field.press("Enter");
    await page.getByTestId("continue-to-app-button").focus();
    await page.keyboard.press("Enter");
    await page.locator("#layout [data-testid=view-people]").waitFor();
    // The button went with the onboarding: the focus starts again at the view.
    await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest("#layout > main"))).toBe(true);
    alice = hex((await coreIdentities()).find((x) => x.privkey)!.uid);
  });

  test("contacts: ten without a filter, eleven with one; rows in name order, all offline", async () => {
    const [s, page] = await open();
    const names = ["kim", "Bea", "al", "Dan", "eve", "Fay", "gus", "Hal", "ivy", "Jo", "Cy"];
    const add = async (name: string) => {
      const uid = randomBytes(32);
      const record = encode({ uid: new Uint8Array(uid), name, signers: [{ pubkey: new Uint8Array(randomBytes(32)), name: "main" }] });
      expect((await app.call("identity.contact.import", [record])).err).toBeUndefined();
      expect((await app.call("identity.contact.add", [new Uint8Array(Buffer.from(alice, "hex")), new Uint8Array(uid)])).err).toBeUndefined();
    };
    const card = page.getByTestId(`identity-card-${alice.slice(0, 8)}`);
    const toggle = page.getByTestId("contacts-toggle");
    const filter = page.getByPlaceholder("Filter contacts...");
    for (const name of names.slice(0, 10)) await add(name);
    await card.getByText("10 contacts").waitFor();
    await toggle.click();
    const rows = page.getByTestId("contact-view");
    await expect.poll(() => rows.count()).toBe(10);
    expect(await filter.count()).toBe(0);
    await add(names[10]);
    await card.getByText("11 contacts").waitFor();
    await filter.waitFor();
    expect(await rows.allTextContents()).toEqual([...names].sort((a, b) => a.localeCompare(b)));
    expect(await page.locator("[data-testid=contact-view] .online").count()).toBe(0);
    await s.shot("people-contacts");
    await filter.fill("zz");
    await page.getByText("No matches").waitFor();
    await filter.fill("A");
    expect(await rows.allTextContents()).toEqual(["al", "Bea", "Dan", "Fay", "Hal"]);
  });
});

describe.sequential("many contacts", { timeout: 120000 }, () => {
  // Five openings of the card's contact list, each drawn: the page's own work for them (the
  // renderer's main-thread CPU time in script, style and layout, which other processes on a
  // loaded machine leave as it is) and the elements one opening adds.
  async function openings(page: Page): Promise<{ ms: number; drawn: number }> {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
    const work = async () => {
      const { metrics } = await cdp.send("Performance.getMetrics");
      return metrics.filter((m) => ["ScriptDuration", "RecalcStyleDuration", "LayoutDuration"].includes(m.name)).reduce((t, m) => t + m.value, 0);
    };
    // Elements under the list's toggle's parent once the frame after the click is laid out.
    const toggle = () =>
      page.evaluate(async () => {
        const button = document.querySelector<HTMLElement>("[data-testid=contacts-toggle]")!;
        button.click();
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
        return button.parentElement!.querySelectorAll("*").length;
      });
    let [ms, drawn] = [0, 0];
    for (let i = 0; i < 5; i++) {
      const before = await work();
      drawn = await toggle();
      ms += ((await work()) - before) * 1000;
      await toggle();
    }
    await cdp.detach();
    return { ms, drawn };
  }

  test("500 contacts open within twice the time of 12, each row says its place among them, and Tab or scrolling reaches past the rows drawn first", async () => {
    if (!(await coreIdentities()).some((x) => x.privkey)) expect((await app.call("identity.create", ["Mo"])).err).toBeUndefined();
    const own = (await coreIdentities()).filter((x) => x.privkey);
    const contacts = (n: number) =>
      Array.from({ length: n }, (_, i) => ({ uid: new Uint8Array(randomBytes(32)), name: `Contact ${String(i).padStart(3, "0")}` }));
    const page500 = async (list: { uid: Uint8Array; name: string }[]) => {
      const s = new Session(harness);
      sessions.push(s);
      const page = await s.open(browser);
      // The core's answers for the list, made here: 500 imports would cost the test more than it shows.
      s.fakeCore.set("identity.list", [...own.map((x) => ({ ...x, uid: new Uint8Array(x.uid) })), ...list]);
      s.fakeCore.set("identity.contact.list", list);
      await page.goto(site.url);
      await page.getByTestId("contacts-toggle").first().getByText(`${list.length} contacts`).waitFor();
      return [s, page] as const;
    };
    const [, twelve] = await page500(contacts(12));
    const many = contacts(500);
    const [s, five] = await page500(many);
    // Turn about, the best of three each: both pages meet the same moments of the machine.
    const small = { ms: Infinity, drawn: 0 };
    const large = { ms: Infinity, drawn: 0 };
    for (let i = 0; i < 3; i++)
      for (const [best, page] of [[small, twelve], [large, five]] as const) {
        const got = await openings(page);
        [best.ms, best.drawn] = [Math.min(best.ms, got.ms), got.drawn];
      }
    console.log(`five openings: 12 contacts in ${small.ms.toFixed(1)} ms, 500 in ${large.ms.toFixed(1)} ms of the page's CPU; ${small.drawn} and ${large.drawn} elements drawn`);
    expect(large.drawn).toBeLessThanOrEqual(2 * small.drawn);
    expect(large.ms).toBeLessThanOrEqual(2 * small.ms);

    await five.getByTestId("contacts-toggle").first().click();
    // Drawn or not yet, each row tells a screen reader its place among the 500.
    const item = (at: "first" | "last") => five.getByRole("listitem")[at]();
    expect([await item("first").getAttribute("aria-posinset"), await item("first").getAttribute("aria-setsize")]).toEqual(["1", "500"]);
    // The keyboard goes on past the rows drawn at first: Tab from the last of them reaches the next.
    const drawn = await five.getByTestId("contact-view").count();
    await five.getByTitle(`Introduce Contact ${String(drawn - 1).padStart(3, "0")}`).focus();
    await five.keyboard.press("Tab");
    expect(await five.evaluate(() => document.activeElement?.textContent)).toBe(`Contact ${String(drawn).padStart(3, "0")}`);
    const last = five.getByTestId("contact-view").filter({ hasText: "Contact 499" });
    // Scrolled down as a user holding End would: each time the list's end comes near, it grows.
    await five.waitForFunction(
      () => {
        document.querySelector("#layout > main")!.scrollTop = 1e9;
        return document.querySelectorAll("[data-testid=contact-view]").length === 500;
      },
      undefined,
      { polling: "raf" },
    );
    await last.waitFor();
    expect(await five.getByTestId("contact-view").count()).toBe(500);
    expect(await item("last").getAttribute("aria-posinset")).toBe("500");
    await s.shot("people-500-contacts");
  });
});
