// The contact panel on a scripted backend: the core's details of the contact, and removal
// through the confirm dialog with its outcomes.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/preact";
import { ContactPanel, contactPanelKey } from "./ContactPanel";
import { uiStore } from "../store/ui";
import { bytesToHex, IdValue } from "../rpc/id";
import { flush } from "../test/fake-shell";
import { scriptedBackend, type ScriptedBackend } from "../test/scripted-backend";

const raw = (n: number) => new Uint8Array(32).fill(n);
const hex = (n: number) => bytesToHex(raw(n));
const BOB = { uid: new IdValue(raw(2)), name: "Bob" };
const ME = { uid: new IdValue(raw(1)), name: "Me", privkey: true };

let backend: ScriptedBackend;

async function open(details: unknown, answers: Record<string, unknown> = {}, user = BOB) {
  backend = await scriptedBackend({ "vorn identity.get": details, "vorn identity.list": [ME], ...answers }, { identity: ME, contacts: [ME, BOB] });
  uiStore.getState().aside.push(<p>below</p>);
  uiStore.getState().aside.push(<p key={contactPanelKey(bytesToHex(user.uid.bytes))}>panel</p>);
  return render(<ContactPanel user={user} />);
}

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  backend?.shell.uninstall();
  uiStore.getState().aside.closeAll();
  for (const t of uiStore.getState().toast.items) uiStore.getState().toast.dismiss(t.id);
});

describe("details", () => {
  test("signers and hosts as the core reports them, the uid in short form", async () => {
    const view = await open({
      signers: [{ name: "phone", signerId: new IdValue(raw(5)) }, { signerId: new IdValue(raw(6)) }],
      hosts: [{ role: "laptop", transports: ["vorn://10.0.0.1:1", "relay://r"] }, { transports: [] }],
    });
    await waitFor(() => view.getByText("Signers (2)"));
    view.getByRole("heading", { name: "Bob" });
    view.getByText(`${hex(2).slice(0, 12)}...${hex(2).slice(-8)}`);
    const signers = view.getByTestId("contact-signers").textContent;
    expect(signers).toContain(`phone${hex(5).slice(0, 12)}...`);
    expect(signers).toContain(`Unnamed${hex(6).slice(0, 12)}...`);
    expect(view.getByTestId("contact-hosts").textContent?.trim()).toBe("Hosts (2) laptopvorn://10.0.0.1:1relay://r device");
    expect(backend.sentFor("vorn identity.get")[0].args[1]).toEqual([raw(2)]);
  });

  test.each([
    ["no hosts and no signers", { signers: [], hosts: [] }, "No host information available"],
    ["a failed read", new Error("Identity not found"), null],
  ])("%s", async (_, details, text) => {
    const view = await open(details);
    await waitFor(() => expect(view.queryByText("Loading details...")).toBeNull());
    expect(view.queryByTestId("contact-signers")).toBeNull();
    expect(view.queryByText("No host information available") !== null).toBe(text !== null);
    view.getByTestId("contact-remove");
  });

  test("while the core has not answered: Loading details...; no remove button for the current identity", async () => {
    const view = await open(() => undefined, {}, ME);
    view.getByText("Loading details...");
    expect(view.queryByTestId("contact-remove")).toBeNull();
  });
});

describe("removal", () => {
  const remove = async (view: ReturnType<typeof render>, answer: boolean) => {
    fireEvent.click(view.getByTestId("contact-remove"));
    const asked = uiStore.getState().confirm.current!;
    expect([asked.title, asked.message, asked.confirmText, asked.danger]).toEqual([
      "Remove Contact",
      'Are you sure you want to remove "Bob" from your contacts?',
      "Remove",
      true,
    ]);
    await act(async () => {
      uiStore.getState().confirm._resolve(answer);
      await flush();
    });
  };

  test("declined: nothing sent; confirmed: the core removes it, the list is read again and the panel goes", async () => {
    const view = await open({ signers: [], hosts: [] }, { "vorn identity.remove": true });
    await remove(view, false);
    expect(backend.sentFor("vorn identity.remove")).toEqual([]);
    const lists = backend.sentFor("vorn identity.list").length;
    await remove(view, true);
    await waitFor(() => expect(uiStore.getState().aside.stack.length).toBe(1));
    expect(backend.sentFor("vorn identity.remove")[0].args[1]).toEqual([raw(2)]);
    expect(backend.sentFor("vorn identity.list").length).toBe(lists + 1);
  });

  test("a refusal becomes an error toast with the reply as details; the panel stays", async () => {
    const view = await open({ signers: [], hosts: [] }, { "vorn identity.remove": new Error("vorn identity.remove: not a contact") });
    await remove(view, true);
    await waitFor(() => expect(uiStore.getState().toast.items.length).toBe(1));
    const [toast] = uiStore.getState().toast.items;
    expect([toast.type, toast.message]).toEqual(["error", "Failed to remove contact: not a contact"]);
    expect(toast.details).toEqual({ code: 500, reason: "not a contact", raw: "vorn identity.remove: not a contact" });
    expect(uiStore.getState().aside.stack.length).toBe(2);
    expect(view.getByTestId("contact-remove").textContent).toContain("Remove Contact");
  });
});
