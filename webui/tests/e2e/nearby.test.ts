// @vitest-environment node
// Two dashboards on the local network, each harness in its own network namespace joined by a
// veth pair (local discovery broadcasts stay inside them; chromium and the pages stay outside):
// joining an identity with and without join mode, nearby contact requests, and the global
// directory through a double running in the first namespace.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { existsSync } from "node:fs";
import type { Browser, Page } from "playwright-core";
import { Harness } from "./support/harness";
import { launch, Session } from "./support/browser";
import { servePage } from "./support/serve";
import { CoreApp } from "./support/core-app";
import { netnsPair, type NetnsPair } from "./support/netns";
import { Directory } from "./support/directory";

const dist = process.env.VORN_DIST ?? "";
const refused = process.getuid?.() === 0 ? null : "network namespaces need root here";
let net: NetnsPair | null = null;
let skip: string | null = refused;
let browser: Browser;
let site: { url: string; close(): Promise<void> };
const directory = new Directory();
const side: { harness: Harness; session: Session; page: Page; app: CoreApp }[] = [];

const hex = (b: Uint8Array) => Buffer.from(b).toString("hex");
const card = (page: Page, uid: string) => page.getByTestId(`identity-card-${uid.slice(0, 8)}`);
const identities = async (app: CoreApp) => ((await app.call("identity.list", [])).ack ?? []) as { uid: Uint8Array; name: string; privkey: boolean }[];
let alice = "";
let carol = "";

async function welcome(page: Page, alias: string): Promise<void> {
  const field = page.getByTestId("identity-alias-input");
  await field.fill(alias);
  await field.press("Enter");
  await page.getByTestId("continue-to-app-button").click();
  await page.locator("#layout [data-testid=view-people]").waitFor();
}

beforeAll(async () => {
  if (!existsSync(`${dist}/index.html`)) throw new Error(`no built page in VORN_DIST (${dist})`);
  if (skip) return;
  const pair = await netnsPair();
  if (typeof pair === "string") {
    skip = pair;
    return;
  }
  net = pair;
  site = await servePage(dist);
  browser = await launch();
  await directory.start("0.0.0.0", net.enter(0));
  for (const i of [0, 1] as const) {
    const harness = new Harness();
    await harness.start(["--dashboard"], { prefix: net.enter(i), nearby: true, directory: `ws://${net.addrs[0]}:${directory.port}` });
    const session = new Session(harness);
    const page = await session.open(browser);
    await page.goto(site.url);
    await page.getByTestId("identity-alias-input").waitFor();
    side.push({ harness, session, page, app: await CoreApp.open(harness.socket, `nearby-app-${i}`, true) });
  }
}, 60000);

afterAll(async () => {
  for (const s of side) {
    s.app.close();
    await s.session.close().catch(() => {});
    await s.harness.stop();
  }
  await browser?.close();
  await site?.close();
  await directory.stop();
  net?.close();
});

describe.sequential("two dashboards on one network", { timeout: 90000 }, () => {
  test("a join without join mode on the other side ends in its error; Try Again searches again", async (ctx) => {
    if (skip) return ctx.skip(skip);
    const [a, b] = side;
    await welcome(a.page, "Alice");
    alice = hex((await identities(a.app)).find((x) => x.privkey)!.uid);

    await b.page.getByTestId("link-existing-identity-button").click();
    await b.page.getByText("Looking for your other instance on the local network...").waitFor();
    await b.session.shot("join-searching");
    const pick = b.page.getByTestId("join-nearby-identity").filter({ hasText: "Alice" });
    await pick.waitFor({ timeout: 20000 });
    await b.page.getByText("Select your identity:").waitFor();
    await pick.click();
    await b.page.getByText("Join mode is not enabled on the other side. Ask them to enable it first.").waitFor({ timeout: 20000 });
    await b.session.shot("join-refused");
    await b.page.getByTestId("join-retry-button").click();
    await pick.waitFor({ timeout: 20000 });
  });

  test("with join mode on, accepting makes the other instance Alice", async (ctx) => {
    if (skip) return ctx.skip(skip);
    const [a, b] = side;
    await card(a.page, alice).getByTitle("More actions").click();
    await a.page.getByRole("menuitem").filter({ hasText: "Enable Join Mode" }).click();
    await a.page.getByTestId("toast-success").getByText("Join mode enabled — other devices can now join this identity").waitFor();
    await card(a.page, alice).getByTitle("Join mode active — another device can join this identity").waitFor();
    await a.session.shot("join-mode-on");

    await b.page.getByTestId("join-nearby-identity").filter({ hasText: "Alice" }).click();
    await b.page.getByText("Waiting for Alice to accept...").waitFor();
    await b.session.shot("join-waiting");
    await a.page.getByText("1 pending request").waitFor({ timeout: 20000 });
    const dialog = a.page.getByTestId("join-request");
    await dialog.getByText("A new signer wants to join your identity Alice.").waitFor();
    await dialog.getByText("_join_temp").waitFor();
    await expect.poll(() => a.session.log.window).toEqual(expect.arrayContaining(["show", "unminimize", "set_focus"]));
    await a.session.shot("join-request");

    // Escape keeps the request: the next contact request to arrive brings the dialog back.
    await a.page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await a.page.getByText("Join Identity Request").waitFor();
    const dave = (await b.app.call("identity.create", ["Dave"])).ack.uid as Uint8Array;
    const seen = ((await b.app.call("nearby.list", [])).ack as { ruid: Uint8Array; rhid: Uint8Array }[]).find((e) => hex(e.ruid) === alice)!;
    expect((await b.app.call("nearby.contactRequest", [new Uint8Array(dave), new Uint8Array(seen.ruid), new Uint8Array(seen.rhid)])).err).toBeUndefined();
    await a.page.getByText("2 pending requests").waitFor({ timeout: 20000 });
    await dialog.waitFor();

    await dialog.getByTestId("join-request-accept").click();
    await a.page.getByTestId("toast-success").getByText("Identity joined successfully").waitFor();
    await dialog.waitFor({ state: "detached" });
    await b.page.getByText("Identity Joined!").waitFor({ timeout: 20000 });
    await b.session.shot("join-joined");
    // Dave goes only now: a refusal heard while B waits would end its join.
    expect((await a.app.call("identity.contact.request.decline", [Buffer.from(alice, "hex"), new Uint8Array(dave)].map((x) => new Uint8Array(x)))).err).toBeUndefined();
    expect((await b.app.call("identity.remove", [new Uint8Array(dave)])).err).toBeUndefined();
    await a.page.getByText("pending request").waitFor({ state: "detached" });
    await b.page.getByTestId("join-continue-button").click();
    await b.page.locator("#layout [data-testid=view-people]").waitFor();
    const held = await identities(b.app);
    expect(held.filter((x) => x.privkey).map((x) => [hex(x.uid), x.name])).toEqual([[alice, "Alice"]]);
    expect(held.some((x) => x.name === "_join_temp")).toBe(false);
    // Her card comes with her document, pulled from A.
    await card(b.page, alice).waitFor({ timeout: 20000 });
    await b.session.shot("join-people-view");
  });

  test("nearby: own identities are not listed; a request arrives as a contact request and Decline removes it", async (ctx) => {
    if (skip) return ctx.skip(skip);
    const [a, b] = side;
    await a.page.locator("[aria-haspopup=menu]").first().click();
    await a.page.getByRole("menuitem").filter({ hasText: "New Identity" }).click();
    await a.page.getByTestId("identity-name-input").fill("Carol");
    await a.page.getByTestId("identity-create-submit").click();
    await a.page.getByTestId("identity-panel").waitFor();
    carol = hex((await identities(a.app)).find((x) => x.name === "Carol")!.uid);

    const entry = b.page.getByTestId("nearby-entry").filter({ hasText: "Carol" });
    await entry.waitFor({ timeout: 20000 });
    expect(await b.page.getByTestId("nearby-entry").allTextContents()).toEqual(["CarolLocal networkSend Request"]);
    await entry.getByTestId("contact-sendRequest").click();
    await entry.getByText("Request sent ✓").waitFor();
    await b.session.shot("nearby-sent");

    const request = a.page.getByTestId("contact-request").filter({ hasText: "Contact Request" });
    await request.waitFor({ timeout: 20000 });
    await a.session.shot("nearby-request");
    await request.getByTestId("contact-declineRequest").click();
    await request.waitFor({ state: "detached" });
  });

  test("directory: connected mark, publish, a search with its spaces, a request through an entry, a refused search, the service going away", async (ctx) => {
    if (skip) return ctx.skip(skip);
    const [a, b] = side;
    // A cert names where its identity is reached: Carol's host with the address A announces, as
    // heard by B. The mirror then writes the host into Carol's document and must leave the core's
    // transports in place.
    const heard = ((await b.app.call("nearby.list", [])).ack as { ruid: Uint8Array; transports: string[] }[]).find((e) => hex(e.ruid) === carol)!;
    const hid = new Uint8Array((await a.app.call("host.get", [])).ack.hid as Uint8Array);
    const carolId = new Uint8Array(Buffer.from(carol, "hex"));
    const host = { hostId: hid, transports: heard.transports };
    expect((await a.app.call("identity.update", [carolId, { hosts: [host] }])).err).toBeUndefined();
    const hosts = async () =>
      (((await a.app.call("identity.get", [carolId])).ack?.hosts ?? []) as { hostId: Uint8Array; transports?: string[] }[]).map(
        (h) => [hex(h.hostId), h.transports ?? []],
      );
    await expect.poll(hosts, { timeout: 15000 }).toEqual([[hex(hid), heard.transports]]);

    await a.page.getByTitle("Connected to directory service").waitFor({ timeout: 15000 });
    await card(a.page, carol).getByTitle("More actions").click();
    await a.page.getByRole("menuitem").filter({ hasText: "Publish" }).click();
    await card(a.page, carol).getByTitle("Published to global directory").waitFor();
    await a.session.shot("directory-published");

    const field = b.page.getByPlaceholder("Search directory by alias...");
    await field.fill(" Car ");
    await b.page.getByTestId("directory-search").click();
    const row = b.page.getByTestId("directory-entry").filter({ hasText: "Carol" });
    await row.waitFor();
    // The page also checks published marks by uid whenever the identities it shows change.
    const searches = directory.seen.filter((x) => x.op === "directory.find" && typeof x.args[0] === "string");
    expect(searches.at(-1)!.args).toEqual([" Car "]);
    const today = await b.page.evaluate(() => new Date().toLocaleDateString());
    await row.getByText(`Added ${today}`).waitFor();
    await b.session.shot("directory-results");
    await row.getByTestId("contact-sendRequest").click();
    const arrived = a.page.getByTestId("contact-request").filter({ hasText: "Contact Request" });
    await Promise.race([arrived.waitFor({ timeout: 20000 }), b.page.getByTestId("directory-error").waitFor({ timeout: 20000 })]);
    expect(await b.page.getByTestId("directory-error").allTextContents()).toEqual([]);
    expect(await arrived.count()).toBe(1);

    await field.fill("fail");
    await b.page.getByTestId("directory-search").click();
    await b.page.getByTestId("directory-error").filter({ hasText: "search refused" }).waitFor();
    // Said in the directory's own live line, not the view's banner.
    expect(await b.page.locator(".error").count()).toBe(0);
    await b.session.shot("directory-search-failed");

    directory.down();
    await a.page.getByTitle("Disconnected from directory service").waitFor({ timeout: 13000 });
    await a.session.shot("directory-disconnected");
  });
});
