// @vitest-environment node
// What a keyboard or screen-reader user meets in chromium on one dashboard harness: a focus ring
// at every Tab stop, every control within reach beside a side panel at 800 × 600, dialogs with a
// name and a description, what changes said in live regions, names kept to the core's byte limit
// by the fields, the hosts and the core alike, and Refresh asking before typed text goes; axe-core
// has nothing serious to say in any state reached, in either theme.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { randomBytes } from "node:crypto";
import { bytes, inspectorLoaded, Stage } from "./support/stage";
import type { Session } from "./support/browser";
import { scan } from "./support/axe";
import { CoreApp } from "./support/core-app";
import { faintRings } from "./support/rings";

const stage = new Stage();
let mine = ""; // an identity made through the dashboard, so it has its document
let outside: CoreApp; // an app of another program, which the Apps view manages
const size = (s: string) => Buffer.byteLength(s);

beforeAll(async () => {
  await stage.start("Core first");
  mine = await stage.madeByDashboard("Alice");
  for (let i = 0; i < 12; i++) await stage.addContact(mine, `Friend ${String.fromCharCode(65 + i)}`);
  outside = await CoreApp.open(stage.harness.socket, "bar-app", false, ["bar"]);
});

afterAll(async () => {
  outside?.close();
  await stage.stop();
});

async function opened(): Promise<[Session, Page]> {
  const [s, page] = await stage.open();
  await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).getByText("12 contacts").waitFor({ timeout: 15000 });
  // Colours as they end, not halfway through a transition; no caret blinking between shots.
  await page.addStyleTag({ content: "*, *::before, *::after { transition: none !important; animation: none !important; caret-color: transparent !important; }" });
  return [s, page];
}

const theme = (page: Page, t: string) => page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), t);

describe.sequential("seen and heard", { timeout: 600000 }, () => {
  test("every Tab stop of People, Apps, each Settings tab and the identity panel shows its focus, in both themes", async () => {
    const [s, page] = await opened();
    const faint: string[] = [];
    await page.getByTestId("contacts-toggle").click();
    await page.getByPlaceholder("Filter contacts...").waitFor();
    const views: [string, () => Promise<void>][] = [
      ["people", async () => page.getByTestId("nav-people").click()],
      ["apps", async () => page.getByTestId("nav-apps").click()],
      ...["ice-tab", "relay-tab", "dht-tab", "schema-tab", "connections-tab"].map(
        (tab): [string, () => Promise<void>] => [`settings ${tab}`, async () => (await page.getByTestId("nav-settings").click(), await page.getByTestId(tab).click())],
      ),
    ];
    for (const t of ["light", "dark"]) {
      await theme(page, t);
      for (const [what, show] of views) {
        await show();
        faint.push(...(await faintRings(page, `${what}, ${t}`)));
      }
      await page.getByTestId("nav-people").click();
      await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).getByTestId("identity-open").click();
      await page.getByTestId("identity-panel").getByRole("heading", { name: "Alice" }).waitFor();
      faint.push(...(await faintRings(page, `identity panel, ${t}`)));
      await page.getByRole("button", { name: "Close all" }).click();
    }
    await s.shot("focus-rings");
    expect(faint).toEqual([]);
  });

  test("at 800 × 600 with a side panel open every control of each view can be scrolled to and hit", async () => {
    const [s, page] = await opened();
    await page.setViewportSize({ width: 800, height: 600 });
    await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).getByTestId("identity-open").click();
    await page.getByTestId("identity-panel").waitFor();
    await page.getByTestId("contacts-toggle").click();
    const out: string[] = [];
    for (const view of ["people", "apps", "settings"]) {
      await page.getByTestId(`nav-${view}`).click();
      await page.getByTestId(`view-${view}`).waitFor();
      // Nothing lies beside the view where only a sideways scroll would reach it.
      const wider = await page.evaluate(() => {
        const main = document.querySelector("#layout > main")!;
        return main.scrollWidth - main.clientWidth;
      });
      if (wider > 0) out.push(`${view}: its content is ${wider}px wider than the view`);
      const n = await page.locator("#layout > main").locator("button, input, select, textarea, a[href]").count();
      for (let i = 0; i < n; i++) {
        const control = page.locator("#layout > main").locator("button, input, select, textarea, a[href]").nth(i);
        if (!(await control.isVisible())) continue;
        const miss = await control.evaluate((el) => {
          // Scrolled to as a user can: up and down only, as the view does not scroll sideways;
          // nor does a box that hides what overflows it, which a script can scroll all the same.
          const view = document.querySelector("#layout > main")!;
          el.scrollIntoView({ block: "center", inline: "nearest" });
          for (let box = el.parentElement; box; box = box.parentElement)
            if (box === view || !["auto", "scroll"].includes(getComputedStyle(box).overflowX)) box.scrollLeft = 0;
          const r = el.getBoundingClientRect();
          const main = view.getBoundingClientRect();
          const inside = r.left >= main.left - 1 && r.right <= main.right + 1 && r.top >= main.top - 1 && r.bottom <= main.bottom + 1;
          const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
          const name = el.getAttribute("aria-label") || el.getAttribute("title") || el.getAttribute("placeholder") || (el.textContent ?? "").trim();
          if (!inside) return `${name} spans ${Math.round(r.left)}..${Math.round(r.right)} in a view of ${Math.round(main.left)}..${Math.round(main.right)}`;
          if (!hit || !(hit === el || el.contains(hit))) return `${name} lies under ${hit?.tagName}`;
          return null;
        });
        if (miss) out.push(`${view}: ${miss}`);
      }
      await s.shot(`narrow-with-panel-${view}`);
    }
    expect(out).toEqual([]);
  });

  test("every dialog has a name and a description in chromium's accessibility tree; axe agrees", async () => {
    const [s, page] = await opened();
    const cdp = await page.context().newCDPSession(page);
    const dialogs = async () => {
      const { nodes } = (await cdp.send("Accessibility.getFullAXTree")) as { nodes: any[] };
      return nodes.filter((n) => !n.ignored && n.role?.value === "dialog").map((n) => [n.name?.value ?? "", n.description?.value ?? ""]);
    };
    const found: string[] = [];
    const named: Record<string, string[][]> = {};
    const check = async (what: string) => {
      named[what] = await dialogs();
      found.push(...(await scan(s, page, what)));
    };

    await page.getByTestId("contacts-toggle").click();
    await page.getByTitle("Introduce Friend A").click();
    await page.getByTestId("introduce-dialog").waitFor();
    await check("introduce");
    // Escape in the reason keeps it; the button the focus moves to asks before it goes.
    await page.getByPlaceholder("Why should they connect?").fill("They both sail");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Enter");
    await page.getByTestId("confirm-dialog").waitFor();
    await check("discard over introduce");
    await page.getByTestId("confirm-cancel").click();
    expect(await page.getByPlaceholder("Why should they connect?").inputValue()).toBe("They both sail");
    await page.getByTestId("confirm-dialog").waitFor({ state: "detached" });
    await page.getByTestId("modal").getByLabel("Close").click();
    await page.getByTestId("confirm-confirm").click();
    await page.getByTestId("modal").waitFor({ state: "detached" });

    await page.getByTestId("view-people").getByTitle("More actions").first().click();
    await page.getByRole("menuitem").filter({ hasText: "Join Identity" }).click();
    await page.getByTestId("modal").waitFor();
    await check("join");
    await page.keyboard.press("Escape");
    await page.getByTestId("modal").waitFor({ state: "detached" });

    await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).getByTestId("identity-open").click();
    await page.getByTestId("identity-inspect").click();
    await inspectorLoaded(page);
    await check("inspector");
    await page.keyboard.press("Escape");
    await page.getByTestId("document-inspector").waitFor({ state: "detached" });

    await page.getByTestId("nav-apps").click();
    await page.getByTestId("app-manage-bar-app").click();
    await page.getByTestId("app-identities-dialog").waitFor();
    await check("apps");
    await page.keyboard.press("Escape");

    for (const [what, list] of Object.entries(named)) {
      expect(list.length, what).toBeGreaterThan(0);
      for (const [name, description] of list) {
        expect(name, `${what}: name`).not.toBe("");
        expect(description, `${what}: description`).not.toBe("");
      }
    }
    expect(named["discard over introduce"]).toContainEqual(["Discard changes?", "What you typed here is not saved yet."]);
    expect(found).toEqual([]);
  });

  test("the filter's result, the directory's state and an arriving request are said; join mode's toast reads", async () => {
    const [s, page] = await opened();
    const found: string[] = [];
    const status = page.locator("[role=status], [role=alert], [aria-live]");
    await page.getByTestId("contacts-toggle").click();
    const filter = page.getByPlaceholder("Filter contacts...");
    for (const [typed, said] of [
      ["Friend A", "1 of 12"],
      ["friend", "12 of 12"],
      ["zz", "No matches"],
    ]) {
      await filter.fill(typed);
      await status.filter({ hasText: said }).first().waitFor();
    }
    // Out of the box the directory cannot be reached: the head says so in words.
    await page.getByRole("button", { name: /^Global Directory\s+Disconnected$/ }).waitFor({ timeout: 15000 });

    await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).getByTitle("More actions").click();
    await page.getByRole("menuitem").filter({ hasText: /Join Mode/ }).click();
    await page.getByTestId("toast-success").waitFor();
    const key = () => new Uint8Array(randomBytes(32));
    s.fakeCore.set("identity.contact.request.list", [{ luid: new Uint8Array(Buffer.from(mine, "hex")), ruid: key(), name: "Zed", meta: null }]);
    expect(await stage.harness.command("publish", ["contactRequest"])).toBeNull();
    await status.filter({ hasText: "Contact request from Zed" }).first().waitFor();
    await page.getByTestId("contact-request").waitFor();
    found.push(...(await scan(s, page, "request beside join mode's toast")));
    s.fakeCore.delete("identity.contact.request.list");
    expect(found).toEqual([]);
  });

  test("typing in the middle of a name at the limit keeps what fits and the caret", async () => {
    const [, page] = await opened();
    await page.getByTestId("view-people").getByTitle("More actions").first().click();
    await page.getByRole("menuitem").filter({ hasText: "New Identity" }).click();
    const field = page.getByTestId("identity-name-input");
    for (const letter of ["a", "é", "中", "𝒜", "👩‍💻"]) {
      const k = Math.floor(36 / size(letter));
      const name = "Hello" + letter.repeat(k) + "x".repeat(46 - 5 - k * size(letter));
      await field.fill(name);
      await field.evaluate((el: HTMLInputElement) => el.setSelectionRange(5, 5));
      await page.keyboard.type("XY");
      await page.keyboard.insertText(letter);
      expect(await field.inputValue(), letter).toBe("HelloX" + name.slice(5));
      expect(await field.evaluate((el: HTMLInputElement) => [el.selectionStart, el.selectionEnd]), letter).toEqual([6, 6]);
    }
    await page.getByTestId("name-limit").waitFor();
  });

  test("a host renamed past the limit: the panel, the document and the core keep the same name", async () => {
    const [s, page] = await opened();
    const hid = Buffer.from((await stage.call("host.get")).hid).toString("hex");
    // This host in the identity's document, as the dashboard writes it.
    const err = await page.evaluate(
      async ([uid, own]) => {
        const b = (h: string) => new Uint8Array(h.match(/../g)!.map((x) => parseInt(x, 16)));
        const [e] = await (window as any).rpc.request("document.edit", [b(uid), { hash: b(uid) }, { $set: { hosts: [{ hostId: b(own) }] } }]);
        return e;
      },
      [mine, hid] as const,
    );
    expect(err).toBeNull();
    await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).getByTestId("identity-open").click();
    const row = page.getByTestId("identity-host").filter({ hasText: hid.slice(0, 8) });
    await row.getByText("This host").waitFor();
    for (const [what, typed, kept] of [
      ["100 letters", "h".repeat(100), "h".repeat(47)],
      ["68 bytes of Arabic", "مرحبا".repeat(7).slice(0, 34), "مرحبا".repeat(7).slice(0, 23)],
      ["six joined emoji", "👩‍💻".repeat(6), "👩‍💻".repeat(4)],
    ]) {
      await row.getByTitle("Edit host name").click();
      await page.getByPlaceholder("Host name").fill(typed);
      expect(await page.getByPlaceholder("Host name").inputValue(), what).toBe(kept);
      await page.getByTestId("identity-panel").getByText(/A name keeps at most 47 bytes/).waitFor();
      await page.getByPlaceholder("Host name").press("Enter");
      await row.getByText(kept, { exact: true }).waitFor();
      const doc = await page.evaluate(async (uid) => {
        const b = new Uint8Array(uid.match(/../g)!.map((x) => parseInt(x, 16)));
        const [e, d] = await (window as any).rpc.request("identity.get", [b]);
        return e ?? d?.hosts?.[0]?.name;
      }, mine);
      expect(doc, what).toBe(kept);
      // The core's copy of the identity, which the backend updates from the document.
      const inCore = async () => {
        const got = await stage.call("identity.get", [bytes(mine)]);
        const host = (got.hosts ?? []).find((h: any) => Buffer.from(h.hostId ?? h.host_id ?? []).toString("hex") === hid);
        return host?.name;
      };
      await expect.poll(inCore, { timeout: 30000 }).toBe(kept);
    }
    await s.shot("host-renamed-at-limit");
  });

  test("the title bar's Refresh asks before typed text goes, and is told apart from People's", async () => {
    const [s, page] = await opened();
    const reload = page.getByRole("button", { name: "Reload page" });
    await page.getByRole("button", { name: "Refresh identities" }).waitFor();
    expect(await page.getByRole("button", { name: "Refresh", exact: true }).count()).toBe(0);
    await page.getByTestId("view-people").getByTitle("More actions").first().click();
    await page.getByRole("menuitem").filter({ hasText: "New Identity" }).click();
    await page.getByTestId("identity-name-input").fill("Half typed");
    await reload.click();
    await page.getByTestId("confirm-dialog").getByText("Discard changes?").waitFor();
    await s.shot("reload-asks");
    await page.getByTestId("confirm-cancel").click();
    expect(await page.getByTestId("identity-name-input").inputValue()).toBe("Half typed");
    await reload.click();
    const loaded = page.waitForEvent("load");
    await page.getByTestId("confirm-confirm").click();
    await loaded;
    await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).waitFor();
    expect(await page.getByTestId("identity-name-input").count()).toBe(0);
  });
});
