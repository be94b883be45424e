// The modal, confirm and toast hosts over the UI store: what is shown and what each key or
// button does to the stacks.
import { afterEach, describe, expect, test } from "vitest";
import { act, cleanup, fireEvent, render } from "@testing-library/preact";
import { ModalHost } from "./ModalHost";
import { ConfirmDialog } from "./ConfirmDialog";
import { ToastHost } from "./ToastHost";
import { uiStore } from "../store/ui";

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
});
