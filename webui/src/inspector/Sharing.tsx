// The effective sharing of a document: its own policy, or the one its `ref` points at, as one
// line per grant.
import { useEffect, useState } from "preact/hooks";
import { Globe, Link, Lock, User, Users } from "lucide-preact";
import { IdValue } from "../rpc/id";
import { mainStore } from "../store/main";
import { useStore } from "../store/use";
import { IdentityName } from "./IdentityName";
import { Tag } from "./Fields";
import { hexText, shortHex, type Rec } from "./model";
import styles from "./inspector.module.css";

interface Shown {
  policy: Rec;
  // Set when the policy came from the referenced document.
  from?: { ref: string; type: string | null };
}

function entries(x: unknown): [string, unknown][] {
  if (x instanceof Map) return [...x].map(([k, v]) => [hexText(k) || String(k), v]);
  if (x && typeof x === "object" && !Array.isArray(x)) return Object.entries(x as Rec);
  return [];
}

function license(grant: unknown): string {
  if (typeof grant === "string") return grant;
  const l = (grant as Rec | null)?.license;
  return l === undefined || l === null ? "" : String(l);
}

function Line({ icon, children }: { icon: preact.ComponentChild; children: preact.ComponentChildren }) {
  return (
    <div class={styles.shareLine}>
      {icon}
      <span>{children}</span>
    </div>
  );
}

function Policy({ own, shown }: { own: Rec; shown: Shown }) {
  const p = shown.policy;
  const users = entries(p.users);
  const groups = entries(p.groups);
  const ownRef = own.ref !== undefined && own.ref !== null;
  const open = !!p.public || users.length > 0 || groups.length > 0 || ownRef;
  return (
    <div class={styles.share} data-testid="effective-sharing">
      {p.self && <Line icon={<User size={14} />}>Self (owner devices)</Line>}
      {shown.from && (
        <Line icon={<Link size={14} />}>
          Inherited from {shown.from.type || "document"}: <span class={styles.mono}>{shortHex(shown.from.ref, 8)}</span>
        </Line>
      )}
      {p.public && (
        <Line icon={<Globe size={14} />}>
          Public <Tag text={license(p.public)} />
        </Line>
      )}
      {users.length > 0 && (
        <>
          <Line icon={<User size={14} />}>Shared with {users.length} user(s)</Line>
          {users.map(([uid, grant]) => (
            <div class={styles.grant} key={uid}>
              <IdentityName uid={uid} /> <Tag text={license(grant)} />
            </div>
          ))}
        </>
      )}
      {groups.length > 0 && (
        <>
          <Line icon={<Users size={14} />}>Shared with {groups.length} group(s)</Line>
          {groups.map(([id, grant]) => (
            <div class={styles.grant} key={id}>
              <span class={styles.mono}>{shortHex(id, 8)}</span> <Tag text={license(grant)} />
            </div>
          ))}
        </>
      )}
      {ownRef && !shown.from && (
        <Line icon={<Link size={14} />}>
          References: <span class={styles.mono}>{shortHex(hexText(own.ref), 8)}</span> (could not resolve)
        </Line>
      )}
      {!open && <Line icon={<Lock size={14} />}>Private (owner only)</Line>}
    </div>
  );
}

export function Sharing({ share }: { share: unknown }) {
  const rpc = useStore(mainStore, (s) => s.rpc);
  const own = share && typeof share === "object" ? (share as Rec) : null;
  const ref = own && own.ref !== undefined && own.ref !== null ? hexText(own.ref) : "";
  const [shown, setShown] = useState<Shown | null>(null);

  useEffect(() => {
    if (!own) return;
    if (!ref || !rpc) {
      setShown({ policy: ref ? { ref: own.ref } : own });
      return;
    }
    let live = true;
    setShown(null);
    (async () => {
      try {
        const [err, data] = await rpc.request<Rec>("debug.document.inspect", [IdValue.fromHex(ref)]);
        const target = err ? null : (data as Rec | null);
        const policy = target?.share && typeof target.share === "object" ? (target.share as Rec) : null;
        const type = typeof target?.type === "string" ? target.type : null;
        const next: Shown = policy ? { policy, from: { ref, type } } : { policy: { ref: own.ref } };
        if (live) setShown(next);
      } catch (e) {
        console.error("Failed to resolve share ref:", e);
        if (live) setShown({ policy: own });
      }
    })();
    return () => {
      live = false;
    };
  }, [share, rpc]);

  if (!own)
    return (
      <div class={styles.share} data-testid="effective-sharing">
        <Line icon={<Lock size={14} />}>Private</Line>
        <p class={styles.muted}>This document has no sharing policy.</p>
      </div>
    );
  if (!shown) return <p class={styles.muted}>Resolving sharing policy...</p>;
  return <Policy own={own} shown={shown} />;
}
