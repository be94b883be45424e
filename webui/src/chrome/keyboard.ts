// What keyboard users need from controls the page draws itself: focus given from code when a
// field appears, and the button role for clickable rows that hold buttons of their own.
// A ref for a field that takes the focus when it appears. The attribute `autofocus` is honoured
// once per page load, so a second form would open unfocused; one stable function keeps Preact
// from calling it again on every render.
export function focusOnMount(el: HTMLElement | null): void {
  el?.focus();
}

// Props that make an element act as a button: a tab stop, the role, and Enter or Space pressed
// on the element itself (not on a control inside it) doing what a click does.
export interface ButtonRole {
  role: "button";
  tabIndex: number;
  onClick(): void;
  onKeyDown(e: KeyboardEvent): void;
}

export function buttonRole(activate: () => void): ButtonRole {
  return {
    role: "button",
    tabIndex: 0,
    onClick: activate,
    onKeyDown: (e: KeyboardEvent) => {
      if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
      e.preventDefault();
      activate();
    },
  };
}
