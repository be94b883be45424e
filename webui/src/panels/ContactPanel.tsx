// ContactPanel: the side panel of one contact: who it is, its signers and hosts as the core
// knows them, and its removal.
import { useEffect, useState } from "preact/hooks";
import { Antenna, KeyRound, MonitorSmartphone, UserMinus } from "lucide-preact";
import { actionAttributes } from "../chrome/actions";
import { hexOf } from "../rpc/id";
import { mainStore, type Rec } from "../store/main";
import { uiStore } from "../store/ui";
import { useStore } from "../store/use";
import { failure } from "../chrome/failure";
import { ImageView } from "./ImageView";
import styles from "./panels.module.css";

export interface ContactPanelProps {
  // One identity of the core's list without a private key.
  user: Rec;
}

// The side-panel stack shows one panel per contact; removing the contact closes it.
export const contactPanelKey = (uid: string) => `contact:${uid}`;

export function ContactPanel({ user }: ContactPanelProps) {
  const current = useStore(mainStore, (s) => s.identity);
  const online = useStore(mainStore, (s) => s.onlineStatus);
  const [details, setDetails] = useState<Rec | null>(null);
  const [loading, setLoading] = useState(false);
  const [removing, setRemoving] = useState(false);
  const uid = hexOf(user.uid) ?? "";

  useEffect(() => {
    let live = true;
    const r = mainStore.getState().rpc;
    if (!r) return;
    setDetails(null);
    setLoading(true);
    void r
      .vorn<Rec>("identity.get", [user.uid])
      .then(([err, data]) => {
        if (!live) return;
        if (err) console.log("Failed to load identity details:", err);
        else setDetails((data as Rec) ?? null);
      })
      .catch((e) => console.log("Failed to load identity details:", e))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [uid]);

  const remove = async () => {
    const confirmed = await uiStore.getState().confirm.show({
      title: "Remove Contact",
      message: `Are you sure you want to remove "${user.name || "this contact"}" from your contacts?`,
      confirmText: "Remove",
      danger: true,
    });
    if (!confirmed) return;
    const r = mainStore.getState().rpc;
    if (!r) return;
    setRemoving(true);
    try {
      const [err] = await r.vorn("identity.remove", [user.uid]);
      if (err) {
        console.log("Failed to remove contact:", err);
        uiStore.getState().toast.error(...failure("Failed to remove contact", err));
        return;
      }
      await mainStore.getState().updateIdentity();
      uiStore.getState().aside.remove(contactPanelKey(uid));
    } catch (e) {
      uiStore.getState().toast.error("Failed to remove contact", e);
    } finally {
      setRemoving(false);
    }
  };

  const signers = (details?.signers as Rec[] | undefined) ?? [];
  const hosts = (details?.hosts as Rec[] | undefined) ?? [];
  return (
    <article class={`knownUser ${styles.panel}`} data-testid="contact-panel" data-uid={uid}>
      <header class={`${styles.header} ${styles.contactHeader}`}>
        <ImageView alt={user.name} fallback="avatar" className={styles.contactAvatar} />
        <h2 class={styles.title}>
          {user.name || "Unknown"}
          {online.get(uid) && <span class={styles.onlineBadge}>online</span>}
        </h2>
        <code class={styles.mono}>
          {uid.slice(0, 12)}...{uid.slice(-8)}
        </code>
      </header>

      {loading && <div class={styles.loading}>Loading details...</div>}
      {details && signers.length > 0 && (
        <section class={styles.detailBox} data-testid="contact-signers">
          <h3 class={styles.heading}>
            <KeyRound size={16} /> Signers ({signers.length})
          </h3>
          {signers.map((s, i) => (
            <div class={styles.item} key={i}>
              <span class={styles.name}>{s.name || "Unnamed"}</span>
              <code class={styles.mono}>{(hexOf(s.signerId) ?? "").slice(0, 12)}...</code>
            </div>
          ))}
        </section>
      )}
      {details &&
        (hosts.length > 0 ? (
          <section class={styles.detailBox} data-testid="contact-hosts">
            <h3 class={styles.heading}>
              <Antenna size={16} /> Hosts ({hosts.length})
            </h3>
            {hosts.map((h, i) => (
              <div class={styles.item} key={i}>
                <MonitorSmartphone size={14} /> <span>{h.role || "device"}</span>
                {((h.transports as string[] | undefined) ?? []).map((t) => (
                  <code class={styles.transport} key={t}>
                    {t}
                  </code>
                ))}
              </div>
            ))}
          </section>
        ) : (
          <div class={styles.noHosts}>
            <Antenna size={16} /> No host information available
          </div>
        ))}

      {hexOf(current?.uid) !== uid && (
        <button type="button" class={styles.remove} disabled={removing} onClick={() => void remove()} {...actionAttributes("contact.remove")}>
          <UserMinus size={14} /> {removing ? "Removing..." : "Remove Contact"}
        </button>
      )}
    </article>
  );
}
