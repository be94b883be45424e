// Text a user typed into a side panel's or dialog's fields and has not saved: Escape in such a
// field leaves the field with its text, and what would close the panel or dialog asks first.
import type { ComponentChild } from "preact";
import { uiStore } from "../store/ui";

type Field = HTMLInputElement | HTMLTextAreaElement;

const NOT_TEXT = new Set(["checkbox", "radio", "button", "submit", "reset", "file", "image", "color", "range", "hidden"]);
const isField = (el: unknown): el is Field =>
  el instanceof HTMLTextAreaElement || (el instanceof HTMLInputElement && !NOT_TEXT.has(el.type));

// Each field's value as the user first came to it: what differs from it now was typed there.
// A field made again (a second edit) is a new element and starts afresh.
const found = new WeakMap<Field, string>();
const typed = (f: Field) => found.has(f) && f.value !== found.get(f);

// Handlers for the element that holds a panel or dialog. Focus comes before typing, so a field's
// value is noted then. Escape in a field holding typed text goes no further (neither the field's
// own cancel nor the holder's close sees it): the focus moves on to the next button (Save, Send)
// and the text stays.
export const keepTyped = {
  onFocusCapture(e: FocusEvent): void {
    const f = e.target;
    if (isField(f) && !found.has(f)) found.set(f, f.value);
  },
  onKeyDownCapture(e: KeyboardEvent): void {
    const f = e.target;
    if (e.key !== "Escape" || !isField(f) || !typed(f)) return;
    e.preventDefault();
    e.stopPropagation();
    const buttons = [...(e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>("button:not([disabled])")];
    (buttons.find((b) => f.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) ?? buttons[0])?.focus();
  },
};

// Fields of the page's own forms, outside any panel or dialog, are noted too: a reload would take
// their text as well.
export function installTypedNotes(): () => void {
  const note = (e: FocusEvent) => keepTyped.onFocusCapture(e);
  document.addEventListener("focusin", note, true);
  return () => document.removeEventListener("focusin", note, true);
}

export function holdsTyped(holder: Element | null): boolean {
  return [...(holder?.querySelectorAll("input, textarea") ?? [])].some((f) => isField(f) && typed(f));
}

// Runs close once the user agreed to lose what was typed in holder; asks only when there is some.
export async function closeKeepingTyped(holder: Element | null, close: () => void): Promise<void> {
  if (holdsTyped(holder)) {
    const agreed = await uiStore.getState().confirm.show({
      title: "Discard changes?",
      message: "What you typed here is not saved yet.",
      confirmText: "Discard",
      cancelText: "Keep editing",
      danger: true,
    });
    if (!agreed) return;
  }
  close();
}

// Opens a side panel; over another one that holds typed text it asks first, since the panel below
// is drawn afresh when it shows again. The same panel opened again keeps its state.
export function pushPanel(node: ComponentChild): void {
  const top = uiStore.getState().aside.stack.at(-1);
  const push = () => uiStore.getState().aside.push(node);
  if (top && top.key === (node as { key?: unknown } | null)?.key) push();
  else void closeKeepingTyped(document.querySelector("#layout > aside"), push);
}
