// @vitest-environment node
// The identity and contact panels in chromium on one dashboard harness: edits and what the store
// answers, typed text over document changes, hosts under either id key, the ops nothing serves,
// a contact imported from a second core with its removal, and an introduction.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { hex, importContact, OtherCore, reachable, Stage } from "./support/stage";
import { still, type Session } from "./support/browser";

const stage = new Stage();
const other = new OtherCore();
// The identity the panels show, made through the dashboard so that it has its document.
let mine = "";

const sentOf = (s: Session, op: string) => s.sent.filter((m) => m.op === op);
// Bytes as hex, at any depth, so a whole message compares with toEqual.
const plain = (x: unknown): unknown =>
  x instanceof Uint8Array
    ? hex(x)
    : Array.isArray(x)
      ? x.map(plain)
      : x !== null && typeof x === "object"
        ? Object.fromEntries(Object.entries(x).map(([k, v]) => [k, plain(v)]))
        : x;

// The page's edits since `from`, once each is answered, as [args, ack] with bytes in hex.
async function editsSince(s: Session, from: number, count: number): Promise<[unknown, unknown][]> {
  await expect.poll(() => sentOf(s, "document.edit").slice(from).filter((m) => s.replyTo(m)).length).toBe(count);
  return sentOf(s, "document.edit")
    .slice(from)
    .map((m) => [plain(m.args), plain(s.replyTo(m)!.data)]);
}

async function openPanel(): Promise<[Session, Page]> {
  const [s, page] = await stage.open();
  await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).click();
  await page.getByTestId("identity-panel").getByRole("heading", { level: 2 }).waitFor();
  return [s, page];
}

beforeAll(async () => {
  await stage.start("Core first");
  mine = await stage.madeByDashboard("Alice");
});

afterAll(async () => {
  await other.stop();
  await stage.stop();
});

describe.sequential("identity panel", { timeout: 60000 }, () => {
  test("edit: one document.edit acked with the new hash; the heading follows; no change sends nothing", async () => {
    const [s, page] = await openPanel();
    const panel = page.getByTestId("identity-panel");
    await panel.getByRole("heading", { name: "Alice" }).waitFor();
    await s.shot("identity-panel");
    await page.getByTestId("identity-edit-button").click();
    await page.getByTestId("identity-edit-name").fill("Alicia");
    await page.getByTestId("identity-edit-bio").fill("hi");
    await s.shot("identity-panel-editing");
    await page.getByTestId("identity-save-button").click();
    const [[args, ack]] = await editsSince(s, 0, 1);
    expect(args).toEqual([mine, { hash: mine }, { $set: { name: "Alicia", bio: "hi" } }]);
    expect(ack).toMatch(/^[0-9a-f]{64}$/);
    await panel.getByRole("heading", { name: "Alicia" }).waitFor();

    await page.getByTestId("identity-edit-button").click();
    await page.getByTestId("identity-save-button").click();
    await page.getByTestId("identity-edit-button").waitFor();
    expect(sentOf(s, "document.edit").length).toBe(1);
  });

  test("a bio the record holds, cleared, is sent as null and the store takes it", async () => {
    const [s, page] = await stage.open();
    s.fakeOps.set("identity.get", () => ({ hash: mine, uid: mine, name: "Alicia", bio: "hi", signers: [], hosts: [] }));
    await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).click();
    await page.getByTestId("identity-panel").getByText("hi").waitFor();
    await page.getByTestId("identity-edit-button").click();
    await page.getByTestId("identity-edit-bio").fill("");
    await page.getByTestId("identity-save-button").click();
    const [[args, ack]] = await editsSince(s, 0, 1);
    expect(args).toEqual([mine, { hash: mine }, { $set: { bio: null } }]);
    expect(ack).toMatch(/^[0-9a-f]{64}$/);
  });

  test("while editing, an identity made elsewhere reloads the panel and leaves the typed name", async () => {
    const [s, page] = await openPanel();
    await page.getByTestId("identity-edit-button").click();
    await page.getByTestId("identity-edit-name").fill("Typed here");
    const reads = sentOf(s, "identity.get").length;
    // Made through this page's own connection, as another view would: the backend's signals go
    // to the page that opened its stream last.
    await page.evaluate(() => (window as any).rpc.request("identity.create", ["Elsewhere"]));
    await expect.poll(() => s.received.filter((m) => m.data?.[0] === "document.changed").length).toBeGreaterThan(0);
    await expect.poll(() => sentOf(s, "identity.get").filter((m) => s.replyTo(m)).length).toBeGreaterThan(reads);
    await s.settled();
    expect(await page.getByTestId("identity-edit-name").inputValue()).toBe("Typed here");
    expect(await page.getByText("Loading identity...").count()).toBe(0);
  });

  test("hosts: This host on host.get's id, rename, Public and Hidden, a host_id entry renamed too", async () => {
    const [s, page] = await openPanel();
    const hid = hex((await stage.call("host.get")).hid);
    const seeded = hex(new Uint8Array(32).fill(0x5e));
    // Entries as a program writes them: this host under "hostId", another under "host_id".
    const pushed = await page.evaluate(
      async ([uid, own, other]) => {
        const b = (h: string) => new Uint8Array(h.match(/../g)!.map((x) => parseInt(x, 16)));
        const hosts = [{ hostId: b(own), transports: ["vorn://127.0.0.1:1"] }, { host_id: b(other), name: "Seeded" }];
        const [err] = await (window as any).rpc.request("document.edit", [b(uid), { hash: b(uid) }, { $set: { hosts } }]);
        return err;
      },
      [mine, hid, seeded] as const,
    );
    expect(pushed).toBeNull();
    const row = page.getByTestId("identity-host").filter({ hasText: hid.slice(0, 8) });
    await row.getByText("This host").waitFor();
    const edits = sentOf(s, "document.edit").length;

    await row.getByTitle("Edit host name").click();
    await page.getByPlaceholder("Host name").fill("Laptop");
    await page.getByPlaceholder("Host name").press("Enter");
    await row.getByText("Laptop").waitFor();
    await row.getByTestId("host-public-toggle").click();
    await row.getByText("Public").waitFor();
    await row.getByTestId("host-public-toggle").click();
    await row.getByText("Hidden").waitFor();
    const seededRow = page.getByTestId("identity-host").filter({ hasText: seeded.slice(0, 8) });
    await seededRow.getByTitle("Edit host name").click();
    await page.getByPlaceholder("Host name").fill("Renamed");
    await page.getByPlaceholder("Host name").press("Enter");
    await seededRow.getByText("Renamed").waitFor();
    await s.shot("identity-panel-hosts");

    const filter = { hash: mine, "hosts.hostId": hid };
    const made = await editsSince(s, edits, 4);
    expect(made.map(([args]) => args)).toEqual([
      [mine, filter, { $set: { "hosts.$.name": "Laptop" } }],
      [mine, filter, { $set: { "hosts.$.public": true } }],
      [mine, filter, { $unset: { "hosts.$.public": "" } }],
      [mine, { hash: mine, "hosts.host_id": seeded }, { $set: { "hosts.$.name": "Renamed" } }],
    ]);
    for (const [, ack] of made) expect(typeof ack === "string" ? ack : JSON.stringify(ack)).toMatch(/^[0-9a-f]{64}$/);
  });

  test("signer removal and Delete get the unserved ops' answers; nothing is removed", async () => {
    const [s, page] = await stage.open();
    const signers = [
      { signerId: "aa".repeat(32), name: "this laptop", deviceClass: "laptop" },
      { signerId: "bb".repeat(32), name: "old phone", deviceClass: "phone" },
    ];
    s.fakeOps.set("identity.get", () => ({ hash: mine, uid: mine, name: "Alicia", signers, hosts: [] }));
    await page.getByTestId(`identity-card-${mine.slice(0, 8)}`).click();
    const panel = page.getByTestId("identity-panel");
    await panel.getByText("Signers (2)").click();
    await panel.getByTestId("identity-signer").nth(1).getByTitle("Remove signer").click();
    await panel.getByText("Remove?").waitFor();
    await s.shot("identity-panel-signer-confirm");
    await panel.getByText("Yes").click();
    await panel.getByText("No method found: identity.removeSigner").waitFor();
    await panel.getByTestId("identity-delete").click();
    await panel.getByText("Delete identity?").waitFor();
    await panel.getByText("Yes").click();
    await panel.getByText("No method found: identity.delete").waitFor();
    await s.shot("identity-panel-unserved");
    expect(await panel.getByTestId("identity-signer").count()).toBe(2);
    const own = ((await stage.call("identity.list")) as { uid: Uint8Array; privkey?: boolean }[]).filter((x) => x.privkey).map((x) => hex(x.uid));
    expect(own).toContain(mine);
  });
});

describe.sequential("contact panel and introductions", { timeout: 60000 }, () => {
  test("a contact from a second core: its signer and host; Remove asks, then the core drops it and the panel goes", async () => {
    await other.start("Olga");
    await importContact(stage.admin, mine, await reachable(other.app, other.uid, other.key, "Olga", other.port));
    const [s, page] = await stage.open();
    await page.getByTestId("contacts-toggle").click();
    await page.getByTestId("contact-view").filter({ hasText: "Olga" }).click();
    const panel = page.getByTestId("contact-panel");
    await panel.getByText("Signers (1)").waitFor();
    await panel.getByText("Hosts (1)").waitFor();
    await panel.getByText(`vorn://127.0.0.1:${other.port}`).waitFor();
    await panel.getByText(`${other.uid.slice(0, 12)}...${other.uid.slice(-8)}`).waitFor();
    await s.shot("contact-panel");

    await panel.getByTestId("contact-remove").click();
    const confirm = page.getByTestId("confirm-dialog");
    await confirm.getByText('Are you sure you want to remove "Olga" from your contacts?').waitFor();
    await s.shot("contact-remove-confirm");
    await confirm.getByTestId("confirm-confirm").click();
    await panel.waitFor({ state: "detached" });
    const held = (await stage.call("identity.list")) as { uid: Uint8Array }[];
    expect(held.map((x) => hex(x.uid))).not.toContain(other.uid);
  });

  test("introducing one contact to another ends in the unserved op's toast; the dialog stays", async () => {
    await stage.addContact(mine, "Bea");
    await stage.addContact(mine, "Cy");
    const [s, page] = await stage.open();
    await page.getByTestId("contacts-toggle").click();
    await page.getByTitle("Introduce Bea").click();
    const dialog = page.getByTestId("introduce-dialog");
    await dialog.getByRole("button", { name: "Cy" }).click();
    await dialog.getByPlaceholder("Why should they connect?").fill("both sail");
    await s.shot("introduce-dialog");
    await dialog.getByTestId("introduce-send").click();
    const toast = page.getByTestId("toast-error").filter({ has: page.getByText("Failed to create introduction") });
    await toast.waitFor();
    expect(plain(sentOf(s, "introduction.create").map((m) => m.args))).toEqual([[await uidOf("Bea"), await uidOf("Cy"), "both sail"]]);
    await dialog.waitFor();
    await still(toast);
    await s.shot("introduce-failed");
  });
});

async function uidOf(name: string): Promise<string> {
  const list = (await stage.call("identity.list")) as { uid: Uint8Array; name: string }[];
  return hex(list.find((x) => x.name === name)!.uid);
}
