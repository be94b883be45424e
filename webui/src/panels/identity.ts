// What the identity panel derives from its record: this device's rights, the edit a save sends,
// and how a host entry is named in an edit filter.
import { hexOf, IdValue } from "../rpc/id";
import type { Rec } from "../store/main";

export interface Rights {
  modify: boolean;
  removeSigners: boolean;
}

export function deviceSigner(record: Rec | null, currentUid: string | undefined): Rec | undefined {
  if (!record || !currentUid) return undefined;
  return ((record.signers as Rec[] | undefined) ?? []).find((s) => hexOf(s.signerId) === currentUid);
}

// A right is withheld only by an explicit false on this device's signer.
export function rightsOf(signer: Rec | undefined): Rights {
  const p = (signer?.permissions ?? {}) as Rec;
  return { modify: p.canModifyIdentity !== false, removeSigners: p.canRemoveSigners !== false };
}

// The $set of a save, or null when nothing changed; an emptied bio is sent as null.
export function identityChanges(record: Rec, name: string, bio: string): Rec | null {
  const changes: Rec = {};
  if (name !== (record.name ?? "")) changes.name = name;
  if (bio !== (record.bio ?? "")) changes.bio = bio === "" ? null : bio;
  return Object.keys(changes).length ? changes : null;
}

export interface HostRef {
  hex: string;
  // The key the entry holds its id under: the filter must name that one or the store answers 409.
  key: "hostId" | "host_id";
}

export function hostRef(host: Rec): HostRef | null {
  const key = host.hostId !== undefined ? "hostId" : host.host_id !== undefined ? "host_id" : null;
  if (!key) return null;
  const hex = hexOf(host[key]);
  return hex ? { hex, key } : null;
}

// The filter that picks one host entry of identity uid for a "hosts.$" update.
export function hostFilter(uid: IdValue, ref: HostRef): Rec {
  return { hash: uid, [`hosts.${ref.key}`]: IdValue.fromHex(ref.hex) };
}

// The text of an error reply or exception, else the fallback.
export const messageOf = (e: unknown, fallback: string): string =>
  (e as { msg?: string } | null)?.msg || (e as Error | null)?.message || fallback;
