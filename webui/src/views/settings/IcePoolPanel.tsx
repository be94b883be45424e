// IcePoolPanel: the core's ICE upgrade slots, polled every 3 s while the tab is shown; replies
// that land after the tab was left are dropped.
import { useEffect, useState } from "preact/hooks";
import { ReadFailure } from "../../chrome/ReadFailure";
import { mainStore, type Rec } from "../../store/main";
import { useStore } from "../../store/use";
import { idHex } from "../hosts";
import { iceLines } from "./derive";
import { POLL_MS } from "./ConnectionsPanel";

export function IcePoolPanel() {
  const contacts = useStore(mainStore, (s) => s.contacts);
  const away = useStore(mainStore, (s) => s.coreAway);
  const [slots, setSlots] = useState<Rec[]>([]);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let shown = true;
    const load = async () => {
      const rpc = mainStore.getState().rpc;
      if (!rpc) return;
      const [err, data] = await rpc.vorn<Rec[]>("ice.list", []);
      if (!shown) return;
      if (err) {
        setError(err.msg || String(err));
        // The core away says nothing of its slots: the last ones stay, with the reason.
        if (!mainStore.getState().coreAway) setSlots([]);
      } else {
        setError(null);
        setSlots(Array.isArray(data) ? (data as Rec[]) : []);
      }
    };
    void load();
    const timer = setInterval(() => void load(), POLL_MS);
    return () => {
      shown = false;
      clearInterval(timer);
    };
  }, []);

  const name = (uid: unknown) => {
    if (uid === undefined || uid === null) return "?";
    const hex = idHex(uid as Uint8Array);
    return (contacts.find((c) => idHex(c.uid) === hex)?.name as string | undefined) ?? `${hex.slice(0, 8)}…`;
  };

  return (
    <div class="settings-section">
      <h3>ICE Connection Pool</h3>
      {error && away ? (
        <>
          <ReadFailure error={error} />
          <SlotList slots={slots} name={name} />
        </>
      ) : error ? (
        <div class="empty-state ice-error">
          <div>{`ice.list unavailable: ${error}`}</div>
          <div class="ice-error-hint">(Likely an older vorn-core build — restart Vorn to pick up the latest binary.)</div>
        </div>
      ) : slots.length === 0 ? (
        <div class="empty-state">No ICE slots in use.</div>
      ) : (
        <SlotList slots={slots} name={name} />
      )}
    </div>
  );
}

function SlotList({ slots, name }: { slots: Rec[]; name(uid: unknown): string }) {
  if (slots.length === 0) return null;
  return (
    <div class="connections-list" data-testid="ice-list">
      {slots.map((slot) => {
        const lines = iceLines(slot, name(slot.luid), name(slot.ruid));
        return (
          <div class="connection-item" key={String(slot.slot)}>
            <div class="connection-info">
              {lines.map((line, i) => (
                <div key={i} class={i === 3 ? "ice-flags" : i === 0 ? "connection-alias" : "connection-details"}>
                  {line}
                </div>
              ))}
            </div>
          </div>
        );
      })}
    </div>
  );
}
