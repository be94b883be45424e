// ContactVisibilitySelect against a scripted core: ticks go out one at a time, newest last, and a
// refused change gives way to what the core holds, with a toast.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render } from "@testing-library/preact";
import { installFakeShell, flush, type FakeShell, type Sent } from "../../test/fake-shell";
import { mainStore } from "../../store/main";
import { uiStore } from "../../store/ui";
import { bytesToHex, IdValue } from "../../rpc/id";
import { ContactVisibilitySelect } from "./ContactVisibilitySelect";

const id = (n: number) => new Uint8Array(32).fill(n);
const hexOf = bytesToHex;
let shell: FakeShell;
let core: Record<string, unknown>;
let held: Sent[] = []; // app.setContacts requests not yet answered

beforeEach(async () => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  shell = installFakeShell();
  core = {
    "identity.list": [{ uid: id(1), name: "me", privkey: true }, { uid: id(2), name: "Carol" }, { uid: id(3), name: "Dave" }],
    "identity.get": { contacts: [id(2), id(3)] },
    "app.getContacts": { mode: "allow", contacts: [id(2)] },
  };
  held = [];
  shell.respond((m) => {
    const op = m.op === "vorn" ? m.args[0] : m.op;
    if (op === "app.setContacts") return void held.push(m);
    if (op === "signals") return { sig: m.id, data: ["ok"] };
    return op in core ? { ack: m.id, data: core[op] } : { err: m.id, data: { code: 300, msg: `No method found: ${op}` } };
  });
  await mainStore.getState().connect();
  await flush();
});

afterEach(() => {
  cleanup();
  mainStore.getState().rpc?.destroy();
  mainStore.setState({ rpc: null, ready: false, connecting: false });
  for (const t of uiStore.getState().toast.items) uiStore.getState().toast.dismiss(t.id);
  shell.uninstall();
});

async function settle() {
  for (let i = 0; i < 4; i++)
    await act(async () => {
      await flush();
    });
}

async function mount() {
  const view = render(<ContactVisibilitySelect vsid={new IdValue(id(9))} uid={new IdValue(id(1))} name="me" />);
  await settle();
  fireEvent.click(view.getByTestId("visibility-count-me"));
  await settle();
  const box = (name: string) => view.getByTestId(`pick-${name}`) as HTMLInputElement;
  return { view, box, count: () => view.getByTestId("visibility-count-me").textContent };
}

const answer = async (m: Sent, error?: string) => {
  shell.reply(error ? { err: m.id, data: { code: 400, msg: error } } : { ack: m.id, data: true });
  await settle();
};
const sentLists = () => held.map((m) => m.args[1][2].contacts.map(hexOf));

describe("ContactVisibilitySelect", () => {
  test("quick ticks: one in flight, then only the newest; the screen never moves back", async () => {
    const { box, count } = await mount();
    expect([box("Carol").checked, box("Dave").checked, count()]).toEqual([true, false, "(1)"]);
    for (const name of ["Dave", "Carol", "Dave", "Carol"]) fireEvent.click(box(name));
    await settle();
    expect([box("Carol").checked, box("Dave").checked, count()]).toEqual([true, false, "(1)"]);
    expect(sentLists()).toEqual([[hexOf(id(2)), hexOf(id(3))]]);
    await answer(held[0]);
    expect(sentLists()).toEqual([[hexOf(id(2)), hexOf(id(3))], [hexOf(id(2))]]);
    await answer(held[1]);
    expect(held).toHaveLength(2);
    expect([box("Carol").checked, count()]).toEqual([true, "(1)"]);
  });

  test("a refusal shows what the core holds and toasts what failed with the core's text", async () => {
    const { box, count, view } = await mount();
    fireEvent.click(box("Dave"));
    await settle();
    expect(count()).toBe("(2)");
    core["app.getContacts"] = { mode: "deny", contacts: [id(3)] };
    await answer(held[0], "Identity not granted to app");
    expect((view.getByTestId("visibility-me") as HTMLSelectElement).value).toBe("deny");
    expect([box("Carol").checked, box("Dave").checked, count()]).toEqual([false, true, "(1)"]);
    expect(uiStore.getState().toast.items.map((t) => [t.type, t.message])).toEqual([["error", "Failed to change contact visibility: Identity not granted to app"]]);
  });
});
