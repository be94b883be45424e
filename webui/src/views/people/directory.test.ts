// DirectoryModel against a scripted RpcService: what each operation sends, and the text the
// directory section shows for an error reply, an error without msg and a call that throws.
import { describe, expect, test, vi } from "vitest";
import { DIRECTORY_UNREACHABLE, DirectoryModel } from "./directory";
import { IdValue } from "../../rpc/id";

type Answer = { data?: unknown; err?: { code: number; msg: string }; throws?: boolean };

// The link answers connected unless a case says otherwise.
function scripted(answers: Record<string, Answer>) {
  answers = { "directory.status": { data: { connected: true } }, ...answers };
  const sent: [string, unknown[]][] = [];
  const rpc = {
    request: vi.fn(async (op: string, args: unknown[] = []) => {
      sent.push([op, args]);
      const a = answers[op] ?? { data: null };
      if (a.throws) throw new Error("gone");
      return a.err ? [a.err, a.err] : [null, a.data];
    }),
  };
  return { model: new DirectoryModel(rpc as any), sent };
}

const uid = new IdValue(new Uint8Array(32).fill(3));

describe("failures show as text in the directory section", () => {
  const cases: [string, (m: DirectoryModel) => Promise<unknown>, string, string][] = [
    ["search", (m) => m.search("ali"), "directory.find", "Search failed"],
    ["publish", (m) => m.publish(uid), "directory.publish", "Failed to publish to directory"],
    ["unpublish", (m) => m.unpublish(uid), "directory.unpublish", "Failed to unpublish from directory"],
    ["check", (m) => m.checkPublishStatus(uid), "directory.find", "Failed to check publish status"],
    ["request", (m) => m.sendContactRequest(uid, { cert: new Uint8Array([1]) }), "directory.friendRequest", "Failed to send contact request"],
  ];
  test.each(cases)("%s: the reply's msg, else the fallback, also when the call throws", async (_, run, op, fallback) => {
    for (const [answer, want] of [
      [{ err: { code: 500, msg: `${op}: rpc error 7: down` } }, `${op}: rpc error 7: down`],
      [{ err: { code: 500, msg: "" } }, fallback],
      [{ throws: true }, fallback],
    ] as [Answer, string][]) {
      const { model } = scripted({ [op]: answer });
      await run(model);
      expect(model.state.error).toBe(want);
      expect(model.state.searchLoading).toBe(false);
    }
  });
});

describe("operations", () => {
  test("a search goes out as typed; a blank one clears the results and sends nothing", async () => {
    const entries = [{ _id: "a", name: "Alice" }];
    const { model, sent } = scripted({ "directory.find": { data: entries } });
    await model.search(" Ali ");
    expect(sent).toEqual([["directory.status", []], ["directory.find", [" Ali "]]]);
    expect(model.state.entries).toEqual(entries);
    await model.search("   ");
    expect(sent.length).toBe(2);
    expect(model.state.entries).toEqual([]);
  });

  test("a search answered with no list shows no results", async () => {
    const { model } = scripted({ "directory.find": { data: null } });
    await model.search("x");
    expect(model.state.entries).toEqual([]);
  });

  test("publish and unpublish report success and check the status after", async () => {
    const { model, sent } = scripted({ "directory.publish": { data: { ok: 1 } }, "directory.unpublish": { data: true }, "directory.find": { data: [1] } });
    expect(await model.publish(uid)).toBe(true);
    expect(await model.unpublish(uid)).toBe(true);
    const calls = sent.filter(([op]) => op !== "directory.status");
    expect(calls.map(([op]) => op)).toEqual(["directory.publish", "directory.find", "directory.unpublish", "directory.find"]);
    expect(calls[0][1]).toEqual([uid]);
  });

  test.each([
    ["a list with an entry", { data: [{ name: "x" }] }, true],
    ["an empty list", { data: [] }, false],
    ["null", { data: null }, false],
    ["an error reply", { err: { code: 500, msg: "down" } }, false],
    ["a thrown call", { throws: true }, false],
  ])("published when the uid's search gives %s: %s", async (_, answer, want) => {
    const { model } = scripted({ "directory.find": answer as Answer });
    expect(await model.isPublished(uid)).toBe(want);
    expect(model.state.error).toBeNull();
  });

  test.each([
    [{ data: { connected: true } }, true],
    [{ data: { connected: false } }, false],
    [{ data: {} }, false],
    [{ err: { code: 300, msg: "No method found: directory.status" } }, false],
    [{ throws: true }, false],
  ])("status %j reads connected %s", async (answer, want) => {
    const { model } = scripted({ "directory.status": answer as Answer });
    expect(model.state.connected).toBeNull();
    await model.pollStatus();
    expect(model.state.connected).toBe(want);
  });

  // Every call asks the link first, whatever the last poll said: while it is down (or its state
  // cannot be read) the call is answered at once with the sentence and nothing else goes out.
  const calls: [string, (m: DirectoryModel) => Promise<unknown>, string][] = [
    ["search", (m) => m.search("zz"), "directory.find"],
    ["publish", (m) => m.publish(uid), "directory.publish"],
    ["unpublish", (m) => m.unpublish(uid), "directory.unpublish"],
    ["check", (m) => m.checkPublishStatus(uid), "directory.find"],
    ["request", (m) => m.sendContactRequest(uid, { cert: new Uint8Array([1]) }), "directory.friendRequest"],
  ];
  const links: [string, boolean | null, Answer, boolean][] = [
    ["unknown, then up", null, { data: { connected: true } }, true],
    ["marked up, now down", true, { data: { connected: false } }, false],
    ["marked down, still down", false, { data: { connected: false } }, false],
    ["marked up, status unanswered", true, { throws: true }, false],
    ["marked down, back", false, { data: { connected: true } }, true],
  ];
  test.each(calls)("%s with the link in each state", async (what, run, op) => {
    for (const [name, mark, status, up] of links) {
      const { model, sent } = scripted({ "directory.status": status, [op]: { data: [{ _id: "a" }] }, "directory.find": { data: [{ _id: "a" }] } });
      model.state.connected = mark;
      model.state.entries = [{ _id: "old" }];
      await run(model);
      expect(sent[0][0], name).toBe("directory.status");
      expect(sent.some(([o]) => o === op), name).toBe(up);
      expect(model.state.error, name).toBe(up ? null : DIRECTORY_UNREACHABLE);
      expect(model.state.searchLoading, name).toBe(false);
      if (what === "search" && !up) expect(model.state.entries, name).toEqual([]);
    }
    const { model, sent } = scripted({ "directory.status": { data: { connected: false } } });
    expect(await model.isPublished(uid)).toBe(false);
    expect(sent.map(([o]) => o)).toEqual(["directory.status"]);
  });

  test("without an RpcService nothing is sent", async () => {
    const model = new DirectoryModel(null);
    expect(await model.publish(uid)).toBe(false);
    await model.search("x");
    await model.pollStatus();
    expect(model.state).toEqual({ entries: [], searchLoading: false, error: null, connected: null });
  });
});
