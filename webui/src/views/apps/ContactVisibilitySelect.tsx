// ContactVisibilitySelect: which of one granted identity's contacts one app may see. Changes go to
// the core one at a time, newest last; a refusal shows what the core holds and a toast.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { mainStore, type Rec } from "../../store/main";
import { uiStore } from "../../store/ui";
import { useStore } from "../../store/use";
import { IdValue } from "../../rpc/id";
import { idHex } from "../hosts";
import { failure } from "../../chrome/failure";
import { LatestSender } from "./latest-sender";
import styles from "./apps.module.css";

export interface ContactSettings {
  mode: string;
  contacts: unknown[];
}

export const MODES: [string, string][] = [
  ["none", "No contacts"],
  ["all", "All contacts"],
  ["allow", "Whitelist"],
  ["deny", "Blacklist"],
];

const NONE: ContactSettings = { mode: "none", contacts: [] };

function asSettings(data: unknown): ContactSettings | null {
  if (!data || typeof data !== "object") return null;
  const d = data as Rec;
  return { mode: typeof d.mode === "string" ? d.mode : "none", contacts: Array.isArray(d.contacts) ? d.contacts : [] };
}

// Ticking toggles a uid by its hex: a new one goes to the end, a present one leaves.
export function toggled(list: unknown[], uid: unknown): unknown[] {
  const hex = idHex(uid as Uint8Array);
  const without = list.filter((u) => idHex(u as Uint8Array) !== hex);
  return without.length === list.length ? [...list, uid] : without;
}

export function ContactVisibilitySelect({ vsid, uid, name }: { vsid: IdValue; uid: IdValue; name: string }) {
  const contactMap = useStore(mainStore, (s) => s.contactMap);
  const [settings, setShown] = useState<ContactSettings | null>(null);
  // Quick clicks build on the newest settings, not on what the last render saw.
  const latest = useRef<ContactSettings | null>(null);
  const setSettings = (v: ContactSettings) => {
    latest.current = v;
    setShown(v);
  };
  const [loading, setLoading] = useState(true);
  const [open, setOpen] = useState(false);
  const [contacts, setContacts] = useState<unknown[]>([]);
  const alive = useRef(true);
  const key = `${idHex(vsid)}:${idHex(uid)}`;

  const sender = useMemo(
    () =>
      new LatestSender<ContactSettings>({
        send: (v) => mainStore.getState().apps.setContactSettings(vsid, uid, v),
        readBack: async () => asSettings(await mainStore.getState().apps.getContactSettings(vsid, uid)),
        show: (v) => alive.current && setSettings(v),
        refused: (msg) => uiStore.getState().toast.error(...failure("Failed to change contact visibility", msg)),
      }),
    [key],
  );

  useEffect(() => {
    alive.current = true;
    setLoading(true);
    void mainStore
      .getState()
      .apps.getContactSettings(vsid, uid)
      .then((data) => {
        if (!alive.current) return;
        setSettings(asSettings(data) ?? NONE);
        setLoading(false);
      });
    void mainStore
      .getState()
      .rpc?.vorn<Rec>("identity.get", [uid])
      .then(([err, data]) => {
        if (!err && alive.current && Array.isArray((data as Rec)?.contacts)) setContacts((data as Rec).contacts);
      });
    return () => {
      alive.current = false;
    };
  }, [key]);

  if (loading) return <span class={styles.loading}>Loading...</span>;
  const current = settings ?? NONE;
  const apply = (change: (now: ContactSettings) => ContactSettings) => {
    const next = change(latest.current ?? NONE);
    setSettings(next);
    sender.change(next);
  };
  const picking = current.mode === "allow" || current.mode === "deny";
  const ticked = new Set(current.contacts.map((u) => idHex(u as Uint8Array)));

  return (
    <span class={styles.visibility}>
      <select
        class={styles.modeSelect}
        title={`Contact visibility for ${name}`}
        value={current.mode}
        data-testid={`visibility-${name}`}
        onChange={(e) => {
          const mode = (e.target as HTMLSelectElement).value;
          apply((now) => ({ mode, contacts: now.contacts }));
        }}
      >
        {MODES.map(([mode, label]) => (
          <option key={mode} value={mode}>
            {label}
          </option>
        ))}
      </select>
      {picking && (
        <button type="button" class={styles.count} title="Click to select contacts" data-testid={`visibility-count-${name}`} onClick={() => setOpen(!open)}>
          ({current.contacts.length})
        </button>
      )}
      {picking && open && (
        <div class={styles.picker} data-testid={`visibility-picker-${name}`}>
          {contacts.length === 0 && <span class={styles.muted}>No contacts</span>}
          {contacts.map((c) => {
            const hex = idHex(c as Uint8Array);
            const label = contactMap.get(hex)?.name ?? "Unknown";
            return (
              <label key={hex} class={styles.pick}>
                <input
                  type="checkbox"
                  checked={ticked.has(hex)}
                  data-testid={`pick-${label}`}
                  onChange={() => apply((now) => ({ mode: now.mode, contacts: toggled(now.contacts, c) }))}
                />
                {String(label)}
              </label>
            );
          })}
        </div>
      )}
    </span>
  );
}
