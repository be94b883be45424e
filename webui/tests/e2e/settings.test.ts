// @vitest-environment node
// The settings view on a dashboard harness: each tab against the core it shows, checked by an
// outside admin app; a second core on loopback makes a live connection.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { freePort } from "./support/harness";
import { hex, importContact, OtherCore, reachable, Stage } from "./support/stage";

const stage = new Stage();

beforeAll(async () => {
  await stage.start("Alice");
});

afterAll(async () => {
  await stage.stop();
});

const coreOps = (sent: Record<string, any>[], op: string) => sent.filter((m) => (m.op === "vorn" ? m.args[0] : m.op) === op);
const argsOf = (m: Record<string, any>) => (m.op === "vorn" ? m.args[1] : m.args);

describe.sequential("settings view", { timeout: 60000 }, () => {
  test("connections: none, then a linked core with its lines, then Disconnect", async () => {
    const [s, page] = await stage.open();
    await page.getByTestId("nav-settings").click();
    const list = page.getByTestId("connections-list");
    await list.getByText("No active connections").waitFor();
    expect(await page.getByTestId("connections-tab").locator(".tab-count").textContent()).toBe("0");
    expect(coreOps(s.sent, "host.get")).toEqual([]);
    await s.shot("settings-connections-empty");

    const other = new OtherCore();
    try {
      await other.start("Bob");
      await importContact(stage.admin, stage.own, await reachable(other.app, other.uid, other.key, "Bob", other.port));
      await importContact(other.app, other.uid, await reachable(stage.admin, stage.own, stage.ownKey, "Alice", stage.harness.port));
      expect((await stage.call("connection.connect", [Buffer.from(stage.own, "hex"), Buffer.from(other.uid, "hex")].map((b) => new Uint8Array(b)))).attempts).toBe(1);

      const row = page.getByTestId("connection-Bob");
      await row.waitFor();
      const host = await stage.call("host.get");
      const local = host.name ? `Alice (${host.name})` : "Alice";
      expect(await row.locator(".connection-alias").textContent()).toBe("Bob");
      expect(await row.locator(".connection-details").textContent()).toBe(`Out •TCP •Direct • as ${local}`);
      expect(await row.locator(".connection-stats").textContent()).toMatch(/^\d+s •\d+(\.\d)? [KM]?B \/ \d+(\.\d)? [KM]?B$/);
      expect(await page.getByTestId("connections-tab").locator(".tab-count").textContent()).toBe("1");
      await expect.poll(() => coreOps(s.sent, "host.get").length).toBe(1);

      await row.getByTitle("Show details").click();
      const lines = await row.locator(".connection-more > div").allTextContents();
      const entry = (await stage.call("connection.list"))[0];
      expect(lines).toEqual([
        `state: transport=${entry.transportState} · protocol=${entry.protocolState}`,
        `address: ${entry.remoteAddress}`,
        expect.stringMatching(/^idleInput: \d+s · lastPing: (never|\d+s)$/),
        `luid: ${stage.own} → ruid: ${other.uid} / rhid: ${hex(entry.rhid).slice(0, 16)}…`,
      ]);
      expect(await row.getByTitle("Hide details").textContent()).toBe("▴");
      await s.shot("settings-connections");

      await row.getByTestId("settings-disconnect").click();
      await list.getByText("No active connections").waitFor();
      await expect.poll(async () => (await stage.call("connection.list")).length).toBe(0);
    } finally {
      await other.stop();
    }
  });

  test("units, warnings and ICE flags as the core reports them", async () => {
    const [s, page] = await stage.open();
    const id = (n: number) => new Uint8Array(32).fill(n);
    const entry = { cid: 1, luid: Buffer.from(stage.own, "hex"), ruid: id(2), rhid: id(3), outgoing: false, relay: true, ageSinceLastPing: -1 };
    s.fakeCore.set("connection.list", [
      { ...entry, cid: 1, age: 59, bytesIn: 1023, bytesOut: 1536, eagain: true, outBufferPending: 5 },
      { ...entry, cid: 2, age: 61, bytesIn: 1572864, bytesOut: 0, sendNull: true },
      { ...entry, cid: 3, age: 3661, bytesIn: 0, bytesOut: 0 },
    ].map((e) => ({ ...e, luid: new Uint8Array(e.luid) })));
    s.fakeCore.set("ice.list", [{ slot: 0, luid: id(4), ruid: id(5), initiator: false, state: "connected", upgradeState: "idle", age: 9, upgradeAge: -1, retryCount: 2 }]);
    await page.getByTestId("nav-settings").click();
    const stats = page.getByTestId("connections-list").locator(".connection-stats");
    await expect.poll(() => stats.allTextContents()).toEqual([
      "59s •1023 B / 1.5 KB ⚠ eagain outBufferPending=5",
      "1m 1s •1.5 MB / 0 B ⚠ send=NULL",
      "1h 1m •0 B / 0 B",
    ]);
    // The warning is in the danger hue's text colour, which reads in either theme.
    const [warning, danger] = await page.locator(".connection-warning").first().evaluate((e) => {
      const probe = e.appendChild(document.createElement("i"));
      probe.style.color = "var(--color-danger-text)";
      const colours = [getComputedStyle(e).color, getComputedStyle(probe).color];
      probe.remove();
      return colours;
    });
    expect(warning).toBe(danger);
    expect(await page.locator(".connection-details").first().textContent()).toBe("In •TCP •Relay • as Alice");
    await page.getByTitle("Show details").first().click();
    await page.getByText("idleInput: ?s · lastPing: never").waitFor();
    await s.shot("settings-connections-units");

    await page.getByTestId("ice-tab").click();
    const ice = page.getByTestId("ice-list").locator(".connection-item");
    await ice.waitFor();
    expect(await ice.locator("> div > div").allTextContents()).toEqual([
      `[slot 0] ${"04".repeat(4)}… → ${"05".repeat(4)}…`,
      "responder • state: connected • upgrade: idle",
      "age: 9s",
      "retry=2",
    ]);
    await s.shot("settings-ice");
  });

  test("the ICE tab polls every 3 s while shown and stops when left; the real core has no slots", async () => {
    // The page's timers on a clock the test runs ahead, instead of waiting out the polls.
    const [s, page] = await stage.open((p) => p.clock.install());
    await page.getByTestId("nav-settings").click();
    await page.getByTestId("ice-tab").click();
    await page.getByText("No ICE slots in use.").waitFor();
    const first = coreOps(s.sent, "ice.list").length;
    expect(first).toBeGreaterThanOrEqual(1);
    await page.clock.runFor(3000);
    await expect.poll(() => coreOps(s.sent, "ice.list").length).toBeGreaterThan(first);
    await page.getByTestId("relay-tab").click();
    const n = coreOps(s.sent, "ice.list").length;
    await page.clock.runFor(10000);
    // A request sent after the timers ran: a poll they made went out before it.
    await page.evaluate(async () => void (await (window as any).rpc.request("identity.list", [])));
    expect(coreOps(s.sent, "ice.list").length).toBe(n);
  });

  test("relay: one unreachable server for two identities, then removed", async () => {
    const [s, page] = await stage.open();
    await stage.call("identity.create", ["Work"]);
    for (const r of await stage.call("relay.list")) await stage.call("relay.remove", [r.host]).catch(() => {});
    const host = `127.0.0.1:${await freePort()}`;
    await page.getByTestId("nav-settings").click();
    await page.getByTestId("relay-tab").click();
    const add = page.getByTestId("settings-relay-add");
    const input = page.locator(".relay-input");
    for (const text of ["", "   "]) {
      await input.fill(text);
      expect(await add.isDisabled()).toBe(true);
    }
    await input.fill(` ${host} `);
    await add.click();
    const group = page.getByTestId(`relay-${host}`);
    await group.waitFor();
    expect(argsOf(coreOps(s.sent, "relay.add")[0])).toEqual([host]);
    expect(await input.inputValue()).toBe("");
    expect(await group.locator(".status-dot").getAttribute("title")).toBe("Disconnected");
    expect((await group.locator(".relay-chip").allTextContents()).sort()).toEqual(["Alice", "Work"]);
    const dot = page.getByTestId("relay-tab").locator(".tab-dot");
    expect([await dot.getAttribute("class"), await dot.getAttribute("title")]).toEqual(["tab-dot bad", "No relays connected"]);
    await s.shot("settings-relay");

    await group.getByTestId("settings-relay-remove").click();
    await page.getByTestId("relay-list").getByText("No relay servers configured").waitFor();
    expect(await stage.call("relay.list")).toEqual([]);
    expect(await dot.getAttribute("class")).toBe("tab-dot idle");
  });

  test("DHT: status from the core, bootstrap ports, and a refused announce", async () => {
    const [s, page] = await stage.open();
    await page.getByTestId("nav-settings").click();
    await page.getByTestId("dht-tab").click();
    const status = await stage.admin.call("dht.status", []);
    const text = page.getByTestId("dht-status");
    if (status.ack) {
      await text.getByText(`Status: ${status.ack.state}`).waitFor();
      expect(await text.textContent()).toContain(`Good: ${status.ack.goodNodes ?? "-"}`);
    } else {
      await page.getByTestId("settings-error").waitFor();
      expect(await text.textContent()).toBe("Status: UnknownGood: -Dubious: -Cached: -");
    }

    const button = page.getByTestId("dht-bootstrap-button");
    await page.getByTestId("dht-bootstrap-host").fill("  ");
    expect(await button.isDisabled()).toBe(true);
    const hostField = page.getByTestId("dht-bootstrap-host");
    for (const [i, port] of ["abc", "", "7000x"].entries()) {
      await hostField.fill(" 127.0.0.1 ");
      await page.getByTestId("dht-bootstrap-port").fill(port);
      await page.getByTestId("dht-bootstrap-port").press("Enter");
      await expect.poll(() => coreOps(s.sent, "dht.bootstrap").length).toBe(i + 1);
      // A call that ends clears the host field (or shows its error): the next fill must come after.
      await expect
        .poll(async () => (await hostField.inputValue()) === "" || (await page.getByTestId("settings-error").count()) > 0)
        .toBe(true);
    }
    await expect.poll(() => coreOps(s.sent, "dht.bootstrap").map(argsOf)).toEqual([
      ["127.0.0.1", 6881],
      ["127.0.0.1", 6881],
      ["127.0.0.1", 7000],
    ]);

    if (await page.getByTestId("settings-error").count()) await page.getByTestId("settings-error").getByLabel("Dismiss").click();
    await page.getByTestId("dht-announce").click();
    const refused = await stage.admin.call("dht.announce", []);
    if (refused.err) await page.getByTestId("settings-error").getByText(refused.err.msg, { exact: false }).waitFor();
    await s.shot("settings-dht");
  });

  test("schema: the types, the identity's signers over time, and one load per page", async () => {
    const [s, page] = await stage.open();
    await page.getByTestId("nav-settings").click();
    await page.getByTestId("schema-tab").click();
    const grid = page.locator(".se-type-grid");
    await page.getByTestId("se-type-identity").waitFor();
    const ids = await grid.locator(".se-type-id").allTextContents();
    expect(ids.sort()).toEqual(["contact", "identity", "introduction", "introduction-request", "pullRoots"].sort());

    await page.getByTestId("se-type-identity").click();
    const field = page.getByTestId("se-field-signers");
    expect(await field.locator(".se-badge").textContent()).toBe("identity_signers");
    await page.getByText("Temporal History").waitFor();
    // An identity made by the dashboard's own op has its document; choosing the type again lists it.
    const [err] = await page.evaluate(() => (window as any).rpc.request("identity.create", ["Signed"]));
    expect(err).toBeNull();
    await page.getByTestId("se-type-contact").click();
    await page.getByTestId("se-type-identity").click();
    await page.locator(".se-doc-btn", { hasText: "Signed" }).click();
    const rows = page.locator(".se-temporal-row");
    await rows.first().waitFor();
    expect(await rows.first().getAttribute("class")).toBe("se-temporal-row active");
    expect(await rows.first().locator(".se-timeline").textContent()).toMatch(/^Added [A-Z][a-z]{2} \d{1,2}, \d{4}, \d{2}:\d{2} [AP]M/);
    await s.shot("settings-schema");

    await page.getByTestId("relay-tab").click();
    await page.getByTestId("schema-tab").click();
    await page.getByTestId("se-type-identity").waitFor();
    expect(coreOps(s.sent, "schema.allCapabilities")).toHaveLength(1);
  });

  test("reset: Delete All Data is refused by the backend and the view stays", async () => {
    const [s, page] = await stage.open();
    await page.getByTestId("nav-settings").click();
    await page.getByRole("tab", { name: "Reset" }).click();
    await s.shot("settings-reset");
    await page.getByTestId("settings-deleteIdentity").click();
    await expect.poll(() => coreOps(s.sent, "system.nuke").map((m) => m.args)).toEqual([["DELETE_ALL_DATA"]]);
    await stage.harness.waitForStderr("[webui:log] Nuke failed:");
    expect(await page.getByText("Danger Zone").count()).toBe(1);
    expect(await page.locator("#layout").count()).toBe(1);
  });
});
