// ConfirmDialog: the page's yes/no question; the promise of confirm.show settles with the answer.
import { useModalDialog } from "./dialog";
import { uiStore } from "../store/ui";
import { useStore } from "../store/use";
import styles from "./chrome.module.css";

export function ConfirmDialog() {
  const current = useStore(uiStore, (s) => s.confirm.current);
  const ref = useModalDialog(current);
  if (!current) return null;
  const answer = (v: boolean) => uiStore.getState().confirm._resolve(v);
  return (
    <dialog
      ref={ref}
      class={styles.confirm}
      data-testid="confirm-dialog"
      onCancel={(e) => {
        e.preventDefault();
        answer(false);
      }}
    >
      <h2>{current.title}</h2>
      <p>{current.message}</p>
      <div class={styles.confirmActions}>
        <button type="button" class={styles.cancel} data-testid="confirm-cancel" onClick={() => answer(false)}>
          {current.cancelText}
        </button>
        <button
          type="button"
          class={current.danger ? `${styles.confirmButton} ${styles.danger}` : styles.confirmButton}
          data-testid="confirm-confirm"
          onClick={() => answer(true)}
        >
          {current.confirmText}
        </button>
      </div>
    </dialog>
  );
}
