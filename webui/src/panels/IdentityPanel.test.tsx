// The identity panel on a scripted backend: loading and reloading without losing typed text,
// what a save sends, host renames and public flags under either id key, the rights a signer
// withholds, and the ops nothing serves.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/preact";
import { IdentityPanel } from "./IdentityPanel";
import { mainStore, type Rec } from "../store/main";
import { uiStore } from "../store/ui";
import { bytesToHex, IdValue } from "../rpc/id";
import { flush } from "../test/fake-shell";
import { scriptedBackend, type ScriptedBackend } from "../test/scripted-backend";

const raw = (n: number) => new Uint8Array(32).fill(n);
const hex = (n: number) => bytesToHex(raw(n));
const UID = hex(1);

const record = (over: Rec = {}): Rec => ({
  hash: UID,
  name: "Alice",
  signers: [{ signerId: hex(20), name: "laptop", deviceClass: "laptop" }],
  hosts: [
    { hostId: hex(30), name: "Desk", role: "desktop", transports: ["vorn://127.0.0.1:1"] },
    { host_id: hex(31), transports: [], public: true },
  ],
  ...over,
});

let backend: ScriptedBackend;
let current: Rec;
const onSaved = vi.fn();

async function open(answers: Record<string, unknown> = {}, state: Rec = {}) {
  current = record();
  backend = await scriptedBackend({
    "identity.get": () => current,
    "vorn host.get": { hid: new IdValue(raw(31)) },
    "document.edit": raw(99),
    ...answers,
  }, state);
  const view = render(<IdentityPanel identityHash={UID} onSaved={onSaved} />);
  await waitFor(() => view.getByRole("heading", { name: current.name }));
  return view;
}

const edits = () => backend.sentFor("document.edit").map((m) => m.args);
const documentChanged = async () => {
  await act(async () => {
    mainStore.getState().document.change();
    await flush();
  });
};

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  onSaved.mockReset();
});
afterEach(() => {
  cleanup();
  backend?.shell.uninstall();
  uiStore.getState().modal.closeAll();
  uiStore.getState().aside.closeAll();
});

describe("loading", () => {
  test("the record: signer count, hosts with the This host badge on host.get's id, the unnamed host", async () => {
    const view = await open();
    view.getByText("1 signer");
    view.getByText("Hosts (2)");
    const [desk, other] = view.getAllByTestId("identity-host").map((h) => h.textContent ?? "");
    for (const part of ["Desk", hex(30).slice(0, 8) + "...", "desktop", "vorn://127.0.0.1:1", " Hidden"]) expect(desk).toContain(part);
    expect(desk).not.toContain("This host");
    for (const part of ["(unnamed)", "This host", hex(31).slice(0, 8) + "...", " Public"]) expect(other).toContain(part);
    expect(backend.sentFor("identity.get")[0].args).toEqual([raw(1)]);
  });

  test("a failed first load shows only Identity not found; a failed reload keeps the record with the error", async () => {
    backend = await scriptedBackend({ "identity.get": new Error("Identity not found in table") });
    const view = render(<IdentityPanel identityHash={UID} />);
    await waitFor(() => view.getByText("Identity not found"));
    expect(view.queryByText("Identity not found in table")).toBeNull();
    cleanup();
    backend.shell.uninstall();

    const ok = await open();
    backend.answers["identity.get"] = new Error("store busy");
    await documentChanged();
    await waitFor(() => ok.getByText("store busy"));
    ok.getByRole("heading", { name: "Alice" });
  });

  test("while editing, a document change reloads without Loading and leaves the typed name and bio", async () => {
    const view = await open();
    fireEvent.click(view.getByTestId("identity-edit-button"));
    fireEvent.input(view.getByTestId("identity-edit-name"), { target: { value: "Alicia" } });
    fireEvent.input(view.getByTestId("identity-edit-bio"), { target: { value: "typed" } });
    current = record({ name: "Renamed elsewhere", bio: "other" });
    await documentChanged();
    await waitFor(() => expect(backend.sentFor("identity.get").length).toBe(2));
    await flush();
    expect(view.queryByText("Loading identity...")).toBeNull();
    expect((view.getByTestId("identity-edit-name") as HTMLInputElement).value).toBe("Alicia");
    expect((view.getByTestId("identity-edit-bio") as HTMLTextAreaElement).value).toBe("typed");
    // Cancel goes back to what the store now holds.
    fireEvent.click(view.getByText("Cancel"));
    view.getByRole("heading", { name: "Renamed elsewhere" });
    view.getByText("other");
  });
});

describe("saving", () => {
  test.each([
    ["nothing changed", {}, undefined, null],
    ["name and a new bio", { name: "Alicia", bio: "hi" }, undefined, { name: "Alicia", bio: "hi" }],
    ["a held bio cleared", { bio: "" }, "old", { bio: null }],
    ["an absent bio left empty", { bio: "" }, undefined, null],
    ["untrimmed text", { name: " Al " }, undefined, { name: " Al " }],
  ])("%s", async (_, typed: { name?: string; bio?: string }, held, sent) => {
    const view = await open({ "identity.get": () => (current = record(held === undefined ? {} : { bio: held })) });
    fireEvent.click(view.getByTestId("identity-edit-button"));
    if (typed.name !== undefined) fireEvent.input(view.getByTestId("identity-edit-name"), { target: { value: typed.name } });
    if (typed.bio !== undefined) fireEvent.input(view.getByTestId("identity-edit-bio"), { target: { value: typed.bio } });
    fireEvent.click(view.getByTestId("identity-save-button"));
    await waitFor(() => expect(view.queryByTestId("identity-edit-name")).toBeNull());
    if (sent === null) {
      expect(edits()).toEqual([]);
      expect(onSaved).not.toHaveBeenCalled();
    } else {
      expect(edits()).toEqual([[raw(1), { hash: raw(1) }, { $set: sent }]]);
      expect(onSaved).toHaveBeenCalledTimes(1);
    }
  });

  test("a refused edit keeps the editor open with the store's message", async () => {
    const view = await open({ "document.edit": new Error("stale filter") });
    fireEvent.click(view.getByTestId("identity-edit-button"));
    fireEvent.input(view.getByTestId("identity-edit-name"), { target: { value: "Alicia" } });
    fireEvent.click(view.getByTestId("identity-save-button"));
    await waitFor(() => view.getByText("stale filter"));
    expect((view.getByTestId("identity-edit-name") as HTMLInputElement).value).toBe("Alicia");
    expect(onSaved).not.toHaveBeenCalled();
  });
});

describe("hosts", () => {
  test.each([
    [0, "hosts.hostId", 30],
    [1, "hosts.host_id", 31],
  ])("host %i is renamed through %s with its id as 32 bytes; Escape sends nothing", async (i, key, n) => {
    const view = await open();
    const host = () => view.getAllByTestId("identity-host")[i];
    fireEvent.click(host().querySelector("[title='Edit host name']")!);
    const field = view.getByPlaceholderText("Host name") as HTMLInputElement;
    fireEvent.input(field, { target: { value: "Scratch" } });
    fireEvent.keyDown(field, { key: "Escape" });
    expect(view.queryByPlaceholderText("Host name")).toBeNull();

    fireEvent.click(host().querySelector("[title='Edit host name']")!);
    fireEvent.input(view.getByPlaceholderText("Host name"), { target: { value: "Laptop" } });
    fireEvent.keyDown(view.getByPlaceholderText("Host name"), { key: "Enter" });
    await waitFor(() => expect(host().textContent).toContain("Laptop"));
    expect(edits()).toEqual([[raw(1), { hash: raw(1), [key]: raw(n) }, { $set: { "hosts.$.name": "Laptop" } }]]);
    expect(onSaved).toHaveBeenCalledTimes(1);
  });

  test("the public flag: hidden sets it, public unsets it, each flips the row; a refusal shows its message", async () => {
    const view = await open();
    const toggles = () => view.getAllByTestId("host-public-toggle");
    fireEvent.click(toggles()[0]);
    await waitFor(() => expect(toggles()[0].textContent).toBe(" Public"));
    fireEvent.click(toggles()[1]);
    await waitFor(() => expect(toggles()[1].textContent).toBe(" Hidden"));
    expect(edits()).toEqual([
      [raw(1), { hash: raw(1), "hosts.hostId": raw(30) }, { $set: { "hosts.$.public": true } }],
      [raw(1), { hash: raw(1), "hosts.host_id": raw(31) }, { $unset: { "hosts.$.public": "" } }],
    ]);
    expect(toggles()[1].title).toBe("Hidden — not published to DHT. Click to make public.");

    backend.answers["document.edit"] = new Error("");
    fireEvent.click(toggles()[0]);
    await waitFor(() => view.getByText("Failed to toggle public"));
    expect(toggles()[0].textContent).toBe(" Public");
  });
});

describe("signers and rights", () => {
  const signers = [
    { signerId: hex(7), name: "this one", deviceClass: "phone" },
    { signerId: hex(8), name: "other" },
  ];

  test.each([
    ["no permissions", undefined, [true, true]],
    ["canModifyIdentity false", { canModifyIdentity: false }, [false, true]],
    ["canRemoveSigners false", { canRemoveSigners: false }, [true, false]],
  ])("this device's signer with %s", async (_, permissions, [modify, remove]) => {
    const me = { uid: new IdValue(raw(7)), name: "me", privkey: true };
    const view = await open(
      { "identity.get": () => (current = record({ signers: [{ ...signers[0], permissions }, signers[1]] })) },
      { identity: me, contacts: [me] },
    );
    fireEvent.click(view.getByText("Signers (2)"));
    const rows = view.getAllByTestId("identity-signer");
    expect(rows[0].textContent).toContain("This device");
    expect(rows[0].querySelector("[title='Remove signer']")).toBeNull();
    expect(rows[1].querySelector("[title='Remove signer']") !== null).toBe(remove);
    expect(view.queryByTestId("identity-edit-button") !== null).toBe(modify);
    expect(view.queryAllByTitle("Edit host name").length).toBe(modify ? 2 : 0);
    expect(view.queryAllByTestId("host-public-toggle").length).toBe(modify ? 2 : 0);
  });

  test("a lone signer cannot be removed; removing another sends the unserved op and keeps it", async () => {
    const one = await open();
    fireEvent.click(one.getByText("Signers (1)"));
    expect(one.queryByTitle("Remove signer")).toBeNull();
    cleanup();
    backend.shell.uninstall();

    const view = await open({ "identity.get": () => (current = record({ signers })) });
    fireEvent.click(view.getByText("Signers (2)"));
    fireEvent.click(view.getAllByTitle("Remove signer")[1]);
    view.getByText("Remove?");
    fireEvent.click(view.getByText("Yes"));
    await waitFor(() => view.getByText("No method found: identity.removeSigner"));
    expect(backend.sentFor("identity.removeSigner")[0].args).toEqual([raw(1), raw(1), raw(8), "retired"]);
    expect(view.getAllByTestId("identity-signer").length).toBe(2);
  });
});

describe("actions", () => {
  test("Delete asks first and shows the unserved op's answer; Inspect opens the inspector on the identity", async () => {
    const view = await open();
    fireEvent.click(view.getByTestId("identity-delete"));
    fireEvent.click(view.getByText("No"));
    expect(backend.sentFor("identity.delete")).toEqual([]);
    fireEvent.click(view.getByTestId("identity-delete"));
    view.getByText("Delete identity?");
    fireEvent.click(view.getByText("Yes"));
    await waitFor(() => view.getByText("No method found: identity.delete"));
    expect(backend.sentFor("identity.delete")[0].args).toEqual([raw(1)]);
    view.getByTestId("identity-delete");

    fireEvent.click(view.getByTestId("identity-inspect"));
    const [modal] = uiStore.getState().modal.stack;
    expect((modal.node.node as { props: { root: IdValue } }).props.root.toString()).toBe(UID);
  });
});
