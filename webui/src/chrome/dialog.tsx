// Opening a <dialog> as modal whenever what it shows changes and it is not open yet, named and
// described by what it shows; and the page's voice and toasts kept inside the top one.
import { useEffect, useRef, useState } from "preact/hooks";
import { createPortal } from "preact/compat";
import type { ComponentChildren } from "preact";

let parts = 0;

function point(d: Element, attr: string, to: Element | null): void {
  if (!to) return void d.removeAttribute(attr);
  if (!to.id) to.id = `dialog-part-${++parts}`;
  if (d.getAttribute(attr) !== to.id) d.setAttribute(attr, to.id);
}

// What the page put in the dialog from outside (its live region, its toasts) names nothing.
function own(d: Element, selector: string): Element | null {
  for (const el of d.querySelectorAll(selector)) if (!el.closest("[data-above-modals]")) return el;
  return null;
}

// A dialog is read out by its title and its message, in every engine: its first heading names it,
// and what its content marks as its message (else its first paragraph) describes it, whatever
// the content draws later.
function nameByContent(d: HTMLDialogElement): () => void {
  const name = () => {
    point(d, "aria-labelledby", own(d, "h1, h2, h3, h4"));
    point(d, "aria-describedby", own(d, "[data-dialog-text]") ?? own(d, "p"));
  };
  name();
  const watch = new MutationObserver(name);
  watch.observe(d, { childList: true, subtree: true });
  return () => watch.disconnect();
}

// Open modal dialogs, in the order they opened: the last is on top. A dialog leaves when it
// closes or leaves the page (its host drew nothing), which fires no event of its own.
const modals: HTMLDialogElement[] = [];
const watchers = new Set<() => void>();

function settle(): void {
  const before = modals.length;
  for (let i = modals.length - 1; i >= 0; i--) if (!modals[i].isConnected || !modals[i].open) modals.splice(i, 1);
  if (modals.length !== before) for (const w of watchers) w();
}

function opened(d: HTMLDialogElement): void {
  const at = modals.indexOf(d);
  if (at >= 0) modals.splice(at, 1);
  modals.push(d);
  d.addEventListener("close", settle);
  for (const w of watchers) w();
}

export function topModal(): HTMLDialogElement | null {
  settle();
  return modals.at(-1) ?? null;
}

// While a dialog is modal everything outside it is inert: what is read out and what can be
// dismissed would be out of reach. Its children show inside the top open dialog, else in place.
export function AboveModals({ name, children }: { name: string; children: ComponentChildren }) {
  // Read as drawn; the effect then drops dialogs gone meanwhile (which may draw other hosts).
  const [top, setTop] = useState(() => modals.at(-1) ?? null);
  useEffect(() => {
    const watch = () => setTop(() => topModal());
    watchers.add(watch);
    watch();
    return () => void watchers.delete(watch);
  }, []);
  if (!top) return <>{children}</>;
  // A slot of its own at the dialog's end, which the dialog's own content never renders over.
  let slot = top.querySelector<HTMLElement>(`:scope > [data-above-modals="${name}"]`);
  if (!slot) {
    slot = document.createElement("div");
    slot.dataset.aboveModals = name;
    top.append(slot);
  }
  return createPortal(<>{children}</>, slot);
}

export function useModalDialog(shown: unknown) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (d && shown && !d.open && d.showModal) {
      d.showModal();
      opened(d);
    }
  }, [shown]);
  // A host that drew no dialog this time may have removed an open one.
  useEffect(() => settle());
  useEffect(() => () => queueMicrotask(settle), []);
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

// A container named by its first heading, whatever it draws later (a side panel and its stack).
export function useNamedByHeading<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const name = () => point(el, "aria-labelledby", own(el, "h1, h2, h3, h4"));
    name();
    const watch = new MutationObserver(name);
    watch.observe(el, { childList: true, subtree: true });
    return () => watch.disconnect();
  }, []);
  return ref;
}
