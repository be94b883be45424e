// The modal, confirm and toast hosts over the UI store: what is shown and what each key or
// button does to the stacks.
import { afterEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render } from "@testing-library/preact";
import { ModalHost } from "./ModalHost";
import { ConfirmDialog } from "./ConfirmDialog";
import { ToastHost } from "./ToastHost";
import { Announcer, announce, KEPT } from "./Announcer";
import { uiStore } from "../store/ui";
import { mainStore, type Rec } from "../store/main";

afterEach(() => {
  cleanup();
  uiStore.getState().modal.closeAll();
  for (const t of uiStore.getState().toast.items) uiStore.getState().toast.dismiss(t.id);
});

describe("ModalHost", () => {
  test("shows only the top modal; Escape and the close button go back one", () => {
    const { container, getByLabelText, queryByText } = render(<ModalHost />);
    expect(container.innerHTML).toBe("");
    act(() => {
      uiStore.getState().modal.open(<p>first</p>);
      uiStore.getState().modal.open(<p>second</p>, { fullScreen: true });
    });
    expect(queryByText("first")).toBeNull();
    expect(container.querySelector("dialog.fullscreen .modal-content")?.textContent).toBe("second");
    act(() => {
      fireEvent.keyDown(container.querySelector("dialog")!, { key: "Escape" });
    });
    expect(container.querySelector(".modal-content")?.textContent).toBe("first");
    expect(container.querySelector("dialog.fullscreen")).toBeNull();
    act(() => {
      fireEvent.click(getByLabelText("Close"));
    });
    expect(container.innerHTML).toBe("");
  });

  test("a cancel request (Escape with no control focused) goes back one and keeps the dialog", () => {
    const { container } = render(<ModalHost />);
    act(() => {
      uiStore.getState().modal.open(<p>first</p>);
      uiStore.getState().modal.open(<p>second</p>);
    });
    const cancel = new Event("cancel", { cancelable: true });
    act(() => {
      container.querySelector("dialog")!.dispatchEvent(cancel);
    });
    expect(cancel.defaultPrevented).toBe(true);
    expect(container.querySelector(".modal-content")?.textContent).toBe("first");
  });
});

describe("ConfirmDialog", () => {
  test.each([
    ["confirm-confirm", true],
    ["confirm-cancel", false],
  ])("%s answers %s", async (button, answer) => {
    const { getByTestId, getByText, queryByTestId } = render(<ConfirmDialog />);
    let asked!: Promise<boolean>;
    act(() => {
      asked = uiStore.getState().confirm.show({ title: "Remove?", message: "It goes.", confirmText: "Remove", danger: true });
    });
    getByText("Remove?");
    expect(getByTestId("confirm-confirm").textContent).toBe("Remove");
    expect(getByTestId("confirm-cancel").textContent).toBe("Cancel");
    act(() => {
      fireEvent.click(getByTestId(button));
    });
    expect(await asked).toBe(answer);
    expect(queryByTestId("confirm-dialog")).toBeNull();
  });
});

describe("ToastHost", () => {
  test("each toast by type; details open a dialog that outlives the toast", () => {
    const { getByTestId, queryByTestId, getByText } = render(<ToastHost />);
    act(() => {
      uiStore.getState().toast.error("Broke", { code: 500, nested: { deep: true } });
      uiStore.getState().toast.success("Done");
    });
    expect(getByTestId("toast-error").textContent).toContain("Broke");
    expect(getByTestId("toast-success").textContent).toContain("Done");
    act(() => {
      fireEvent.click(getByTestId("toast-details"));
    });
    getByText("Error Details");
    act(() => {
      fireEvent.click(getByTestId("toast-error").querySelector("[data-testid=toast-dismiss]")!);
    });
    expect(queryByTestId("toast-error")).toBeNull();
    expect(getByTestId("toast-details-dialog").textContent).toContain("code: 500");
    act(() => {
      fireEvent.click(getByText("Close"));
    });
    expect(queryByTestId("toast-details-dialog")).toBeNull();
  });

  // The user on a toast when its time runs out keeps it until they leave it, or until the list
  // that held them is gone.
  test.each([
    ["the focus on its Dismiss", (el: Element) => fireEvent.focusIn(el.querySelector("[data-testid=toast-dismiss]")!), (el: Element) => fireEvent.focusOut(el.querySelector("[data-testid=toast-dismiss]")!, { relatedTarget: null })],
    ["the pointer over it", (el: Element) => fireEvent.pointerEnter(el), (el: Element) => fireEvent.pointerLeave(el)],
    ["the focus on it as its list goes", (el: Element) => fireEvent.focusIn(el.querySelector("[data-testid=toast-dismiss]")!), () => cleanup()],
  ])("%s holds it past its time", (_, enter, leave) => {
    vi.useFakeTimers();
    try {
      const { getByTestId } = render(<ToastHost />);
      act(() => uiStore.getState().toast.show("Contact request from Zed"));
      act(() => void enter(getByTestId("toast-info")));
      act(() => void vi.advanceTimersByTime(6000));
      expect(uiStore.getState().toast.items.length).toBe(1);
      // Moving within the toast keeps it.
      act(() => void fireEvent.focusOut(getByTestId("toast-info").querySelector("[data-testid=toast-dismiss]")!, { relatedTarget: getByTestId("toast-info") }));
      expect(uiStore.getState().toast.items.length).toBe(1);
      act(() => void leave(getByTestId("toast-info")));
      expect(uiStore.getState().toast.items.length).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("reachable under dialogs", () => {
  // Which dialog holds the toasts and the page's voice: a modal dialog leaves all else inert.
  const where = () =>
    ["toast-container", "announcer"].map((id) => document.querySelector(`[data-testid=${id}]`)?.closest("dialog")?.dataset.testid ?? "page");

  test("the toasts and the live region sit in the top open dialog while one is open, and in place when none is", async () => {
    render(
      <>
        <ModalHost />
        <ToastHost />
        <ConfirmDialog />
        <Announcer />
      </>,
    );
    act(() => uiStore.getState().toast.show("Contact request from Zed"));
    expect(where()).toEqual(["page", "page"]);
    act(() => uiStore.getState().modal.open(<p>inspector</p>));
    expect(where()).toEqual(["modal", "modal"]);
    let answered: Promise<boolean> = Promise.resolve(true);
    act(() => void (answered = uiStore.getState().confirm.show({ title: "Purge?", message: "For good." })));
    expect(where()).toEqual(["confirm-dialog", "confirm-dialog"]);
    // Neither names nor describes the dialog it sits in.
    const confirm = document.querySelector("[data-testid=confirm-dialog]")!;
    expect(document.getElementById(confirm.getAttribute("aria-describedby")!)?.textContent).toBe("For good.");
    act(() => uiStore.getState().confirm._resolve(false));
    expect(await answered).toBe(false);
    expect(where()).toEqual(["modal", "modal"]);
    act(() => uiStore.getState().modal.closeAll());
    expect(where()).toEqual(["page", "page"]);
    // Moving kept what was there: the toast and the line that said it.
    expect(document.querySelector("[data-testid=toast-info]")?.textContent).toContain("Contact request from Zed");
    expect(document.querySelector("[data-testid=announcer]")?.textContent).toContain("Contact request from Zed");
  });

  test("requests the first read finds are not news, later ones are; the region keeps its last lines", () => {
    const request = (n: number): Rec => ({ luid: new Uint8Array([1]), ruid: new Uint8Array([n]), name: `P${n}`, meta: null });
    const list = (rows: Rec[], read = true) =>
      act(() =>
        mainStore.setState((s) => {
          s.contactRequest.list = rows;
          s.contactRequest.read = read;
        }),
      );
    const toasts = () => uiStore.getState().toast.items.map((t) => t.message);
    list([], false);
    render(<Announcer />);
    list([request(1)]);
    expect(toasts()).toEqual([]);
    list([request(1), request(2)]);
    expect(toasts()).toEqual(["Contact request from P2"]);
    act(() => {
      for (let i = 0; i <= KEPT; i++) announce(`line ${i}`);
    });
    const lines = [...document.querySelectorAll("[data-testid=announcer] p")].map((p) => p.textContent);
    expect(lines).toEqual(Array.from({ length: KEPT }, (_, i) => `line ${i + 1}`));
    list([], false);
  });
});
