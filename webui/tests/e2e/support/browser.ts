// Debian's chromium through playwright-core, with a stand-in of the shell's page interface that
// forwards rpc_init, rpc_send and webui_log to the harness and records window commands.
import { chromium, type Browser, type BrowserContext, type CDPSession, type Locator, type Page } from "playwright-core";
import { inject, onTestFinished } from "vitest";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { decode, encode } from "cbor2";
import type { Harness } from "./harness";
import { CHROMIUM, CHROMIUM_ARGS } from "./chromium";

// The run's chromium when it has one (closing the Browser then only closes this file's
// contexts), else one of the file's own.
export async function launch(): Promise<Browser> {
  const shared = inject("chromium");
  if (shared) return chromium.connect(shared);
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// Window commands the page's window may call; any other shell command is refused.
export const GRANTED = ["minimize", "toggle_maximize", "is_maximized", "close", "show", "unminimize", "set_focus", "start_dragging"];

// Runs in the page before its scripts, as the shell's own script does. Channel ids continue
// over reloads (kept in the tab's session storage) and each session starts its own range, so a
// reference is never reused.
const STAND_IN = (first: number) => {
  const w = window as any;
  const channels = new Map<number, any>();
  const toBase64 = (b: Uint8Array) => {
    let s = "";
    for (let i = 0; i < b.length; i++) s += String.fromCharCode(b[i]);
    return btoa(s);
  };
  class Channel {
    id: number;
    onmessage: (m: Uint8Array) => void = () => {};
    constructor() {
      this.id = Number(sessionStorage.getItem("__vornNextChannel") ?? first);
      sessionStorage.setItem("__vornNextChannel", String(this.id + 1));
      channels.set(this.id, this);
    }
    toJSON() {
      return "__CHANNEL__:" + this.id;
    }
  }
  function invoke(cmd: string, args?: unknown): Promise<unknown> {
    let msg: string;
    try {
      if (args instanceof ArrayBuffer) args = new Uint8Array(args);
      msg = ArrayBuffer.isView(args)
        ? JSON.stringify({ cmd, raw: toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) })
        : JSON.stringify(args === undefined ? { cmd } : { cmd, args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return w.__vornForward(msg).then((answer: { ok?: unknown; err?: string }) => {
      if ("err" in answer) throw answer.err;
      return answer.ok;
    });
  }
  function deliver(id: number, text: string) {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    channels.get(id)?.onmessage(out);
  }
  const install = () =>
    Object.defineProperty(window, "__vornShell", { value: Object.freeze({ invoke, Channel, __deliver: deliver }), enumerable: false });
  // A test may hold the interface back to see what the page does before it exists.
  if (w.__vornHoldShell) w.__vornReleaseShell = install;
  else install();
};

// Resolves once the element's own animations (a toast sliding in) have ended.
export async function still(element: Locator): Promise<void> {
  await element.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
}

export interface ShellLog {
  window: string[];
  refused: string[];
  commands: { cmd: string; args?: unknown }[];
}

// A copy cbor2 encodes as it was decoded: it would write a Node Buffer through its toJSON.
function plain(x: unknown): unknown {
  if (ArrayBuffer.isView(x)) return new Uint8Array(x.buffer.slice(x.byteOffset, x.byteOffset + x.byteLength));
  if (Array.isArray(x)) return x.map(plain);
  if (x && typeof x === "object" && Object.getPrototypeOf(x) === Object.prototype)
    return Object.fromEntries(Object.entries(x).map(([k, v]) => [k, plain(v)]));
  return x;
}

let sessions = 0;

export class Session {
  private readonly firstChannel = ++sessions * 1000;
  readonly log: ShellLog = { window: [], refused: [], commands: [] };
  // Every message the page handed to rpc_send, decoded here with cbor2.
  readonly sent: Record<string, any>[] = [];
  maximized = false;
  holdReplies = false;
  // Every message the backend sent this page, decoded.
  readonly received: Record<string, any>[] = [];
  // The channel each sent and received message went on: a page that connects again starts a new
  // client on a new channel, whose ids count from 1 again.
  private readonly channelOf = new WeakMap<object, number>();
  // Core ops (through the passthrough) answered here with this data instead of by the backend.
  readonly fakeCore = new Map<string, unknown>();
  // The backend's own ops answered here, from their args, instead of by the backend.
  readonly fakeOps = new Map<string, (args: any[]) => unknown>();
  // The backend's own ops answered here with an error of this message.
  readonly failOps = new Map<string, string>();
  private channel = 0;
  private held: (() => Promise<void>)[] = [];
  // Replies to requests of these ops wait for releaseOp; every other reply still goes out.
  private heldOps = new Map<string, (() => Promise<void>)[]>();
  // Acks of these ops reach the page with their data passed through the function.
  readonly rewrites = new Map<string, (data: any) => unknown>();
  private delivery: Promise<unknown> = Promise.resolve();
  context!: BrowserContext;
  page!: Page;
  private devtools?: Promise<CDPSession>;

  constructor(private harness: Harness) {}

  async open(browser: Browser, options: { userAgent?: string; width?: number; holdShell?: boolean } = {}): Promise<Page> {
    this.context = await browser.newContext({
      userAgent: options.userAgent,
      viewport: { width: options.width ?? 1200, height: 800 },
    });
    this.page = await this.context.newPage();
    // A page a test opened closes when the test ends: left open, it keeps its renderer busy to
    // the end of the file. One opened before the tests (in beforeAll) stays for all of them.
    try {
      onTestFinished(() => this.close());
    } catch {
      // opened outside a test
    }
    if (options.holdShell) await this.page.addInitScript(() => ((window as any).__vornHoldShell = true));
    await this.page.exposeFunction("__vornForward", (msg: string) => this.forward(JSON.parse(msg)));
    await this.page.addInitScript(STAND_IN, this.firstChannel);
    return this.page;
  }

  // Messages of one of this page's channels, in order, unless replies are held.
  private own(ch: number): void {
    this.channel = ch;
    this.harness.channels.set(ch, (incoming) => {
      const bytes = this.rewritten(incoming, ch);
      try {
        const m = decode(bytes) as Record<string, any>;
        this.channelOf.set(m, ch);
        this.received.push(m);
      } catch {
        // the page reports what it cannot decode
      }
      const send = async () => {
        const b64 = Buffer.from(bytes).toString("base64");
        this.delivery = this.delivery
          .then(() => this.page.evaluate(([c, t]) => (window as any).__vornShell?.__deliver(c, t), [ch, b64] as const))
          .catch(() => {});
        await this.delivery;
      };
      const parked = this.heldOps.get(this.opOf(bytes, ch));
      if (parked) parked.push(send);
      else if (this.holdReplies) this.held.push(send);
      else void send();
    });
  }

  // The op a reply answers ("vorn" calls by their core op), or "" when it answers none we sent.
  private opOf(bytes: Uint8Array, ch: number): string {
    let id: unknown;
    try {
      const m = decode(bytes) as Record<string, unknown>;
      id = m.ack ?? m.err;
    } catch {
      return "";
    }
    const req = id === undefined ? undefined : this.sent.find((m) => this.channelOf.get(m) === ch && Number(m.id) === Number(id));
    return req ? (req.op === "vorn" ? String(req.args?.[0]) : String(req.op)) : "";
  }

  private rewritten(bytes: Uint8Array, ch: number): Uint8Array {
    const rewrite = this.rewrites.get(this.opOf(bytes, ch));
    if (!rewrite) return bytes;
    const m = decode(bytes) as Record<string, any>;
    return "ack" in m ? encode({ ack: m.ack, data: plain(rewrite(m.data)) }) : bytes;
  }

  // The reply to a message the page sent, once it came: on the same channel, with its id.
  replyTo(request: Record<string, any>): Record<string, any> | undefined {
    const ch = this.channelOf.get(request);
    return this.received.find((m) => this.channelOf.get(m) === ch && (m.ack === request.id || m.err === request.id));
  }

  holdOp(op: string): void {
    this.heldOps.set(op, []);
  }

  // Replies to op held so far go out in order; later ones go out at once.
  async releaseOp(op: string): Promise<void> {
    const parked = this.heldOps.get(op) ?? [];
    this.heldOps.delete(op);
    for (const send of parked) await send();
  }

  // Resolves once every message received so far is in the page and the page has had a turn of
  // its own after the last: what it does on a reply has then been done.
  async settled(): Promise<void> {
    await this.delivery;
    await this.page.evaluate(() => new Promise((r) => setTimeout(r)));
  }

  // Replies held so far go out in order, and later ones at once.
  async release(): Promise<void> {
    this.holdReplies = false;
    for (const send of this.held.splice(0)) await send();
  }

  private async forward(m: { cmd: string; args?: any; raw?: string }): Promise<{ ok?: unknown; err?: string }> {
    this.log.commands.push({ cmd: m.cmd, args: m.args });
    const window = /^plugin:window\|(.+)$/.exec(m.cmd);
    if (window) {
      if (!GRANTED.includes(window[1])) {
        this.log.refused.push(window[1]);
        return { err: `${m.cmd} not allowed on window "main"` };
      }
      this.log.window.push(window[1]);
      if (window[1] === "toggle_maximize") this.maximized = !this.maximized;
      return { ok: window[1] === "is_maximized" ? this.maximized : null };
    }
    let error: string | null;
    if (m.cmd === "rpc_init") {
      const ref = /^__CHANNEL__:(\d+)$/.exec(String(m.args?.channel));
      if (!ref) return { err: "invalid channel argument" };
      this.own(Number(ref[1]));
      error = await this.harness.command("init", Number(ref[1]));
    } else if (m.cmd === "rpc_send") {
      const sent = m.raw !== undefined ? (decode(Buffer.from(m.raw, "base64")) as Record<string, any>) : undefined;
      if (sent) {
        this.channelOf.set(sent, this.channel);
        this.sent.push(sent);
      }
      if (sent?.op === "vorn" && this.fakeCore.has(sent.args?.[0])) {
        this.harness.onChannel(this.channel, encode({ ack: sent.id, data: this.fakeCore.get(sent.args[0]) }));
        return { ok: null };
      }
      const failure = sent && this.failOps.get(sent.op);
      if (failure !== undefined) {
        this.harness.onChannel(this.channel, encode({ err: sent!.id, data: { code: 500, msg: failure } }));
        return { ok: null };
      }
      const fake = sent && this.fakeOps.get(sent.op);
      if (fake) {
        this.harness.onChannel(this.channel, encode({ ack: sent!.id, data: fake(sent!.args ?? []) }));
        return { ok: null };
      }
      error = await this.harness.command(m.raw !== undefined ? "send" : "sendJson", m.raw !== undefined ? Buffer.from(m.raw, "base64") : JSON.stringify(m.args));
    } else if (m.cmd === "webui_log") {
      error = await this.harness.command("log", m.raw !== undefined ? Buffer.from(m.raw, "base64") : JSON.stringify(m.args ?? null));
    } else {
      this.log.refused.push(m.cmd);
      return { err: `command ${m.cmd} not found` };
    }
    return error === null ? { ok: null } : { err: error };
  }

  // Straight from chromium's compositor, with the caret hidden as playwright's own screenshot
  // hides it, which settled the page around each shot at four times the cost on two busy cores.
  async shot(name: string): Promise<string> {
    const dir = process.env.VORN_SHOTS ?? join(process.cwd(), "webui-shots");
    mkdirSync(dir, { recursive: true });
    const path = join(dir, `${name}.png`);
    this.devtools ??= this.context.newCDPSession(this.page);
    const cdp = await this.devtools;
    await this.page.evaluate(() => {
      const style = document.documentElement.appendChild(document.createElement("style"));
      style.id = "__vorn-shot";
      style.textContent = "* { caret-color: transparent !important; }";
    });
    const { data } = await cdp.send("Page.captureScreenshot", { format: "png" });
    await this.page.evaluate(() => document.getElementById("__vorn-shot")?.remove());
    writeFileSync(path, Buffer.from(data, "base64"));
    return path;
  }

  async close(): Promise<void> {
    await (await this.devtools)?.detach().catch(() => {});
    await this.context?.close();
  }
}
