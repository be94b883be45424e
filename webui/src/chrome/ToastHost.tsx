// ToastHost: the stack of passing messages at the bottom right, each with an optional details
// dialog that outlives its toast; kept inside the top open dialog, where it can be reached.
import { useEffect, useRef, useState } from "preact/hooks";
import { AboveModals, useModalDialog } from "./dialog";
import { CircleAlert, CircleCheck, Info, X } from "lucide-preact";
import { uiStore, type Toast } from "../store/ui";
import { useStore } from "../store/use";
import { JsonTree } from "../viewer/JsonTree";
import styles from "./chrome.module.css";

const TITLES = { error: "Error Details", success: "Success Details", info: "Details" } as const;

function ToastIcon({ type }: { type: Toast["type"] }) {
  if (type === "error") return <CircleAlert size={20} />;
  if (type === "success") return <CircleCheck size={20} />;
  return <Info size={20} />;
}

function Details({ toast, onClose }: { toast: Toast; onClose: () => void }) {
  const ref = useModalDialog(toast);
  return (
    <dialog
      ref={ref}
      class={styles.details}
      data-testid="toast-details-dialog"
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
    >
      <header>
        <h3>{TITLES[toast.type]}</h3>
        <button type="button" aria-label="Close" onClick={onClose}>
          <X size={18} />
        </button>
      </header>
      <p>{toast.message}</p>
      <div class={styles.detailsBody}>
        <JsonTree data={toast.details} maxDepth={6} />
      </div>
      <footer>
        <button type="button" class={styles.detailsClose} onClick={onClose}>
          Close
        </button>
      </footer>
    </dialog>
  );
}

const hold = (id: number, by: "focus" | "pointer", on: boolean) => uiStore.getState().toast.hold(id, by, on);

// Drawn anew when it moves into another dialog: shown again as a popover there, on top of it.
function ToastList({ onDetails }: { onDetails(t: Toast): void }) {
  const items = useStore(uiStore, (s) => s.toast.items);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current as (HTMLDivElement & { showPopover?: () => void; hidePopover?: () => void }) | null;
    if (!el || typeof el.showPopover !== "function") return;
    try {
      if (items.length > 0 && !el.matches(":popover-open")) el.showPopover();
      if (items.length === 0 && el.matches(":popover-open")) el.hidePopover?.();
    } catch {
      // a browser without popovers shows the container as a plain fixed block
    }
  }, [items.length]);
  // Drawn anew elsewhere, the list took the focus and the pointer with it: nothing holds the
  // toasts any more.
  useEffect(
    () => () => {
      for (const t of uiStore.getState().toast.items) for (const by of ["focus", "pointer"] as const) hold(t.id, by, false);
    },
    [],
  );
  return (
    <div ref={ref} class={styles.toasts} data-testid="toast-container" popover="manual">
      {items.map((t) => (
        // Said by the page's live region as it shows; the message a block of its own, since
        // WebKitGTK's accessible tree leaves out the text of a flex row's inline element.
        <div
          key={t.id}
          class={`${styles.toast} ${styles[t.type]}`}
          data-testid={`toast-${t.type}`}
          onFocusIn={() => hold(t.id, "focus", true)}
          onFocusOut={(e) => {
            if (!e.currentTarget.contains(e.relatedTarget as Node | null)) hold(t.id, "focus", false);
          }}
          onPointerEnter={() => hold(t.id, "pointer", true)}
          onPointerLeave={() => hold(t.id, "pointer", false)}
        >
          <ToastIcon type={t.type} />
          <p class={styles.toastMessage}>{t.message}</p>
          {t.details !== undefined && (
            <button type="button" data-testid="toast-details" onClick={() => onDetails(t)}>
              Details
            </button>
          )}
          <button type="button" data-testid="toast-dismiss" aria-label={`Dismiss: ${t.message}`} onClick={() => uiStore.getState().toast.dismiss(t.id)}>
            <X size={16} />
          </button>
        </div>
      ))}
    </div>
  );
}

export function ToastHost() {
  const [details, setDetails] = useState<Toast | null>(null);
  return (
    <>
      <AboveModals name="toasts">
        <ToastList onDetails={setDetails} />
      </AboveModals>
      {details && <Details toast={details} onClose={() => setDetails(null)} />}
    </>
  );
}
