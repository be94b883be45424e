// @vitest-environment node
// The page while the core behind the backend goes away and comes back (the backend as a client
// of a core of its own socket): it says the core can't be reached, keeps what it showed, never
// takes the core's silence for "no identity", and reads again by itself once the core is back.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { Session } from "./support/browser";
import { OtherCore, Rig } from "./support/stage";

const core = new OtherCore();
const rig = new Rig();

beforeAll(async () => {
  await core.start("Alice");
  await rig.up(["--dashboard", "--socket", core.socket]);
});

afterAll(async () => {
  await rig.stop();
  await core.stop();
});

describe.sequential("the core away", { timeout: 120000 }, () => {
  test("stopped, the page reloaded, the core back: the identity card again with no user action", async () => {
    const s = new Session(rig.harness);
    const page = await s.open(rig.browser);
    await page.goto(rig.site.url);
    const card = page.getByTestId(`identity-card-${core.uid.slice(0, 8)}`);
    await card.waitFor();
    expect(await page.evaluate(() => localStorage.getItem("tesk-onboarded"))).toBe("true");
    const away = (view: string) => page.getByTestId(view).getByRole("alert").getByText(/core can't be reached/);
    const apps = page.getByTestId("apps-list").locator("[data-testid^=app-Dashboard]");
    await page.getByTestId("nav-apps").click();
    await apps.first().waitFor();
    await page.getByTestId("nav-people").click();
    await card.waitFor();

    await core.halt();
    // A refresh while the core is away: the card stays, and the page says why nothing is new.
    await page.getByTestId("view-people").getByTitle("Refresh").click();
    await away("view-people").waitFor();
    expect(await card.count()).toBe(1);
    expect(await page.getByText("No identities yet").count()).toBe(0);
    await s.shot("core-away-refresh");

    // Every list read meanwhile says so instead of showing nothing: the apps read before stay,
    // and lists never read while the core answered are not "none".
    await page.getByTestId("nav-apps").click();
    await away("view-apps").waitFor();
    expect(await apps.count()).toBe(1);
    await page.getByTestId("app-peers-Dashboard").click();
    await page.getByTestId("app-peers-Dashboard").getByText("Hide").waitFor();
    expect(await page.getByText("No connected peers").count()).toBe(0);
    await s.shot("core-away-apps");
    await page.getByTestId("nav-settings").click();
    await away("connections-list").waitFor();
    expect(await page.getByText("No active connections").count()).toBe(0);
    await s.shot("core-away-connections");
    await page.emulateMedia({ colorScheme: "dark" });
    await s.shot("core-away-connections-dark");
    await page.emulateMedia({ colorScheme: "light" });
    await page.getByTestId("ice-tab").click();
    await away("view-settings").waitFor();
    expect(await page.getByText(/older vorn-core build|No ICE slots/).count()).toBe(0);
    await page.getByTestId("relay-tab").click();
    await away("view-settings").waitFor();
    expect(await page.getByText("No relay servers configured").count()).toBe(0);
    // The People view shown again keeps the card it read before.
    await page.getByTestId("nav-people").click();
    await away("view-people").waitFor();
    expect(await card.count()).toBe(1);
    expect(await page.getByText("No identities yet").count()).toBe(0);

    // Reloaded while it is away: no Welcome, and the onboarding is still done.
    await page.reload();
    await page.getByTestId("core-away").waitFor();
    expect(await page.getByTestId("identity-creation").count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem("tesk-onboarded"))).toBe("true");
    await s.shot("core-away-reloaded");

    await core.resume();
    await card.waitFor({ timeout: 60000 });
    expect(await page.getByTestId("core-away").count()).toBe(0);
    await s.shot("core-back");
    await page.getByTestId("nav-settings").click();
    await page.getByText("No active connections").waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);
  });
  test("the People view says the core went and came back, in live regions, with no user action", async () => {
    const s = new Session(rig.harness);
    const page = await s.open(rig.browser);
    await page.goto(rig.site.url);
    await page.getByTestId(`identity-card-${core.uid.slice(0, 8)}`).waitFor();
    const said = (text: RegExp) => page.locator("[role=alert], [role=status], [aria-live]").filter({ hasText: text }).first();
    await core.halt();
    await said(/core can't be reached/).waitFor({ timeout: 15000 });
    await page.getByTestId("view-people").getByRole("alert").getByText(/core can't be reached/).waitFor();
    await s.shot("core-away-people");
    await core.resume();
    await said(/core is back/).waitFor({ timeout: 60000 });
    await page.getByTestId("view-people").getByRole("alert").waitFor({ state: "detached" });
  });
});
