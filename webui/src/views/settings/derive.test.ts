// What the settings tabs print for given core replies: connection and ICE lines, relay groups,
// the tab dots and the bootstrap port.
import { describe, expect, test } from "vitest";
import { bootstrapPort, connectionDetails, connectionLines, connectionStats, connectionWarnings, dhtDot, iceLines, relayAddressOk, relayDot, relayGroups } from "./derive";

describe("connection lines", () => {
  test.each([
    [{ outgoing: true, transport: "tcp", relay: false }, "Out •TCP •Direct • as me"],
    [{ outgoing: false, relay: true }, "In •TCP •Relay • as me"],
    [{ outgoing: true, transport: "utp", relay: false }, "Out •UTP •Direct • as me"],
  ])("details of %j", (c, line) => expect(connectionDetails(c, "me")).toBe(line));

  test.each([
    [{ age: 59, bytesIn: 1023, bytesOut: 1536 }, "59s •1023 B / 1.5 KB"],
    [{ age: 61, bytesIn: 1572864, bytesOut: 0 }, "1m 1s •1.5 MB / 0 B"],
    [{ age: 3661, bytesIn: 0, bytesOut: 0 }, "1h 1m •0 B / 0 B"],
    [{}, "0s •0 B / 0 B"],
  ])("stats of %j", (c, line) => expect(connectionStats(c)).toBe(line));

  test.each([
    [{}, []],
    [{ eagain: true, outBufferPending: 12, sendNull: true }, ["eagain", "outBufferPending=12", "send=NULL"]],
    [{ eagain: false, outBufferPending: 0, sendNull: true }, ["send=NULL"]],
  ])("warnings of %j", (c, want) => expect(connectionWarnings(c)).toEqual(want));

  test("details: never pinged, missing values and the host id", () => {
    expect(connectionLines({ ageSinceLastPing: -1, idleInput: 3, transportState: "open" }, "aa", "bb", "")).toEqual([
      "state: transport=open · protocol=?",
      "address: ?",
      "idleInput: 3s · lastPing: never",
      "luid: aa → ruid: bb",
    ]);
    const rhid = "0123456789abcdef".repeat(4);
    expect(connectionLines({ ageSinceLastPing: 4, remoteAddress: "127.0.0.1:5", protocolState: "p" }, "aa", "bb", rhid).slice(1)).toEqual([
      "address: 127.0.0.1:5",
      "idleInput: ?s · lastPing: 4s",
      "luid: aa → ruid: bb / rhid: 0123456789abcdef…",
    ]);
  });
});

describe("ICE slot lines", () => {
  const slot = { slot: 3, initiator: true, state: "connected", upgradeState: "done", age: 12, upgradeAge: -1 };
  test.each([
    [{ retryCount: 2 }, ["age: 12s", "retry=2"]],
    [{ upgradeAge: 0 }, ["age: 12s · upgradeAge: 0s"]],
    [
      { outgoingSwapped: true, incomingSwapped: true, hasUtpSocket: true, hasRelayConn: true, awaitingUtpAccept: true, pendingClose: true, pendingUtpBytes: 7 },
      ["age: 12s", "out-swap  in-swap  utp  relay  await-utp-accept  pending-close  pendingBytes=7"],
    ],
  ])("%j", (extra, tail) => {
    const lines = iceLines({ ...slot, ...extra }, "Alice", "?");
    expect(lines.slice(0, 2)).toEqual(["[slot 3] Alice → ?", "initiator • state: connected • upgrade: done"]);
    expect(lines.slice(2)).toEqual(tail);
  });
});

describe("relays", () => {
  const up = (host: string, uid: number) => ({ host, uid, connected: true, state: "up" });
  const down = (host: string, uid: number) => ({ host, uid, connected: false, state: "down" });

  test.each([
    [[], "idle", "No relays configured"],
    [[down("a", 1), down("a", 2)], "bad", "No relays connected"],
    [[up("a", 1), down("a", 2)], "ok", "1/2 relays connected"],
    [[up("a", 1), up("b", 1), down("b", 2)], "ok", "2/3 relays connected"],
  ])("tab dot of %j", (list, cls, title) => expect(relayDot(list)).toEqual({ cls, title }));

  test("groups keep first appearance and rate each server", () => {
    const groups = relayGroups([down("b", 1), up("a", 1), up("b", 2), up("a", 2), down("c", 1)]);
    expect(groups.map((g) => [g.host, g.entries.length, g.status, g.title])).toEqual([
      ["b", 2, "warning", "Partially connected"],
      ["a", 2, "online", "All connected"],
      ["c", 1, "offline", "Disconnected"],
    ]);
  });
});

describe("DHT", () => {
  test.each([
    [null, "idle", "DHT status unknown"],
    [{ state: "ready" }, "ok", "DHT: ready"],
    [{ state: "bootstrapping" }, "bad", "DHT: bootstrapping"],
  ])("tab dot of %j", (status, cls, title) => expect(dhtDot(status)).toEqual({ cls, title }));

  test.each([
    ["6881", 6881],
    ["7000", 7000],
    ["7000x", 7000],
    ["abc", 6881],
    ["", 6881],
    ["0", 6881],
    ["-5", 6881],
  ])("port text %j sends %d", (text, port) => expect(bootstrapPort(text)).toBe(port));
});

describe("relay addresses the core can read", () => {
  test.each([
    ["192.0.2.10:40000", true],
    ["vorn://192.0.2.10:40000", true],
    ["//10.0.0.1:1", true],
    ["255.255.255.255:65535", true],
    ["relay.example.com:40000", false],
    ["192.0.2.10", false],
    ["192.0.2.10:0", false],
    ["192.0.2.10:65536", false],
    ["192.0.2.256:40000", false],
    ["192.0.2:40000", false],
    ["[::1]:40000", false],
    ["192.0.2.10:40000 x", false],
  ])("%s: %s", (text, ok) => expect(relayAddressOk(text)).toBe(ok));
});
