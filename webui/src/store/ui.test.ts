// UiStore: toast lifetimes, the modal stack, the confirm promise, theme and onboarding keys;
// and the action registry's attributes.
import { beforeEach, describe, expect, test, vi } from "vitest";
import { h } from "preact";
import { createUiStore, nextTheme } from "./ui";
import { actionAttributes, actionInfo, ActionRegistry } from "../chrome/actions";

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});

describe("toasts", () => {
  // The lifetime follows the operation, not the type.
  test.each([
    ["show", (s: any) => s.toast.show("m"), 5000],
    ["show with type error", (s: any) => s.toast.show("m", "error"), 5000],
    ["error", (s: any) => s.toast.error("m", { why: 1 }), 8000],
    ["success", (s: any) => s.toast.success("m"), 3000],
  ])("%s lasts its time", (_, make, ms) => {
    vi.useFakeTimers();
    const ui = createUiStore();
    make(ui.getState());
    vi.advanceTimersByTime(ms - 1);
    expect(ui.getState().toast.items.length).toBe(1);
    vi.advanceTimersByTime(1);
    expect(ui.getState().toast.items.length).toBe(0);
    vi.useRealTimers();
  });

  // The user on a toast keeps it past its time; leaving it, they let it go at once.
  test.each([
    ["held by the focus past its time, gone as it leaves", [[0, "focus", true], [6000, "focus", false]], [[5999, 1], [6000, 0]]],
    ["let go before its time, gone at its time", [[0, "pointer", true], [1000, "pointer", false]], [[4999, 1], [5000, 0]]],
    ["held by both, kept until both leave", [[0, "focus", true], [0, "pointer", true], [6000, "focus", false], [7000, "pointer", false]], [[6500, 1], [7000, 0]]],
    ["held again after its time and let go: gone then", [[0, "focus", true], [5500, "focus", false], [5500, "pointer", true]], [[5500, 0]]],
  ] as const)("%s", (_, holds, seen) => {
    vi.useFakeTimers();
    const ui = createUiStore();
    ui.getState().toast.show("m");
    const id = ui.getState().toast.items[0].id;
    const steps = [...holds.map(([at, by, on]) => ({ at, act: () => ui.getState().toast.hold(id, by, on) })), ...seen.map(([at, count]) => ({ at, act: () => expect([at, ui.getState().toast.items.length]).toEqual([at, count]) }))];
    let now = 0;
    for (const step of steps.sort((a, b) => a.at - b.at)) {
      vi.advanceTimersByTime(step.at - now);
      now = step.at;
      step.act();
    }
    vi.useRealTimers();
  });

  test("ids count from 1; details only when given; dismiss removes one", () => {
    const ui = createUiStore();
    ui.getState().toast.show("a");
    ui.getState().toast.error("b", { x: 1 });
    expect(ui.getState().toast.items).toEqual([
      { id: 1, message: "a", type: "info" },
      { id: 2, message: "b", type: "error", details: { x: 1 } },
    ]);
    ui.getState().toast.dismiss(1);
    expect(ui.getState().toast.items.map((t) => t.id)).toEqual([2]);
  });
});

describe("stacks", () => {
  test("modals stack with rising ids; pop reveals the one below", () => {
    const ui = createUiStore();
    ui.getState().modal.open("first");
    ui.getState().modal.open("second", { fullScreen: true });
    expect(ui.getState().modal.stack.map((m) => [m.id, m.node.node, m.options])).toEqual([[1, "first", {}], [2, "second", { fullScreen: true }]]);
    ui.getState().modal.pop();
    expect([ui.getState().modal.show, ui.getState().modal.stack.length]).toEqual([true, 1]);
    ui.getState().modal.pop();
    expect(ui.getState().modal.show).toBe(false);
  });

  test("the side panel shows while anything is stacked", () => {
    const ui = createUiStore();
    ui.getState().aside.push("a");
    ui.getState().aside.push("b");
    ui.getState().aside.pop();
    expect(ui.getState().aside.show).toBe(true);
    ui.getState().aside.closeAll();
    expect([ui.getState().aside.show, ui.getState().aside.stack]).toEqual([false, []]);
  });

  // Keyed panels: [pushes, removes] -> the keys left on the stack, bottom first.
  test.each([
    [["p:a", "p:b", "p:a"], [], ["p:b", "p:a"]],
    [["p:a", "p:a"], [], ["p:a"]],
    [["p:a", "p:b", "p:a"], ["p:a"], ["p:b"]],
    [["p:a", "p:a"], ["p:a"], []],
    [["p:a", "p:b"], ["p:c"], ["p:a", "p:b"]],
  ])("pushing %j then removing %j leaves %j", (pushes, removes, left) => {
    const ui = createUiStore();
    for (const key of pushes) ui.getState().aside.push(h("div", { key }));
    for (const key of removes) ui.getState().aside.remove(key);
    expect(ui.getState().aside.stack.map((x) => x.key)).toEqual(left);
    expect(ui.getState().aside.show).toBe(left.length > 0);
  });

  test("confirm settles with the answer; a second question replaces the first", async () => {
    const ui = createUiStore();
    let first: boolean | undefined;
    void ui.getState().confirm.show({ title: "t", message: "m" }).then((v) => (first = v));
    const second = ui.getState().confirm.show({ title: "t2", message: "m2", danger: true });
    expect(ui.getState().confirm.current).toMatchObject({ title: "t2", confirmText: "Confirm", cancelText: "Cancel", danger: true });
    ui.getState().confirm._resolve(true);
    expect(await second).toBe(true);
    expect(first).toBeUndefined();
    expect(ui.getState().confirm.current).toBeNull();
  });
});

describe("theme and onboarding", () => {
  test.each([
    ["system", "light"],
    ["light", "dark"],
    ["dark", "system"],
    ["sepia", "system"],
  ])("after %s comes %s", (from, to) => {
    expect(nextTheme(from)).toBe(to);
  });

  test.each([
    [null, "system", null],
    ["dark", "dark", "dark"],
    ["sepia", "sepia", "sepia"],
  ])("stored theme %s applies as %s", (stored, current, attr) => {
    if (stored) localStorage.setItem("tesk-theme", stored);
    const ui = createUiStore();
    expect(ui.getState().theme.current).toBe(current);
    expect(document.documentElement.getAttribute("data-theme")).toBe(attr);
  });

  test("setting the theme writes it and changes the root", () => {
    const ui = createUiStore();
    ui.getState().theme.set("light");
    expect([localStorage.getItem("tesk-theme"), document.documentElement.getAttribute("data-theme")]).toEqual(["light", "light"]);
    ui.getState().theme.set("system");
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
  });

  test("onboarding completes and resets through its key", () => {
    localStorage.setItem("tesk-onboarded", "true");
    const ui = createUiStore();
    expect(ui.getState().onboarding.isCompleted).toBe(true);
    ui.getState().onboarding.markIdentityCreated();
    ui.getState().onboarding.reset();
    expect(ui.getState().onboarding).toMatchObject({ isCompleted: false, justCreatedIdentity: false });
    expect(localStorage.getItem("tesk-onboarded")).toBeNull();
    ui.getState().onboarding.completeOnboarding();
    expect(localStorage.getItem("tesk-onboarded")).toBe("true");
  });
});

describe("action registry", () => {
  test("holds the 29 actions", () => {
    expect(Object.keys(ActionRegistry).length).toBe(29);
  });

  test.each([
    ["nav.people", { "data-action": "nav.people", "data-testid": "nav-people", "aria-label": "People", title: "View contacts and friend requests" }],
    ["settings.relay.add", { "data-action": "settings.relay.add", "data-testid": "settings-relay-add", "aria-label": "Add Relay", title: "Add a relay server" }],
    ["settings.dht.search", { "data-action": "settings.dht.search", "data-testid": "settings-dht-search", "aria-label": "Search settings dht" }],
    ["single", { "data-action": "single", "data-testid": "single", "aria-label": "Single" }],
  ])("%s", (id, attrs) => {
    expect(actionAttributes(id)).toEqual(attrs);
  });

  test("an unknown id has no description", () => {
    expect(actionInfo("a.b")).toEqual({ label: "B a" });
  });
});
