// JsonTree: hashes, quoting, the depth limit with click- and key-to-expand, order; the copy button.
import { afterEach, describe, expect, test, vi } from "vitest";
import { cleanup, fireEvent, render } from "@testing-library/preact";
import { JsonTree } from "./JsonTree";
import { CopyButton } from "./CopyButton";
import { IdValue } from "../rpc/id";

afterEach(cleanup);

const H64 = "0123456789abcdef".repeat(4);
const text = (data: unknown, maxDepth?: number) => render(<JsonTree data={data} maxDepth={maxDepth} />).container.textContent;

describe("JsonTree", () => {
  test.each([
    [null, "null"],
    [undefined, "null"],
    [true, "true"],
    [42, "42"],
    [12345678901234567890n, "12345678901234567890"],
    ["hi", '"hi"'],
    [H64, "01234567...89abcdef"],
    [H64.toUpperCase(), "01234567...89ABCDEF"],
    [H64.slice(1), `"${H64.slice(1)}"`],
    [new IdValue(new Uint8Array(32).fill(0xcd)), "cdcdcdcd...cdcdcdcd"],
    [[], "[]"],
    [{}, "{}"],
    [[1, "a"], '[1,"a"]'],
    [{ b: 1, a: 2 }, "{b: 1,a: 2}"],
  ])("%#: shows %s", (data, shown) => {
    expect(text(data)).toBe(shown);
  });

  test("empty containers stay bare at any depth; a deep array cannot be opened", () => {
    expect(text({ a: [], b: {}, c: [1] }, 1)).toBe("{a: [],b: {},c: [...]}");
  });

  test("objects beyond the depth open one level per click", () => {
    const deep = { l1: { l2: { l3: { l4: { l5: { end: 1 } } } } } };
    const { container } = render(<JsonTree data={deep} maxDepth={4} />);
    expect(container.textContent).toBe("{l1: {l2: {l3: {l4: {...}}}}}");
    const collapsed = () => container.querySelector("[title='Click to expand']") as HTMLElement;
    fireEvent.click(collapsed());
    expect(container.textContent).toBe("{l1: {l2: {l3: {l4: {l5: {...}}}}}}");
    fireEvent.click(collapsed());
    expect(container.textContent).toBe("{l1: {l2: {l3: {l4: {l5: {end: 1}}}}}}");
  });

  // The collapsed node is a tab stop with the button role; keys pressed on it: opened or not. A
  // key it acts on is used up (Space would also scroll the inspector); others go on (Escape
  // closes the dialog).
  test.each([
    ["Enter", true],
    [" ", true],
    ["a", false],
    ["Escape", false],
  ])("a collapsed node and the key %j: opened %s", (key, opened) => {
    const { container } = render(<JsonTree data={{ a: { b: 1 } }} maxDepth={1} />);
    const node = container.querySelector("[title='Click to expand']") as HTMLElement;
    expect([node.getAttribute("role"), node.tabIndex]).toEqual(["button", 0]);
    const goesOn = fireEvent.keyDown(node, { key });
    expect(container.textContent).toBe(opened ? "{a: {b: 1}}" : "{a: {...}}");
    expect(goesOn).toBe(!opened);
  });

  test("a hash's copy button copies all 64 characters", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { getByTitle } = render(<JsonTree data={{ h: H64 }} />);
    fireEvent.click(getByTitle("Copy to clipboard"));
    expect(writeText).toHaveBeenCalledWith(H64);
  });
});

describe("CopyButton", () => {
  test("shows the check mark for two seconds after the write", async () => {
    vi.useFakeTimers();
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: () => Promise.resolve() },
      configurable: true,
    });
    const { getByTitle } = render(<CopyButton text="x" />);
    const button = getByTitle("Copy to clipboard");
    const settle = async () => {
      for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    fireEvent.click(button);
    await settle();
    expect(button.getAttribute("data-copied")).toBe("true");
    vi.advanceTimersByTime(1999);
    await settle();
    expect(button.getAttribute("data-copied")).toBe("true");
    vi.advanceTimersByTime(1);
    await settle();
    expect(button.hasAttribute("data-copied")).toBe(false);
    vi.useRealTimers();
  });
});
