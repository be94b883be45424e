// @vitest-environment node
// The page by keyboard and where it tells what went wrong, in chromium on one dashboard harness:
// a walk with Tab, Enter, Space and Escape only, with a visible focus ring at each stop; panels
// that stack once per identity or contact; focus in a field opened after an earlier form; the
// directory search while the directory is down; the relay field's hint; the modal's close cross
// in the light theme.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Locator, Page } from "playwright-core";
import { freePort } from "./support/harness";
import { inspectorLoaded, Stage } from "./support/stage";

const stage = new Stage();
let mine = ""; // an identity made through the dashboard, so it has its document

beforeAll(async () => {
  await stage.start("Core first");
  mine = await stage.madeByDashboard("Alice");
});

afterAll(async () => {
  await stage.stop();
});

// The focused element: its test id, text and whether its focus shows as an outline.
async function focused(page: Page) {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return { testid: "", text: "", ring: false, outline: "" };
    const s = getComputedStyle(el);
    const width = parseFloat(s.outlineWidth);
    const ring = s.outlineStyle !== "none" && width >= 2 && s.outlineColor !== "rgba(0, 0, 0, 0)";
    return { testid: el.getAttribute("data-testid") ?? "", text: (el.textContent ?? "").trim(), ring, outline: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}` };
  });
}

// Presses Tab (or Shift+Tab) until the focused element matches; every stop on the way must show
// its focus.
async function tabTo(page: Page, want: (f: Awaited<ReturnType<typeof focused>>) => boolean, what: string, back = false): Promise<void> {
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    const f = await focused(page);
    if (f.testid || f.text) expect(f.ring, `focus ring on ${f.testid || f.text} (${f.outline}) on the way to ${what}`).toBe(true);
    if (want(f)) return;
  }
  throw new Error(`Tab never reached ${what}`);
}
const byTestId = (id: string) => (f: { testid: string }) => f.testid === id;

describe.sequential("keyboard", { timeout: 90000 }, () => {
  test("People, the identity card, Edit name, Save, Inspect Document and back; Settings' tabs", async () => {
    const [s, page] = await stage.open();
    await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).waitFor();
    await tabTo(page, (f) => f.testid === "identity-open" && f.text === "Alice", "the identity card");
    await s.shot("keyboard-card");
    await page.keyboard.press("Enter");
    const panel = page.getByTestId("identity-panel");
    await panel.getByRole("heading", { name: "Alice" }).waitFor();

    await tabTo(page, byTestId("identity-edit-button"), "Edit");
    await page.keyboard.press("Enter");
    await page.getByTestId("identity-edit-name").waitFor();
    expect((await focused(page)).testid).toBe("identity-edit-name");
    await page.keyboard.press("Control+A");
    await page.keyboard.type("Alicia");
    await s.shot("keyboard-editing");
    await tabTo(page, byTestId("identity-save-button"), "Save");
    await page.keyboard.press(" ");
    await panel.getByRole("heading", { name: "Alicia" }).waitFor();

    await tabTo(page, byTestId("identity-inspect"), "Inspect Document");
    await s.shot("keyboard-inspect-button");
    await page.keyboard.press("Enter");
    await page.getByTestId("document-inspector").waitFor();
    await s.shot("keyboard-inspector");
    await page.keyboard.press("Escape");
    await page.getByTestId("document-inspector").waitFor({ state: "detached" });

    await tabTo(page, byTestId("nav-settings"), "Settings", true);
    await s.shot("keyboard-nav-settings");
    await page.keyboard.press("Enter");
    await page.getByTestId("view-settings").waitFor();
    for (const tab of ["ice-tab", "relay-tab", "dht-tab", "schema-tab", "connections-tab"]) {
      await tabTo(page, byTestId(tab), tab, tab === "connections-tab");
      await page.keyboard.press(tab === "dht-tab" ? " " : "Enter");
      const id = await page.getByTestId(tab).getAttribute("id");
      expect(await page.getByTestId(tab).getAttribute("aria-selected")).toBe("true");
      expect(await page.getByRole("tabpanel").getAttribute("aria-labelledby")).toBe(id);
    }
    await s.shot("keyboard-settings-tabs");
  });

  test("Escape closes a More actions menu and gives the focus back to its button", async () => {
    const [s, page] = await stage.open();
    const card = page.getByTestId(`identity-card-${mine.slice(0, 8)}`);
    await card.waitFor();
    for (const button of [page.getByTestId("view-people").getByTitle("More actions").first(), card.getByTitle("More actions")]) {
      await button.focus();
      await page.keyboard.press("Enter");
      await page.getByRole("menu").waitFor();
      await s.shot("keyboard-menu-open");
      await page.keyboard.press("Escape");
      await page.getByRole("menu").waitFor({ state: "detached" });
      expect(await button.evaluate((el) => el === document.activeElement)).toBe(true);
      expect(await page.getByTestId("identity-panel").count()).toBe(0);
    }
  });
});

describe.sequential("panels, forms and failures", { timeout: 60000 }, () => {
  test("a card or contact opened twice stacks one panel; removing the contact closes its panels", async () => {
    await stage.addContact(mine, "Dora");
    const [s, page] = await stage.open();
    const asideShown = () => page.locator("#layout.aside").count();
    const card = page.getByTestId(`identity-card-${mine.slice(0, 8)}`);
    await card.click();
    await page.getByTestId("identity-panel").waitFor();
    await page.getByTestId("contacts-toggle").first().click();
    const row = page.getByTestId("contact-view").filter({ hasText: "Dora" });
    await row.click();
    await page.getByTestId("contact-panel").waitFor();
    await row.click();
    await card.click();
    await page.getByTestId("identity-panel").waitFor();
    await s.shot("panels-stacked");
    // The card's second opening moved its panel above the contact's, which is there once.
    await page.getByRole("button", { name: "Back", exact: true }).click();
    await page.getByTestId("contact-panel").waitFor();
    await page.getByTestId("contact-remove").click();
    await page.getByTestId("confirm-confirm").click();
    await page.getByTestId("contact-panel").waitFor({ state: "detached" });
    await expect.poll(asideShown).toBe(0);
    expect(await page.getByTestId("identity-panel").count()).toBe(0);
  });

  test("after the New Identity form, the panel's name field takes the focus when editing starts", async () => {
    const [s, page] = await stage.open();
    await page.getByTestId("view-people").getByTitle("More actions").first().click();
    await page.getByTestId("identity-create").click();
    expect((await focused(page)).testid).toBe("identity-name-input");
    await page.keyboard.type("Second");
    await page.getByTestId("identity-create-submit").click();
    const panel = page.getByTestId("identity-panel");
    await panel.getByRole("heading", { name: "Second" }).waitFor();
    await page.getByTestId("identity-edit-button").click();
    await page.getByTestId("identity-edit-name").waitFor();
    expect((await focused(page)).testid).toBe("identity-edit-name");
    await s.shot("panel-name-focused");
  });

  test("a name longer than the core keeps is cut in the field, which says so; the card and the core agree", async () => {
    const [s, page] = await stage.open();
    await page.getByTestId("view-people").getByTitle("More actions").first().click();
    await page.getByTestId("identity-create").click();
    const field = page.getByTestId("identity-name-input");
    // 62 characters, two of them of two bytes: the core keeps 47 bytes.
    const typed = "Émile " + "x".repeat(50) + "é-long";
    await field.fill(typed);
    const kept = await field.inputValue();
    expect(Buffer.byteLength(kept)).toBeLessThanOrEqual(47);
    expect(typed.startsWith(kept)).toBe(true);
    await page.getByTestId("name-limit").waitFor();
    await s.shot("name-limit");
    await page.getByTestId("identity-create-submit").click();
    await page.getByTestId("identity-panel").getByRole("heading", { name: kept, exact: true }).waitFor();
    const listed: { uid: Uint8Array; name: string }[] = await stage.call("identity.list");
    const made = listed.find((x) => x.name === kept);
    expect(made).toBeDefined();
    // The stage's later cases expect the identities they had.
    await stage.call("identity.remove", [new Uint8Array(made!.uid)]);
  });

  test("at 600 × 400 an open side panel leaves the title bar's window controls in reach, in both themes", async () => {
    const [s, page] = await stage.open();
    await page.setViewportSize({ width: 600, height: 400 });
    // The title bar's theme button goes round the themes.
    const themeButton = page.getByTestId("topbar").locator("button[title^='Theme:']");
    const toTheme = async (theme: string) => {
      for (let i = 0; i < 3 && (await themeButton.getAttribute("title")) !== `Theme: ${theme}`; i++) await themeButton.click();
      await page.locator(`:root[data-theme=${theme}]`).waitFor({ state: "attached" });
    };
    await toTheme("light");
    await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).getByTestId("identity-open").click();
    await page.getByTestId("identity-panel").waitFor();
    for (const theme of ["light", "dark"]) {
      await toTheme(theme);
      await s.shot(`panel-600x400-${theme}`);
      const controls = page.getByTestId("topbar").locator("button:is([title=Minimize], [title=Maximize], [title=Close])");
      expect(await controls.count()).toBe(3);
      // Each control lies wholly above the panel, and is what a click at its middle reaches.
      const panelTop = (await page.locator("#layout > aside").boundingBox())!.y;
      const seen = await controls.evaluateAll((els) =>
        els.map((el) => {
          const r = el.getBoundingClientRect();
          return { bottom: r.bottom, reached: el.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)) };
        }),
      );
      for (const c of seen) expect(c.bottom, theme).toBeLessThanOrEqual(panelTop);
      expect(seen.map((c) => c.reached), theme).toEqual([true, true, true]);
    }
  });

  test("a directory search and a Publish while the directory is down answer from the link's state, in one line", async () => {
    // The stage's directory endpoint is a loopback port nobody serves. The answer comes from the
    // link's state, without the call that would wait out its time limit: no clock to race.
    const [s, page] = await stage.open();
    await page.getByTitle("Disconnected from directory service").waitFor();
    const field = page.getByPlaceholder("Search directory by alias...");
    await field.fill("zz");
    await field.press("Enter");
    const line = page.getByTestId("directory-error");
    await line.getByText("The directory can't be reached right now").waitFor();
    expect(s.sent.filter((m) => m.op === "directory.find")).toEqual([]);
    await page.getByTestId("directory-search").filter({ hasText: /^Search$/ }).waitFor();
    expect(await line.count()).toBe(1);
    expect(await page.getByText(/No users found matching/).count()).toBe(0);
    expect(await page.getByText("Searching...").count()).toBe(0);
    await s.shot("directory-down");

    // Publish too, on a page that shows no error yet: the sentence at once, not the call's time
    // limit and its raw text.
    const [t, other] = await stage.open();
    await other.getByTestId(`identity-card-${mine.slice(0, 8)}`).getByTitle("More actions").click();
    const publish = other.getByRole("menuitem").filter({ hasText: "Publish" });
    await publish.click();
    const said = other.getByTestId("directory-error");
    await said.getByText("The directory can't be reached right now").waitFor();
    expect(await said.count()).toBe(1);
    expect(t.sent.filter((m) => m.op === "directory.publish")).toEqual([]);
    await t.shot("directory-down-publish");
  });

  test("the relay field shows an IPv4 example and a hint for a host name, which is not sent", async () => {
    const [s, page] = await stage.open();
    await page.getByTestId("nav-settings").click();
    await page.getByTestId("relay-tab").click();
    const field = page.locator(".relay-input");
    expect(await field.getAttribute("placeholder")).toMatch(/\d+\.\d+\.\d+\.\d+:40000/);
    await field.fill("relay.example.com:40000");
    await page.getByTestId("settings-relay-add").click();
    await page.getByTestId("relay-hint").getByText("Enter an IPv4 address and a port, like 192.0.2.10:40000").waitFor();
    await s.shot("relay-hint");
    expect(s.sent.filter((m) => m.op === "vorn" && m.args[0] === "relay.add")).toEqual([]);
    expect(await page.getByText(/rpc error/).count()).toBe(0);
    const host = `127.0.0.1:${await freePort()}`;
    await field.fill(host);
    expect(await page.getByTestId("relay-hint").count()).toBe(0);
    await page.getByTestId("settings-relay-add").click();
    await page.getByTestId(`relay-${host}`).waitFor();
    await page.getByTestId(`relay-${host}`).getByTestId("settings-relay-remove").click();
    await page.getByTestId(`relay-${host}`).waitFor({ state: "detached" });
  });

  test("the modal's close cross stands out at least 3:1 from its corner in the light theme", async () => {
    const [s, page] = await stage.open();
    await page.evaluate(() => localStorage.setItem("tesk-theme", "light"));
    await page.reload();
    await page.locator("#layout").waitFor();
    await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).click();
    await page.getByTestId("identity-inspect").click();
    const close = page.locator(".modal-close");
    await close.waitFor();
    await s.shot("modal-light");
    // The cross's colour through its opacity, over the dialog's card with the corner gradient's
    // darkest stop laid on it (through the same opacity).
    const ratio = await close.evaluate((el) => {
      const rgba = (text: string) => {
        const [r, g, b, a = 1] = text.match(/[\d.]+/g)!.map(Number);
        return { r, g, b, a };
      };
      const over = (top: { r: number; g: number; b: number; a: number }, under: { r: number; g: number; b: number }) => ({
        r: top.r * top.a + under.r * (1 - top.a),
        g: top.g * top.a + under.g * (1 - top.a),
        b: top.b * top.a + under.b * (1 - top.a),
        a: 1,
      });
      const lum = (c: { r: number; g: number; b: number }) => {
        const ch = (v: number) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
        return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
      };
      const s = getComputedStyle(el);
      const opacity = Number(s.opacity);
      const card = rgba(getComputedStyle(el.closest("dialog")!).backgroundColor);
      const stop = /rgba?\([^)]*\)/.exec(s.backgroundImage);
      const corner = stop ? over({ ...rgba(stop[0]), a: rgba(stop[0]).a * opacity }, card) : card;
      const cross = over({ ...rgba(s.color), a: rgba(s.color).a * opacity }, corner);
      const [hi, lo] = [lum(cross), lum(corner)].sort((a, b) => b - a);
      return (hi + 0.05) / (lo + 0.05);
    });
    expect(ratio).toBeGreaterThanOrEqual(3);
    await page.keyboard.press("Escape");
  });
});

// How far the page and all its boxes are scrolled, summed.
const scrolled = (page: Page) =>
  page.evaluate(() => [window.scrollY, ...[...document.querySelectorAll("*")].map((e) => e.scrollTop)].reduce((a, b) => a + b, 0));

// Whether the element is the focused one.
const isFocused = (l: Locator) => l.evaluate((el) => el === document.activeElement);
const focusIn = (page: Page, selector: string) => page.evaluate((sel) => !!document.activeElement?.closest(sel), selector);

// Last: Join Identity's dialog starts a join that outlives it.
describe.sequential("where the focus goes", { timeout: 90000 }, () => {
  test("into a panel; back to what opened each panel, dialog and confirm as it closes; Save keeps it in the panel", async () => {
    const [s, page] = await stage.open();
    const name = page.getByTestId(`identity-card-${mine.slice(0, 8)}`).getByTestId("identity-open");
    const panel = page.getByTestId("identity-panel");
    const inspect = page.getByTestId("identity-inspect");
    const closed = async (what: Locator, back: Locator) => {
      await what.waitFor({ state: "detached" });
      await expect.poll(() => isFocused(back)).toBe(true);
    };

    // Escape closes the panel as it closes a dialog.
    await name.focus();
    await page.keyboard.press("Enter");
    await panel.waitFor();
    await expect.poll(() => focusIn(page, "#layout > aside")).toBe(true);
    await s.shot("focus-panel-opened");
    await page.keyboard.press("Escape");
    await closed(panel, name);

    await page.keyboard.press("Enter");
    await page.getByTestId("identity-edit-button").focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("identity-save-button").focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("identity-save-button").waitFor({ state: "detached" });
    await expect.poll(() => focusIn(page, "[data-testid=identity-panel]")).toBe(true);

    await inspect.focus();
    await page.keyboard.press("Enter");
    const inspector = await inspectorLoaded(page);
    const remove = page.getByTestId("inspector-delete");
    await remove.focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("confirm-dialog").waitFor();
    await page.keyboard.press("Escape");
    await closed(page.getByTestId("confirm-dialog"), remove);
    await page.keyboard.press("Escape");
    await closed(inspector, inspect);

    await page.getByRole("button", { name: "Close all" }).focus();
    await page.keyboard.press("Enter");
    await closed(panel, name);
  });

  test("Escape in the name field keeps what was typed; closing the panel then asks first", async () => {
    const [s, page] = await stage.open();
    await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).getByTestId("identity-open").click();
    const panel = page.getByTestId("identity-panel");
    await page.getByTestId("identity-edit-button").click();
    const field = page.getByTestId("identity-edit-name");
    await expect.poll(() => isFocused(field)).toBe(true);
    await page.keyboard.press("Control+A");
    await page.keyboard.type("Typed but not saved");
    await page.keyboard.press("Escape");
    // The first Escape leaves the field; the panel and the text stay.
    expect(await panel.count()).toBe(1);
    expect(await field.inputValue()).toBe("Typed but not saved");
    expect(await isFocused(field)).toBe(false);
    expect(await focusIn(page, "[data-testid=identity-panel]")).toBe(true);
    await page.keyboard.press("Escape");
    const confirm = page.getByTestId("confirm-dialog");
    await confirm.waitFor();
    await s.shot("panel-discard-asked");
    await page.keyboard.press("Escape");
    await confirm.waitFor({ state: "detached" });
    expect(await field.inputValue()).toBe("Typed but not saved");
    // Untouched, the field's Escape ends editing and nothing is asked.
    await panel.getByRole("button", { name: "Cancel" }).click();
    await page.getByTestId("identity-edit-button").click();
    await expect.poll(() => isFocused(field)).toBe(true);
    await page.keyboard.press("Escape");
    await field.waitFor({ state: "detached" });
    expect(await panel.count()).toBe(1);
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });
    expect(await confirm.count()).toBe(0);
  });

  test("the same in a dialog's field and a panel's host name: Escape leaves the field with its text; the close cross or a panel opened over it asks first", async () => {
    await stage.addContact(mine, "Gus");
    const [s, page] = await stage.open();
    await page.getByTestId("contacts-toggle").first().click();
    await page.getByTitle("Introduce Gus").click();
    const dialog = page.getByTestId("introduce-dialog");
    const reason = dialog.getByPlaceholder("Why should they connect?");
    await reason.click();
    await page.keyboard.type("You both fly kites");
    await page.keyboard.press("Escape");
    expect(await dialog.count()).toBe(1);
    expect(await reason.inputValue()).toBe("You both fly kites");
    expect(await isFocused(reason)).toBe(false);
    expect(await focusIn(page, "[data-testid=introduce-dialog]")).toBe(true);
    const confirm = page.getByTestId("confirm-dialog");
    for (const [i, close] of [() => page.keyboard.press("Escape"), () => page.getByTestId("modal").getByLabel("Close").click()].entries()) {
      await close();
      await confirm.waitFor();
      if (i === 0) await s.shot("dialog-discard-asked");
      await page.keyboard.press("Escape");
      await confirm.waitFor({ state: "detached" });
      expect(await reason.inputValue()).toBe("You both fly kites");
    }
    await page.getByTestId("modal").getByLabel("Close").click();
    await confirm.getByTestId("confirm-confirm").click();
    await dialog.waitFor({ state: "detached" });

    // A host's new name: its own Escape cancels only what nobody typed.
    await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).getByTestId("identity-open").click();
    await page.getByTitle("Edit host name").first().click();
    const host = page.getByPlaceholder("Host name");
    await expect.poll(() => isFocused(host)).toBe(true);
    await page.keyboard.press("Control+A");
    await page.keyboard.type("Kitchen laptop");
    await page.keyboard.press("Escape");
    expect(await host.inputValue()).toBe("Kitchen laptop");
    // The same panel opened again is the one shown, as it was: nothing asks and the text stays.
    await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).getByTestId("identity-open").click();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await confirm.count()).toBe(0);
    expect(await host.inputValue({ timeout: 2000 })).toBe("Kitchen laptop");
    // Another panel over it would draw this one afresh: that asks first too.
    await page.getByTestId("contact-view").filter({ hasText: "Gus" }).click();
    await confirm.waitFor();
    await page.keyboard.press("Escape");
    await confirm.waitFor({ state: "detached" });
    expect(await host.inputValue()).toBe("Kitchen laptop");
    expect(await page.getByTestId("contact-panel").count()).toBe(0);
    await page.getByRole("button", { name: "Close all" }).click();
    await confirm.waitFor();
    await confirm.getByTestId("confirm-confirm").click();
    await page.getByTestId("identity-panel").waitFor({ state: "detached" });
  });

  test("the page menu: arrows move between its items; Join Identity's dialog closes onto the menu's button; a click shows no ring", async () => {
    const [s, page] = await stage.open();
    // The page's timers on a clock the test can run ahead, to see that none moves the focus later.
    await page.clock.install();
    await page.reload();
    const menuButton = page.getByTestId("view-people").getByTitle("More actions").first();
    const items = page.getByRole("menu").getByRole("menuitem");
    // Opened by the mouse, the menu's first item has the focus but shows no ring.
    await menuButton.click();
    await expect.poll(() => isFocused(items.nth(0))).toBe(true);
    expect(await items.nth(0).evaluate((el) => getComputedStyle(el).outlineStyle)).toBe("none");
    await menuButton.click();
    await items.nth(0).waitFor({ state: "detached" });

    // A short window, so that a key the menu lets through would scroll the page.
    await page.setViewportSize({ width: 1200, height: 240 });
    await menuButton.focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => isFocused(items.nth(0))).toBe(true);
    const before = await scrolled(page);
    for (const [key, at] of [["ArrowDown", 1], ["ArrowDown", 0], ["ArrowUp", 1], ["Home", 0], ["End", 1]] as const) {
      await page.keyboard.press(key);
      expect(await isFocused(items.nth(at)), `${key} to item ${at}`).toBe(true);
      expect(await scrolled(page), `${key} scrolls nothing`).toBe(before);
    }
    await s.shot("focus-menu-arrows");
    await page.keyboard.press("Enter");
    await page.getByTestId("modal").waitFor();
    // Where the focus is as the dialog leaves the page: the menu's button already, not the body.
    await page.evaluate(() => {
      const watch = new MutationObserver(() => {
        if (document.querySelector("[data-testid=modal]")) return;
        watch.disconnect();
        const el = document.activeElement as HTMLElement | null;
        (window as any).__landed = el === document.body ? "body" : (el?.title ?? el?.tagName ?? "");
      });
      watch.observe(document.body, { childList: true, subtree: true });
    });
    await page.keyboard.press("Escape");
    expect(await (await page.waitForFunction(() => (window as any).__landed)).jsonValue()).toBe("More actions");
    // A control the user goes to next keeps the focus: no timer of the page, however late, moves it.
    const refresh = page.getByTestId("topbar").getByTitle("Refresh");
    await refresh.focus();
    await page.clock.runFor(30000);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    expect(await isFocused(refresh)).toBe(true);
    expect(await page.getByRole("menu").count()).toBe(0);
  });

  test("closing a panel whose opener has gone lands in the panel below it", async () => {
    await stage.addContact(mine, "Fay");
    const [s, page] = await stage.open();
    await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).getByTestId("identity-open").focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("identity-panel").waitFor();
    await page.getByTestId("contacts-toggle").first().click();
    await page.getByTestId("contact-view").filter({ hasText: "Fay" }).focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("contact-panel").waitFor();
    // The contact's row goes away under the panel it opened.
    await page.getByTestId("contacts-toggle").first().click();
    await page.getByTestId("contact-view").first().waitFor({ state: "detached" });
    await page.getByTestId("contact-remove").focus();
    await page.keyboard.press("Escape");
    await page.getByTestId("contact-panel").waitFor({ state: "detached" });
    await page.getByTestId("identity-panel").waitFor();
    await expect.poll(() => focusIn(page, "#layout > aside")).toBe(true);
    await s.shot("focus-panel-below");
  });

  test("Tab past the last control comes round to the first, and Shift+Tab back: the focus stays in the page", async () => {
    const [, page] = await stage.open();
    await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).waitFor();
    const ends = () =>
      page.evaluate(() => {
        const all = [...document.querySelectorAll<HTMLElement>("button, a[href], input, select, textarea, [tabindex]")].filter(
          (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0,
        );
        all.at(-1)!.focus();
        return [all[0].outerHTML.slice(0, 60), all.at(-1)!.outerHTML.slice(0, 60)];
      });
    const at = () => page.evaluate(() => (document.activeElement === document.body ? "body" : document.activeElement!.outerHTML.slice(0, 60)));
    const [first, last] = await ends();
    await page.keyboard.press("Tab");
    expect(await at()).toBe(first);
    await page.keyboard.press("Shift+Tab");
    expect(await at()).toBe(last);
  });

  test("Space on a card's name or a contact's opens it without scrolling the page", async () => {
    await stage.addContact(mine, "Ezra");
    const [, page] = await stage.open();
    await page.setViewportSize({ width: 1200, height: 320 });
    const card = page.getByTestId(`identity-card-${mine.slice(0, 8)}`);
    await page.getByTestId("contacts-toggle").first().click();
    for (const [target, opened] of [
      [card.getByTestId("identity-open"), page.getByTestId("identity-panel")],
      [page.getByTestId("contact-view").filter({ hasText: "Ezra" }), page.getByTestId("contact-panel")],
    ] as const) {
      await target.focus();
      const before = await scrolled(page);
      await page.keyboard.press(" ");
      await opened.waitFor();
      expect(await scrolled(page)).toBe(before);
      await page.keyboard.press("Escape");
      await opened.waitFor({ state: "detached" });
    }
  });
});
