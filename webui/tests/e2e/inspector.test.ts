// @vitest-environment node
// The document inspector in chromium on a dashboard harness, opened from an identity's panel:
// the overview, a long history paged by Load more with a Refresh racing it, sharing, a refused
// soft delete, purge and Verify All, each against what the store holds.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import type { Session } from "./support/browser";
import { decode, encode } from "cbor2";
import { bytes, hex, inspectorLoaded, Stage } from "./support/stage";

const stage = new Stage();

beforeAll(async () => {
  await stage.start("Alice");
});

afterAll(async () => {
  await stage.stop();
});

// A call through the page's own bridge; resolves with the error's msg, or null.
function pageCall(page: Page, op: string, args: unknown[]): Promise<string | null> {
  return page.evaluate(
    async ([op, args]) => {
      // Texts marked "bytes:" travel as byte strings.
      const conv = (x: unknown): unknown => {
        if (typeof x === "string" && x.startsWith("bytes:")) return Uint8Array.from(x.slice(6).match(/../g)!.map((b) => parseInt(b, 16)));
        if (Array.isArray(x)) return x.map(conv);
        if (x && typeof x === "object") return Object.fromEntries(Object.entries(x).map(([k, v]) => [k, conv(v)]));
        return x;
      };
      const [err] = await (window as any).rpc.request(op, conv(args));
      return err ? String(err.msg) : null;
    },
    [op, args] as const,
  );
}

async function editCount(page: Page, uid: string): Promise<number> {
  return page.evaluate(async (uid) => {
    const b = Uint8Array.from(uid.match(/../g)!.map((x) => parseInt(x, 16)));
    const [err, data] = await (window as any).rpc.request("debug.document.edits", [b, 0, 0]);
    return err ? -1 : Number(data.editCount);
  }, uid);
}

// n edits of uid's bio ("edit 1" … "edit n") in turn, sent to the backend on the page's channel
// while the page is away: the page would fetch again after each change it is told of, which
// cost more than the edits on two busy cores. The page comes back afterwards. The error's msg,
// or null.
async function straightEdits(page: Page, uid: string, n: number): Promise<string | null> {
  const harness = stage.harness;
  const pass = harness.onChannel;
  const waiting = new Map<number, (m: Record<string, any>) => void>();
  harness.onChannel = (ch, message) => {
    const m = decode(message) as Record<string, any>;
    const settle = waiting.get(Number(m.ack ?? m.err));
    if (settle) settle(m);
    else pass(ch, message);
  };
  await page.goto("about:blank");
  try {
    const b = bytes(uid);
    for (let i = 1; i <= n; i++) {
      const id = 1_000_000 + i;
      const reply = new Promise<Record<string, any>>((r) => waiting.set(id, r));
      const sent = await harness.command("send", encode({ op: "document.edit", args: [b, { hash: b }, { $set: { bio: `edit ${i}` } }], id }));
      if (sent !== null) return sent;
      const m = await reply;
      waiting.delete(id);
      if ("err" in m) return String(m.data?.msg);
    }
    return null;
  } finally {
    harness.onChannel = pass;
    await page.goto(stage.site.url);
    await page.locator("#layout").waitFor();
  }
}

async function inspect(page: Page, uid: string) {
  await closeAll(page);
  await page.getByTestId(`identity-card-${uid.slice(0, 8)}`).click();
  await page.getByTestId("identity-inspect").click();
  return inspectorLoaded(page);
}

const section = (page: Page, title: string) => page.getByTestId(`section-${title.toLowerCase().replace(/ /g, "-")}`);
const head = (page: Page, title: string) => section(page, title).locator("button").first();

async function closeAll(page: Page) {
  while ((await page.getByTestId("modal").count()) > 0) await page.keyboard.press("Escape");
}

describe.sequential("document inspector", { timeout: 60000 }, () => {
  let s: Session;
  let page: Page;

  // Two identities made by the dashboard itself, so each has its document; the one inspected is
  // not the page's current identity (the first the core lists), so a soft delete is another's.
  let own = "";
  let other = "";

  beforeAll(async () => {
    [s, page] = await stage.open();
    for (const name of ["Bob", "Carol"]) expect(await pageCall(page, "identity.create", [name])).toBeNull();
    const listed: { uid: Uint8Array; name: string; privkey?: boolean }[] = await stage.call("identity.list");
    own = hex(listed[0].uid);
    other = hex(listed.find((x) => x.name !== "Alice" && hex(x.uid) !== own)!.uid);
    await page.getByTestId(`identity-card-${other.slice(0, 8)}`).waitFor();
    // The mirror may edit a new identity's document once the core signals it: wait until
    // the edit count has held still for a second.
    for (let i = 0, last = -1, same = 0; i < 30 && same < 2; i++) {
      await new Promise((r) => setTimeout(r, 500));
      const now = await editCount(page, other);
      same = now === last ? same + 1 : 0;
      last = now;
    }
  });

  test("overview: type, hash with copy, the history badge and the owner", async () => {
    const edits = await editCount(page, other);
    const dialog = await inspect(page, other);
    await dialog.getByText("Document Inspector").waitFor();
    await dialog.getByText("identity", { exact: true }).waitFor();
    const hash = dialog.getByText(`${other.slice(0, 12)}...${other.slice(-12)}`).first();
    expect(await hash.locator("[title='Copy to clipboard']").count()).toBe(1);
    expect(await head(page, "Version History").textContent()).toBe(`Version History${edits} / ${edits}`);
    await s.shot("inspector-overview");
    await closeAll(page);
  });

  // 120 real edits in turn, each a change the backend signs and stores as the page's edits are.
  test("120 edits: 50 / 120, Load more twice to 120 / 120; a Refresh amid Load more leaves no gap", { timeout: 240000 }, async () => {
    const before = await editCount(page, other);
    expect(await straightEdits(page, other, 120)).toBeNull();
    const total = before + 120;
    expect(await editCount(page, other)).toBe(total);

    const dialog = await inspect(page, other);
    expect(await head(page, "Version History").textContent()).toBe(`Version History50 / ${total}`);
    await head(page, "Version History").click();
    const history = page.getByTestId("version-history");
    const more = history.getByTestId("load-more");
    expect(await more.textContent()).toBe(`Load more (${total - 50} remaining)`);
    // Newest first: the last seeded edit heads the list.
    expect(await history.getByTestId("history-edit").first().textContent()).toContain('bio: "edit 120"');
    await s.shot("inspector-history-first-page");

    await more.click();
    await expect.poll(() => head(page, "Version History").textContent()).toBe(`Version History100 / ${total}`);
    await more.click();
    await expect.poll(() => head(page, "Version History").textContent()).toBe(`Version History${total} / ${total}`);
    expect(await more.count()).toBe(0);
    const bios = async () => (await history.getByTestId("history-edit").allTextContents()).map((t) => /bio: "edit (\d+)"/.exec(t)?.[1]).filter(Boolean).map(Number);
    expect(await bios()).toEqual(Array.from({ length: 120 }, (_, i) => 120 - i));
    await history.getByTestId("history-edit").last().scrollIntoViewIfNeeded();
    await s.shot("inspector-history-all");

    // Load more's reply is held until the Refresh has been answered.
    await dialog.getByTitle("Refresh").click();
    await head(page, "Version History").click();
    s.holdOp("debug.document.edits");
    await more.click();
    const pages = () => s.sent.filter((m) => m.op === "debug.document.edits" && m.args[1] === 50).length;
    await expect.poll(pages).toBe(3);
    await dialog.getByTitle("Refresh").click();
    await expect.poll(() => s.sent.filter((m) => m.op === "debug.document.inspect").length).toBeGreaterThanOrEqual(4);
    await head(page, "Version History").waitFor();
    await s.releaseOp("debug.document.edits");
    await head(page, "Version History").click();
    await expect.poll(() => head(page, "Version History").textContent()).toBe(`Version History50 / ${total}`);
    expect(await bios()).toEqual(Array.from({ length: 50 }, (_, i) => 120 - i));
    await more.click();
    await expect.poll(() => head(page, "Version History").textContent()).toBe(`Version History100 / ${total}`);
    expect(await bios()).toEqual(Array.from({ length: 100 }, (_, i) => 120 - i));
    await closeAll(page);
  });

  test("a share of only self: Self (owner devices) and Private (owner only)", async () => {
    expect(await pageCall(page, "document.edit", [`bytes:${other}`, { hash: `bytes:${other}` }, { $set: { share: { self: true } } }])).toBeNull();
    const dialog = await inspect(page, other);
    const sharing = dialog.getByTestId("effective-sharing");
    await sharing.getByText("Self (owner devices)").waitFor();
    await sharing.getByText("Private (owner only)").waitFor();
    await head(page, "Raw Sharing Policy").click();
    await section(page, "Raw Sharing Policy").getByText("self").waitFor();
    await s.shot("inspector-sharing");
    await closeAll(page);
  });

  test("Verify All changes nothing", async () => {
    // Documents the dashboard makes for identities are ingested and carry no signature list of
    // their own, so the inspection reply is given the signatures of the document's own newest edit.
    expect(await pageCall(page, "document.edit", [`bytes:${other}`, { hash: `bytes:${other}` }, { $set: { bio: "signed" } }])).toBeNull();
    // Only the inspection of a document with edits is rewritten: a late reply to an earlier
    // inspection may pass by meanwhile.
    s.rewrites.set("debug.document.inspect", (data) =>
      data?.versions?.edits?.[0] ? { ...data, signatures: data.versions.edits[0].signed } : data,
    );
    const dialog = await inspect(page, other);
    s.rewrites.delete("debug.document.inspect");
    const signatures = section(page, "Signatures");
    const before = await signatures.innerHTML();
    await signatures.getByText("Verify All").click();
    await expect.poll(() => s.sent.filter((m) => m.op === "debug.document.verify").length).toBe(1);
    await signatures.getByText("Verify All").waitFor();
    expect(await signatures.getByTestId("signature").textContent()).toContain(`Signer (uid)${other.slice(0, 12)}...${other.slice(-12)}`);
    expect(await signatures.innerHTML()).toBe(before);
    await dialog.getByText("Document Inspector").waitFor();
    await s.shot("inspector-signatures");
    await closeAll(page);
  });

  test("soft delete of another identity's document: the store's refusal in the error view", async () => {
    const dialog = await inspect(page, other);
    await dialog.getByTitle("Soft delete (recoverable from Trash)").click();
    await page.getByTestId("confirm-dialog").getByText("Delete Document").waitFor();
    await s.shot("inspector-delete-confirm");
    await page.getByTestId("confirm-confirm").click();
    const error = dialog.getByTestId("inspector-error");
    await error.waitFor();
    expect(await error.textContent()).toMatch(/^document\.delete: /);
    const sent = s.sent.filter((m) => m.op === "document.delete").map((m) => m.args.map((a: Uint8Array) => hex(a)));
    expect(sent).toEqual([[own, other]]);
    expect(await editCount(page, other)).toBeGreaterThan(0);
    await s.shot("inspector-delete-refused");
    await closeAll(page);
  });

  test("purge: the unserved op's error in the error view; the document stays", async () => {
    const dialog = await inspect(page, other);
    const edits = await editCount(page, other);
    await dialog.getByTitle("Purge from local DB (permanent)").click();
    await page.getByTestId("confirm-confirm").click();
    const error = dialog.getByTestId("inspector-error");
    await error.waitFor();
    expect(await error.textContent()).toBe("No method found: document.purge");
    expect(await editCount(page, other)).toBe(edits);
    expect(s.sent.filter((m) => m.op === "document.purge").map((m) => hex(m.args[0]))).toEqual([other]);
    await s.shot("inspector-purge");
    await closeAll(page);
  });
});

describe.sequential("the page's own identity document", { timeout: 60000 }, () => {
  test("moved to the trash from the inspector: its card and panel are back within 2 s, without a reload", async () => {
    const [, page] = await stage.open();
    const own = stage.own;
    await inspect(page, own);
    await page.getByTitle("Soft delete (recoverable from Trash)").click();
    await page.getByTestId("confirm-confirm").click();
    await page.getByTestId("document-inspector").waitFor({ state: "detached" });
    const trashed = Date.now();
    await expect.poll(() => pageCall(page, "identity.get", [`bytes:${own}`]), { timeout: 2000, interval: 100 }).toBeNull();
    await closeAll(page);
    await page.getByTestId(`identity-card-${own.slice(0, 8)}`).waitFor({ timeout: Math.max(100, 2000 - (Date.now() - trashed)) });
    await page.getByTestId(`identity-card-${own.slice(0, 8)}`).click();
    await page.getByTestId("identity-inspect").waitFor();
    expect(await page.getByText("Identity not found").count()).toBe(0);
  });
});
