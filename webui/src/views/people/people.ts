// The People view's readings of the main store: contact entries, the identities a request can be
// sent as, the nearby peers worth listing, and the kind of a pending request.
import { hexOf } from "../../rpc/id";
import { isJoinMeta } from "../../rpc/codec";
import type { Rec } from "../../store/main";

export interface IdentityRecord {
  hash: string;
  name: string;
  signerIds: unknown[];
  hosts: Rec[];
  createdAt: number; // shown nowhere
  hasVornIdentity: boolean;
}

export interface ContactEntry {
  vornIdentity: Rec;
  identity: string;
  displayName: string;
  isOnline: boolean;
}

export function ownUids(contacts: Rec[]): Set<string> {
  return new Set(contacts.filter((c) => c.privkey && c.uid).map((c) => hexOf(c.uid)!));
}

export function contactEntries(contacts: Rec[], online: Map<string, boolean>): ContactEntry[] {
  const entries = contacts
    .filter((c) => c.uid && !c.privkey)
    .map((c) => {
      const identity = hexOf(c.uid)!;
      return { vornIdentity: c, identity, displayName: c.name || "Unknown", isOnline: online.get(identity) ?? false };
    });
  return entries.sort((a, b) => Number(b.isOnline) - Number(a.isOnline) || a.displayName.localeCompare(b.displayName));
}

// The shown records; without any, the core's own identities stand in. By name either way, so a
// menu of senders opened before the records came keeps its order when they come.
export function senderList(shown: IdentityRecord[], contacts: Rec[]): IdentityRecord[] {
  const list = shown.length
    ? [...shown]
    : contacts
        .filter((c) => c.privkey && c.uid)
        .map((c) => ({ hash: hexOf(c.uid)!, name: c.name ?? "", signerIds: [], hosts: [], createdAt: 0, hasVornIdentity: true }));
  return list.sort((a, b) => a.name.localeCompare(b.name) || (a.hash < b.hash ? -1 : a.hash > b.hash ? 1 : 0));
}

export function nearbyShown(list: Rec[], contacts: Rec[], requests: Rec[]): Rec[] {
  const known = new Set(contacts.filter((c) => c.uid).map((c) => hexOf(c.uid)!));
  for (const r of requests) if (r.ruid) known.add(hexOf(r.ruid)!);
  return list.filter((e) => !known.has(hexOf(e.ruid) ?? ""));
}

export function requestKind(meta: unknown): string {
  return isJoinMeta(meta) ? "Join Identity Request" : "Contact Request";
}

export function counted(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}
