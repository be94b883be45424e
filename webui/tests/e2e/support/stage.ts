// One dashboard harness, the built page and chromium for a test file, with an outside admin app
// that checks the core; pages open on the main layout with the identity it made.
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { spawn, type ChildProcess } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createHash, randomBytes } from "node:crypto";
import type { Browser, Locator, Page } from "playwright-core";
import { freePort, Harness } from "./harness";
import { launch, Session } from "./browser";
import { servePage } from "./serve";
import { CoreApp } from "./core-app";
import { decode, encode } from "cbor2";

export const hex = (b: Uint8Array) => Buffer.from(b).toString("hex");
export const bytes = (h: string) => new Uint8Array(Buffer.from(h, "hex"));

// What a test file of its own setting needs: the built page served, chromium, and a harness
// started with these arguments.
export class Rig {
  harness = new Harness();
  browser!: Browser;
  site!: { url: string; close(): Promise<void> };

  async up(args: string[]): Promise<void> {
    const dist = process.env.VORN_DIST ?? "";
    if (!existsSync(`${dist}/index.html`)) throw new Error(`no built page in VORN_DIST (${dist})`);
    this.site = await servePage(dist);
    this.browser = await launch();
    await this.harness.start(args);
  }

  async stop(): Promise<void> {
    await this.browser?.close();
    await this.harness.stop();
    await this.site?.close();
  }
}

export class Stage extends Rig {
  admin!: CoreApp;
  own = ""; // hex uid of the identity the page shows
  ownKey = new Uint8Array(); // its first signer's public key
  private sessions: Session[] = [];

  async start(identity: string): Promise<void> {
    await this.up(["--dashboard"]);
    this.admin = await CoreApp.open(this.harness.socket, "checker", true);
    const made = await this.call("identity.create", [identity]);
    this.own = hex(made.uid);
    this.ownKey = signerKey(made);
  }

  // A core call by the outside admin app; throws on an error reply.
  async call(op: string, args: unknown[] = []): Promise<any> {
    const r = await this.admin.call(op, args);
    if (r.err) throw new Error(`${op}: ${JSON.stringify(r.err)}`);
    return r.ack;
  }

  // A contact of `luid` made from a bare identity document: a fresh key and its uid.
  async addContact(luid: string, name: string): Promise<string> {
    const pubkey = new Uint8Array(randomBytes(32));
    const uid = new Uint8Array(createHash("sha256").update(pubkey).digest());
    await importContact(this.admin, luid, { uid, name, signers: [{ pubkey }], hosts: [] });
    return hex(uid);
  }

  // An identity made through the dashboard, so it has its document: its hash in hexadecimal.
  async madeByDashboard(name: string): Promise<string> {
    const [, page] = await this.open();
    const [err, made] = await page.evaluate((n) => (window as any).rpc.request("identity.create", [n]), name);
    if (err) throw new Error(JSON.stringify(err));
    return made.hash;
  }

  // `before` runs on the page before it loads (a clock to install).
  async open(before?: (page: Page) => Promise<void>): Promise<[Session, Page]> {
    const s = new Session(this.harness);
    this.sessions.push(s);
    const page = await s.open(this.browser);
    await before?.(page);
    await page.goto(this.site.url);
    await page.locator("#layout").waitFor();
    return [s, page];
  }

  async stop(): Promise<void> {
    for (const s of this.sessions) await s.close().catch(() => {});
    this.admin?.close();
    await super.stop();
  }
}

async function checked(app: CoreApp, op: string, args: unknown[]): Promise<any> {
  const r = await app.call(op, args);
  if (r.err) throw new Error(`${op}: ${JSON.stringify(r.err)}`);
  return r.ack;
}

// The document inspector once its reply is drawn. Its first drawing says "Loading...", so that
// text's absence means something only once the dialog is there.
export async function inspectorLoaded(page: Page): Promise<Locator> {
  const dialog = page.getByTestId("document-inspector");
  await dialog.waitFor();
  await dialog.getByText("Loading...").waitFor({ state: "detached" });
  return dialog;
}

// Imports an identity document into the core behind `app` and makes it a contact of `luid`.
export async function importContact(app: CoreApp, luid: string, doc: Record<string, unknown>): Promise<void> {
  await checked(app, "identity.contact.import", [encode(doc)]);
  await checked(app, "identity.contact.add", [bytes(luid), doc.uid]);
}

// The first signer's public key in the genesis document an "identity.create" reply carries.
export function signerKey(made: { data: Uint8Array }): Uint8Array {
  const genesis = decode(new Uint8Array(made.data)) as { signers: { pubkey: Uint8Array }[] };
  return new Uint8Array(genesis.signers[0].pubkey);
}

// What another core needs to reach an identity of the core behind `app` at a loopback port.
export async function reachable(app: CoreApp, uid: string, pubkey: Uint8Array, name: string, port: number): Promise<Record<string, unknown>> {
  const host = await checked(app, "host.get", []);
  // A plain copy: cbor2 writes a Node Buffer through its toJSON.
  const hid = new Uint8Array(host.hid);
  return { uid: bytes(uid), name, signers: [{ pubkey }], hosts: [{ host_id: hid, transports: [`vorn://127.0.0.1:${port}`] }] };
}

// A second vorn-core alone on loopback in its own folder, with an admin app and one identity.
export class OtherCore {
  dir = mkdtempSync(join(tmpdir(), "vorn-other-"));
  socket = join(this.dir, "core.sock");
  port = 0;
  app!: CoreApp;
  uid = "";
  key = new Uint8Array();
  private child!: ChildProcess;

  async start(name: string): Promise<void> {
    await this.resume();
    const made = await checked(this.app, "identity.create", [name]);
    this.uid = hex(made.uid);
    this.key = signerKey(made);
  }

  // The core started (again) on its folder, socket and port, with its admin app logged in.
  async resume(): Promise<void> {
    const program = process.env.VORN_CORE;
    if (!program) throw new Error("VORN_CORE names no core program");
    this.port ||= await freePort();
    this.child = spawn(program, ["-b", "-l", "-p", String(this.port), "-t", `unix:${this.socket}`], { cwd: this.dir, stdio: "ignore" });
    this.app = await CoreApp.open(this.socket, "other-admin", true);
  }

  // The core stopped; its folder stays for resume. A core a signal ended has no exit code, and
  // waiting for its exit again would wait for good.
  async halt(): Promise<void> {
    this.app?.close();
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      const gone = new Promise((r) => this.child.once("exit", r));
      this.child.kill("SIGTERM");
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 3000);
      await gone;
      clearTimeout(timer);
    }
  }

  async stop(): Promise<void> {
    await this.halt();
    rmSync(this.dir, { recursive: true, force: true });
  }
}
