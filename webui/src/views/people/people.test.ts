// The People view's readings of the store: who counts as a contact and in which order, who a
// request can be sent as, which nearby peers are listed, and what a request's meta makes it.
import { describe, expect, test } from "vitest";
import { encodeItem } from "../../rpc/codec";
import { IdValue } from "../../rpc/id";
import { contactEntries, nearbyShown, requestKind, senderList } from "./people";

const id = (n: number) => new IdValue(new Uint8Array(32).fill(n));
const hex = (n: number) => String(id(n));

describe("contact entries", () => {
  test("own identities and uid-less records are left out; online first, then by name; no name reads Unknown", () => {
    const contacts = [
      { uid: id(1), name: "me", privkey: true },
      { name: "no uid" },
      { uid: id(2), name: "bob" },
      { uid: id(3), name: "Carol" },
      { uid: id(4) },
      { uid: id(5), name: "alice" },
    ];
    const online = new Map([[hex(3), true]]);
    expect(contactEntries(contacts, online).map((c) => [c.displayName, c.isOnline, c.identity])).toEqual([
      ["Carol", true, hex(3)],
      ["alice", false, hex(5)],
      ["bob", false, hex(2)],
      ["Unknown", false, hex(4)],
    ]);
  });
});

describe("senders", () => {
  const shown = [{ hash: hex(1), name: "Work", signerIds: [1], hosts: [], createdAt: 5, hasVornIdentity: true }];
  test.each([
    ["the shown records when there are any", shown, [{ uid: id(7), name: "core", privkey: true }], shown],
    [
      "else the core's own identities",
      [],
      [{ uid: id(7), privkey: true }, { uid: id(8), name: "c" }],
      [{ hash: hex(7), name: "", signerIds: [], hosts: [], createdAt: 0, hasVornIdentity: true }],
    ],
    ["none at all", [], [{ uid: id(8), name: "c" }], []],
  ])("%s", (_, records, contacts, want) => {
    expect(senderList(records, contacts)).toEqual(want);
  });

  test("a menu opened on the core's identities keeps its order when the records come in another", () => {
    const records = [
      { hash: hex(9), name: "Alice Work", signerIds: [], hosts: [], createdAt: 2, hasVornIdentity: true },
      { hash: hex(3), name: "Alice", signerIds: [], hosts: [], createdAt: 1, hasVornIdentity: true },
    ];
    const contacts = [{ uid: id(3), name: "Alice", privkey: true }, { uid: id(9), name: "Alice Work", privkey: true }];
    const names = (l: { name: string }[]) => l.map((x) => x.name);
    expect(names(senderList(records, contacts))).toEqual(names(senderList([], contacts)));
    expect(names(senderList([...records].reverse(), contacts))).toEqual(["Alice", "Alice Work"]);
  });
});

describe("nearby", () => {
  test("own identities, contacts and pending requesters are not listed", () => {
    const contacts = [{ uid: id(1), privkey: true }, { uid: id(2), name: "friend" }];
    const list = [1, 2, 3, 4].map((n) => ({ ruid: id(n), name: `n${n}` }));
    const requests = [{ luid: id(1), ruid: id(3) }];
    expect(nearbyShown(list, contacts, requests).map((e) => e.name)).toEqual(["n4"]);
    expect(nearbyShown(list.slice(0, 3), contacts, requests)).toEqual([]);
  });
});

// A meta of exactly 32 bytes arrives as an IdValue, as every 32-byte byte string does.
const META_32 = encodeItem({ type: "join-identity", pad: "x".repeat(7) });

describe("request kind", () => {
  test("the 32-byte meta is 32 bytes", () => expect(META_32.length).toBe(32));

  let deep: unknown = { type: "join-identity" };
  for (let i = 0; i < 40; i++) deep = [deep];
  test.each([
    ["join meta", encodeItem({ type: "join-identity" }), "Join Identity Request"],
    ["join meta read as an id (32 bytes)", new IdValue(META_32), "Join Identity Request"],
    ["join map listed as read", { type: "join-identity" }, "Join Identity Request"],
    ["another type", encodeItem({ type: "hello" }), "Contact Request"],
    ["another type, read", { type: "hello" }, "Contact Request"],
    ["no meta", undefined, "Contact Request"],
    ["not CBOR", new Uint8Array([0xff, 0x00, 0x13]), "Contact Request"],
    ["a truncated map", encodeItem({ type: "join-identity" }).slice(0, 5), "Contact Request"],
    ["nesting beyond the small limit", encodeItem(deep), "Contact Request"],
    ["a text, not bytes", "join-identity", "Contact Request"],
  ])("%s", (_, meta, want) => {
    expect(requestKind(meta)).toBe(want);
  });
});

