// The People view on a scripted backend: which identities show, their contacts and filter,
// nearby peers and the send control, the page and identity menus, the create form, publishing
// and join mode, and what the view leaves running after it goes.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/preact";
import { PeopleView } from "./PeopleView";
import { mainStore } from "../../store/main";
import { uiStore } from "../../store/ui";
import { bytesToHex, IdValue } from "../../rpc/id";
import { flush } from "../../test/fake-shell";
import { scriptedBackend, setContacts, type ScriptedBackend } from "../../test/scripted-backend";

const raw = (n: number) => new Uint8Array(32).fill(n);
const hex = (n: number) => bytesToHex(raw(n));
const record = (n: number, name: string, hosts: unknown[] = []) => ({ hash: hex(n), name, signerIds: [], hosts, createdAt: n });

let backend: ScriptedBackend;

async function start(answers: Record<string, unknown>, contacts: Record<string, unknown>[]) {
  backend = await scriptedBackend({
    "identity.list": [record(1, "Alice", [{}, {}])],
    "vorn identity.list": contacts,
    "vorn identity.contact.list": [],
    "vorn nearby.list": [],
    "vorn identity.contact.request.list": [],
    "directory.find": [],
    "directory.status": { connected: true },
    ...answers,
  });
  setContacts(contacts.map((c) => ({ ...c, uid: c.uid ? new IdValue(c.uid as Uint8Array) : undefined })));
  const view = render(<PeopleView />);
  await waitFor(() => view.getByTestId(`identity-card-${hex(1).slice(0, 8)}`));
  return view;
}

const ALICE = { uid: raw(1), name: "Alice", privkey: true };

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  backend?.shell.uninstall();
  uiStore.getState().modal.closeAll();
  uiStore.getState().aside.closeAll();
  vi.useRealTimers();
});

describe("identities", () => {
  test("only records the core owns are shown; the card counts devices and contacts", async () => {
    const contacts = [ALICE, { uid: raw(2), name: "Bob" }, { uid: raw(3), name: "Gone", privkey: false }];
    const view = await start(
      {
        "identity.list": [record(1, "Alice", [{}, {}]), record(3, "Gone"), record(9, "Unknown to the core")],
        "vorn identity.contact.list": [{ uid: raw(2), name: "Bob" }],
      },
      contacts,
    );
    await waitFor(() => expect(view.getByTestId(`identity-card-${hex(1).slice(0, 8)}`).textContent).toContain("1 contact"));
    const card = view.getByTestId(`identity-card-${hex(1).slice(0, 8)}`);
    expect(card.textContent).toContain("2 devices");
    expect(view.queryByTestId(`identity-card-${hex(3).slice(0, 8)}`)).toBeNull();
    expect(view.queryByTestId(`identity-card-${hex(9).slice(0, 8)}`)).toBeNull();
    expect(backend.sentFor("vorn identity.contact.list").map((m) => bytesToHex(m.args[1][0]))).toEqual([hex(1)]);
  });

  test("a failed dashboard list shows its message in the banner, not that there are none; the directory still shows", async () => {
    backend = await scriptedBackend({ "identity.list": new Error("identity.list: no table"), "directory.status": { connected: false } });
    const view = render(<PeopleView />);
    await waitFor(() => view.getByText("identity.list: no table"));
    expect(view.queryByText("No identities yet")).toBeNull();
    view.getByText("Global Directory");
  });
});

describe("no identity of the user's", () => {
  test.each([
    ["an empty list", []],
    ["only records the core does not own", [record(9, "Elsewhere")]],
  ])("%s shows the empty state with its hint, and no banner", async (_, list) => {
    backend = await scriptedBackend({
      "identity.list": list,
      "vorn identity.list": [ALICE],
      "vorn identity.contact.list": [],
      "vorn nearby.list": [],
      "vorn identity.contact.request.list": [],
      "directory.status": { connected: true },
    });
    setContacts([{ ...ALICE, uid: new IdValue(ALICE.uid) }]);
    const view = render(<PeopleView />);
    await waitFor(() => view.getByText("No identities yet"));
    view.getByText("Create an identity to represent yourself.");
    expect(view.queryByRole("alert")).toBeNull();
  });
});

describe("contacts", () => {
  const names = ["kim", "Bea", "al", "Dan", "eve", "Fay", "gus", "Hal", "ivy", "Jo", "Cy"];
  const many = (n: number) => names.slice(0, n).map((name, i) => ({ uid: raw(10 + i), name }));

  test.each([
    [10, false],
    [11, true],
  ])("%i contacts: filter field %s; rows in name order", async (n, filter) => {
    const list = many(n);
    const view = await start({ "vorn identity.contact.list": list }, [ALICE, ...list]);
    await waitFor(() => view.getByTestId("contacts-toggle"));
    expect(view.queryAllByTestId("contact-view")).toEqual([]);
    fireEvent.click(view.getByTestId("contacts-toggle"));
    const rows = view.getAllByTestId("contact-view").map((r) => r.textContent);
    expect(rows).toEqual([...list.map((c) => c.name)].sort((a, b) => a.localeCompare(b)));
    expect(view.queryByPlaceholderText("Filter contacts...") !== null).toBe(filter);
    if (!filter) return;
    const field = view.getByPlaceholderText("Filter contacts...");
    // The result is said where a screen reader hears it change.
    const said = () => view.getByTestId("contact-filter-result");
    expect(said().getAttribute("role")).toBe("status");
    expect(said().textContent).toBe("");
    fireEvent.input(field, { target: { value: "zz" } });
    expect(said().textContent).toBe("No matches");
    fireEvent.input(field, { target: { value: "A" } });
    expect(view.getAllByTestId("contact-view").map((r) => r.textContent)).toEqual(["al", "Bea", "Dan", "Fay", "Hal"]);
    expect(said().textContent).toBe("5 of 11");
  });

  test("a row opens the contact panel; its introduce button opens the dialog instead", async () => {
    const list = many(1);
    const view = await start({ "vorn identity.contact.list": list }, [ALICE, ...list]);
    await waitFor(() => view.getByTestId("contacts-toggle"));
    fireEvent.click(view.getByTestId("contacts-toggle"));
    fireEvent.click(view.getByTitle("Introduce kim"));
    expect(uiStore.getState().modal.stack.length).toBe(1);
    expect(uiStore.getState().aside.stack.length).toBe(0);
    fireEvent.click(view.getByTestId("contact-view"));
    expect(uiStore.getState().aside.stack.length).toBe(1);
  });
});

describe("nearby", () => {
  const nearby = [1, 2, 3, 4].map((n) => ({ type: n === 4 ? "dht" : "local", name: `peer${n}`, ruid: raw(n), rhid: raw(50 + n) }));

  test("own, contact and requesting peers are left out; one sender sends with a button", async () => {
    const view = await start(
      {
        "vorn nearby.list": nearby,
        "vorn identity.contact.request.list": [{ luid: raw(1), ruid: raw(3), name: "peer3" }],
        "vorn nearby.contactRequest": true,
      },
      [ALICE, { uid: raw(2), name: "peer2" }],
    );
    await waitFor(() => expect(view.getAllByTestId("nearby-entry").map((e) => e.textContent)).toEqual(["peer4DiscoveredSend Request"]));
    fireEvent.click(view.getByTestId("contact-sendRequest"));
    await waitFor(() => view.getByText("Request sent ✓"));
    const [sent] = backend.sentFor("vorn nearby.contactRequest");
    expect(sent.args[1].map((b: Uint8Array) => bytesToHex(b))).toEqual([hex(1), hex(4), hex(54)]);
  });

  test("a refused request brings the button back", async () => {
    const view = await start({ "vorn nearby.list": nearby.slice(3), "vorn nearby.contactRequest": new Error("Nearby entry not found.") }, [ALICE]);
    await waitFor(() => view.getByTestId("contact-sendRequest"));
    fireEvent.click(view.getByTestId("contact-sendRequest"));
    await flush();
    await waitFor(() => view.getByTestId("contact-sendRequest"));
    expect(backend.sentFor("vorn nearby.contactRequest").length).toBe(1);
  });

  test("two senders give a menu of them: arrows only move, a chosen item sends as that identity", async () => {
    const view = await start(
      { "identity.list": [record(1, "Alice"), record(5, "Work")], "vorn nearby.list": nearby.slice(3), "vorn nearby.contactRequest": true },
      [ALICE, { uid: raw(5), name: "Work", privkey: true }],
    );
    const control = await waitFor(() => view.getByRole("button", { name: "Send Request as... to peer4" }));
    fireEvent.keyDown(control, { key: "ArrowDown" });
    const items = await waitFor(() => view.getAllByRole("menuitem"));
    expect(items.map((i) => i.textContent)).toEqual(["Alice", "Work"]);
    fireEvent.keyDown(items[0], { key: "ArrowDown" });
    await flush();
    expect(backend.sentFor("vorn nearby.contactRequest")).toEqual([]);
    fireEvent.click(view.getAllByRole("menuitem")[1]);
    await waitFor(() => view.getByText("Request sent ✓"));
    expect(bytesToHex(backend.sentFor("vorn nearby.contactRequest")[0].args[1][0])).toBe(hex(5));
  });
});

describe("menus", () => {
  test("page and identity menus exclude each other; a press outside closes; the listener goes with the view", async () => {
    const view = await start({}, [ALICE]);
    const [pageMenu, identityMenu] = view.getAllByTitle("More actions");
    fireEvent.click(identityMenu);
    expect(view.getAllByRole("menu").length).toBe(1);
    fireEvent.click(pageMenu);
    expect(view.getAllByRole("menu").map((m) => m.textContent)).toEqual([" New Identity Join Identity"]);
    fireEvent.mouseDown(view.getByRole("menuitem", { name: /Join Identity/ }));
    expect(view.queryAllByRole("menu").length).toBe(1);
    fireEvent.mouseDown(document.body);
    expect(view.queryAllByRole("menu")).toEqual([]);
    fireEvent.click(pageMenu);
    const removed = vi.spyOn(document, "removeEventListener");
    view.unmount();
    expect(removed.mock.calls.some(([type]) => type === "mousedown")).toBe(true);
  });

  test("join mode: a toast only when the core took the change", async () => {
    const view = await start({ "vorn identity.join.enable": new Error("Identity not found") }, [ALICE]);
    const toasts = () => uiStore.getState().toast.items.map((t) => t.message);
    const before = toasts().length;
    const enable = async () => {
      fireEvent.click(view.getAllByTitle("More actions")[1]);
      fireEvent.click(view.getByRole("menuitem", { name: /Join Mode/ }));
      await flush();
      await flush();
    };
    await enable();
    expect(toasts().length).toBe(before);
    expect(view.queryByTestId("join-mode-mark")).toBeNull();
    backend.answers["vorn identity.join.enable"] = null;
    await enable();
    await waitFor(() => view.getByTestId("join-mode-mark"));
    expect(toasts().at(-1)).toBe("Join mode enabled — other devices can now join this identity");
    backend.answers["vorn identity.join.disable"] = null;
    await enable();
    await waitFor(() => expect(view.queryByTestId("join-mode-mark")).toBeNull());
    expect(toasts().at(-1)).toBe("Join mode disabled");
  });

  test("publish: a failure keeps the mark and shows in the directory section, never the banner", async () => {
    const view = await start({ "directory.publish": new Error("directory.publish: rpc error 1: nope") }, [ALICE]);
    const publish = () => {
      fireEvent.click(view.getAllByTitle("More actions")[1]);
      fireEvent.click(view.getByRole("menuitem", { name: /Publish/ }));
    };
    publish();
    await waitFor(() => view.getByTestId("directory-error"));
    expect(view.getByTestId("directory-error").textContent).toContain("directory.publish: rpc error 1: nope");
    // The directory says it in its own live line; the view's banner stays away.
    expect(view.container.querySelector(".error")).toBeNull();
    expect(view.queryByTestId("published-mark")).toBeNull();
    backend.answers["directory.publish"] = {};
    backend.answers["directory.find"] = [{ name: "Alice" }];
    publish();
    await waitFor(() => view.getByTestId("published-mark"));
    expect(view.queryByTestId("directory-error")).toBeNull();
  });
});

describe("create form", () => {
  test("blank is refused; the name goes out trimmed once however often it is submitted", async () => {
    let answer!: (v: unknown) => void;
    const view = await start({ "identity.create": () => undefined }, [ALICE]);
    backend.shell.respond((m) => {
      if (m.op === "identity.create") {
        answer = (v) => backend.shell.reply({ ack: m.id, data: v });
        return undefined;
      }
      return m.op === "directory.status" ? { ack: m.id, data: { connected: true } } : { ack: m.id, data: [] };
    });
    fireEvent.click(view.getAllByTitle("More actions")[0]);
    fireEvent.click(view.getByText("New Identity", { exact: false }));
    const field = view.getByTestId("identity-name-input");
    const submit = view.getByTestId("identity-create-submit") as HTMLButtonElement;
    fireEvent.input(field, { target: { value: "   " } });
    expect(submit.disabled).toBe(true);
    fireEvent.input(field, { target: { value: "  Work  " } });
    fireEvent.submit(field.closest("form")!);
    fireEvent.submit(field.closest("form")!);
    await flush();
    expect(submit.disabled).toBe(true);
    expect(submit.textContent).toBe("Creating...");
    expect(backend.sentFor("identity.create").map((m) => m.args)).toEqual([["Work"]]);
    answer({ hash: hex(6), uid: raw(6) });
    await waitFor(() => expect(view.queryByTestId("identity-name-input")).toBeNull());
    expect(uiStore.getState().aside.stack.length).toBe(1);
  });

  test("a refused name keeps the form and its name, with the message in the banner", async () => {
    const view = await start({ "identity.create": new Error("identity.create: refused") }, [ALICE]);
    fireEvent.click(view.getAllByTitle("More actions")[0]);
    fireEvent.click(view.getByText("New Identity", { exact: false }));
    const name = "Refused";
    fireEvent.input(view.getByTestId("identity-name-input"), { target: { value: name } });
    fireEvent.click(view.getByTestId("identity-create-submit"));
    await waitFor(() => view.getByRole("alert"));
    expect(view.getByRole("alert").textContent).toBe("identity.create: refused");
    expect((view.getByTestId("identity-name-input") as HTMLInputElement).value).toBe(name);
    expect(view.getByTestId("identity-create-submit").textContent).toBe("Create");
  });
});

describe("directory", () => {
  test("status is polled every 10 s while mounted and never after", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const view = await start({}, [ALICE]);
    await waitFor(() => view.getByTitle("Connected to directory service"));
    // Each directory call asks too (the published marks' checks among them): count from here.
    const polls = () => backend.sentFor("directory.status").length;
    await waitFor(() => expect(backend.sentFor("directory.find").length).toBeGreaterThan(0));
    const first = polls();
    await act(async () => void (await vi.advanceTimersByTimeAsync(20000)));
    expect(polls()).toBe(first + 2);
    view.unmount();
    await vi.advanceTimersByTimeAsync(30000);
    expect(polls()).toBe(first + 2);
  });

  test("the query goes out with its spaces; results show their date; blank cannot be searched", async () => {
    const added = Date.UTC(2026, 0, 2, 12);
    const view = await start({ "directory.find": (args: unknown[]) => (typeof args[0] === "string" ? [{ _id: "e1", name: "Alice", added, cert: new Uint8Array([1]) }] : []) }, [ALICE]);
    const field = view.getByPlaceholderText("Search directory by alias...");
    const button = view.getByTestId("directory-search") as HTMLButtonElement;
    fireEvent.input(field, { target: { value: "  " } });
    expect(button.disabled).toBe(true);
    fireEvent.input(field, { target: { value: " Ali " } });
    view.getByText('No users found matching " Ali "');
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => view.getByTestId("directory-entry"));
    expect(backend.sentFor("directory.find").at(-1)!.args).toEqual([" Ali "]);
    expect(view.getByTestId("directory-entry").textContent).toContain("Added " + new Date(added).toLocaleDateString());
  });
});
