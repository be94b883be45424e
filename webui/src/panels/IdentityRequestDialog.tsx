// IdentityRequestDialog: an app asks the user for an identity; the user grants one of their own,
// creates one first, or cancels. The app waits for the answer.
import { useRef, useState } from "preact/hooks";
import { Check, Plus, User } from "lucide-preact";
import { hexOf } from "../rpc/id";
import { mainStore, type Rec } from "../store/main";
import { uiStore } from "../store/ui";
import { useStore } from "../store/use";
import { failure as toastFailure } from "../chrome/failure";
import { focusOnMount } from "../chrome/keyboard";
import { atNameLimit, NAME_LIMIT_HINT, nameInput } from "../chrome/names";
import styles from "./panels.module.css";

export interface IdentityRequestDialogProps {
  // The data of the core's "admin.request" signal.
  request: Rec;
}

export function IdentityRequestDialog({ request }: IdentityRequestDialogProps) {
  // A newer request replaces the pending one, and the grant answers whichever is pending.
  const pending = useStore(mainStore, (s) => s.adminRequest.pending);
  const contacts = useStore(mainStore, (s) => s.contacts);
  const q = pending ?? request;
  const own = contacts.filter((c) => c.privkey && c.uid);
  const [formOpen, setFormOpen] = useState(false);
  const [alias, setAlias] = useState("");
  const [creating, setCreating] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [granting, setGranting] = useState(false);
  // Set before the button re-renders disabled: a second Enter must not create again.
  const busy = useRef(false);
  const close = () => uiStore.getState().modal.pop();

  const cancel = async () => {
    await mainStore.getState().adminRequest.cancel();
    close();
  };

  if (q.requestType !== "identity")
    return (
      <div class={styles.dialog} data-testid="identity-request">
        <p>Unknown request type: {String(q.requestType)}</p>
        <div class={styles.dialogButtons}>
          <button type="button" class={styles.secondary} onClick={() => void cancel()}>
            Close
          </button>
        </div>
      </div>
    );

  const grant = async (uid: Rec["uid"]) => {
    setGranting(true);
    const failed = await mainStore.getState().adminRequest.grant(uid);
    setGranting(false);
    // The app is still waiting: keep the choice open rather than leave it unanswered.
    if (failed !== null) uiStore.getState().toast.error(...toastFailure("Failed to grant identity", failed));
    else close();
  };

  const create = async (e: Event) => {
    e.preventDefault();
    if (alias.length < 2 || busy.current) return;
    busy.current = true;
    setCreating(true);
    setFailure(null);
    const failed = await mainStore.getState().createIdentity(alias);
    busy.current = false;
    setCreating(false);
    if (failed !== null) {
      setFailure(failed);
      return;
    }
    setAlias("");
    setFormOpen(false);
  };

  const showForm = own.length === 0 || formOpen;
  return (
    <div class={styles.dialog} data-testid="identity-request">
      <h2 class={styles.dialogTitle}>Identity Request</h2>
      <p>
        <strong>{q.appName}</strong> is requesting an identity
      </p>
      {q.reason && <p class={styles.hint}>{q.reason}</p>}
      {showForm ? (
        <form class={styles.createForm} onSubmit={(e) => void create(e)}>
          {own.length === 0 ? (
            <p class={styles.hint}>You don't have any identities yet. Create one to continue.</p>
          ) : (
            <button type="button" class={styles.linkButton} onClick={() => setFormOpen(false)}>
              Back to list
            </button>
          )}
          <input
            class={styles.field}
            placeholder="Choose an alias"
            value={alias}
            ref={focusOnMount}
            data-testid="identity-request-alias"
            onInput={nameInput(alias, setAlias)}
          />
          {atNameLimit(alias) && <p class={styles.hint}>{NAME_LIMIT_HINT}</p>}
          {failure && (
            <div class={styles.error} role="alert">
              {failure}
            </div>
          )}
          <button type="submit" class={styles.primary} disabled={alias.length < 2 || creating} data-testid="identity-request-create">
            {creating ? "Creating..." : "Create & Grant"}
          </button>
        </form>
      ) : (
        <>
          <div class={styles.label}>Select an identity to use:</div>
          <div class={styles.choices}>
            {own.map((c) => (
              <button
                type="button"
                key={hexOf(c.uid)}
                class={styles.choice}
                disabled={granting}
                data-testid="identity-request-choice"
                onClick={() => void grant(c.uid)}
              >
                <User size={16} /> <span class={styles.choiceName}>{c.name}</span> <Check size={16} />
              </button>
            ))}
            <button type="button" class={`${styles.choice} ${styles.createTile}`} onClick={() => setFormOpen(true)}>
              <Plus size={16} /> Create new identity
            </button>
          </div>
        </>
      )}
      <div class={styles.dialogButtons}>
        <button type="button" class={styles.secondary} data-testid="identity-request-cancel" onClick={() => void cancel()}>
          Cancel
        </button>
      </div>
    </div>
  );
}
