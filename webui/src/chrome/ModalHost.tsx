// ModalHost: shows the top of the modal stack in one dialog; Escape and the close button pop it.
import { useModalDialog } from "./dialog";
import { closeKeepingTyped, keepTyped } from "./typed";
import { X } from "lucide-preact";
import { uiStore } from "../store/ui";
import { useStore } from "../store/use";
import styles from "./chrome.module.css";

// Closes the top modal, asking first when the user typed into it: for its own Cancel and Done
// buttons as for Escape and the close cross.
export function leaveModal(): Promise<void> {
  return closeKeepingTyped(document.querySelector('dialog[data-testid="modal"]'), () => uiStore.getState().modal.pop());
}

export function ModalHost() {
  const stack = useStore(uiStore, (s) => s.modal.stack);
  const top = stack[stack.length - 1];
  const ref = useModalDialog(top?.id);
  if (!top) return null;
  // What the user closes asks before it takes typed text with it.
  const pop = () => void leaveModal();
  return (
    <dialog
      ref={ref}
      class={top.options.fullScreen ? `${styles.modal} fullscreen` : styles.modal}
      data-testid="modal"
      {...keepTyped}
      // With the focused control gone (content replaced under it) Escape reaches the dialog only
      // as its cancel request: pop then too, and never let the dialog close itself.
      onCancel={(e) => {
        e.preventDefault();
        pop();
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          pop();
        }
      }}
    >
      <button type="button" class={`modal-close ${styles.modalClose}`} aria-label="Close" onClick={pop}>
        <X size={24} />
      </button>
      <section class={`modal-content ${styles.modalContent}`}>{top.node.node}</section>
    </dialog>
  );
}
