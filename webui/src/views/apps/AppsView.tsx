// AppsView: the applications registered with the core, their live state and peers, removal
// with confirmation, and the door to an app's identity grants.
import { useEffect, useRef, useState } from "preact/hooks";
import { ShieldCheck } from "lucide-preact";
import { mainStore, type Rec } from "../../store/main";
import { uiStore } from "../../store/ui";
import { useStore } from "../../store/use";
import { ReadFailure } from "../../chrome/ReadFailure";
import { announce } from "../../chrome/Announcer";
import { returnFocus } from "../../chrome/focus";
import { formatBytes } from "../format";
import { idHex, lookUpHosts, namedHost, type HostTable } from "../hosts";
import { AppIdentitiesDialog } from "./AppIdentitiesDialog";
import styles from "./apps.module.css";

const DESCRIPTION =
  "Manage which applications can access vorn-core and which identities they can use. Admin apps have full access; non-admin apps only see explicitly granted identities.";

export function contactName(contactMap: Map<string, Rec>, uid: unknown, fallback: (hex: string) => string): string {
  const hex = idHex(uid as Uint8Array);
  const name = contactMap.get(hex)?.name;
  return typeof name === "string" && name ? name : fallback(hex);
}

function PeerLine({ peer, hosts, contactMap }: { peer: Rec; hosts: HostTable; contactMap: Map<string, Rec> }) {
  const ruid = idHex(peer.ruid);
  const rhid = idHex(peer.rhid);
  const name = contactName(contactMap, peer.ruid, (hex) => `${hex.slice(0, 8)}...`);
  const host = namedHost(hosts, ruid, rhid) ?? rhid.slice(0, 6);
  return (
    <div class={styles.peer} data-testid="app-peer">
      <span>{`${name}:${host}`}</span>
      <span class={styles.muted}>{`${peer.transport} · ${formatBytes(Number(peer.bytesIn ?? 0))} in / ${formatBytes(Number(peer.bytesOut ?? 0))} out`}</span>
    </div>
  );
}

export function AppsView() {
  const rpc = useStore(mainStore, (s) => s.rpc);
  const list = useStore(mainStore, (s) => s.apps.list);
  const readError = useStore(mainStore, (s) => s.apps.error);
  const peers = useStore(mainStore, (s) => s.apps.peers);
  const contactMap = useStore(mainStore, (s) => s.contactMap);
  const [error, setError] = useState<string | null>(null);
  const [shown, setShown] = useState<ReadonlySet<string>>(new Set());
  const [hosts, setHosts] = useState<HostTable>(new Map());
  const [confirming, setConfirming] = useState<string | null>(null);
  const asked = useRef(new Set<string>());
  const lookups = useRef(Promise.resolve());
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    void mainStore.getState().apps.refresh();
  }, [rpc]);

  // Remote uids of shown peers are looked up once each, one after another, for the view's life.
  useEffect(() => {
    if (!rpc) return;
    const fresh: string[] = [];
    for (const vsid of shown) {
      const list = peers.get(vsid);
      if (!Array.isArray(list)) continue;
      for (const p of list as Rec[]) {
        const uid = idHex(p.ruid);
        if (uid && !asked.current.has(uid)) {
          asked.current.add(uid);
          fresh.push(uid);
        }
      }
    }
    if (fresh.length === 0) return;
    lookups.current = lookups.current.then(async () => {
      const found = await lookUpHosts(rpc, fresh);
      for (const uid of fresh) if (!found.has(uid)) asked.current.delete(uid);
      if (alive.current && found.size) setHosts((old) => new Map([...old, ...found]));
    });
  }, [peers, shown, rpc]);

  const togglePeers = (app: Rec) => {
    const key = idHex(app.vsid);
    const next = new Set(shown);
    if (next.has(key)) next.delete(key);
    else {
      next.add(key);
      void mainStore.getState().apps.refreshPeers(app.vsid);
    }
    setShown(next);
  };

  // The inline Confirm takes the place of Remove, and the focus with it; Cancel, a refusal or the
  // row's going give it back to the row's Remove, or to the list.
  const view = useRef<HTMLElement>(null);
  const focusIn = (selector: string) => returnFocus(null, () => view.current?.querySelector<HTMLElement>(selector) ?? view.current?.querySelector<HTMLElement>("[data-testid=apps-list]") ?? null);
  const askRemove = (key: string, name: string) => {
    setConfirming(key);
    focusIn(`[data-testid="app-remove-confirm-${CSS.escape(name)}"]`);
  };
  const cancelRemove = (name: string) => {
    setConfirming(null);
    focusIn(`[data-testid="app-remove-${CSS.escape(name)}"]`);
  };
  const confirmRemove = async (app: Rec) => {
    setError(null);
    const name = String(app.name ?? "");
    const own = `[data-testid="app-remove-confirm-${CSS.escape(name)}"]`;
    // The row below, read before this one goes.
    const rows = [...(view.current?.querySelectorAll<HTMLElement>("[data-testid^=app-remove-]") ?? [])];
    const below = rows[rows.findIndex((b) => b.matches(own)) + 1]?.dataset.testid;
    const failed = await mainStore.getState().apps.remove(app.vsid);
    if (!alive.current) return;
    if (failed) setError(failed);
    else announce(`${name} was removed.`);
    setConfirming(null);
    focusIn(failed ? `[data-testid="app-remove-${CSS.escape(name)}"]` : below ? `[data-testid="${below}"]` : "[data-testid=apps-list]");
  };

  return (
    <section class={styles.container} data-testid="view-apps" ref={view}>
      <p class={styles.description}>{DESCRIPTION}</p>
      {error && (
        <div class={`error-message ${styles.error}`} data-testid="apps-error" role="alert">
          <span>{error}</span>
          <button type="button" class="btn btn-small" aria-label="Dismiss" onClick={() => setError(null)}>
            ×
          </button>
        </div>
      )}
      <div class={styles.list} data-testid="apps-list">
        <ReadFailure error={readError} />
        {list.length === 0 && !readError && <div class="empty-state">No apps registered</div>}
        {list.map((app) => {
          const key = idHex(app.vsid);
          const name = String(app.name ?? "");
          const peersShown = shown.has(key);
          const peerList = peers.get(key);
          const granted: unknown[] = !app.admin && Array.isArray(app.identities) ? app.identities : [];
          return (
            <div class={styles.app} key={key} data-testid={`app-${name}`}>
              <div class={styles.row}>
                <span
                  class={`${styles.dot} ${app.online ? "online" : "offline"}`}
                  title={app.online ? "Connected" : "Disconnected"}
                  role="img"
                  aria-label={app.online ? "Connected" : "Disconnected"}
                />
                <span class={styles.name}>{name}</span>
                {app.admin && (
                  <span class={styles.badge} title="Admin app — full access to vorn-core" data-testid={`app-admin-${name}`}>
                    <ShieldCheck size={14} />
                  </span>
                )}
                {app.protocol && <span class={styles.protocol}>{String(app.protocol)}</span>}
                <span class={styles.vsid}>{`${key.slice(0, 8)}…`}</span>
                <span class={styles.actions}>
                  {app.protocol && app.online && (
                    <button
                      type="button"
                      class="btn btn-small btn-secondary"
                      title="Show connected peers"
                      aria-label={`${peersShown ? "Hide peers" : "Peers"} of ${name}`}
                      data-testid={`app-peers-${name}`}
                      onClick={() => togglePeers(app)}
                    >
                      {peersShown ? "Hide" : "Peers"}
                    </button>
                  )}
                  {!app.admin && (
                    <button
                      type="button"
                      class="btn btn-small btn-secondary"
                      data-testid={`app-manage-${name}`}
                      aria-label={`Manage ${name}`}
                      onClick={() => uiStore.getState().modal.open(<AppIdentitiesDialog app={app} />)}
                    >
                      Manage
                    </button>
                  )}
                  {confirming === key ? (
                    <>
                      <button
                        type="button"
                        class="btn btn-small btn-danger"
                        data-testid={`app-remove-confirm-${name}`}
                        aria-label={`Confirm removing ${name}`}
                        onClick={() => void confirmRemove(app)}
                      >
                        Confirm
                      </button>
                      <button type="button" class="btn btn-small btn-secondary" aria-label={`Cancel removing ${name}`} onClick={() => cancelRemove(name)}>
                        Cancel
                      </button>
                    </>
                  ) : (
                    <button
                      type="button"
                      class="btn btn-small btn-secondary"
                      title="Remove app and its permissions"
                      aria-label={`Remove ${name}`}
                      data-testid={`app-remove-${name}`}
                      onClick={() => askRemove(key, name)}
                    >
                      Remove
                    </button>
                  )}
                </span>
              </div>
              {peersShown && (
                <div class={styles.sub}>
                  <span class={styles.subLabel}>Peers:</span>
                  {/* Nothing until the core answered: a failed read shows above, not as no peers. */}
                  {!Array.isArray(peerList) ? null : peerList.length > 0 ? (
                    (peerList as Rec[]).map((p) => <PeerLine key={`${idHex(p.ruid)}:${idHex(p.rhid)}`} peer={p} hosts={hosts} contactMap={contactMap} />)
                  ) : (
                    <em class={styles.muted}>No connected peers</em>
                  )}
                </div>
              )}
              {granted.length > 0 && (
                <div class={styles.sub}>
                  <span class={styles.subLabel}>Identities:</span>
                  <span data-testid={`app-identities-${name}`}>
                    {granted.map((uid) => contactName(contactMap, uid, (hex) => `${hex.slice(0, 8)}…`)).join(", ")}
                  </span>
                </div>
              )}
            </div>
          );
        })}
      </div>
    </section>
  );
}
