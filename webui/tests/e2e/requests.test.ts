// @vitest-environment node
// An outside app asks the dashboard for an identity through the core: the dialog over the view,
// a grant the core records and the app hears, a cancel, a request of another type, and a grant
// the core refuses to an app that already holds all the identities it may.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { CoreApp } from "./support/core-app";
import { hex, Stage } from "./support/stage";
import { still, type Session } from "./support/browser";

const stage = new Stage();
let app: CoreApp; // the app that asks, not an admin
let heard: unknown[]; // what the app's "signals" stream received
const vsid = new Uint8Array(32);
vsid.set(new TextEncoder().encode("notes"));

type Response = { id: number; requestType: string; success: boolean; message?: string };
const responses = () => heard.filter((x): x is [string, Response] => Array.isArray(x) && x[0] === "admin.response").map((x) => x[1]);
const granted = async () => {
  const apps = (await stage.call("app.list")) as { name: string; identities?: Uint8Array[] }[];
  return (apps.find((a) => a.name === "notes")?.identities ?? []).map(hex);
};

async function ask(type: string, reason?: string): Promise<number> {
  const r = await app.call("admin.request", reason === undefined ? [type] : [type, reason]);
  if (r.err) throw new Error(JSON.stringify(r.err));
  return Number(r.ack.id);
}

async function dialogFor(page: Page) {
  const dialog = page.getByTestId("identity-request");
  await dialog.waitFor();
  return dialog;
}

beforeAll(async () => {
  await stage.start("Alice");
  app = await CoreApp.open(stage.harness.socket, "notes", false);
  heard = app.subscribe("signals");
});

afterAll(async () => {
  app?.close();
  await stage.stop();
});

describe.sequential("identity requests from an app", { timeout: 90000 }, () => {
  let s: Session;
  let page: Page;

  // The cases go on on one page, so it opens before them: a page a case opens closes as it ends.
  beforeAll(async () => {
    [s, page] = await stage.open();
  });

  test("the dialog comes up with the app and its reason; picking grants and the app hears success", async () => {
    const id = await ask("identity", "why");
    const dialog = await dialogFor(page);
    await dialog.getByText("notes is requesting an identity").waitFor();
    await dialog.getByText("why").waitFor();
    await expect.poll(() => s.log.window).toEqual(expect.arrayContaining(["show", "unminimize", "set_focus"]));
    await s.shot("identity-request");
    await dialog.getByTestId("identity-request-choice").filter({ hasText: "Alice" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await granted()).toEqual([stage.own]);
    await expect.poll(responses).toEqual([{ id, requestType: "identity", success: true }]);
  });

  test("Cancel answers the app false with User cancelled; another type offers only Close, and Escape, which do the same", async () => {
    const first = await ask("identity", "again");
    const dialog = await dialogFor(page);
    await dialog.getByTestId("identity-request-cancel").click();
    await dialog.waitFor({ state: "detached" });
    const second = await ask("file");
    await dialog.getByText("Unknown request type: file").waitFor();
    expect(await dialog.getByRole("button").allTextContents()).toEqual(["Close"]);
    await s.shot("identity-request-other-type");
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    // Escape leaves nothing on screen that could answer, so it answers as Cancel does.
    const third = await ask("identity");
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => responses().slice(1)).toEqual([
      { id: first, requestType: "identity", success: false, message: "User cancelled" },
      { id: second, requestType: "file", success: false, message: "User cancelled" },
      { id: third, requestType: "identity", success: false, message: "User cancelled" },
    ]);
  });

  test("an app holding eight identities: the refused grant keeps the dialog with its toast and no answer until Cancel", async () => {
    for (let i = 2; i <= 8; i++) {
      const made = await stage.call("identity.create", [`Id${i}`]);
      expect(await stage.call("app.grantIdentity", [vsid, new Uint8Array(made.uid)])).toBe(true);
    }
    await stage.call("identity.create", ["Ninth"]);
    expect((await granted()).length).toBe(8);
    const before = responses().length;
    const id = await ask("identity", "one more");
    const dialog = await dialogFor(page);
    const ninth = dialog.getByTestId("identity-request-choice").filter({ hasText: "Ninth" });
    await ninth.waitFor({ timeout: 15000 });
    await ninth.click();
    const toast = page.getByTestId("toast-error").filter({ has: page.getByText(/^Failed to grant identity: /) });
    await toast.waitFor();
    await still(toast);
    await s.shot("identity-request-refused");
    // The refusal has been acted on: the dialog stays for another choice.
    await s.settled();
    await dialog.getByText("notes is requesting an identity").waitFor();
    expect(responses().length).toBe(before);
    await dialog.getByTestId("identity-request-cancel").click();
    await expect.poll(() => responses().slice(before)).toEqual([{ id, requestType: "identity", success: false, message: "User cancelled" }]);
  });
});
