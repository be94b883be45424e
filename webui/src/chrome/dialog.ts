// Opening a <dialog> as modal whenever what it shows changes and it is not open yet, named and
// described by what it shows.
import { useEffect, useRef } from "preact/hooks";

let parts = 0;

function point(d: HTMLDialogElement, attr: string, to: Element | null): void {
  if (!to) return void d.removeAttribute(attr);
  if (!to.id) to.id = `dialog-part-${++parts}`;
  if (d.getAttribute(attr) !== to.id) d.setAttribute(attr, to.id);
}

// A dialog is read out by its title and its message, in every engine: its first heading names it,
// and what its content marks as its message (else its first paragraph) describes it, whatever
// the content draws later.
function nameByContent(d: HTMLDialogElement): () => void {
  const name = () => {
    point(d, "aria-labelledby", d.querySelector("h1, h2, h3, h4"));
    point(d, "aria-describedby", d.querySelector("[data-dialog-text]") ?? d.querySelector("p"));
  };
  name();
  const watch = new MutationObserver(name);
  watch.observe(d, { childList: true, subtree: true });
  return () => watch.disconnect();
}

export function useModalDialog(shown: unknown) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (d && shown && !d.open) d.showModal?.();
  }, [shown]);
  // The element comes and goes with what the host shows: each one drawn is watched.
  const watched = useRef<{ d: HTMLDialogElement; stop(): void } | null>(null);
  useEffect(() => {
    const d = ref.current;
    if (watched.current?.d === d) return;
    watched.current?.stop();
    watched.current = d ? { d, stop: nameByContent(d) } : null;
  });
  useEffect(() => () => watched.current?.stop(), []);
  return ref;
}
