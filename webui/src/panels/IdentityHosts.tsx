// IdentityHosts: the identity panel's host list: this machine's badge, renaming a host and
// switching whether it is published.
import { useState } from "preact/hooks";
import { Antenna, Globe, GlobeOff, Monitor, Pencil } from "lucide-preact";
import type { IdValue } from "../rpc/id";
import { mainStore, type Rec } from "../store/main";
import { hostFilter, hostRef, messageOf } from "./identity";
import { focusOnMount } from "../chrome/keyboard";
import { atNameLimit, fitName, NAME_LIMIT_HINT, nameInput } from "../chrome/names";
import styles from "./panels.module.css";

export interface IdentityHostsProps {
  uid: IdValue;
  hosts: Rec[];
  thisHost: string | null;
  canModify: boolean;
  setHosts(update: (hosts: Rec[]) => Rec[]): void;
  setError(text: string | null): void;
  onSaved(): void;
}

export function IdentityHosts({ uid, hosts, thisHost, canModify, setHosts, setError, onSaved }: IdentityHostsProps) {
  const [renaming, setRenaming] = useState<string | null>(null);
  const [newName, setNewName] = useState("");
  const [savingHost, setSavingHost] = useState(false);

  if (hosts.length === 0) return null;

  const edit = async (hex: string, update: Rec, fallback: string, apply: (host: Rec) => Rec): Promise<boolean> => {
    const host = hosts.find((h) => hostRef(h)?.hex === hex);
    const ref = host && hostRef(host);
    if (!ref) {
      setError("Host not found");
      return false;
    }
    const r = mainStore.getState().rpc;
    if (!r) return false;
    try {
      const [err] = await r.request("document.edit", [uid, hostFilter(uid, ref), update]);
      if (err) {
        setError(messageOf(err, fallback));
        return false;
      }
    } catch (e) {
      setError(messageOf(e, fallback));
      return false;
    }
    setHosts((list) => list.map((h) => (hostRef(h)?.hex === hex ? apply(h) : h)));
    onSaved();
    return true;
  };

  const saveName = async (hex: string) => {
    setSavingHost(true);
    const name = newName;
    const ok = await edit(hex, { $set: { "hosts.$.name": name } }, "Failed to save host name", (h) => ({ ...h, name }));
    setSavingHost(false);
    if (ok) setRenaming(null);
  };

  const togglePublic = (host: Rec, hex: string) =>
    host.public
      ? edit(hex, { $unset: { "hosts.$.public": "" } }, "Failed to toggle public", ({ public: _, ...rest }) => rest)
      : edit(hex, { $set: { "hosts.$.public": true } }, "Failed to toggle public", (h) => ({ ...h, public: true }));

  return (
    <section class={styles.section} data-testid="identity-hosts">
      <h3 class={styles.heading}>
        <Antenna size={16} /> Hosts ({hosts.length})
      </h3>
      {hosts.map((host, i) => {
        const hex = hostRef(host)?.hex ?? "";
        const transports = (host.transports as string[] | undefined) ?? [];
        return (
          <div class={styles.item} key={hex || i} data-testid="identity-host">
            <Monitor size={16} class={styles.itemIcon} />
            <div class={styles.itemText}>
              {renaming === hex ? (
                <span class={styles.inline}>
                  <input
                    class={styles.field}
                    placeholder="Host name"
                    value={newName}
                    ref={focusOnMount}
                    onInput={nameInput(newName, setNewName)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") void saveName(hex);
                      // The rename's own Escape: the panel around it stays.
                      if (e.key === "Escape") {
                        e.preventDefault();
                        setRenaming(null);
                      }
                    }}
                  />
                  <button type="button" class={styles.primary} disabled={savingHost} onClick={() => void saveName(hex)}>
                    {savingHost ? "..." : "Save"}
                  </button>
                  <button type="button" class={styles.secondary} disabled={savingHost} onClick={() => setRenaming(null)}>
                    Cancel
                  </button>
                  {atNameLimit(newName) && <p class={styles.hint}>{NAME_LIMIT_HINT}</p>}
                </span>
              ) : (
                <span class={styles.inline}>
                  <span class={host.name ? styles.name : `${styles.name} ${styles.unnamed}`}>{host.name || "(unnamed)"}</span>
                  {thisHost !== null && hex === thisHost && <span class={styles.badge}>This host</span>}
                  {canModify && (
                    <button
                      type="button"
                      class={styles.iconButton}
                      title="Edit host name"
                      onClick={() => {
                        // The core keeps no more of a host's name than of any other.
                        setNewName(fitName(host.name ?? ""));
                        setRenaming(hex);
                      }}
                    >
                      <Pencil size={12} />
                    </button>
                  )}
                </span>
              )}
              <span class={styles.meta}>
                <code class={styles.mono}>{hex.slice(0, 8)}...</code>
                {host.role && <span>{host.role}</span>}
                {transports.map((t) => (
                  <code class={styles.transport} key={t}>
                    {t}
                  </code>
                ))}
              </span>
            </div>
            {canModify && (
              <button
                type="button"
                class={host.public ? `${styles.publicToggle} ${styles.isPublic}` : styles.publicToggle}
                title={host.public ? "Public — visible in DHT. Click to hide." : "Hidden — not published to DHT. Click to make public."}
                data-testid="host-public-toggle"
                onClick={() => void togglePublic(host, hex)}
              >
                {host.public ? <Globe size={14} /> : <GlobeOff size={14} />}
                {host.public ? " Public" : " Hidden"}
              </button>
            )}
          </div>
        );
      })}
    </section>
  );
}
