// IntroduceDialog: introducing one contact to another with a reason; both must accept before
// they learn each other's details.
import { useState } from "preact/hooks";
import { Check, User } from "lucide-preact";
import { hexOf, sameId } from "../rpc/id";
import { mainStore, type Rec } from "../store/main";
import { leaveModal } from "../chrome/ModalHost";
import { uiStore } from "../store/ui";
import { useStore } from "../store/use";
import styles from "./panels.module.css";

export interface IntroduceDialogProps {
  // One identity of the core's list without a private key.
  contact: Rec;
}

export function IntroduceDialog({ contact }: IntroduceDialogProps) {
  const contacts = useStore(mainStore, (s) => s.contacts);
  const [chosen, setChosen] = useState<Rec | null>(null);
  const [reason, setReason] = useState("");
  const [sending, setSending] = useState(false);
  const candidates = contacts.filter((c) => !c.privkey && c.uid && !sameId(c.uid, contact.uid));
  const name = contact.name || "Unknown";

  const send = async () => {
    if (!chosen || !reason.trim()) return;
    setSending(true);
    const result = await mainStore.getState().introduction.create(contact.uid, chosen.uid, reason.trim());
    setSending(false);
    if (result === null) {
      uiStore.getState().toast.error("Failed to create introduction");
      return;
    }
    uiStore.getState().toast.success("Introduction sent");
    uiStore.getState().modal.pop();
  };

  return (
    <div class={styles.dialog} data-testid="introduce-dialog">
      <h2 class={styles.dialogTitle}>Introduce {name}</h2>
      <p class={styles.hint}>
        Choose someone to introduce to {name}. Both parties will need to accept before contact details are exchanged.
      </p>
      <div class={styles.label}>Introducing:</div>
      <div class={styles.subject}>
        <User size={16} /> {name}
      </div>
      <div class={styles.label}>To:</div>
      {candidates.length === 0 ? (
        <p class={styles.hint}>No other contacts available.</p>
      ) : (
        <div class={styles.choices}>
          {candidates.map((c) => {
            const selected = chosen !== null && sameId(chosen.uid, c.uid);
            return (
              <button
                type="button"
                key={hexOf(c.uid)}
                class={selected ? `selected ${styles.choice} ${styles.selected}` : styles.choice}
                onClick={() => setChosen(c)}
              >
                <User size={16} /> <span class={styles.choiceName}>{c.name || "Unknown"}</span>
                {selected && <Check size={16} />}
              </button>
            );
          })}
        </div>
      )}
      <label class={styles.label} for="introduce-reason">
        Reason:
      </label>
      <textarea
        id="introduce-reason"
        class={styles.field}
        rows={2}
        placeholder="Why should they connect?"
        value={reason}
        onInput={(e) => setReason(e.currentTarget.value)}
      />
      <div class={styles.dialogButtons}>
        <button type="button" class={styles.secondary} onClick={() => void leaveModal()}>
          Cancel
        </button>
        <button
          type="button"
          class={styles.primary}
          disabled={!chosen || !reason.trim() || sending}
          data-testid="introduce-send"
          onClick={() => void send()}
        >
          {sending ? "Sending..." : "Send Introduction"}
        </button>
      </div>
    </div>
  );
}
