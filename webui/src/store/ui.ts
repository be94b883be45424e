// UiStore: what the page shows rather than what the backend holds: view, theme, onboarding
// flags, side-panel and modal stacks, toasts and the confirm dialog.
import { createStore } from "zustand/vanilla";
import { immer } from "zustand/middleware/immer";
import type { ComponentChild } from "preact";
import { enter, opener, returnFocus } from "../chrome/focus";

export type View = "people" | "apps" | "settings";
export type ToastType = "info" | "error" | "success";

export interface Toast {
  id: number;
  message: string;
  type: ToastType;
  details?: unknown;
}

// Elements sit in the state inside this box: immer freezes plain objects it finds, and Preact
// writes into the elements it renders.
export class Held {
  constructor(readonly node: ComponentChild) {}
  // The element's key names what it shows: one panel per key on the side-panel stack.
  get key(): string | undefined {
    const key = (this.node as { key?: unknown } | null)?.key;
    return typeof key === "string" ? key : undefined;
  }
}

export interface ModalEntry {
  id: number;
  node: Held;
  options: { fullScreen?: boolean };
}

export interface ConfirmOptions {
  title: string;
  message: string;
  confirmText?: string;
  cancelText?: string;
  danger?: boolean;
}

export const THEMES = ["system", "light", "dark"] as const;
export const TOAST_MS = { show: 5000, error: 8000, success: 3000 } as const;

export interface UiState {
  view: View;
  setView(view: View): void;
  theme: { current: string; set(value: string): void };
  onboarding: {
    isCompleted: boolean;
    justCreatedIdentity: boolean;
    completeOnboarding(): void;
    reset(): void;
    markIdentityCreated(): void;
  };
  aside: {
    show: boolean;
    stack: Held[];
    push(node: ComponentChild): void;
    pop(): void;
    remove(key: string): void;
    closeAll(): void;
  };
  modal: {
    show: boolean;
    stack: ModalEntry[];
    open(node: ComponentChild, options?: { fullScreen?: boolean }): void;
    pop(): void;
    closeAll(): void;
  };
  toast: {
    items: Toast[];
    show(message: string, type?: ToastType, details?: unknown): void;
    error(message: string, details?: unknown): void;
    success(message: string): void;
    dismiss(id: number): void;
    // The user is on the toast (its focus, the pointer): it outlasts its time until they leave.
    hold(id: number, by: "focus" | "pointer", on: boolean): void;
  };
  confirm: {
    current: (ConfirmOptions & { resolve(value: boolean): void }) | null;
    show(options: ConfirmOptions): Promise<boolean>;
    _resolve(value: boolean): void;
  };
}

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function store(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // private mode: the choice lasts for this page only
  }
}

export function applyTheme(value: string, root: HTMLElement = document.documentElement): void {
  if (value === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", value);
}

export function nextTheme(current: string): string {
  const i = THEMES.indexOf(current as (typeof THEMES)[number]);
  return i < 0 ? "system" : THEMES[(i + 1) % THEMES.length];
}

// The side panel's content and its top panel's first control, where the focus goes when a panel
// above closes and left nothing nearer.
// The control focused when a panel or dialog opened, for the focus to go back to when it closes.
const openers = new WeakMap<Held, HTMLElement | null>();
const held = (node: ComponentChild): Held => {
  const h = new Held(node);
  openers.set(h, opener());
  return h;
};
const openerOf = (h: Held) => openers.get(h) ?? null;

const asidePanel = () => document.querySelector<HTMLElement>("#layout > aside > section:last-child");

export function createUiStore() {
  let modalIds = 0;
  let toastIds = 0;
  // Removed from under the user, a toast would drop the focus and let the next key or click land
  // on whatever lay beneath: one whose time is up waits for the user to leave it.
  const toastHolds = new Map<number, Set<string>>();
  const toastDue = new Set<number>();
  let confirmOpener: HTMLElement | null = null;
  const theme = stored("tesk-theme") ?? "system";
  applyTheme(theme);

  return createStore<UiState>()(
    immer((set, get) => {
      const addToast = (message: string, type: ToastType, ms: number, details?: unknown) => {
        const id = ++toastIds;
        set((s) => {
          s.toast.items.push(details === undefined ? { id, message, type } : { id, message, type, details });
        });
        setTimeout(() => {
          if (toastHolds.get(id)?.size) toastDue.add(id);
          else get().toast.dismiss(id);
        }, ms);
      };
      return {
        view: "people",
        setView(view) {
          set((s) => {
            s.view = view;
          });
        },
        theme: {
          current: theme,
          set(value) {
            store("tesk-theme", value);
            applyTheme(value);
            set((s) => {
              s.theme.current = value;
            });
          },
        },
        onboarding: {
          isCompleted: stored("tesk-onboarded") === "true",
          justCreatedIdentity: false,
          completeOnboarding() {
            store("tesk-onboarded", "true");
            set((s) => {
              s.onboarding.isCompleted = true;
            });
          },
          reset() {
            store("tesk-onboarded", null);
            set((s) => {
              s.onboarding.isCompleted = false;
              s.onboarding.justCreatedIdentity = false;
            });
          },
          markIdentityCreated() {
            set((s) => {
              s.onboarding.justCreatedIdentity = true;
            });
          },
        },
        aside: {
          show: false,
          stack: [],
          // A keyed panel already on the stack moves to the top instead of showing twice.
          push(node) {
            const panel = held(node);
            set((s) => {
              if (panel.key !== undefined) s.aside.stack = s.aside.stack.filter((h) => h.key !== panel.key);
              s.aside.stack.push(panel);
              s.aside.show = true;
            });
            enter(asidePanel);
          },
          pop() {
            const top = get().aside.stack.at(-1);
            set((s) => {
              s.aside.stack.pop();
              s.aside.show = s.aside.stack.length > 0;
            });
            if (top) returnFocus(openerOf(top), asidePanel);
          },
          remove(key) {
            const top = get().aside.stack.at(-1);
            set((s) => {
              s.aside.stack = s.aside.stack.filter((h) => h.key !== key);
              s.aside.show = s.aside.stack.length > 0;
            });
            if (top && top.key === key) returnFocus(openerOf(top), asidePanel);
          },
          closeAll() {
            const bottom = get().aside.stack[0];
            set((s) => {
              s.aside.stack = [];
              s.aside.show = false;
            });
            if (bottom) returnFocus(openerOf(bottom));
          },
        },
        modal: {
          show: false,
          stack: [],
          open(node, options = {}) {
            const id = ++modalIds;
            const dialog = held(node);
            set((s) => {
              s.modal.stack.push({ id, node: dialog, options });
              s.modal.show = true;
            });
          },
          pop() {
            const top = get().modal.stack.at(-1);
            set((s) => {
              s.modal.stack.pop();
              s.modal.show = s.modal.stack.length > 0;
            });
            if (top) returnFocus(openerOf(top.node), asidePanel);
          },
          closeAll() {
            const bottom = get().modal.stack[0];
            set((s) => {
              s.modal.stack = [];
              s.modal.show = false;
            });
            if (bottom) returnFocus(openerOf(bottom.node), asidePanel);
          },
        },
        toast: {
          items: [],
          show(message, type = "info", details) {
            addToast(message, type, TOAST_MS.show, details);
          },
          error(message, details) {
            addToast(message, "error", TOAST_MS.error, details);
          },
          success(message) {
            addToast(message, "success", TOAST_MS.success);
          },
          dismiss(id) {
            toastHolds.delete(id);
            toastDue.delete(id);
            set((s) => {
              s.toast.items = s.toast.items.filter((t) => t.id !== id);
            });
          },
          hold(id, by, on) {
            if (!get().toast.items.some((t) => t.id === id)) return;
            const holds = toastHolds.get(id) ?? new Set<string>();
            if (on) holds.add(by);
            else holds.delete(by);
            toastHolds.set(id, holds);
            if (holds.size === 0 && toastDue.has(id)) get().toast.dismiss(id);
          },
        },
        confirm: {
          current: null,
          show(options) {
            confirmOpener = opener();
            return new Promise<boolean>((resolve) => {
              set((s) => {
                s.confirm.current = { confirmText: "Confirm", cancelText: "Cancel", ...options, resolve };
              });
            });
          },
          _resolve(value) {
            const current = get().confirm.current;
            current?.resolve(value);
            set((s) => {
              s.confirm.current = null;
            });
            if (current) returnFocus(confirmOpener);
          },
        },
      };
    }),
  );
}

export type UiStore = ReturnType<typeof createUiStore>;
export const uiStore = createUiStore();
