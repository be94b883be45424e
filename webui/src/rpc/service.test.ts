// The RPC client's routing and the transport over the shell's commands and channel.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Client } from "./client";
import { RpcService } from "./service";
import { IdValue } from "./id";
import { installFakeShell, flush, type FakeShell } from "../test/fake-shell";

describe("Client routing", () => {
  type Call = [unknown, unknown, boolean];
  // Each case: replies routed to request 1, then the callback calls seen.
  const cases: [string, Record<string, unknown>[], Call[]][] = [
    ["ack is final", [{ ack: 1, data: 5 }, { ack: 1, data: 6 }], [[null, 5, true]]],
    ["err carries its data as the error", [{ err: 1, data: { code: 4, msg: "no" } }], [[{ code: 4, msg: "no" }, { code: 4, msg: "no" }, true]]],
    ["sig items keep the request open until fin", [{ sig: 1, data: "a" }, { sig: 1, data: "b" }, { fin: 1 }, { sig: 1, data: "c" }], [[null, "a", false], [null, "b", false], [null, null, true]]],
    ["a reply for another id is ignored", [{ ack: 2, data: 1 }, { sig: 9, data: 1 }], []],
  ];
  test.each(cases)("%s", (_, replies, expected) => {
    const written: unknown[] = [];
    const client = new Client((m) => written.push(m));
    const calls: Call[] = [];
    expect(client.request("op", [1], (e, d, f) => calls.push([e, d, f]))).toBe(1);
    for (const r of replies) client.messageReceived(r);
    expect(calls).toEqual(expected);
  });

  test("requests number from 1 without gaps; args only when an array, id only with a callback", () => {
    const written: unknown[] = [];
    const client = new Client((m) => written.push(m));
    client.request("a", [], () => {});
    client.request("b", undefined, () => {});
    expect(client.request("c", { x: 1 })).toBeNull();
    client.request("d", [7], () => {});
    expect(written).toEqual([{ op: "a", args: [], id: 1 }, { op: "b", id: 2 }, { op: "c" }, { op: "d", args: [7], id: 4 }]);
    expect(Object.keys(written[0] as object)).toEqual(["op", "args", "id"]);
  });

  test("a canceled request sends end and no longer reaches its callback", () => {
    vi.useFakeTimers();
    const written: unknown[] = [];
    const client = new Client((m) => written.push(m));
    const cb = vi.fn(function (this: { cancel(): void }) {
      this.cancel();
    });
    client.request("s", [], cb);
    client.messageReceived({ sig: 1, data: 1 });
    client.messageReceived({ sig: 1, data: 2 });
    expect(cb).toHaveBeenCalledTimes(1);
    expect(written[1]).toEqual({ end: 1 });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.advanceTimersByTime(1500);
    expect(warn).toHaveBeenCalled();
    vi.useRealTimers();
  });

  test("after destroy every call fails", () => {
    const client = new Client(() => {});
    client.destroy();
    expect(() => client.request("x", [], () => {})).toThrow();
  });
});

describe("RpcService", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => shell.uninstall());

  test("before the channel is attached a request resolves with code 7", async () => {
    expect(await new RpcService("ws://h").request("x")).toEqual([{ code: 7, msg: "We're not connected yet." }]);
    expect(shell.commands).toEqual([]);
  });

  test("connect attaches the channel with rpc_init; connect errors", async () => {
    const rpc = new RpcService("ws://h");
    const first = rpc.connect();
    await expect(rpc.connect()).rejects.toThrow("Connection already in progress");
    await first;
    expect(shell.commands[0]).toEqual({ cmd: "rpc_init", args: { channel: shell.channel() } });
    expect(JSON.stringify(shell.commands[0].args)).toBe(`{"channel":"__CHANNEL__:${shell.channel().id}"}`);
    expect([rpc.ready, rpc.connecting]).toEqual([true, false]);
    rpc.destroy();
    await expect(rpc.connect()).rejects.toThrow("RpcService has been destroyed");
  });

  // Each case: the reply to the first request and what request() resolves with.
  const id32 = new Uint8Array(32).fill(7);
  const replies: [string, (id: number) => Record<string, unknown>, (r: unknown) => void][] = [
    ["err resolves [error, error]", (id) => ({ err: id, data: { code: 500, msg: "bad" } }), (r) => expect(r).toEqual([{ code: 500, msg: "bad" }, { code: 500, msg: "bad" }])],
    ["fin resolves [null, null]", (id) => ({ fin: id }), (r) => expect(r).toEqual([null, null])],
    ["ack data has its 32-byte strings as ids", (id) => ({ ack: id, data: { deep: [{ any: id32 }], odd: id32.subarray(1) } }), (r: any) => {
      expect(r[1].deep[0].any).toBeInstanceOf(IdValue);
      expect(r[1].odd).toBeInstanceOf(Uint8Array);
    }],
    ["a first sig settles it", (id) => ({ sig: id, data: 3 }), (r) => expect(r).toEqual([null, 3])],
  ];
  test.each(replies)("%s", async (_, reply, check) => {
    const rpc = new RpcService("ws://h");
    await rpc.connect();
    shell.respond((m) => reply(m.id));
    check(await rpc.request("op", [new IdValue(id32), { gone: undefined }]));
    expect(shell.sent[0]).toEqual({ op: "op", args: [id32, {}], id: 1 });
  });

  test("requestCallback sees replies unconverted; vorn wraps the op", async () => {
    const rpc = new RpcService("ws://h");
    await rpc.connect();
    shell.respond((m) => (m.op === "vorn" ? { err: m.id, data: { code: 500, msg: "x" } } : [{ sig: m.id, data: [id32] }, { fin: m.id }]));
    const seen: unknown[] = [];
    rpc.requestCallback("signals", [], (e, d, f) => seen.push([e, d, f]));
    await flush();
    expect(seen).toEqual([[null, [id32], false], [null, null, true]]);
    expect((seen[0] as any)[1][0]).not.toBeInstanceOf(IdValue);
    vi.spyOn(console, "log").mockImplementation(() => {});
    expect(await rpc.vorn("identity.get", ["u"])).toEqual([{ code: 500, msg: "x" }]);
    expect(shell.sent[1]).toEqual({ op: "vorn", args: ["identity.get", ["u"]], id: 2 });
  });

  test("an undecodable frame is logged and dropped; its request stays pending", async () => {
    const rpc = new RpcService("ws://h");
    await rpc.connect();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let settled = false;
    void rpc.request("x").then(() => (settled = true));
    shell.channel().onmessage(new Uint8Array([0x83, 0x01]));
    await flush();
    expect(error).toHaveBeenCalled();
    expect(settled).toBe(false);
  });
});
