// DirectoryModel against a scripted RpcService: what each operation sends, and the text the
// directory section shows for an error reply, an error without msg and a call that throws.
import { describe, expect, test, vi } from "vitest";
import { DIRECTORY_UNREACHABLE, DirectoryModel } from "./directory";
import { IdValue } from "../../rpc/id";

type Answer = { data?: unknown; err?: { code: number; msg: string }; throws?: boolean };

function scripted(answers: Record<string, Answer>) {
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
    expect(sent).toEqual([["directory.find", [" Ali "]]]);
    expect(model.state.entries).toEqual(entries);
    await model.search("   ");
    expect(sent.length).toBe(1);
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
    expect(sent.map(([op]) => op)).toEqual(["directory.publish", "directory.find", "directory.unpublish", "directory.find"]);
    expect(sent[0][1]).toEqual([uid]);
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

  // The link's state before a search, and what the search then sends and shows.
  test.each([
    ["not yet known", null, { data: { connected: false } }, ["directory.find"], null],
    ["connected", true, { data: { connected: false } }, ["directory.find"], null],
    ["down and still down", false, { data: { connected: false } }, ["directory.status"], DIRECTORY_UNREACHABLE],
    ["down, status unanswered", false, { throws: true }, ["directory.status"], DIRECTORY_UNREACHABLE],
    ["down but back", false, { data: { connected: true } }, ["directory.status", "directory.find"], null],
  ])("a search with the link %s", async (_, connected, status, ops, error) => {
    const { model, sent } = scripted({ "directory.status": status as Answer, "directory.find": { data: [{ _id: "a" }] } });
    model.state.connected = connected;
    model.state.entries = [{ _id: "old" }];
    await model.search("zz");
    expect(sent.map(([op]) => op)).toEqual(ops);
    expect(model.state.error).toBe(error);
    expect(model.state.entries).toEqual(error ? [] : [{ _id: "a" }]);
    expect(model.state.searchLoading).toBe(false);
  });

  test("without an RpcService nothing is sent", async () => {
    const model = new DirectoryModel(null);
    expect(await model.publish(uid)).toBe(false);
    await model.search("x");
    await model.pollStatus();
    expect(model.state).toEqual({ entries: [], searchLoading: false, error: null, connected: null });
  });
});
