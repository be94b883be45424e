// Onboarding on a scripted backend: the alias rule, one create however often it is submitted,
// the form's return after a refused create, the join screens by status and the join flow's
// temporary identity; the dialog form of the join flow.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/preact";
import { CREATE_DELAY_MS, Onboarding } from "./Onboarding";
import { JoinIdentityDialog } from "./JoinIdentityDialog";
import { mainStore } from "../../store/main";
import { uiStore } from "../../store/ui";
import { bytesToHex, IdValue } from "../../rpc/id";
import { decodeItem } from "../../rpc/codec";
import { flush } from "../../test/fake-shell";
import { scriptedBackend, type ScriptedBackend } from "../../test/scripted-backend";

const raw = (n: number) => new Uint8Array(32).fill(n);
let backend: ScriptedBackend;
const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

beforeEach(async () => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  backend = await scriptedBackend({
    "vorn identity.list": [],
    "vorn nearby.list": [],
    "vorn identity.create": { uid: raw(7) },
    "vorn identity.remove": true,
    "vorn nearby.contactRequest": true,
  });
});
afterEach(() => {
  cleanup();
  backend.shell.uninstall();
  uiStore.getState().modal.closeAll();
});

function welcome(create: (alias: string) => Promise<string | null> = async () => null) {
  const onCreate = vi.fn(create);
  const onComplete = vi.fn();
  const view = render(<Onboarding onCreateIdentity={onCreate} onCompleteOnboarding={onComplete} />);
  const field = view.getByTestId("identity-alias-input") as HTMLInputElement;
  const button = view.getByTestId("identity-create") as HTMLButtonElement;
  return { view, field, button, onCreate, onComplete };
}

describe("welcome", () => {
  test.each([
    ["", true, false],
    ["a", true, true],
    ["  ", false, false],
    ["Al", false, false],
  ])("alias %j: disabled %s, hint %s", (alias, disabled, hint) => {
    const { view, field, button } = welcome();
    expect(document.activeElement).toBe(field);
    fireEvent.input(field, { target: { value: alias } });
    expect(button.disabled).toBe(disabled);
    expect(view.queryByText("Alias must be at least 2 characters") !== null).toBe(hint);
  });

  // The core keeps 47 bytes of UTF-8: the field holds no more, cut between characters, and says
  // so as soon as it may cut (a character takes up to 4 bytes); what goes out is what it shows.
  test.each([
    ["Émile " + "x".repeat(50) + "é-long", "Émile " + "x".repeat(40), true],
    ["é".repeat(30), "é".repeat(23), true],
    ["🪁".repeat(13), "🪁".repeat(11), true],
    ["ü".repeat(23) + "a", "ü".repeat(23) + "a", true],
    ["x".repeat(44), "x".repeat(44), true],
    ["x".repeat(43), "x".repeat(43), false],
  ])("alias %j keeps %j, hint %s", async (typed, kept, hint) => {
    const { view, field, button, onCreate } = welcome();
    fireEvent.input(field, { target: { value: typed } });
    expect(field.value).toBe(kept);
    expect(view.queryByText(/A name keeps at most 47 bytes/) !== null).toBe(hint);
    fireEvent.click(button);
    await pause(CREATE_DELAY_MS + 50);
    expect(onCreate.mock.calls).toEqual([[kept]]);
  });

  test("the alias goes out unchanged, once, after the slide", async () => {
    const { view, field, button, onCreate } = welcome();
    fireEvent.input(field, { target: { value: "  " } });
    fireEvent.submit(field.closest("form")!);
    fireEvent.submit(field.closest("form")!);
    expect(button.textContent).toBe("Creating...");
    expect(view.container.querySelector(".animateUp")).not.toBeNull();
    expect(onCreate).not.toHaveBeenCalled();
    await pause(CREATE_DELAY_MS + 50);
    expect(onCreate.mock.calls).toEqual([["  "]]);
  });

  test("a refused create brings the form back with the message; a second try goes out", async () => {
    const { view, field, button, onCreate } = welcome(async () => "identity.create: Argument 1 (name) too long");
    fireEvent.input(field, { target: { value: "x".repeat(300) } });
    fireEvent.click(button);
    await pause(CREATE_DELAY_MS + 50);
    await waitFor(() => view.getByText("identity.create: Argument 1 (name) too long"));
    expect(view.container.querySelector(".animateUp")).toBeNull();
    expect(button.textContent).toBe("Join Network");
    expect(button.disabled).toBe(false);
    fireEvent.click(button);
    await pause(CREATE_DELAY_MS + 50);
    expect(onCreate).toHaveBeenCalledTimes(2);
  });

  test("Learn more opens and closes the explanation", () => {
    const { view } = welcome();
    fireEvent.click(view.getByTestId("learn-more-button"));
    expect(view.getByTestId("tech-content").querySelectorAll("h4").length).toBe(6);
    fireEvent.click(view.getByTestId("learn-more-button"));
    expect(view.queryByTestId("tech-content")).toBeNull();
  });
});

describe("join screens", () => {
  const target = { name: "Alice", ruid: new IdValue(raw(1)), rhid: new IdValue(raw(2)) };
  // Each: the join state, the nearby list, the texts shown and the test hooks present.
  const table: [string, Record<string, unknown>, unknown[], string[], string[]][] = [
    ["searching, nothing nearby", { status: "searching" }, [], ["Looking for your other instance", "Make sure your other instance"], []],
    ["searching, one nearby", { status: "searching" }, [target], ["Select your identity:", "Alice"], ["join-nearby-identity"]],
    ["requesting", { status: "requesting", targetIdentity: target }, [], ["Sending join request..."], []],
    ["waiting", { status: "waiting", targetIdentity: target }, [], ["Waiting for Alice to accept...", "Check the other instance"], []],
    ["waiting, no name", { status: "waiting", targetIdentity: { ruid: target.ruid } }, [], ["Waiting for other side to accept..."], []],
    ["success", { status: "success" }, [], ["Identity Joined!", "You can now use this instance as Alice."], ["join-continue-button"]],
    ["error", { status: "error", error: "Failed to send join request" }, [], ["Failed to send join request"], ["join-retry-button"]],
  ];
  test.each(table)("%s", (_, join, nearby, texts, hooks) => {
    act(() =>
      mainStore.setState((s) => {
        Object.assign(s.joinIdentity, join);
        s.discovery.local.list = nearby as any;
        s.identity = { uid: raw(1), name: "Alice", privkey: true };
      }),
    );
    const { view, onComplete } = (() => {
      const onComplete = vi.fn();
      return { view: render(<Onboarding onCreateIdentity={async () => null} onCompleteOnboarding={onComplete} showConnectFlow />), onComplete };
    })();
    const text = view.container.textContent!;
    for (const t of ["Join Existing Identity", ...texts]) expect(text).toContain(t);
    view.getByTestId("join-back-button");
    for (const h of hooks) view.getByTestId(h);
    if (hooks.includes("join-continue-button")) {
      fireEvent.click(view.getByTestId("join-continue-button"));
      expect(onComplete).toHaveBeenCalledTimes(1);
    }
  });

  test("joining makes one temporary identity, reuses it on a second start, and sends the join meta", async () => {
    const { view } = welcome();
    fireEvent.click(view.getByTestId("link-existing-identity-button"));
    await waitFor(() => expect(mainStore.getState().joinIdentity.tempUid).not.toBeNull());
    expect(backend.sentFor("vorn identity.create").map((m) => m.args[1])).toEqual([["_join_temp"]]);
    backend.answers["vorn identity.list"] = [{ uid: raw(7), name: "_join_temp", privkey: true }];
    backend.answers["vorn nearby.list"] = [{ name: "Alice", ruid: raw(1), rhid: raw(2), type: "local" }];
    await act(() => mainStore.getState().joinIdentity.start());
    await waitFor(() => view.getByTestId("join-nearby-identity"));
    expect(backend.sentFor("vorn identity.create").length).toBe(1);
    fireEvent.click(view.getByTestId("join-nearby-identity"));
    await waitFor(() => view.getByText("Waiting for Alice to accept..."));
    const args = backend.sentFor("vorn nearby.contactRequest")[0].args[1];
    expect(args.slice(0, 3).map((b: Uint8Array) => bytesToHex(b))).toEqual([7, 1, 2].map((n) => bytesToHex(raw(n))));
    expect(decodeItem(args[3])).toEqual({ type: "join-identity" });
    fireEvent.click(view.getByTestId("join-back-button"));
    await waitFor(() => view.getByTestId("identity-alias-input"));
    expect(bytesToHex(backend.sentFor("vorn identity.remove")[0].args[1][0])).toBe(bytesToHex(raw(7)));
    expect(mainStore.getState().joinIdentity.status).toBe("idle");
  });
});

describe("join dialog", () => {
  test("starts the flow when idle, carries no test hooks, and Cancel ends the flow and closes", async () => {
    act(() => uiStore.getState().modal.open(<JoinIdentityDialog />));
    const view = render(<>{uiStore.getState().modal.stack[0].node.node}</>);
    await waitFor(() => expect(mainStore.getState().joinIdentity.status).toBe("searching"));
    await flush();
    expect(view.container.querySelector("[data-testid]")).toBeNull();
    fireEvent.click(view.getByText("Cancel", { exact: false }));
    await waitFor(() => expect(mainStore.getState().joinIdentity.status).toBe("idle"));
    expect(uiStore.getState().modal.stack).toEqual([]);
  });
});
