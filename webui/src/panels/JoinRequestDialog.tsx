// JoinRequestDialog: another instance asks to join one of the user's identities as a new
// signer; accepting links it, declining refuses it.
import { useState } from "preact/hooks";
import { Check, MonitorSmartphone, X } from "lucide-preact";
import { sameId } from "../rpc/id";
import { mainStore, type Rec } from "../store/main";
import { uiStore } from "../store/ui";
import { useStore } from "../store/use";
import styles from "./panels.module.css";

export interface JoinRequestDialogProps {
  // One entry of the core's pending contact requests whose meta marks a join.
  request: Rec;
}

export function JoinRequestDialog(props: JoinRequestDialogProps) {
  const request = useStore(mainStore, (s) => s.contactRequest.pendingJoinRequest) ?? props.request;
  const current = useStore(mainStore, (s) => s.identity);
  const contacts = useStore(mainStore, (s) => s.contacts);
  const [busy, setBusy] = useState(false);
  // The identity the request is for, which need not be the first one.
  const target = contacts.find((c) => c.privkey && sameId(c.uid, request.luid)) ?? current;

  const answer = async (accept: boolean) => {
    setBusy(true);
    const store = mainStore.getState().contactRequest;
    if (accept) {
      const ok = await store.accept(request.luid, request.ruid);
      store.clearJoinRequest();
      if (ok) uiStore.getState().toast.success("Identity joined successfully");
    } else {
      await store.decline(request.luid, request.ruid);
      store.clearJoinRequest();
    }
    uiStore.getState().modal.pop();
  };

  return (
    <div class={styles.dialog} data-testid="join-request">
      <h2 class={styles.dialogTitle}>Join Identity Request</h2>
      <div class={styles.dialogIcon}>
        <MonitorSmartphone size={40} />
      </div>
      <p>
        A new signer wants to join your identity <strong>{target?.name}</strong>.
      </p>
      <p class={styles.hint}>If you initiated this from another instance, accept to link it. If you don't recognize this request, decline it.</p>
      <div class={styles.details}>
        <span class={styles.label}>Name:</span> {request.name || "(unnamed)"}
      </div>
      <div class={styles.dialogButtons}>
        <button type="button" class={styles.decline} disabled={busy} data-testid="join-request-decline" onClick={() => void answer(false)}>
          <X size={16} /> Decline
        </button>
        <button type="button" class={styles.accept} disabled={busy} data-testid="join-request-accept" onClick={() => void answer(true)}>
          <Check size={16} /> Accept
        </button>
      </div>
    </div>
  );
}
