// ConsoleMirror: what a console call becomes on the way to webui_log, and the early queue.
import { describe, expect, test, vi } from "vitest";
import { ConsoleMirror, entryOf, jsonSafe, QUEUE_LIMIT } from "./console-mirror";
import { IdValue } from "../rpc/id";

describe("entries", () => {
  const err = new TypeError("bad");
  const cyclic: Record<string, unknown> = { a: 1 };
  cyclic.self = cyclic;
  test.each([
    ["one text", ["m"], { level: "log", msg: "m" }],
    ["text and object", ["m", { n: 42 }], { level: "log", msg: "m", args: [{ n: 42 }] }],
    ["object first", [{ n: 1 }], { level: "log", msg: '{"n":1}' }],
    ["error argument", ["m", err], { level: "log", msg: "m", args: [{ name: "TypeError", message: "bad", stack: err.stack }] }],
    ["id, bytes, bigint", ["m", new IdValue(new Uint8Array(32).fill(1)), new Uint8Array([1, 255]), 10n ** 20n], {
      level: "log", msg: "m", args: ["01".repeat(32), { __buf: "01ff" }, "100000000000000000000"],
    }],
    ["a cycle", ["m", cyclic], { level: "log", msg: "m", args: [{ a: 1, self: "[Circular]" }] }],
    ["bigint first", [5n], { level: "log", msg: '"5"' }],
  ])("%s", (_, args, entry) => {
    const e = entryOf("log", args);
    expect(e).toEqual(entry);
    expect(() => JSON.stringify(e)).not.toThrow();
  });

  test("a shared object that is no cycle is kept whole", () => {
    const shared = { k: 1 };
    expect(jsonSafe([shared, shared])).toEqual([{ k: 1 }, { k: 1 }]);
  });
});

describe("forwarding", () => {
  test("lines before the shell wait in order; the 501st is dropped", async () => {
    const mirror = new ConsoleMirror();
    for (let i = 0; i <= QUEUE_LIMIT; i++) mirror.forward("log", [`line ${i}`]);
    const calls: unknown[] = [];
    mirror.attach(async (cmd, args) => calls.push([cmd, args]));
    expect(calls.length).toBe(QUEUE_LIMIT);
    expect(calls[0]).toEqual(["webui_log", { level: "log", msg: "line 0" }]);
    expect(calls.at(-1)).toEqual(["webui_log", { level: "log", msg: `line ${QUEUE_LIMIT - 1}` }]);
    mirror.forward("warn", ["later"]);
    expect(calls.at(-1)).toEqual(["webui_log", { level: "warn", msg: "later" }]);
  });

  test("a failing log call is swallowed, never forwarded again", async () => {
    const mirror = new ConsoleMirror();
    const invoke = vi.fn(() => Promise.reject(new Error("refused")));
    mirror.attach(invoke);
    mirror.forward("log", ["x"]);
    await new Promise((r) => setTimeout(r, 0));
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  test("install wraps each level once and still prints", () => {
    const printed: unknown[] = [];
    const target = { log: (...a: unknown[]) => printed.push(a), info() {}, warn() {}, error() {}, debug() {} } as unknown as Console;
    const mirror = new ConsoleMirror();
    const never = () => new Promise<never>(() => {});
    mirror.install(target, window, never);
    const wrapped = target.log;
    new ConsoleMirror().install(target, window, never);
    expect(target.log).toBe(wrapped);
    target.log("hi", 1);
    expect(printed).toEqual([["hi", 1]]);
    expect(mirror.queue).toEqual([{ level: "log", msg: "hi", args: [1] }]);
  });
});
