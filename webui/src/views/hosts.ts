// Host names of identities as "identity.get" lists them, looked up one uid after another; the
// apps view's peers and the settings view's connections name hosts through it.
import type { RpcService } from "../rpc/service";
import { hexOf, IdValue } from "../rpc/id";

export interface HostEntry {
  hostId: string;
  name?: string;
}

export type HostTable = Map<string, HostEntry[]>;

type Rec = Record<string, any>;

export function hostsOf(identity: unknown): HostEntry[] | null {
  const hosts = (identity as Rec | null)?.hosts;
  if (!Array.isArray(hosts)) return null;
  return hosts.map((h: Rec) => {
    const id = h?.hostId ?? h?.host_id;
    const name = typeof h?.name === "string" ? h.name : undefined;
    return { hostId: id instanceof IdValue || id instanceof Uint8Array ? hexOf(id)! : typeof id === "string" ? id : "", name };
  });
}

// Asks "identity.get" for each uid in turn; uids whose call fails or lists no hosts are left out.
export async function lookUpHosts(rpc: RpcService, uids: string[]): Promise<HostTable> {
  const out: HostTable = new Map();
  for (const uid of uids) {
    const [err, data] = await rpc.vorn("identity.get", [IdValue.fromHex(uid)]);
    if (err) continue;
    const hosts = hostsOf(data);
    if (hosts) out.set(uid, hosts);
  }
  return out;
}

export function namedHost(table: HostTable, uid: string, hostId: string | undefined): string | undefined {
  if (!hostId) return undefined;
  return table.get(uid)?.find((h) => h.hostId === hostId)?.name;
}

export function idHex(id: IdValue | Uint8Array | string | undefined | null): string {
  return id === null || id === undefined ? "" : (hexOf(id) ?? "");
}
