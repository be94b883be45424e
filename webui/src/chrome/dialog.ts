// Opening a <dialog> as modal whenever what it shows changes and it is not open yet.
import { useEffect, useRef } from "preact/hooks";

export function useModalDialog(shown: unknown) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (d && shown && !d.open) d.showModal?.();
  }, [shown]);
  return ref;
}
