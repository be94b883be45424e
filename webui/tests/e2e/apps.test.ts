// @vitest-environment node
// The apps view on a dashboard harness: the app rows, removal, and the identity grants with
// their contact visibility, each checked against the core by an outside admin app.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { CoreApp } from "./support/core-app";
import { bytes, hex, Stage } from "./support/stage";

const stage = new Stage();
let bar: CoreApp;
let barVsid: Uint8Array;
let contacts: Record<string, string> = {};

beforeAll(async () => {
  await stage.start("Alice");
  contacts = { Carol: await stage.addContact(stage.own, "Carol"), Dave: await stage.addContact(stage.own, "Dave") };
  bar = await CoreApp.open(stage.harness.socket, "bar-app", false, ["bar"]);
  barVsid = new Uint8Array(((await stage.call("app.list")) as any[]).find((a) => a.name === "bar-app").vsid);
});

afterAll(async () => {
  bar?.close();
  await stage.stop();
});

const coreApp = async (name: string) => ((await stage.call("app.list")) as any[]).find((a) => a.name === name);
const coreContacts = async () => {
  const got = await stage.call("app.getContacts", [barVsid, bytes(stage.own)]);
  return { mode: got.mode as string, contacts: (got.contacts as Uint8Array[]).map(hex).sort() };
};

describe.sequential("apps view", { timeout: 60000 }, () => {
  test("rows, peers and removal of the dashboard and an outside app", async () => {
    const [s, page] = await stage.open();
    await page.getByTestId("nav-apps").click();
    const dash = page.getByTestId("app-Dashboard");
    const row = page.getByTestId("app-bar-app");
    await row.waitFor();

    expect(await dash.locator(".online").getAttribute("title")).toBe("Connected");
    expect(await row.locator(".online").getAttribute("title")).toBe("Connected");
    expect(await page.getByTestId("app-admin-Dashboard").getAttribute("title")).toBe("Admin app — full access to vorn-core");
    expect(await page.getByTestId("app-admin-bar-app").count()).toBe(0);
    expect(await page.getByTestId("app-manage-Dashboard").count()).toBe(0);
    expect(await page.getByTestId("app-manage-bar-app").count()).toBe(1);
    expect(await row.textContent()).toContain(`bar${hex(barVsid).slice(0, 8)}…`);

    await page.getByTestId("app-peers-bar-app").click();
    await row.getByText("No connected peers").waitFor();
    expect(await page.getByTestId("app-peers-bar-app").textContent()).toBe("Hide");
    expect(s.sent.filter((m) => m.op === "vorn" && m.args[0] === "app.peers")).toHaveLength(1);
    await s.shot("apps");

    await page.getByTestId("app-remove-Dashboard").click();
    await page.getByTestId("app-remove-confirm-Dashboard").click();
    await page.getByTestId("apps-error").getByText("Cannot remove yourself").waitFor();
    expect(await coreApp("Dashboard")).toBeDefined();

    await page.getByTestId("app-remove-Dashboard").click();
    await page.getByTestId("app-remove-bar-app").click();
    expect(await page.getByTestId("app-remove-confirm-Dashboard").count()).toBe(0);
    expect(await page.getByTestId("app-remove-confirm-bar-app").count()).toBe(1);
    await row.getByText("Cancel").click();
    expect(await page.getByTestId("app-remove-bar-app").count()).toBe(1);
  });

  test("grant, contact visibility under quick changes, revoke, then removal closes the app", async () => {
    const [s, page] = await stage.open();
    await page.getByTestId("nav-apps").click();
    await page.getByTestId("app-manage-bar-app").click();
    const dialog = page.getByTestId("app-identities-dialog");
    await dialog.getByText("Grant an identity").waitFor();
    expect(await dialog.getByText("Granted identities").count()).toBe(0);

    await dialog.getByTestId("grant-Alice").click();
    await dialog.getByText("Granted identities").waitFor();
    expect((await coreApp("bar-app")).identities.map(hex)).toEqual([stage.own]);
    await page.getByTestId("app-identities-bar-app").getByText("Alice").waitFor();
    expect(await dialog.getByText("Grant an identity").count()).toBe(0);

    const mode = dialog.getByTestId("visibility-Alice");
    expect(await mode.getAttribute("title")).toBe("Contact visibility for Alice");
    await mode.selectOption({ label: "Whitelist" });
    await expect.poll(coreContacts).toEqual({ mode: "allow", contacts: [] });

    // Ten ticks while the core's replies are held: one change goes out, then only the newest.
    await dialog.getByTestId("visibility-count-Alice").click();
    const before = s.sent.length;
    s.holdReplies = true;
    for (let i = 0; i < 10; i++) await dialog.getByTestId(`pick-${i % 2 ? "Dave" : "Carol"}`).click();
    const sets = () => s.sent.slice(before).filter((m) => m.op === "vorn" && m.args[0] === "app.setContacts");
    expect(sets()).toHaveLength(1);
    await s.release();
    const ticked: string[] = [];
    for (const [name, uid] of Object.entries(contacts)) if (await dialog.getByTestId(`pick-${name}`).isChecked()) ticked.push(uid);
    expect(ticked).toEqual([contacts.Carol, contacts.Dave]);
    expect(await dialog.getByTestId("visibility-count-Alice").textContent()).toBe("(2)");
    await expect.poll(coreContacts).toEqual({ mode: "allow", contacts: [...ticked].sort() });
    expect(sets()).toHaveLength(2);
    expect(sets()[1].args[1][2].contacts.map(hex)).toEqual(ticked);
    await s.shot("apps-manage");

    await mode.selectOption({ label: "No contacts" });
    await expect.poll(coreContacts).toEqual({ mode: "none", contacts: Object.values(contacts).sort() });
    expect(await dialog.getByTestId("visibility-count-Alice").count()).toBe(0);
    await mode.selectOption({ label: "Whitelist" });
    expect(await dialog.getByTestId("visibility-count-Alice").textContent()).toBe("(2)");
    await expect.poll(coreContacts).toEqual({ mode: "allow", contacts: Object.values(contacts).sort() });

    await dialog.getByTitle("Revoke").click();
    await dialog.getByTestId("grant-Alice").waitFor();
    expect((await coreApp("bar-app")).identities).toEqual([]);
    expect(await page.getByTestId("app-identities-bar-app").count()).toBe(0);
    await dialog.getByText("Done").click();
    expect(await page.getByTestId("modal").count()).toBe(0);
    // The focus is back on the button that opened the dialog.
    await expect.poll(() => page.getByTestId("app-manage-bar-app").evaluate((el) => el === document.activeElement)).toBe(true);

    await page.getByTestId("app-remove-bar-app").click();
    await page.getByTestId("app-remove-confirm-bar-app").click();
    await page.getByTestId("app-bar-app").waitFor({ state: "detached" });
    expect(await coreApp("bar-app")).toBeUndefined();
    await bar.closed;
  });
});
