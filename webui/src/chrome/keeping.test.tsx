// What the page keeps for the user while things change under them: a name typed at its limit,
// text typed into a panel, and the focus the user moved while a late rescue waited.
import { afterEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { nameInput, NAME_MAX_BYTES } from "./names";
import { holdsTyped, keepTyped, pushPanel } from "./typed";
import { returnFocus } from "./focus";
import { uiStore } from "../store/ui";
import { useStore } from "../store/use";

afterEach(() => {
  cleanup();
  uiStore.getState().aside.closeAll();
  vi.useRealTimers();
});

const bytes = (s: string) => new TextEncoder().encode(s).length;

function NameField({ start }: { start: string }) {
  const [name, setName] = useState(start);
  return <input data-testid="name" value={name} onInput={nameInput(name, setName)} />;
}

// Types text at the caret as a browser does: the field's value changes, the caret follows the
// insertion, then the input event.
function typeAt(field: HTMLInputElement, at: number, text: string): void {
  const v = field.value;
  field.value = v.slice(0, at) + text + v.slice(at);
  field.setSelectionRange(at + text.length, at + text.length);
  fireEvent.input(field);
}

describe("a name at its byte limit", () => {
  // Names of 46 bytes: "Hello", then letters of each width, then plain ones.
  const letters = [
    ["plain", "a"],
    ["two-byte", "é"],
    ["three-byte", "中"],
    ["four-byte", "𝒜"],
    ["joined emoji", "👩‍💻"],
  ];
  test.each(letters)("%s letters: what fits goes in at the caret, the rest and the caret stay", (_, letter) => {
    const k = Math.floor(36 / bytes(letter));
    const name = "Hello" + letter.repeat(k) + "x".repeat(46 - 5 - k * bytes(letter));
    expect(bytes(name)).toBe(46);
    const view = render(<NameField start={name} />);
    const field = view.getByTestId("name") as HTMLInputElement;
    typeAt(field, 5, "X");
    expect(field.value).toBe("HelloX" + name.slice(5));
    expect([field.selectionStart, field.selectionEnd]).toEqual([6, 6]);
    // Full now: a letter typed in the middle is refused where it was typed.
    for (const more of ["Y", letter]) {
      typeAt(field, 6, more);
      expect(field.value).toBe("HelloX" + name.slice(5));
      expect([field.selectionStart, field.selectionEnd]).toEqual([6, 6]);
    }
  });

  test("a paste over a selection keeps the letters that fit, whole, and the end of the name", () => {
    const name = "ab" + "c".repeat(40) + "yz"; // 44 bytes
    const view = render(<NameField start={name} />);
    const field = view.getByTestId("name") as HTMLInputElement;
    // Twelve letters replaced by two emoji of 11 bytes each: 15 bytes are free, so one goes in.
    field.value = "ab" + "👩‍💻👩‍💻" + name.slice(14);
    field.setSelectionRange(2 + "👩‍💻👩‍💻".length, 2 + "👩‍💻👩‍💻".length);
    fireEvent.input(field);
    expect(field.value).toBe("ab" + "👩‍💻" + name.slice(14));
    expect(bytes(field.value)).toBeLessThanOrEqual(NAME_MAX_BYTES);
    expect(field.selectionEnd).toBe(2 + "👩‍💻".length);
  });
});

function Panel() {
  const [text, setText] = useState("");
  return <input data-testid="draft" value={text} onInput={(e) => setText(e.currentTarget.value)} />;
}

function Aside() {
  const stack = useStore(uiStore, (s) => s.aside.stack);
  return (
    <div id="layout">
      <aside {...keepTyped}>{stack.at(-1)?.node}</aside>
    </div>
  );
}

describe("text typed into a panel", () => {
  const typeDraft = (view: ReturnType<typeof render>) => {
    const field = view.getByTestId("draft") as HTMLInputElement;
    fireEvent.focus(field);
    fireEvent.input(field, { target: { value: "draft" } });
    return field;
  };

  test("the same panel opened again asks nothing and keeps the text", () => {
    const view = render(<Aside />);
    act(() => pushPanel(<Panel key="contact:1" />));
    const field = typeDraft(view);
    act(() => pushPanel(<Panel key="contact:1" />));
    expect(uiStore.getState().confirm.current).toBeNull();
    expect(view.getByTestId("draft")).toBe(field);
    expect(field.value).toBe("draft");
  });

  test("left with Tab and entered again it still counts as typed: Escape keeps it, closing asks", () => {
    const view = render(<Aside />);
    act(() => pushPanel(<Panel key="contact:1" />));
    const field = typeDraft(view);
    fireEvent.blur(field);
    fireEvent.focus(field);
    expect(holdsTyped(document.querySelector("aside"))).toBe(true);
    const escape = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    field.dispatchEvent(escape);
    expect(escape.defaultPrevented).toBe(true);
    expect(field.value).toBe("draft");
  });
});

describe("a late focus rescue", () => {
  // Drawn means connected here: the test DOM lays nothing out.
  const drawn = () => vi.spyOn(Element.prototype, "getClientRects").mockImplementation(function (this: Element) {
    return (this.isConnected ? [{}] : []) as unknown as DOMRectList;
  });

  test.each([
    ["the user focused another control first: it keeps the focus", true],
    ["nobody moved the focus: the target drawn late takes it", false],
  ])("%s", async (_, userMoves) => {
    drawn();
    vi.useFakeTimers();
    const target = document.createElement("button");
    target.textContent = "target";
    const mine = document.createElement("button");
    mine.textContent = "mine";
    returnFocus(target);
    await Promise.resolve(); // the first try: nothing to focus yet
    if (userMoves) {
      document.body.append(mine);
      mine.focus();
    }
    document.body.append(target);
    vi.runAllTimers();
    expect(document.activeElement).toBe(userMoves ? mine : target);
    target.remove();
    mine.remove();
  });
});
