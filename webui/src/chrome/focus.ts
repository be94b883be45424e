// Where the keyboard focus goes when what held it goes away: back to the control that opened a
// dialog or panel, else to the nearest control still shown, never to the page's body.

const CONTROLS =
  'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function shown(el: Element): el is HTMLElement {
  return el instanceof HTMLElement && el.isConnected && el.getClientRects().length > 0 && !el.closest("[inert]");
}

export function firstControl(within: ParentNode | null | undefined): HTMLElement | null {
  for (const el of within?.querySelectorAll(CONTROLS) ?? []) if (shown(el)) return el;
  return null;
}

// The current view's first control, or the page's when no view is shown.
function viewStart(): HTMLElement | null {
  return firstControl(document.querySelector("#layout > main")) ?? firstControl(document.body);
}

// The control to come back to when what opens now closes: the focused one; for an item of a
// menu, the menu's button, since the menu goes away as its item acts.
export function opener(): HTMLElement | null {
  const el = document.activeElement;
  if (!(el instanceof HTMLElement) || el === document.body) return null;
  const menu = el.closest('[role="menu"]');
  return menu?.parentElement?.querySelector<HTMLElement>("[aria-haspopup]") ?? el;
}

// One request at a time: a later close decides where the focus goes.
let request = 0;

// Nothing holds the focus: it sits on the page's body (or in a subtree just removed).
const lost = () => {
  const el = document.activeElement;
  return !el || el === document.body || !el.isConnected;
};

// As soon as the page has drawn the change (the store's render runs as a microtask before this
// one): the focus on target when it is still shown, else on the first control in `near` (a
// container that stays) or on `near` itself, else on the view's first control. A render that
// has not happened yet gets one more try after it; that try moves the focus only while nothing
// holds it, so a control the user went to meanwhile keeps it.
export function returnFocus(target: HTMLElement | null, near?: () => HTMLElement | null): void {
  const mine = ++request;
  const place = () => {
    const around = near?.();
    const to = target && shown(target) ? target : (firstControl(around) ?? (around && shown(around) ? around : null) ?? viewStart());
    to?.focus();
    return !!to && document.activeElement === to;
  };
  queueMicrotask(() => {
    if (mine !== request) return;
    if (place()) {
      request = 0;
      return;
    }
    setTimeout(() => {
      if (mine !== request) return;
      request = 0;
      if (lost()) place();
    }, 0);
  });
}

// Moves the focus into a container that has just appeared (a side panel), once it is drawn.
export function enter(container: () => HTMLElement | null): void {
  const mine = ++request;
  setTimeout(() => {
    if (mine !== request) return;
    request = 0;
    // Where the panel shows is the layout's business, not the focus's.
    container()?.focus({ preventScroll: true });
  }, 0);
}

// The last focused element's ancestors, nearest first: when it is removed under the focus (a
// Save that ends editing), the nearest one still there that holds a control gives it the focus.
let trail: Element[] = [];

function rescue(): void {
  if (request !== 0) return; // a close above says where the focus goes
  const active = document.activeElement;
  if (active && active !== document.body) return;
  if (trail.length === 0 || trail[0].isConnected) return;
  // The nearest ancestor still there that holds a control, short of the whole page.
  let to: HTMLElement | null = null;
  for (const el of trail) {
    if (el === document.body || el.matches("#root, #layout")) break;
    if (el.isConnected && (to = firstControl(el))) break;
  }
  (to ?? viewStart())?.focus();
}

// Tab past the last control comes round to the first (Shift+Tab before the first, to the last)
// within the open dialog or else the page: the web view has nothing outside the page to go to,
// and focus that left it would be nowhere.
function wrapTab(e: KeyboardEvent): void {
  if (e.key !== "Tab" || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
  const dialogs = document.querySelectorAll("dialog[open]");
  const scope = dialogs[dialogs.length - 1] ?? document.body;
  const stops = [...scope.querySelectorAll(CONTROLS)].filter((el): el is HTMLElement => shown(el) && (el as HTMLElement).tabIndex >= 0);
  if (stops.length === 0) return;
  const [first, last] = [stops[0], stops[stops.length - 1]];
  const at = document.activeElement;
  const outside = !at || at === document.body || !scope.contains(at);
  if (e.shiftKey ? at === first || outside : at === last || outside) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  }
}

export function installFocusKeeper(): () => void {
  const focusin = (e: FocusEvent) => {
    trail = [];
    for (let el = e.target as Element | null; el; el = el.parentElement) trail.push(el);
  };
  document.addEventListener("focusin", focusin);
  document.addEventListener("keydown", wrapTab);
  const watch = new MutationObserver(rescue);
  watch.observe(document.body, { childList: true, subtree: true });
  return () => {
    document.removeEventListener("focusin", focusin);
    document.removeEventListener("keydown", wrapTab);
    watch.disconnect();
  };
}

// Arrow keys, Home and End move between a menu's items.
export function menuKeys(e: KeyboardEvent): void {
  const menu = e.currentTarget as HTMLElement;
  const items = [...menu.querySelectorAll<HTMLElement>('[role="menuitem"]')].filter(shown);
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next: Record<string, number> = {
    ArrowDown: (at + 1) % items.length,
    ArrowUp: (at - 1 + items.length) % items.length,
    Home: 0,
    End: items.length - 1,
  };
  if (!(e.key in next)) return;
  e.preventDefault();
  items[next[e.key]].focus();
}

// A ref for a menu: its first item takes the focus as it opens. One stable function, so Preact
// calls it only when the menu appears.
export function focusFirstItem(menu: HTMLElement | null): void {
  menu?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
}
