// MainStore against a scripted backend: the start-up order, the signal table and the actions
// whose replies decide what the user sees.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createMainStore, type MainStore, type Rec } from "./main";
import { encodeItem } from "../rpc/codec";
import { IdValue } from "../rpc/id";
import { installFakeShell, flush, type FakeShell, type Sent } from "../test/fake-shell";

const id = (n: number) => new Uint8Array(32).fill(n);
const OWN = { uid: id(1), name: "me", privkey: true };
const FRIEND = { uid: id(2), name: "friend" };

let shell: FakeShell;
let store: MainStore;
let core: Record<string, unknown>; // core op -> its answer (an error when it is an Error)
let signalsId = 0;
const toFront = vi.fn(async () => {});

function answer(m: Sent): Record<string, unknown> | undefined {
  if (m.op === "signals") {
    signalsId = m.id;
    return { sig: m.id, data: ["ok"] };
  }
  const key = m.op === "vorn" ? m.args[0] : m.op;
  if (!(key in core)) return { err: m.id, data: { code: 300, msg: `No method found: ${key}` } };
  const v = core[key];
  return v instanceof Error ? { err: m.id, data: { code: 500, msg: v.message } } : { ack: m.id, data: v };
}

const signal = async (name: string, data?: unknown) => {
  shell.reply({ sig: signalsId, data: data === undefined ? [name] : [name, data] });
  await flush();
  await flush();
};
const ops = () => shell.sent.map((m) => (m.op === "vorn" ? `vorn ${m.args[0]}` : m.op));

beforeEach(async () => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  shell = installFakeShell();
  shell.respond(answer);
  core = {
    "identity.list": [OWN, FRIEND],
    "nearby.list": [{ ruid: id(1), rhid: id(9) }, { ruid: id(2), rhid: id(9) }, { ruid: id(3), rhid: id(9) }],
    "identity.contact.request.list": [],
    "introduction.requests": [],
    "connection.list": [{ a: 1 }],
    "app.list": [{ name: "app" }],
  };
  store = createMainStore({ toFront });
  store.getState().backend.init({ protocol: "http:", host: "127.0.0.1:5", origin: "http://127.0.0.1:5" });
  await store.getState().connect();
  await flush();
});
afterEach(() => shell.uninstall());

describe("start", () => {
  test("channel first, the three reads in order, four more, then one signals request", () => {
    expect(shell.commands[0].cmd).toBe("rpc_init");
    expect(ops()).toEqual([
      "vorn identity.list", "vorn nearby.list", "vorn identity.contact.request.list",
      "introduction.requests", "transfer.list", "vorn connection.list", "peer.list", "signals",
    ]);
    expect(shell.sent.map((m) => m.id)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    expect(store.getState().backend.socket).toBe("ws://127.0.0.1:5");
  });

  test("the list reads fill the state; own identities are left out of nearby", () => {
    const s = store.getState();
    expect(String(s.identity!.uid)).toBe(String(new IdValue(id(1))));
    expect([...s.contactMap.keys()]).toEqual([String(new IdValue(id(1))), String(new IdValue(id(2)))]);
    expect(s.discovery.local.list.map((e: Rec) => e.ruid.bytes[0])).toEqual([2, 3]);
    expect(s.connections.list).toEqual([{ a: 1 }]);
    expect(window.signalSubscriptionStatus).toBe("connected");
  });

  test("not ready until the backend says so; a non-ready report only replaces health", async () => {
    expect(store.getState().ready).toBe(false);
    const starting = { status: "starting", message: "Opening", db: "ok", vorn: "ok", store: "ok", webserver: "ok" };
    await signal("backend.health", starting);
    expect(store.getState().health).toEqual(starting);
    expect([store.getState().ready, store.getState().connecting]).toEqual([false, true]);
    await signal("backend.health", { ...starting, status: "ready" });
    expect([store.getState().ready, store.getState().connecting]).toEqual([true, false]);
    await signal("backend.health", starting);
    expect(store.getState().ready).toBe(true);
  });

  test("a stream that opens while the core is away reads again at once: the backend may have reached it meanwhile", async () => {
    core["identity.list"] = new Error("down");
    await store.getState().updateIdentity();
    expect(store.getState().coreAway).toBe(true);
    core["identity.list"] = [OWN];
    const before = shell.sent.length;
    await signal("ok");
    expect(ops().slice(before)).toContain("vorn identity.list");
    expect([store.getState().coreAway, store.getState().identity?.name]).toEqual([false, "me"]);
    // With the core there, the acknowledgement reads nothing.
    const after = shell.sent.length;
    await signal("ok");
    expect(shell.sent.length).toBe(after);
  });

  test("a second connect does nothing", async () => {
    const before = shell.sent.length;
    await store.getState().connect();
    expect(shell.sent.length).toBe(before);
  });
});

describe("signals", () => {
  // Each: the signal, its data, the ops it sends and a check of the state afterwards.
  const table: [string, unknown, string[], (s: ReturnType<MainStore["getState"]>) => void][] = [
    ["document.changed", { id: 1 }, ["introduction.requests"], (s) => expect(s.document.lastUpdate).toBeGreaterThan(0)],
    ["contactRequest", undefined, ["vorn identity.contact.request.list", "vorn identity.list"], () => {}],
    ["nearby", undefined, ["vorn nearby.list"], () => {}],
    ["identity", undefined, ["vorn identity.list"], () => {}],
    ["connection", undefined, ["vorn connection.list"], () => {}],
    ["app", undefined, ["vorn app.list"], (s) => expect(s.apps.list).toEqual([{ name: "app" }])],
    ["admin.request", { id: 4, appId: id(5), appName: "A" }, [], (s) => expect(s.adminRequest.pending?.appName).toBe("A")],
    // The backend reached its core again: everything the page holds is read again.
    ["core.connected", true, ["vorn identity.list", "vorn nearby.list", "vorn identity.contact.request.list", "vorn connection.list", "vorn app.list"], (s) => {
      expect(s.document.lastUpdate).toBeGreaterThan(0);
      expect(s.coreAway).toBe(false);
    }],
    ["core.connected", false, [], (s) => expect(s.coreAway).toBe(true)],
    ["sync.trigger_pull", undefined, [], () => {}],
  ];
  test.each(table)("%s", async (name, data, sends, check) => {
    const before = shell.sent.length;
    await signal(name, data);
    expect(ops().slice(before)).toEqual(sends);
    check(store.getState());
    const last = window.receivedSignals!.at(-1)!;
    expect(last.message).toBe(`Signal: ${name} ${data === undefined || data === false ? "no data" : "with data"}`);
  });

  test.each([[0, "no data"], [false, "no data"], ["", "no data"], [null, "no data"], [1, "with data"], [{}, "with data"]])(
    "first argument %j records %s",
    async (data, text) => {
      await signal("x", data);
      expect(window.receivedSignals!.at(-1)!.message).toBe(`Signal: x ${text}`);
    },
  );

  test("admin.request brings the window to the front", async () => {
    toFront.mockClear();
    await signal("admin.request", { id: 4, appId: id(5) });
    expect(toFront).toHaveBeenCalledTimes(1);
  });

  test("a join request among contact requests becomes pending; other meta does not", async () => {
    core["identity.contact.request.list"] = [
      { luid: id(1), ruid: id(2), meta: encodeItem({ type: "other" }) },
      { luid: id(1), ruid: id(3), meta: new Uint8Array([0xff, 0x00]) },
      { luid: id(1), ruid: id(4), meta: encodeItem({ type: "join-identity" }) },
    ];
    await signal("contactRequest");
    expect(store.getState().contactRequest.pendingJoinRequest?.ruid.bytes[0]).toBe(4);
  });

  test("contactRequest.rejected ends a waiting join in error, nothing otherwise", async () => {
    await signal("contactRequest.rejected");
    expect(store.getState().joinIdentity.status).toBe("idle");
    store.setState((s) => {
      s.joinIdentity.status = "waiting";
    });
    await signal("contactRequest.rejected");
    expect(store.getState().joinIdentity).toMatchObject({ status: "error", error: "Join mode is not enabled on the other side. Ask them to enable it first." });
  });

  test("a subscription error is recorded", async () => {
    const s2 = createMainStore({ toFront });
    shell.respond((m) => (m.op === "signals" ? { err: m.id, data: { code: 300, msg: "No method found: signals" } } : answer(m)));
    await s2.getState().connect();
    await flush();
    expect(window.signalSubscriptionStatus).toBe("error: No method found: signals");
  });
});

describe("actions", () => {
  const pending = { id: 4, appId: id(5), appName: "A" };

  test.each([
    ["granted", true, ["vorn app.grantIdentity", "vorn admin.response"], null, null],
    ["refused by the core (false)", false, ["vorn app.grantIdentity"], pending, /core refused/],
    ["an error", new Error("app.grantIdentity failed"), ["vorn app.grantIdentity"], pending, /app.grantIdentity failed/],
  ])("adminRequest.grant %s", async (_, reply, sends, left, reason) => {
    core["app.grantIdentity"] = reply;
    core["admin.response"] = true;
    store.getState().adminRequest.handleRequest(pending);
    const before = shell.sent.length;
    const failed = await store.getState().adminRequest.grant(id(1));
    expect(ops().slice(before)).toEqual(sends);
    if (reason === null) expect(failed).toBeNull();
    else expect(failed).toMatch(reason);
    expect(store.getState().adminRequest.pending).toEqual(left);
    if (left === null) expect(shell.sent.at(-1)!.args[1]).toEqual([4, true]);
  });

  test("adminRequest.cancel sends the default reason and clears the request", async () => {
    core["admin.response"] = true;
    store.getState().adminRequest.handleRequest(pending);
    await store.getState().adminRequest.cancel();
    expect(shell.sent.at(-1)!.args).toEqual(["admin.response", [4, false, "User cancelled"]]);
    expect(store.getState().adminRequest.pending).toBeNull();
  });

  test("a failed read leaves its list as it was and says why until a read succeeds", async () => {
    await store.getState().apps.refresh();
    core["identity.list"] = new Error("down");
    core["connection.list"] = new Error("down");
    core["app.list"] = new Error("down");
    core["app.peers"] = new Error("peers down");
    const connections = store.getState().connections.list;
    await store.getState().apps.refreshPeers(id(5));
    expect([store.getState().apps.error, store.getState().apps.peers.size]).toEqual(["peers down", 0]);
    await store.getState().updateIdentity();
    await store.getState().connections.refresh();
    await store.getState().apps.refresh();
    let s = store.getState();
    expect(s.contacts.length).toBe(2);
    expect(s.identityKnown).toBe(true);
    expect(s.coreAway).toBe(true);
    expect(s.connections.list).toEqual(connections);
    expect(s.apps.list).toEqual([{ name: "app" }]);
    expect([s.connections.error, s.apps.error]).toEqual(["down", "down"]);

    core["identity.list"] = [OWN];
    core["connection.list"] = [];
    core["app.list"] = [];
    await store.getState().updateIdentity();
    await store.getState().connections.refresh();
    await store.getState().apps.refresh();
    s = store.getState();
    expect(s.coreAway).toBe(false);
    expect([s.connections.error, s.apps.error, s.connections.list, s.apps.list]).toEqual([null, null, [], []]);
  });

  test("an empty identity list leaves no current identity", async () => {
    core["identity.list"] = [];
    await store.getState().updateIdentity();
    expect(store.getState().identity).toBeNull();
  });

  test("contact settings are kept per app and identity", async () => {
    core["app.getContacts"] = { all: true };
    await store.getState().apps.getContactSettings(id(5), id(1));
    core["app.getContacts"] = { all: false };
    await store.getState().apps.getContactSettings(id(5), id(2));
    expect(store.getState().apps.contactSettings.size).toBe(2);
  });

  test("apps.remove and apps.setContactSettings return the error text, else null", async () => {
    core["app.remove"] = new Error("nope");
    expect(await store.getState().apps.remove(id(5))).toBe("nope");
    core["app.remove"] = true;
    expect(await store.getState().apps.remove(id(5))).toBeNull();

    const settings = { mode: "allow", contacts: [] };
    core["app.setContacts"] = new Error("Identity not granted to app");
    expect(await store.getState().apps.setContactSettings(id(5), id(1), settings)).toBe("Identity not granted to app");
    expect(store.getState().apps.contactSettings.size).toBe(0);
    core["app.setContacts"] = true;
    expect(await store.getState().apps.setContactSettings(id(5), id(1), settings)).toBeNull();
    expect(store.getState().apps.contactSettings.get(`${"05".repeat(32)}:${"01".repeat(32)}`)).toEqual(settings);
  });

  test("image addresses", () => {
    expect(store.getState().backend.imgSrc(new IdValue(id(1)))).toBe(`http://127.0.0.1:5/image/${"01".repeat(32)}/square100`);
    expect(store.getState().backend.imgSrc("ab", { size: "full" })).toBe("http://127.0.0.1:5/image/ab/full");
  });
});
