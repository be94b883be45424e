// The control that sends a contact request to a nearby peer or a directory entry: one button
// for a single sender identity, else a choice of sender.
import { shownActionAttributes } from "../../chrome/actions";
import type { IdentityRecord } from "./people";
import styles from "./people.module.css";

export interface SendControlProps {
  senders: IdentityRecord[];
  status?: "sending" | "sent";
  onSend(sender: IdentityRecord): void;
}

export function SendControl({ senders, status, onSend }: SendControlProps) {
  if (status === "sent") return <span class={styles.sent}>Request sent ✓</span>;
  if (status === "sending") return <span class={styles.sent}>Sending...</span>;
  if (senders.length === 1)
    return (
      <button type="button" class={styles.primary} onClick={() => onSend(senders[0])} {...shownActionAttributes("contact.sendRequest")}>
        Send Request
      </button>
    );
  return (
    <select
      class={styles.select}
      value=""
      onChange={(e) => {
        const select = e.target as HTMLSelectElement;
        const sender = senders.find((s) => s.hash === select.value);
        select.value = "";
        if (sender) onSend(sender);
      }}
    >
      <option value="" disabled>
        Send Request as...
      </option>
      {senders.map((s) => (
        <option key={s.hash} value={s.hash}>
          {s.name}
        </option>
      ))}
    </select>
  );
}
