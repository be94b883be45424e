// The tab strip: keys move the selection with focus, every tab a tab stop, and only the selected
// panel is mounted (a panel's effects end when its tab is left).
import { afterEach, describe, expect, test } from "vitest";
import { act, cleanup, fireEvent, render } from "@testing-library/preact";
import { useEffect } from "preact/hooks";
import { Tabs } from "./Tabs";

afterEach(cleanup);

const TABS = ["a", "b", "c", "d"].map((key) => ({ key, label: key.toUpperCase(), testid: `${key}-tab` }));

function setup() {
  const life: string[] = [];
  function Panel({ name }: { name: string }) {
    useEffect(() => {
      life.push(`+${name}`);
      return () => life.push(`-${name}`);
    }, []);
    return <p>panel {name}</p>;
  }
  const view = render(<Tabs tabs={TABS}>{(key) => <Panel name={key} />}</Tabs>);
  const tabs = () => Array.from(view.container.querySelectorAll<HTMLButtonElement>("[role=tab]"));
  const state = () => ({
    selected: tabs().findIndex((t) => t.getAttribute("aria-selected") === "true"),
    stops: tabs().filter((t) => t.tabIndex === 0).length,
    focused: tabs().indexOf(document.activeElement as HTMLButtonElement),
    panel: view.container.querySelector("[role=tabpanel]")?.textContent,
  });
  return { view, tabs, state, life };
}

describe("Tabs", () => {
  test.each([
    [["ArrowRight"], 1],
    [["ArrowDown", "ArrowDown"], 2],
    [["ArrowLeft"], 3],
    [["ArrowRight", "ArrowRight", "ArrowRight", "ArrowRight"], 0],
    [["End"], 3],
    [["End", "Home"], 0],
    [["ArrowUp", "ArrowUp"], 2],
  ])("keys %j select and focus tab %d", (keys, want) => {
    const t = setup();
    t.tabs()[0].focus();
    for (const key of keys) act(() => void fireEvent.keyDown(document.activeElement!, { key }));
    expect(t.state()).toEqual({ selected: want, stops: TABS.length, focused: want, panel: `panel ${TABS[want].key}` });
  });

  test("other keys change nothing; a click selects; only the selected panel lives", () => {
    const t = setup();
    act(() => void fireEvent.keyDown(t.tabs()[0], { key: "x" }));
    expect(t.state().selected).toBe(0);
    act(() => void fireEvent.click(t.view.getByTestId("c-tab")));
    expect(t.state()).toMatchObject({ selected: 2, stops: TABS.length, panel: "panel c" });
    act(() => void fireEvent.click(t.view.getByTestId("a-tab")));
    expect(t.life).toEqual(["+a", "-a", "+c", "-c", "+a"]);
  });
});
