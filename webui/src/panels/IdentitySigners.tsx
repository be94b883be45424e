// IdentitySigners: the identity panel's collapsible signer list, with this device's badge and
// the confirmation before a signer is removed.
import { useState } from "preact/hooks";
import { AppWindow, ChevronDown, ChevronRight, HardDrive, Monitor, MonitorSmartphone, Server, Smartphone, Trash2 } from "lucide-preact";
import { hexOf, IdValue } from "../rpc/id";
import { mainStore, type Rec } from "../store/main";
import { messageOf } from "./identity";
import styles from "./panels.module.css";

export interface IdentitySignersProps {
  uid: IdValue;
  signers: Rec[];
  deviceSigner: Rec | undefined;
  canRemove: boolean;
  setError(text: string | null): void;
}

export function DeviceIcon({ deviceClass }: { deviceClass?: string }) {
  switch (deviceClass ?? "desktop") {
    case "phone":
      return <Smartphone size={16} />;
    case "laptop":
    case "desktop":
      return <Monitor size={16} />;
    case "server":
      return <Server size={16} />;
    case "nas":
      return <HardDrive size={16} />;
    case "browser":
      return <AppWindow size={16} />;
    default:
      return <MonitorSmartphone size={16} />;
  }
}

export function IdentitySigners({ uid, signers, deviceSigner, canRemove, setError }: IdentitySignersProps) {
  const [open, setOpen] = useState(false);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);

  const remove = async (signerId: string) => {
    const r = mainStore.getState().rpc;
    if (!r) return;
    setRemoving(signerId);
    try {
      const [err] = await r.request("identity.removeSigner", [uid, uid, IdValue.fromHex(signerId), "retired"]);
      if (err) setError(messageOf(err, "Failed to remove signer"));
    } catch (e) {
      setError(messageOf(e, "Failed to remove signer"));
    } finally {
      setRemoving(null);
      setConfirming(null);
    }
  };

  return (
    <section class={styles.section} data-testid="identity-signers">
      <button type="button" class={styles.collapse} aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? <ChevronDown size={16} /> : <ChevronRight size={16} />} Signers ({signers.length})
      </button>
      {open &&
        signers.map((s, i) => {
          const id = hexOf(s.signerId) ?? "";
          const mine = s === deviceSigner;
          const removable = canRemove && signers.length > 1 && !mine;
          return (
            <div class={styles.item} key={id || i} data-testid="identity-signer">
              <span class={styles.itemIcon}>
                <DeviceIcon deviceClass={s.deviceClass} />
              </span>
              <div class={styles.itemText}>
                <span class={styles.inline}>
                  <span class={styles.name}>{s.name}</span>
                  {mine && <span class={styles.badge}>This device</span>}
                </span>
                <code class={styles.mono}>{id.slice(0, 8)}...</code>
              </div>
              {removable &&
                (confirming === id ? (
                  <span class={styles.confirm}>
                    Remove?
                    <button type="button" class={styles.yes} disabled={removing === id} onClick={() => void remove(id)}>
                      {removing === id ? "..." : "Yes"}
                    </button>
                    <button type="button" class={styles.no} disabled={removing === id} onClick={() => setConfirming(null)}>
                      No
                    </button>
                  </span>
                ) : (
                  <button type="button" class={styles.iconButton} title="Remove signer" onClick={() => setConfirming(id)}>
                    <Trash2 size={14} />
                  </button>
                ))}
            </div>
          );
        })}
    </section>
  );
}
