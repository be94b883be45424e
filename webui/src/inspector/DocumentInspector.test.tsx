// The document inspector on a scripted backend: loading and its failures, the overview, the
// history paged newest first with Load more and a Refresh racing it, what an edit shows, the
// sharing lines, signatures and Verify All, names, soft delete and purge.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, waitFor, within } from "@testing-library/preact";
import { DocumentInspector } from "./DocumentInspector";
import { editChange } from "./model";
import { mainStore } from "../store/main";
import { uiStore } from "../store/ui";
import { bytesToHex, IdValue } from "../rpc/id";
import { flush } from "../test/fake-shell";
import { scriptedBackend, setContacts, type Answer, type ScriptedBackend } from "../test/scripted-backend";

const raw = (n: number) => new Uint8Array(32).fill(n);
const hex = (n: number) => bytesToHex(raw(n));
const short = (h: string, n: number) => `${h.slice(0, n)}...${h.slice(-n)}`;

const DOC = 0xab;
const OWNER = 1;
const CREATED = 1_700_000_000_000;

// A history of `n` edits by OWNER, each setting n; pages come newest first, and the genesis
// state closes the last page.
function history(n: number) {
  const edits = Array.from({ length: n }, (_, i) => {
    const k = n - i;
    return { root: raw(DOC), uid: raw(OWNER), time: CREATED + k, _type: "note", update: { $set: { n: k } }, hash: raw(9).fill(k & 0xff, 0, 1).fill(k >> 8, 1, 2), receivedAt: CREATED + k, updatedAt: CREATED + k };
  });
  const states = [...edits.map((e) => ({ _type: "note", title: "t", n: e.update.$set.n })), { _type: "note", title: "t" }];
  return (limit = 50, offset = 0) => ({
    original: { _type: "note", title: "t" },
    states: states.slice(offset, offset + limit),
    edits: edits.slice(offset, offset + limit),
    editCount: n,
  });
}

function inspectReply(over: Record<string, unknown> = {}, edits = 0) {
  return {
    hash: raw(DOC),
    type: "note",
    owner: raw(OWNER),
    created: CREATED,
    updated: edits ? CREATED + edits : CREATED,
    raw: { _type: "note", title: "t" },
    rendered: { title: "t", createdAt: CREATED },
    share: null,
    signed: null,
    versions: history(edits)(),
    signatures: null,
    ...over,
  };
}

let backend: ScriptedBackend;

async function open(answers: Record<string, Answer>, root: IdValue | string = new IdValue(raw(DOC))) {
  backend = await scriptedBackend({ "vorn identity.get": { name: "Owner Name" }, ...answers });
  mainStore.setState((s) => {
    s.identity = { uid: new IdValue(raw(OWNER)), name: "Me" };
  });
  uiStore.getState().modal.open(<div />);
  const view = render(<DocumentInspector root={root} />);
  await waitFor(() => expect(view.queryByText("Loading...")).toBeNull());
  return view;
}

const section = (view: ReturnType<typeof render>, title: string) => view.getByTestId(`section-${title.toLowerCase().replace(/ /g, "-")}`);
const openSection = (view: ReturnType<typeof render>, title: string) => {
  const s = section(view, title);
  fireEvent.click(within(s).getAllByRole("button")[0]);
  return s;
};
const badge = (view: ReturnType<typeof render>, title: string) => within(section(view, title)).getAllByRole("button")[0].textContent;
const confirmWith = async (answer: boolean) => {
  await waitFor(() => expect(uiStore.getState().confirm.current).not.toBeNull());
  const asked = uiStore.getState().confirm.current!;
  act(() => uiStore.getState().confirm._resolve(answer));
  return asked;
};

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  backend?.shell.uninstall();
  uiStore.getState().modal.closeAll();
});

describe("loading", () => {
  test("the overview: type, hash with copy, times, owner by name and uid; sent as 32 bytes", async () => {
    const view = await open({ "debug.document.inspect": inspectReply({ updated: CREATED + 5 }) }, hex(DOC));
    expect(backend.sentFor("debug.document.inspect").map((m) => bytesToHex(m.args[0]))).toEqual([hex(DOC)]);
    view.getByText("note");
    const hash = view.getByText(short(hex(DOC), 12));
    expect(hash.querySelector("[title='Copy to clipboard']")).not.toBeNull();
    view.getByText("Created");
    view.getByText("Updated");
    await waitFor(() => view.getByText("Me (you)"));
    view.getByText(short(hex(OWNER), 8));
  });

  test("an unchanged document shows no Updated line", async () => {
    const view = await open({ "debug.document.inspect": inspectReply() });
    view.getByText("Created");
    expect(view.queryByText("Updated")).toBeNull();
  });

  test.each([
    ["an error reply shows its message", new Error("document not found"), "document not found"],
    ["a null reply", null, "Document not found"],
  ])("%s", async (_, answer, shown) => {
    const view = await open({ "debug.document.inspect": answer });
    view.getByText(shown);
    expect(view.queryByTitle("Refresh")).toBeNull();
  });

  test("without a connection nothing is sent", async () => {
    backend = await scriptedBackend({});
    mainStore.setState((s) => {
      s.rpc = null;
    });
    const view = render(<DocumentInspector root={hex(DOC)} />);
    await waitFor(() => view.getByText("Not connected"));
    expect(backend.keys()).toEqual([]);
  });
});

describe("history", () => {
  const paged = (n: number) => {
    const h = history(n);
    return {
      "debug.document.inspect": { ...inspectReply({}, n), versions: h() },
      "debug.document.edits": (args: any[]) => h(args[1], args[2]),
    };
  };
  const shownEdits = (view: ReturnType<typeof render>) =>
    within(view.getByTestId("version-history"))
      .queryAllByTestId("history-edit")
      .map((e) => e.textContent);

  test("120 edits: 50 / 120 newest first, two Load mores reach 120 / 120 and no button", async () => {
    const view = await open(paged(120));
    expect(badge(view, "Version History")).toContain("50 / 120");
    openSection(view, "Version History");
    const edits = () => shownEdits(view);
    expect(edits()).toHaveLength(50);
    expect(edits()[0]).toContain('n: 120');
    expect(view.getByTestId("load-more").textContent).toBe("Load more (70 remaining)");

    fireEvent.click(view.getByTestId("load-more"));
    await waitFor(() => expect(badge(view, "Version History")).toContain("100 / 120"));
    expect(view.getByTestId("load-more").textContent).toBe("Load more (20 remaining)");
    fireEvent.click(view.getByTestId("load-more"));
    await waitFor(() => expect(badge(view, "Version History")).toContain("120 / 120"));
    expect(view.queryByTestId("load-more")).toBeNull();

    const all = edits();
    expect(all.map((t) => Number(/n: (\d+)/.exec(t!)![1]))).toEqual(Array.from({ length: 120 }, (_, i) => 120 - i));
    // Each edit shows the content it produced; the genesis state at the end of the last page has
    // no edit and is not shown.
    expect(all.every((t) => t!.includes("Resulting content"))).toBe(true);
    expect(all[119]).toMatch(/Resulting content\{title: "t",n: 1\}$/);
    expect(backend.sentFor("debug.document.edits").map((m) => [bytesToHex(m.args[0]), m.args[1], m.args[2]])).toEqual([
      [hex(DOC), 50, 50],
      [hex(DOC), 50, 100],
    ]);
    expect(badge(view, "Edits Only")).toContain("120 / 120");
  });

  test("a short history shows every edit and no button; no versions shows only the original", async () => {
    const view = await open(paged(3));
    expect(badge(view, "Version History")).toContain("3 / 3");
    openSection(view, "Version History");
    expect(shownEdits(view)).toHaveLength(3);
    expect(view.queryByTestId("load-more")).toBeNull();
    cleanup();
    const bare = await open({ "debug.document.inspect": inspectReply({ versions: null, rendered: { _type: "x", title: "r" } }) });
    expect(badge(bare, "Version History")).toBe("Version History0");
    openSection(bare, "Version History");
    expect(bare.getByTestId("version-history").textContent).toBe('Original' + new Date(CREATED).toLocaleString() + '{title: "r"}');
    expect(bare.queryByTestId("section-edits-only")).toBeNull();
  });

  test("a Load more answered after a Refresh is dropped: no gap, no repeat, and the next one continues", async () => {
    const h = history(120);
    const held: number[] = [];
    const view = await open({ "debug.document.inspect": inspectReply({}, 120) });
    backend.shell.respond((m) => {
      if (m.op === "debug.document.edits") held.push(m.id);
      return m.op === "debug.document.inspect" ? { ack: m.id, data: inspectReply({}, 120) } : undefined;
    });
    openSection(view, "Version History");
    fireEvent.click(view.getByTestId("load-more"));
    await waitFor(() => expect(held).toHaveLength(1));
    expect(view.getByTestId("load-more").textContent).toBe("Loading...");

    fireEvent.click(view.getByTitle("Refresh"));
    await waitFor(() => view.getByTitle("Refresh"));
    backend.shell.reply({ ack: held[0], data: h(50, 50) });
    await flush();
    expect(badge(view, "Version History")).toContain("50 / 120");
    openSection(view, "Version History");
    expect(shownEdits(view)).toHaveLength(50);

    // The page for the fresh list is still taken.
    fireEvent.click(view.getByTestId("load-more"));
    await waitFor(() => expect(held).toHaveLength(2));
    backend.shell.reply({ ack: held[1], data: h(50, 50) });
    await waitFor(() => expect(badge(view, "Version History")).toContain("100 / 120"));
    expect(new Set(shownEdits(view)).size).toBe(100);
  });

  test("a failed Load more changes nothing and the button comes back", async () => {
    const view = await open({ ...paged(60), "debug.document.edits": new Error("boom") });
    openSection(view, "Version History");
    fireEvent.click(view.getByTestId("load-more"));
    await waitFor(() => expect(view.getByTestId("load-more").textContent).toBe("Load more (10 remaining)"));
    expect(badge(view, "Version History")).toContain("50 / 60");
  });
});

test.each([
  ["operators at the top level are the change", { uid: raw(1), time: 5, $set: { a: 1 }, $unset: { b: true }, update: { x: 1 } }, { $set: { a: 1 }, $unset: { b: true } }],
  [
    "without operators, everything but the envelope",
    { root: raw(2), prev: raw(3), uid: raw(1), time: 5, _type: "note", share: {}, write: {}, hash: raw(4), depth: 1, update: { $set: { a: 1 } }, signed: [], receivedAt: 6, updatedAt: 5 },
    { update: { $set: { a: 1 } }, signed: [], receivedAt: 6, updatedAt: 5 },
  ],
])("an edit's change: %s", (_, edit, change) => {
  expect(editChange(edit)).toEqual(change);
});

describe("sharing", () => {
  const REF = 0x77;
  const lines = (view: ReturnType<typeof render>) =>
    Array.from(view.getByTestId("effective-sharing").children as HTMLCollection).map((e: Element) => e.textContent?.trim());

  test.each([
    ["no policy", null, ["Private", "This document has no sharing policy."]],
    ["only self", { self: true }, ["Self (owner devices)", "Private (owner only)"]],
    ["public with a licence", { public: { license: "CC-BY" } }, ["Public CC-BY"]],
    [
      "users and groups",
      { users: { [hex(OWNER)]: { license: "read" } }, groups: { [hex(9)]: { license: "write" } } },
      ["Shared with 1 user(s)", "Me (you) read", "Shared with 1 group(s)", `${short(hex(9), 8)} write`],
    ],
  ])("%s", async (_, share, shown) => {
    const view = await open({ "debug.document.inspect": inspectReply({ share }) });
    await waitFor(() => expect(lines(view)).toEqual(shown));
  });

  test("a reference is resolved to the policy it names", async () => {
    const view = await open({
      "debug.document.inspect": (args: any[]) =>
        args[0][0] === REF ? inspectReply({ type: "group", share: { public: { license: "CC0" } } }) : inspectReply({ share: { ref: raw(REF) } }),
    });
    await waitFor(() => expect(lines(view)).toEqual([`Inherited from group: ${short(hex(REF), 8)}`, "Public CC0"]));
    expect(backend.sentFor("debug.document.inspect").map((m) => m.args[0][0])).toEqual([DOC, REF]);
  });

  test("a reference that cannot be loaded is named as unresolved", async () => {
    const view = await open({
      "debug.document.inspect": (args: any[]) => (args[0][0] === REF ? new Error("document not found") : inspectReply({ share: { ref: raw(REF) } })),
    });
    await waitFor(() => expect(lines(view)).toEqual([`References: ${short(hex(REF), 8)} (could not resolve)`]));
  });
});

describe("signatures", () => {
  const sign = new Uint8Array(64).map((_, i) => i);
  test("each signature's signer, algorithm, claim and bytes; Verify All changes nothing", async () => {
    const signatures = [
      { uid: raw(OWNER), sign, algo: "ed25519", signerId: raw(2), claim: new TextEncoder().encode("genesis") },
      { uid: raw(3), sign, algo: "ed25519" },
    ];
    const view = await open({ "debug.document.inspect": inspectReply({ signatures, signed: signatures }) });
    expect(badge(view, "Signatures")).toContain("2");
    const cards = view.getAllByTestId("signature");
    expect(cards.map((c) => c.textContent)).toEqual([
      `Signature 1Signer (uid)${short(hex(OWNER), 12)}Algorithmed25519ClaimgenesisSignature${short(bytesToHex(sign), 16)}`,
      `Signature 2Signer (uid)${short(hex(3), 12)}Algorithmed25519Signature${short(bytesToHex(sign), 16)}`,
    ]);
    within(section(view, "Signatures")).getByText(short(hex(DOC), 12));
    const before = view.getByTestId("section-signatures").innerHTML;
    fireEvent.click(view.getByText("Verify All"));
    await waitFor(() => expect(backend.sentFor("debug.document.verify")).toHaveLength(1));
    await waitFor(() => expect(view.getByTestId("section-signatures").innerHTML).toBe(before));
    expect(bytesToHex(backend.sentFor("debug.document.verify")[0].args[0])).toBe(hex(DOC));
  });

  test("an empty list says so", async () => {
    const view = await open({ "debug.document.inspect": inspectReply({ signatures: [] }) });
    within(section(view, "Signatures")).getByText("No signatures");
  });
});

describe("names", () => {
  test("a contact's name wins; an unknown uid asks the core once for the inspector's life", async () => {
    const h = history(3);
    const stranger = 5;
    const view = await open({
      "debug.document.inspect": inspectReply({ owner: raw(stranger), versions: { ...h(), edits: h().edits.map((e) => ({ ...e, uid: raw(stranger) })) } }, 3),
      "vorn identity.get": { name: "Stranger" },
    });
    openSection(view, "Version History");
    openSection(view, "Edits Only");
    await waitFor(() => expect(view.getAllByText("Stranger")).toHaveLength(7));
    expect(view.getAllByText("Stranger")[0].getAttribute("title")).toBe(hex(stranger));
    expect(backend.sentFor("vorn identity.get")).toHaveLength(1);
    act(() => setContacts([{ uid: new IdValue(raw(stranger)), name: "Known" }]));
    await waitFor(() => expect(view.getAllByText("Known")).toHaveLength(7));
  });

  test("a failed lookup shows the short uid with a copy button", async () => {
    const view = await open({ "debug.document.inspect": inspectReply({ owner: raw(6) }), "vorn identity.get": new Error("no such identity") });
    await waitFor(() => expect(view.getAllByText(short(hex(6), 8))).toHaveLength(2));
  });
});

describe("deleting", () => {
  test("soft delete: cancelled sends nothing; a refusal shows in the error view; success closes", async () => {
    let answer: unknown = new Error("document.delete: write-rule validation failed: not the owner");
    const view = await open({ "debug.document.inspect": inspectReply(), "document.delete": () => answer });
    const modals = uiStore.getState().modal.stack.length;

    fireEvent.click(view.getByTitle("Soft delete (recoverable from Trash)"));
    const asked = await confirmWith(false);
    expect([asked.title, asked.confirmText, asked.danger]).toEqual(["Delete Document", "Delete", true]);
    expect(asked.message).toContain("note");
    await flush();
    expect(backend.sentFor("document.delete")).toHaveLength(0);

    fireEvent.click(view.getByTitle("Soft delete (recoverable from Trash)"));
    await confirmWith(true);
    await waitFor(() => view.getByText("document.delete: write-rule validation failed: not the owner"));
    expect(backend.sentFor("document.delete").map((m) => m.args.map(bytesToHex))).toEqual([[hex(OWNER), hex(DOC)]]);
    expect(view.queryByTitle("Refresh")).toBeNull();
    expect(uiStore.getState().modal.stack).toHaveLength(modals);

    cleanup();
    answer = [raw(DOC)];
    const again = await open({ "debug.document.inspect": inspectReply(), "document.delete": () => answer });
    const before = uiStore.getState().modal.stack.length;
    fireEvent.click(again.getByTitle("Soft delete (recoverable from Trash)"));
    await confirmWith(true);
    await waitFor(() => expect(uiStore.getState().modal.stack).toHaveLength(before - 1));
  });

  test("without an own identity soft delete asks nothing", async () => {
    const view = await open({ "debug.document.inspect": inspectReply() });
    act(() => mainStore.setState((s) => void (s.identity = null)));
    fireEvent.click(view.getByTitle("Soft delete (recoverable from Trash)"));
    await flush();
    expect(uiStore.getState().confirm.current).toBeNull();
  });

  test("purge: both deletions wait while it runs, and the unserved op ends in the error view", async () => {
    const view = await open({ "debug.document.inspect": inspectReply(), "document.purge": () => undefined });
    fireEvent.click(view.getByTitle("Purge from local DB (permanent)"));
    const asked = await confirmWith(true);
    expect(asked.title).toBe("Purge from Local DB");
    expect(asked.message).toBe("This permanently removes the note and its children from your local database. It may reappear if re-synced from a peer.");
    await waitFor(() => expect(backend.sentFor("document.purge")).toHaveLength(1));
    expect((view.getByTitle("Purge from local DB (permanent)") as HTMLButtonElement).disabled).toBe(true);
    expect((view.getByTitle("Soft delete (recoverable from Trash)") as HTMLButtonElement).disabled).toBe(true);
    const [sent] = backend.sentFor("document.purge");
    expect(bytesToHex(sent.args[0])).toBe(hex(DOC));
    backend.shell.reply({ err: sent.id, data: { code: 300, msg: "No method found: document.purge" } });
    await waitFor(() => view.getByText("No method found: document.purge"));
  });
});
