// @vitest-environment node
// What a screen-reader and keyboard user is told and where the focus stays, in chromium on one
// dashboard harness: contact requests said wherever the user is (onboarding, under a dialog),
// and only when they are news; the page's voice holding what it said; the result of each action
// said, with the focus kept where the user acted; status marks in words; controls of several
// rows told apart by their row.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Locator, Page } from "playwright-core";
import { randomBytes } from "node:crypto";
import { Session } from "./support/browser";
import { CoreApp } from "./support/core-app";
import { bytes, hex, inspectorLoaded, Rig } from "./support/stage";

const rig = new Rig();
let admin: CoreApp;
let outside: CoreApp; // an app the Apps view can remove
let alice = ""; // the identity the new user makes, in hexadecimal
const sessions: Session[] = [];

beforeAll(async () => {
  await rig.up(["--dashboard"]);
  admin = await CoreApp.open(rig.harness.socket, "heard-admin", true);
  outside = await CoreApp.open(rig.harness.socket, "bar-app", false, ["bar"]);
});

afterAll(async () => {
  for (const s of sessions) await s.close().catch(() => {});
  outside?.close();
  admin?.close();
  await rig.stop();
});

// Every text added to a live region, with when (ms since the page's start): what was said.
const LISTEN = () => {
  const w = window as any;
  w.__heard = [] as { at: number; text: string }[];
  const live = "[role=status], [role=alert], [aria-live]";
  new MutationObserver((records) => {
    for (const r of records)
      for (const n of r.addedNodes) {
        const el = n instanceof Element ? n : n.parentElement;
        const text = (n.textContent ?? "").trim();
        if (el?.closest(live) && text) w.__heard.push({ at: performance.now(), text });
      }
  }).observe(document, { childList: true, subtree: true });
};
const heard = (page: Page): Promise<string[]> => page.evaluate(() => (window as any).__heard.map((h: { text: string }) => h.text));

// A page with fakes set before it loads; it waits for the welcome or the main layout.
async function open(fakes: Record<string, unknown> = {}): Promise<[Session, Page]> {
  const s = new Session(rig.harness);
  sessions.push(s);
  const page = await s.open(rig.browser);
  for (const [op, data] of Object.entries(fakes)) s.fakeCore.set(op, data);
  await page.addInitScript(LISTEN);
  await page.goto(rig.site.url);
  await page.locator("[data-testid=identity-creation], #layout").first().waitFor();
  return [s, page];
}

const key = () => new Uint8Array(randomBytes(32));
const person = (name: string) => ({ name, ruid: key(), rhid: key(), type: "local" });
const request = (luid: string, from: { name: string; ruid: Uint8Array }) => ({ luid: bytes(luid), ruid: from.ruid, name: from.name, meta: null });
const publish = async (...item: unknown[]) => expect(await rig.harness.command("publish", item)).toBeNull();
// A line of the page's voice, there now.
const said = (page: Page, text: string) => page.getByTestId("announcer").locator("p", { hasText: text }).first().waitFor({ state: "attached" });
const focused = (page: Page) => page.evaluate(() => {
  const el = document.activeElement as HTMLElement | null;
  return el && el !== document.body ? el.getAttribute("aria-label") ?? el.dataset.testid ?? el.textContent?.trim() ?? el.tagName : "";
});
const isFocused = (l: Locator) => l.evaluate((el) => el === document.activeElement);
const INFO_TOAST_MS = 5000; // how long a toast of `show` lasts

// Chromium's accessibility tree: what a screen reader can reach.
async function tree(page: Page): Promise<any[]> {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = (await cdp.send("Accessibility.getFullAXTree")) as { nodes: any[] };
  await cdp.detach();
  return nodes;
}
// The texts inside live regions a screen reader can reach.
async function liveTexts(page: Page): Promise<string[]> {
  const nodes = await tree(page);
  const by = new Map(nodes.map((n) => [n.nodeId, n]));
  const texts = (n: any): string[] =>
    n.ignored ? [] : [...(n.role?.value === "StaticText" ? [String(n.name?.value ?? "")] : []), ...(n.childIds ?? []).flatMap((c: string) => texts(by.get(c) ?? {}))];
  return nodes.filter((n) => !n.ignored && ["status", "alert"].includes(n.role?.value)).flatMap(texts);
}
// Names of the controls a screen reader can reach that share their name with another.
async function sameNamed(page: Page): Promise<string[]> {
  const names = (await tree(page))
    .filter((n) => !n.ignored && ["button", "menuitem", "tab", "link"].includes(n.role?.value))
    .map((n) => String(n.name?.value ?? ""));
  return [...new Set(names.filter((x, i) => names.indexOf(x) !== i))];
}

describe.sequential("said and kept", { timeout: 90000 }, () => {
  const nina = person("Nina");
  const omar = person("Omar");

  test("a new user hears of the first contact request on the connect step, and of the next just after Continue to App", async () => {
    const [s, page] = await open({ "nearby.list": [nina, omar] });
    await page.getByTestId("identity-alias-input").fill("Alice");
    await page.getByTestId("identity-alias-input").press("Enter");
    await page.getByText("Hi Alice!").waitFor();
    await page.getByTestId("nearby-entry").filter({ hasText: "Nina" }).waitFor();
    alice = hex(((await admin.call("identity.list", [])).ack as { uid: Uint8Array; privkey?: boolean }[]).find((x) => x.privkey)!.uid);

    // Nina's request takes her out of the Nearby list: it is said as it comes.
    s.fakeCore.set("identity.contact.request.list", [request(alice, nina)]);
    await publish("contactRequest");
    await said(page, "Contact request from Nina");
    await page.getByTestId("nearby-entry").filter({ hasText: "Nina" }).waitFor({ state: "detached" });

    await page.getByTestId("continue-to-app-button").click();
    await page.locator("#layout [data-testid=view-people]").waitFor();
    s.fakeCore.set("identity.contact.request.list", [request(alice, nina), request(alice, omar)]);
    await publish("contactRequest");
    await said(page, "Contact request from Omar");
    await page.getByTestId("contact-request").filter({ hasText: "Omar" }).waitFor();
    // Each once: Nina's toast, shown now, was said as it was made.
    expect((await heard(page)).filter((t) => t.includes("Contact request from"))).toEqual(["Contact request from Nina", "Contact request from Omar"]);
  });

  test("requests there as the page loads are not news; the core going and a toast in the same second are both held", async () => {
    const old = person("Olga");
    const [s, page] = await open({ "identity.contact.request.list": [request(alice, old)] });
    await page.getByTestId("contact-request").filter({ hasText: "Olga" }).waitFor();
    await page.waitForFunction(() => performance.now() > 2000, undefined, { polling: 100 });
    expect(await heard(page)).toEqual([]);
    expect(await page.getByTestId("toast-info").count()).toBe(0);

    const zed = person("Zed");
    s.fakeCore.set("identity.contact.request.list", [request(alice, old), request(alice, zed)]);
    await publish("contactRequest");
    await publish("core.connected", false);
    const lines = () => page.getByTestId("announcer").locator("p").allTextContents();
    await expect.poll(lines, { timeout: 10000 }).toEqual(expect.arrayContaining(["Contact request from Zed", "The core can't be reached right now."]));
    expect((await heard(page)).filter((t) => t.includes("Olga"))).toEqual([]);
    await publish("core.connected", true);
    await said(page, "The core is back.");
  });

  test("under the open inspector a request is read out and its toast dismissed by keyboard, kept past its time while the focus is on it; a failed Purge is said and takes the focus", async () => {
    const [s, page] = await open();
    await page.getByTestId(`identity-card-${alice.slice(0, 8)}`).getByTestId("identity-open").click();
    await page.getByTestId("identity-inspect").click();
    const inspector = await inspectorLoaded(page);

    // The toast lives its few seconds from when it is made: the keys go as soon as it shows, and
    // the slow reads (the accessibility tree, a screenshot) come once the focus holds it.
    await page.getByTestId("modal").locator(".modal-close").focus();
    s.fakeCore.set("identity.contact.request.list", [request(alice, person("Zed"))]);
    await publish("contactRequest");
    const toast = page.getByTestId("toast-info");
    await toast.waitFor();
    // Shift+Tab from the dialog's first control comes round to its last: the toast's Dismiss.
    await page.keyboard.press("Shift+Tab");
    expect(await focused(page)).toBe("Dismiss: Contact request from Zed");
    await expect.poll(() => liveTexts(page), { timeout: 10000 }).toContain("Contact request from Zed");
    await s.shot("toast-over-inspector");
    // Its time runs out under the focus: it stays, and the key still lands on its Dismiss.
    const made = (await page.evaluate(() => (window as any).__heard as { at: number; text: string }[])).find((h) => h.text === "Contact request from Zed")!.at;
    await page.waitForFunction((end) => performance.now() > end, made + INFO_TOAST_MS, { polling: 100 });
    expect(await toast.count()).toBe(1);
    expect(await focused(page)).toBe("Dismiss: Contact request from Zed");
    await page.keyboard.press("Enter");
    await toast.waitFor({ state: "detached" });
    await inspector.waitFor();

    await page.getByTestId("inspector-purge").focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("confirm-confirm").click();
    const error = inspector.getByRole("alert");
    await error.waitFor();
    await expect.poll(() => isFocused(error)).toBe(true);
    expect((await liveTexts(page)).join(" ")).toContain(await error.textContent());
    await inspector.waitFor();
  });

  test("Send Request: the focus stays on what took the button's place, and the result is said", async () => {
    const [s, page] = await open({ "nearby.list": [nina, omar], "nearby.contactRequest": null });
    const entry = page.getByTestId("nearby-entry").filter({ hasText: "Nina" });
    await entry.getByRole("button", { name: "Send Request to Nina" }).focus();
    await page.keyboard.press("Enter");
    await said(page, "Contact request sent to Nina");
    const status = entry.getByText("Request sent ✓");
    await expect.poll(() => isFocused(status)).toBe(true);
    expect(s.sent.filter((m) => m.args?.[0] === "nearby.contactRequest").map((m) => hex(m.args[1][0]))).toEqual([alice]);
  });

  test("with two own identities an arrow key sends nothing; Enter or a click on a sender sends as that identity", async () => {
    const [, first] = await open();
    const [err, made] = await first.evaluate(() => (window as any).rpc.request("identity.create", ["Alice Work"]));
    expect(err ?? null).toBeNull();
    const work = String(made.hash);
    const [s, page] = await open({ "nearby.list": [nina, omar], "nearby.contactRequest": null });
    const sent = () => s.sent.filter((m) => m.args?.[0] === "nearby.contactRequest").map((m) => [hex(m.args[1][1]), hex(m.args[1][0])]);
    const menu = page.getByRole("menu");

    const ninas = page.getByTestId("nearby-entry").filter({ hasText: "Nina" }).getByRole("button", { name: "Send Request as... to Nina" });
    await ninas.focus();
    await page.keyboard.press("ArrowDown");
    // The arrow opens the menu onto its first sender, and that is all it does.
    await expect.poll(() => focused(page)).toMatch(/^Alice( Work)?$/);
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    expect(await isFocused(ninas)).toBe(true);
    expect(sent()).toEqual([]);
    expect(await page.getByText(/Sending|Request sent/).count()).toBe(0);

    const cases: { to: typeof nina; choose(): Promise<void>; as: string; name: string }[] = [
      { to: nina, as: work, name: "Alice Work", choose: async () => {
        await ninas.focus();
        await page.keyboard.press("Enter");
        const items = await menu.getByRole("menuitem").allTextContents();
        await s.shot("send-as-menu");
        expect([...items].sort()).toEqual(["Alice", "Alice Work"]);
        await expect.poll(() => focused(page)).toBe(items[0]);
        // Round the menu to Alice Work and past it, back to her: moving sends nothing.
        for (let i = 0; i < 2; i++) await page.keyboard.press("ArrowDown");
        await expect.poll(() => focused(page)).toBe(items[0]);
        if (items[0] !== "Alice Work") await page.keyboard.press("ArrowUp");
        await expect.poll(() => focused(page)).toBe("Alice Work");
        expect(sent()).toEqual([]);
        await page.keyboard.press("Enter");
      } },
      { to: omar, as: alice, name: "Alice", choose: async () => {
        await page.getByRole("button", { name: "Send Request as... to Omar" }).click();
        await menu.getByRole("menuitem", { name: "Alice", exact: true }).click();
      } },
    ];
    for (const c of cases) {
      const before = sent().length;
      await c.choose();
      await said(page, `Contact request sent to ${c.to.name} as ${c.name}`);
      expect(sent().slice(before)).toEqual([[hex(c.to.ruid), c.as]]);
      await page.getByTestId("nearby-entry").filter({ hasText: c.to.name }).getByText("Request sent ✓").waitFor();
    }
  });

  test("Accept: the answer is said and the focus goes to the next request, then to the identity", async () => {
    const [pia, quin] = [person("Pia"), person("Quin")];
    const [s, page] = await open({ "identity.contact.request.list": [request(alice, pia), request(alice, quin)], "identity.contact.request.accept": null });
    const card = page.getByTestId(`identity-card-${alice.slice(0, 8)}`);
    await page.getByRole("button", { name: "Accept Request from Pia" }).focus();
    for (const [who, left, then] of [
      ["Pia", [quin], page.getByRole("button", { name: "Accept Request from Quin" })],
      ["Quin", [], card.getByTestId("identity-open")],
    ] as const) {
      s.fakeCore.set("identity.contact.request.list", left.map((p) => request(alice, p)));
      await page.keyboard.press("Enter");
      await said(page, `${who} is now a contact of Alice.`);
      await expect.poll(() => isFocused(then)).toBe(true);
    }
  });

  test("Apps › Remove: Confirm takes the focus, Cancel gives it back; a refusal and a removal are said", async () => {
    const [, page] = await open();
    await page.getByTestId("nav-apps").click();
    const button = (name: string) => page.getByRole("button", { name, exact: true });
    await button("Remove bar-app").focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => isFocused(button("Confirm removing bar-app"))).toBe(true);
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await expect.poll(() => isFocused(button("Remove bar-app"))).toBe(true);

    await button("Remove Dashboard").focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => isFocused(button("Confirm removing Dashboard"))).toBe(true);
    await page.keyboard.press("Enter");
    await page.getByTestId("apps-error").and(page.getByRole("alert")).getByText("Cannot remove yourself").waitFor();
    await expect.poll(() => isFocused(button("Remove Dashboard"))).toBe(true);

    await button("Remove bar-app").focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => isFocused(button("Confirm removing bar-app"))).toBe(true);
    await page.keyboard.press("Enter");
    await said(page, "bar-app was removed.");
    await page.getByTestId("app-bar-app").waitFor({ state: "detached" });
    await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest("[data-testid=view-apps]"))).toBe(true);
  });

  test("status marks say their state in words; controls of several rows carry their row's name; a side panel's focus is named", async () => {
    // Alice Work, Pia's request and two relays, one half up: every kind of mark and row twice.
    const work = ((await admin.call("identity.list", [])).ack as { uid: Uint8Array; name: string }[]).find((x) => x.name === "Alice Work")!.uid;
    const relays = [
      { host: "192.0.2.1:40000", uid: bytes(alice), connected: true, state: "connected" },
      { host: "192.0.2.1:40000", uid: new Uint8Array(work), connected: false, state: "connecting" },
      { host: "192.0.2.2:40000", uid: bytes(alice), connected: false, state: "connecting" },
    ];
    const [, page] = await open({ "relay.list": relays, "identity.contact.request.list": [request(alice, person("Pia")), request(hex(new Uint8Array(work)), person("Quin"))] });
    await page.getByTestId("contact-request").nth(1).waitFor();
    expect(await sameNamed(page)).toEqual([]);
    for (const name of ["More actions for Alice", "More actions for Alice Work", "More actions for People", "Accept Request from Pia", "Accept Request from Quin"])
      await page.getByRole("button", { name, exact: true }).waitFor();

    await page.getByTestId("nav-apps").click();
    await page.getByTestId("app-Dashboard").waitFor();
    expect(await sameNamed(page)).toEqual([]);
    await page.getByTestId("app-Dashboard").getByRole("img", { name: "Connected" }).waitFor();

    await page.getByTestId("nav-settings").click();
    await page.getByTestId("relay-tab").click();
    await page.getByTestId("relay-192.0.2.2:40000").waitFor();
    expect(await sameNamed(page)).toEqual([]);
    for (const [within, marks] of [
      [page.getByRole("tablist"), ["1/3 relays connected"]],
      [page.getByTestId("relay-192.0.2.1:40000"), ["Partially connected", "Connected", "Not connected"]],
      [page.getByTestId("relay-192.0.2.2:40000"), ["Disconnected", "Not connected"]],
    ] as const)
      for (const name of marks) await within.getByRole("img", { name, exact: true }).waitFor();
    await page.getByRole("tab", { name: "Relay 1/3 relays connected" }).waitFor();
    await page.getByRole("tab", { name: /^DHT DHT/ }).waitFor();
    for (const host of ["192.0.2.1:40000", "192.0.2.2:40000"]) await page.getByRole("button", { name: `Remove Relay ${host}`, exact: true }).waitFor();
    // No mark left to colour alone.
    expect(await page.locator(".status-dot:not([role=img]), .chip-dot:not([role=img]), .tab-dot:not([role=img])").count()).toBe(0);

    // A side panel takes the focus by its heading's name, not as an unnamed section.
    await page.getByTestId("nav-people").click();
    await page.getByTestId(`identity-card-${alice.slice(0, 8)}`).getByTestId("identity-open").click();
    const focusedNode = async () =>
      (await tree(page)).find((n) => n.role?.value !== "RootWebArea" && n.properties?.some((p: any) => p.name === "focused" && p.value.value));
    await expect.poll(async () => (await focusedNode())?.name?.value).toBe("Alice");
  });
});
