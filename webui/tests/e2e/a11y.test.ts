// @vitest-environment node
// An outside accessibility checker (axe-core) over every view and dialog of the page in chromium,
// in the light and the dark theme: no serious or critical violation anywhere; and the contrast of
// the colour tokens every state is painted with.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { existsSync } from "node:fs";
import type { Browser, Page } from "playwright-core";
import { encode } from "cbor2";
import { Harness } from "./support/harness";
import { launch, Session } from "./support/browser";
import { scan } from "./support/axe";
import { faintRings } from "./support/rings";
import { servePage } from "./support/serve";
import { CoreApp } from "./support/core-app";
import { hex, importContact, inspectorLoaded } from "./support/stage";
import { createHash, randomBytes } from "node:crypto";

const dist = process.env.VORN_DIST ?? "";
let harness: Harness;
let browser: Browser;
let site: { url: string; close(): Promise<void> };
let admin: CoreApp;
let outside: CoreApp;

beforeAll(async () => {
  if (!existsSync(`${dist}/index.html`)) throw new Error(`no built page in VORN_DIST (${dist})`);
  site = await servePage(dist);
  browser = await launch();
  harness = new Harness();
  await harness.start(["--dashboard"]);
  admin = await CoreApp.open(harness.socket, "a11y-admin", true);
  outside = await CoreApp.open(harness.socket, "bar-app", false, ["bar"]);
});

afterAll(async () => {
  outside?.close();
  admin?.close();
  await browser?.close();
  await harness?.stop();
  await site?.close();
});

// Waits for the text inside a live region, which a screen reader says as it appears.
const spoken = (page: Page, text: string) => page.locator("[role=alert], [role=status], [aria-live]").filter({ hasText: text }).first().waitFor();

// The walk through every view, axe and the focus rings, took over three minutes on two busy cores
// beside another browser entry.
describe.sequential("accessibility", { timeout: 600000 }, () => {
  // The states axe sees are a few; the tokens are what every state is painted with. A hue's text
  // token reads on every surface and on its own tint; white reads on every fill; no rule paints
  // text with a fill, which cannot read on both themes' surfaces.
  test("every text token reads at 4.5:1 on the page's surfaces, white on every fill, in both themes", async () => {
    const page = await browser.newPage();
    await page.goto(site.url);
    const found: string[] = [];
    for (const theme of ["light", "dark"]) {
      const lines = await page.evaluate((theme) => {
        document.documentElement.setAttribute("data-theme", theme);
        const probe = document.body.appendChild(document.createElement("i"));
        const ctx = document.createElement("canvas").getContext("2d", { willReadFrequently: true })!;
        const css = (v: string) => ((probe.style.color = v), getComputedStyle(probe).color);
        // The colour seen where the layers lie one on the other, in sRGB.
        const seen = (layers: string[]) => {
          ctx.clearRect(0, 0, 1, 1);
          for (const l of layers) (ctx.fillStyle = css(l)), ctx.fillRect(0, 0, 1, 1);
          return [...ctx.getImageData(0, 0, 1, 1).data].slice(0, 3);
        };
        const lum = (rgb: number[]) => {
          const [r, g, b] = rgb.map((c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const ratio = (fg: string[], bg: string[]) => {
          const [hi, lo] = [lum(seen(fg)), lum(seen(bg))].sort((a, b) => b - a);
          return (hi + 0.05) / (lo + 0.05);
        };
        const bad: string[] = [];
        const root = getComputedStyle(document.documentElement);
        const check = (what: string, fg: string[], bg: string[]) => {
          const missing = [...fg, ...bg].join(" ").match(/--[a-z-]+/g)?.find((t) => !root.getPropertyValue(t));
          if (missing) return void bad.push(`${missing} is not defined`);
          const r = ratio(fg, bg);
          if (r < 4.5) bad.push(`${theme}: ${what} ${r.toFixed(2)}:1`);
        };
        const surfaces = ["--color-bg", "--color-bg-elevated", "--color-bg-card"].map((t) => `var(${t})`);
        for (const s of surfaces) {
          for (const t of ["text", "text-secondary", "text-muted"]) check(`--color-${t} on ${s}`, [s, `var(--color-${t})`], [s]);
          for (const hue of ["accent", "danger", "success", "warning", "info"]) {
            const tint = [s, `color-mix(in oklch, var(--color-${hue}), transparent 90%)`];
            check(`--color-${hue}-text on ${s}`, [s, `var(--color-${hue}-text)`], [s]);
            check(`--color-${hue}-text on its tint over ${s}`, [...tint, `var(--color-${hue}-text)`], tint);
          }
        }
        for (const fill of ["accent", "blue", "danger", "success"].flatMap((h) => [`--color-${h}`, `--color-${h}-hover`]).concat("--color-primary"))
          check(`white on ${fill}`, ["white"], [`var(${fill})`]);
        probe.remove();
        const fills = /var\(--color-(accent|blue|danger|success|warning|info|primary|error|green)(-hover)?\s*[,)]/;
        const rules = (list: CSSRuleList): CSSStyleRule[] =>
          [...list].flatMap((r) => [...(r instanceof CSSStyleRule ? [r] : []), ...("cssRules" in r ? rules((r as CSSGroupingRule).cssRules) : [])]);
        if (theme === "light")
          for (const r of [...document.styleSheets].flatMap((sheet) => rules(sheet.cssRules)))
            if (fills.test(r.style.getPropertyValue("color"))) bad.push(`${r.selectorText} paints text with a fill: ${r.style.getPropertyValue("color")}`);
        return bad;
      }, theme);
      found.push(...lines);
    }
    await page.close();
    expect(found).toEqual([]);
  });

  test("onboarding, People with its panels and dialogs, Apps with its dialog, every Settings tab", async () => {
    const s = new Session(harness);
    const page = await s.open(browser);
    const found: string[] = [];
    const check = async (what: string) => found.push(...(await scan(s, page, what)));
    // Views the People walk of the focus rings does not reach, in both themes.
    const faint: string[] = [];
    const rings = async (what: string) => {
      await page.addStyleTag({ content: "* { caret-color: transparent !important; }" });
      for (const theme of ["light", "dark"]) {
        await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
        faint.push(...(await faintRings(page, `${what}, ${theme}`)));
      }
    };
    // A person nearby, answered by the page's own stand-in: the real one needs a second host.
    // (Plain byte arrays: cbor2 writes a Node Buffer through its toJSON.)
    const key = () => new Uint8Array(randomBytes(32));
    s.fakeCore.set("nearby.list", [{ name: "Nina", ruid: key(), rhid: key(), type: "local" }]);
    s.fakeCore.set("nearby.contactRequest", null);

    // The backend's replies held: the health screen stays.
    s.holdReplies = true;
    await page.goto(site.url);
    await page.getByTestId("health-screen").waitFor();
    await check("health screen");
    await s.release();

    await page.getByTestId("identity-alias-input").waitFor();
    await check("welcome");
    await rings("welcome");
    s.failOps.set("identity.create", "The core refused the alias");
    await page.getByTestId("identity-alias-input").fill("Al");
    await page.getByTestId("identity-create").click();
    await page.getByRole("alert").getByText("The core refused the alias").waitFor();
    await check("welcome error");
    s.failOps.delete("identity.create");

    // The join road to its refusal, which a live region reads out.
    await page.getByTestId("link-existing-identity-button").click();
    await page.getByTestId("join-nearby-identity").click();
    await page.getByText("Waiting for Nina to accept...").waitFor();
    expect(await harness.command("publish", ["contactRequest.rejected"])).toBeNull();
    await spoken(page, "Join mode is not enabled on the other side. Ask them to enable it first.");
    await check("join refused");
    await page.getByTestId("join-back-button").click();

    await page.getByTestId("identity-alias-input").fill("Alice");
    await page.getByTestId("identity-create").click();
    await page.getByText("Hi Alice!").waitFor();
    await check("connect step");
    await rings("connect step");
    await page.getByTestId("continue-to-app-button").click();

    const own = ((await admin.call("identity.list", [])).ack as { uid: Uint8Array; privkey?: boolean }[]).find((x) => x.privkey)!;
    const pubkey = new Uint8Array(randomBytes(32));
    const uid = new Uint8Array(createHash("sha256").update(pubkey).digest());
    await importContact(admin, hex(own.uid), { uid, name: "Bea", signers: [{ pubkey }], hosts: [] });
    const card = page.getByTestId(`identity-card-${hex(own.uid).slice(0, 8)}`);
    await card.getByText("1 contact").waitFor({ timeout: 15000 });
    await page.getByTestId("contacts-toggle").first().click();
    await page.getByTestId("nearby-entry").waitFor();
    await check("people");

    // A join request from another instance: its dialog, then the request pending on the card.
    s.fakeCore.set("identity.contact.request.list", [{ luid: new Uint8Array(own.uid), ruid: key(), name: "Phone", meta: encode({ type: "join-identity" }) }]);
    expect(await harness.command("publish", ["contactRequest"])).toBeNull();
    await page.getByTestId("join-request").waitFor();
    await check("join request dialog");
    await page.keyboard.press("Escape");
    await page.getByTestId("join-request").waitFor({ state: "detached" });
    await page.getByTestId("contact-request").waitFor();
    await check("pending request");
    s.fakeCore.delete("identity.contact.request.list");

    // The directory down: its sentence, in a live region.
    await page.getByPlaceholder("Search directory by alias...").fill("zz");
    await page.getByPlaceholder("Search directory by alias...").press("Enter");
    await spoken(page, "The directory can't be reached right now");
    await check("directory down");

    await page.getByTestId("view-people").getByTitle("More actions").first().click();
    await check("page menu");
    await page.getByRole("menuitem").filter({ hasText: "Join Identity" }).click();
    await page.getByTestId("modal").waitFor();
    await check("join dialog");
    await page.keyboard.press("Escape");
    await page.getByTestId("modal").waitFor({ state: "detached" });

    await page.getByTitle("Introduce Bea").click();
    await page.getByTestId("introduce-dialog").waitFor();
    await check("introduce dialog");
    await page.keyboard.press("Escape");

    // Bea comes online: her panel shows the badge.
    expect(await harness.command("publish", ["peer.online", { ruid: uid }])).toBeNull();
    await page.getByTestId("contact-view").filter({ hasText: "Bea" }).click();
    await page.getByTestId("contact-panel").getByText("online", { exact: true }).waitFor();
    await check("contact panel");
    await card.click();
    await page.getByTestId("identity-panel").getByRole("heading", { name: "Alice" }).waitFor();
    await check("identity panel");
    await page.getByTestId("identity-inspect").click();
    await inspectorLoaded(page);
    await check("inspector");
    await rings("inspector");
    await page.getByTestId("inspector-delete").click();
    await page.getByTestId("confirm-dialog").waitFor();
    await check("confirm");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.getByTestId("document-inspector").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Close all" }).click();

    await page.getByTestId("nav-apps").click();
    await page.getByTestId("app-manage-bar-app").click();
    await page.getByTestId("app-identities-dialog").getByText("Grant an identity").waitFor();
    await check("apps dialog");
    await page.keyboard.press("Escape");
    await check("apps");

    await page.getByTestId("nav-settings").click();
    for (const tab of ["ice-tab", "relay-tab", "dht-tab", "schema-tab", "connections-tab"]) {
      await page.getByTestId(tab).click();
      await page.getByRole("tabpanel").waitFor();
      await check(`settings ${tab}`);
    }
    expect(found).toEqual([]);
    expect(faint).toEqual([]);
  });
});
