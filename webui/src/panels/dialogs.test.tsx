// The request and introduction dialogs on a scripted backend, and the shell opening the request
// dialogs from the store's signals: what each answer sends, and when a dialog stays or returns.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/preact";
import { IntroduceDialog } from "./IntroduceDialog";
import { JoinRequestDialog } from "./JoinRequestDialog";
import { IdentityRequestDialog } from "./IdentityRequestDialog";
import { AppShell } from "../chrome/AppShell";
import { mainStore, type Rec } from "../store/main";
import { uiStore } from "../store/ui";
import { IdValue } from "../rpc/id";
import { encodeItem } from "../rpc/codec";
import { flush } from "../test/fake-shell";
import { scriptedBackend, type ScriptedBackend } from "../test/scripted-backend";

const raw = (n: number) => new Uint8Array(32).fill(n);
const id = (n: number) => new IdValue(raw(n));
const ME = { uid: id(1), name: "Me", privkey: true };
const WORK = { uid: id(2), name: "Work", privkey: true };
const BOB = { uid: id(3), name: "Bob" };
const CY = { uid: id(4), name: "Cy" };
const JOIN = { luid: id(2), ruid: id(9), name: "laptop", meta: encodeItem({ type: "join-identity" }) };
const ASK = { id: 4, appId: id(7), appName: "notes", requestType: "identity", reason: "to sign notes" };

let backend: ScriptedBackend;

// The dialog under a modal below it, so closing shows as the stack shrinking to one.
async function open(node: preact.ComponentChild, answers: Record<string, unknown>, state: Rec = {}) {
  backend = await scriptedBackend(answers, { identity: ME, contacts: [ME, WORK, BOB, CY], ...state });
  uiStore.getState().modal.open(<p>below</p>);
  uiStore.getState().modal.open(node);
  return render(<>{node}</>);
}

const modals = () => uiStore.getState().modal.stack.length;
const toasts = () => uiStore.getState().toast.items.map((t) => [t.type, t.message]);
const argsOf = (key: string) => backend.sentFor(key).map((m) => (m.op === "vorn" ? m.args[1] : m.args));

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  backend?.shell.uninstall();
  uiStore.getState().modal.closeAll();
  for (const t of uiStore.getState().toast.items) uiStore.getState().toast.dismiss(t.id);
  mainStore.setState((s) => {
    s.adminRequest.pending = null;
    s.contactRequest.pendingJoinRequest = null;
    s.ready = false;
  });
});

describe("IntroduceDialog", () => {
  test("no other contact: the hint and a send that stays disabled", async () => {
    const view = await open(<IntroduceDialog contact={BOB} />, {}, { contacts: [ME, BOB] });
    view.getByText("No other contacts available.");
    fireEvent.input(view.getByPlaceholderText("Why should they connect?"), { target: { value: "both like sailing" } });
    expect((view.getByTestId("introduce-send") as HTMLButtonElement).disabled).toBe(true);
  });

  test.each([
    ["unserved", undefined, ["error", "Failed to create introduction"], 2],
    ["answered", { hash: "x" }, ["success", "Introduction sent"], 1],
  ])("%s create: its toast; the dialog closes only on success", async (_, answer, toast, left) => {
    const view = await open(<IntroduceDialog contact={BOB} />, answer === undefined ? {} : { "introduction.create": answer, "introduction.requests": [] });
    view.getByText("Introduce Bob");
    expect(view.getAllByRole("button").map((b) => b.textContent)).toEqual([" Cy", "Cancel", "Send Introduction"]);
    const send = view.getByTestId("introduce-send") as HTMLButtonElement;
    fireEvent.click(view.getByText("Cy"));
    expect(view.getByText("Cy").closest("button")!.classList.contains("selected")).toBe(true);
    fireEvent.input(view.getByPlaceholderText("Why should they connect?"), { target: { value: "   " } });
    expect(send.disabled).toBe(true);
    fireEvent.input(view.getByPlaceholderText("Why should they connect?"), { target: { value: " sailing " } });
    fireEvent.click(send);
    await waitFor(() => expect(toasts()).toEqual([toast]));
    expect(argsOf("introduction.create")).toEqual([[raw(3), raw(4), "sailing"]]);
    expect(modals()).toBe(left);
  });
});

describe("JoinRequestDialog", () => {
  test.each([
    ["Accept, taken", "join-request-accept", { "vorn identity.contact.request.accept": true }, "vorn identity.contact.request.accept", [["success", "Identity joined successfully"]]],
    ["Accept, refused", "join-request-accept", { "vorn identity.contact.request.accept": new Error("gone") }, "vorn identity.contact.request.accept", []],
    ["Decline", "join-request-decline", { "vorn identity.contact.request.decline": true }, "vorn identity.contact.request.decline", []],
  ])("%s: the core's op, the request cleared, the dialog closed", async (_, button, answers, key, toast) => {
    const view = await open(<JoinRequestDialog request={JOIN} />, { "vorn identity.contact.request.list": [], "vorn identity.list": [ME, WORK], ...answers }, { contactRequest: { ...mainStore.getState().contactRequest, pendingJoinRequest: JOIN } });
    // The identity asked for, not merely the first one.
    expect(view.getByText("Work").tagName).toBe("STRONG");
    view.getByText("laptop");
    fireEvent.click(view.getByTestId(button));
    await waitFor(() => expect(modals()).toBe(1));
    expect(argsOf(key)).toEqual([[raw(2), raw(9)]]);
    expect(mainStore.getState().contactRequest.pendingJoinRequest).toBeNull();
    expect(toasts()).toEqual(toast);
  });
});

describe("IdentityRequestDialog", () => {
  const start = (request: Rec, answers: Record<string, unknown> = {}, contacts: Rec[] = [ME, WORK, BOB]) =>
    open(<IdentityRequestDialog request={request} />, { "vorn admin.response": true, "vorn app.list": [], ...answers }, {
      contacts,
      adminRequest: { ...mainStore.getState().adminRequest, pending: request },
    });

  test("another type offers only Close, which answers it cancelled", async () => {
    const view = await start({ ...ASK, requestType: "file" });
    view.getByText("Unknown request type: file");
    expect(view.getAllByRole("button").map((b) => b.textContent)).toEqual(["Close"]);
    fireEvent.click(view.getByText("Close"));
    await waitFor(() => expect(modals()).toBe(1));
    expect(argsOf("vorn admin.response")).toEqual([[4, false, "User cancelled"]]);
  });

  test("choosing an identity grants it, answers the app and closes", async () => {
    const view = await start(ASK, { "vorn app.grantIdentity": true });
    expect(view.getByText("notes").tagName).toBe("STRONG");
    view.getByText("to sign notes");
    expect(view.getAllByTestId("identity-request-choice").map((b) => b.textContent)).toEqual([" Me ", " Work "]);
    fireEvent.click(view.getAllByTestId("identity-request-choice")[1]);
    await waitFor(() => expect(modals()).toBe(1));
    expect(argsOf("vorn app.grantIdentity")).toEqual([[raw(7), raw(2)]]);
    expect(argsOf("vorn admin.response")).toEqual([[4, true]]);
  });

  test.each([
    ["refused (false)", false, /^Failed to grant identity: the core refused it/],
    ["an error", new Error("vorn app.grantIdentity: no such app"), /^Failed to grant identity: no such app$/],
  ])("a grant %s keeps the dialog with a toast and no answer; Cancel answers it", async (_, answer, message) => {
    const view = await start(ASK, { "vorn app.grantIdentity": answer });
    fireEvent.click(view.getAllByTestId("identity-request-choice")[0]);
    await waitFor(() => expect(toasts().length).toBe(1));
    expect(toasts()[0][0]).toBe("error");
    expect(toasts()[0][1]).toMatch(message);
    expect(modals()).toBe(2);
    expect(argsOf("vorn admin.response")).toEqual([]);
    expect(mainStore.getState().adminRequest.pending).toEqual(ASK);
    fireEvent.click(view.getByTestId("identity-request-cancel"));
    await waitFor(() => expect(modals()).toBe(1));
    expect(argsOf("vorn admin.response")).toEqual([[4, false, "User cancelled"]]);
  });

  test("without an identity: the create form, two characters, one create for two submits, a refusal shown, then the list", async () => {
    let made: Rec[] = [];
    const view = await start(ASK, { "vorn identity.list": () => made }, [BOB]);
    view.getByText("You don't have any identities yet. Create one to continue.");
    const field = view.getByPlaceholderText("Choose an alias");
    const submit = view.getByTestId("identity-request-create") as HTMLButtonElement;
    fireEvent.input(field, { target: { value: "a" } });
    expect(submit.disabled).toBe(true);
    fireEvent.input(field, { target: { value: "  " } });
    expect(submit.disabled).toBe(false);

    backend.answers["identity.create"] = new Error("Argument 1 (name) too long");
    fireEvent.submit(field.closest("form")!);
    await waitFor(() => view.getByText("Argument 1 (name) too long"));
    expect((field as HTMLInputElement).value).toBe("  ");

    // Left unanswered until the second submit has been tried.
    backend.answers["identity.create"] = () => undefined;
    fireEvent.input(field, { target: { value: "Notes" } });
    fireEvent.submit(field.closest("form")!);
    fireEvent.submit(field.closest("form")!);
    await flush();
    expect(view.getByTestId("identity-request-create").textContent).toBe("Creating...");
    made = [{ uid: raw(5), name: "Notes", privkey: true }];
    await act(async () => {
      backend.shell.reply({ ack: backend.sentFor("identity.create").at(-1)!.id, data: { hash: "x" } });
      await flush();
      await flush();
    });
    expect(backend.sentFor("identity.create").map((m) => m.args)).toEqual([["  "], ["Notes"]]);
    await waitFor(() => expect(view.getAllByTestId("identity-request-choice").map((b) => b.textContent)).toEqual([" Notes "]));
    fireEvent.click(view.getByText("Create new identity"));
    view.getByText("Back to list");
    expect((view.getByPlaceholderText("Choose an alias") as HTMLInputElement).value).toBe("");
    fireEvent.click(view.getByText("Back to list"));
    view.getByText("Select an identity to use:");
  });
});

describe("the shell opens the request dialogs", () => {
  async function shell(answers: Record<string, unknown>) {
    backend = await scriptedBackend({ "vorn identity.list": [ME, WORK], ...answers }, { identity: ME, contacts: [ME, WORK], ready: true });
    uiStore.getState().onboarding.completeOnboarding();
    const view = render(<AppShell />);
    await flush();
    return view;
  }
  const signal = async (item: unknown[]) => {
    await act(async () => {
      mainStore.getState().handleSignal(item);
      await flush();
      await flush();
    });
  };

  test("an app's request opens one dialog, which shows a newer request in place", async () => {
    const view = await shell({});
    await signal(["admin.request", ASK]);
    view.getByText("Identity Request");
    await signal(["admin.request", { ...ASK, id: 5, appName: "photos" }]);
    expect(modals()).toBe(1);
    expect(view.getByTestId("identity-request").textContent).toContain("photos is requesting an identity");
  });

  test("an app's request closed without an answer is answered cancelled; a grant answers once", async () => {
    const view = await shell({ "vorn admin.response": true, "vorn app.grantIdentity": true, "vorn app.list": [] });
    await signal(["admin.request", ASK]);
    fireEvent.keyDown(view.getByTestId("modal"), { key: "Escape" });
    await waitFor(() => expect(argsOf("vorn admin.response")).toEqual([[4, false, "User cancelled"]]));
    expect(mainStore.getState().adminRequest.pending).toBeNull();
    await signal(["admin.request", { ...ASK, id: 5 }]);
    fireEvent.click(view.getAllByTestId("identity-request-choice")[0]);
    await waitFor(() => expect(modals()).toBe(0));
    await flush();
    expect(argsOf("vorn admin.response")).toEqual([
      [4, false, "User cancelled"],
      [5, true],
    ]);
  });

  test("a join request opens its dialog once and brings the window up; after Escape the next contactRequest reopens it", async () => {
    const view = await shell({ "vorn identity.contact.request.list": [JOIN] });
    await signal(["contactRequest"]);
    await waitFor(() => view.getByTestId("join-request"));
    const windowCommands = () => backend.shell.commands.map((c) => c.cmd).filter((c) => /\|(show|unminimize|set_focus)$/.test(c));
    await waitFor(() => expect(windowCommands()).toEqual(["plugin:window|show", "plugin:window|unminimize", "plugin:window|set_focus"]));
    await signal(["contactRequest"]);
    expect(modals()).toBe(1);
    fireEvent.keyDown(view.getByTestId("modal"), { key: "Escape" });
    await waitFor(() => expect(view.queryByTestId("join-request")).toBeNull());
    expect(mainStore.getState().contactRequest.pendingJoinRequest).not.toBeNull();
    await signal(["contactRequest"]);
    await waitFor(() => view.getByTestId("join-request"));
    expect(modals()).toBe(1);
  });
});
