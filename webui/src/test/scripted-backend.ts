// The global main store on a fake shell whose backend answers from a table: key "vorn <op>" for
// core ops through the passthrough, else the op; a value, a function of the args, or an Error.
import { RpcService } from "../rpc/service";
import { mainStore, type Rec } from "../store/main";
import { installFakeShell, flush, type FakeShell, type Sent } from "./fake-shell";

export type Answer = unknown | Error | ((args: any[]) => unknown);

export interface ScriptedBackend {
  shell: FakeShell;
  answers: Record<string, Answer>;
  // The keys of what was sent, in order ("vorn identity.list", "directory.find", ...).
  keys(): string[];
  sentFor(key: string): Sent[];
}

export const keyOf = (m: Sent) => (m.op === "vorn" ? `vorn ${m.args[0]}` : m.op);

export async function scriptedBackend(answers: Record<string, Answer>, state: Partial<Record<string, unknown>> = {}): Promise<ScriptedBackend> {
  const shell = installFakeShell();
  const table = answers;
  shell.respond((m) => {
    const key = keyOf(m);
    const args = m.op === "vorn" ? m.args[1] : m.args;
    if (!(key in table)) return { err: m.id, data: { code: 300, msg: `No method found: ${key}` } };
    let v = table[key];
    if (typeof v === "function") v = (v as (a: any[]) => unknown)(args);
    if (v === undefined) return undefined;
    return v instanceof Error ? { err: m.id, data: { code: 500, msg: v.message } } : { ack: m.id, data: v };
  });
  const rpc = new RpcService("ws://test");
  await rpc.connect();
  mainStore.setState((s) => {
    s.rpc = rpc;
    s.contacts = [];
    s.identity = null;
    s.coreAway = false;
    s.people.read = false;
    s.people.records = [];
    s.people.contactsBy = new Map();
    s.apps.list = [];
    s.apps.error = null;
    s.connections.list = [];
    s.connections.error = null;
    s.discovery.local.list = [];
    s.contactRequest.list = [];
    s.joinMode.activeIdentity = null;
    s.joinIdentity.status = "idle";
    s.joinIdentity.tempUid = null;
    s.joinIdentity.targetIdentity = null;
    s.joinIdentity.error = null;
    Object.assign(s, state);
  });
  await flush();
  return {
    shell,
    answers: table,
    keys: () => shell.sent.map(keyOf),
    sentFor: (key) => shell.sent.filter((m) => keyOf(m) === key),
  };
}

export function setContacts(list: Rec[]): void {
  mainStore.setState((s) => {
    s.contacts = list;
    s.identity = list[0] ?? null;
  });
}
