// A vorn-backend-harness child for the browser tests: length-prefixed CBOR commands on its
// stdin, each settled by the "done" frame that echoes its seq; channel messages and stderr kept.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { decode, encode } from "cbor2";

export async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => resolve(port));
    });
  });
}

type Frame = Record<string, any>;

export class Harness {
  readonly dir = mkdtempSync(join(tmpdir(), "vorn-webui-"));
  readonly socket = join(this.dir, "core.sock");
  stderr = "";
  // Who receives each page channel's messages; a channel nobody owns drops them.
  readonly channels = new Map<number, (message: Uint8Array) => void>();
  onChannel: (channel: number, message: Uint8Array) => void = (ch, m) => this.channels.get(ch)?.(m);
  private child!: ChildProcessWithoutNullStreams;
  private buffer = Buffer.alloc(0);
  private seq = 0;
  private waiting = new Map<number, (error: string | null) => void>();
  private ready!: Promise<Frame>;
  // The core's peer port (TCP on loopback).
  port = 0;

  // Options: a command prefix the harness runs under (a namespace's nsenter), local discovery on
  // (only inside a namespace of the test's own) and the directory endpoint.
  async start(extra: string[] = [], options: { prefix?: string[]; nearby?: boolean; directory?: string } = {}): Promise<void> {
    const program = process.env.VORN_HARNESS;
    if (!program) throw new Error("VORN_HARNESS names no harness program");
    const args = [
      "--state-dir", join(this.dir, "state"), "--data-dir", join(this.dir, "data"), ...extra,
      "--", "-t", "inproc", "-t", `unix:${this.socket}`, ...(options.nearby ? [] : ["-b", "-l"]), "-p", String((this.port = await freePort())),
    ];
    // By default the directory endpoint points at a loopback port nobody serves.
    const env = { ...process.env, DIRECTORY: options.directory ?? `ws://127.0.0.1:${await freePort()}` };
    const [command, ...rest] = [...(options.prefix ?? []), program, ...args];
    this.child = spawn(command, rest, { env, stdio: ["pipe", "pipe", "pipe"] });
    this.child.stderr.on("data", (d: Buffer) => (this.stderr += d.toString()));
    let started!: (f: Frame) => void;
    let failed!: (e: Error) => void;
    this.ready = new Promise((res, rej) => ((started = res), (failed = rej)));
    this.child.on("exit", (code) => failed(new Error(`harness exited ${code}: ${this.stderr.slice(-2000)}`)));
    this.child.stdout.on("data", (d: Buffer) => {
      this.buffer = Buffer.concat([this.buffer, d]);
      while (this.buffer.length >= 4) {
        const n = this.buffer.readUInt32BE(0);
        if (this.buffer.length < 4 + n) break;
        const frame = decode(this.buffer.subarray(4, 4 + n)) as Frame;
        this.buffer = this.buffer.subarray(4 + n);
        this.frame(frame, started);
      }
    });
    const first = await this.ready;
    if (!("ready" in first)) throw new Error(`harness failed: ${JSON.stringify(first)}`);
  }

  private frame(f: Frame, started: (f: Frame) => void): void {
    if ("ready" in f || "failed" in f) started(f);
    else if ("ch" in f) this.onChannel(Number(f.ch), f.msg as Uint8Array);
    else if ("done" in f) {
      // Commands run one at a time in order, so a done without seq settles the oldest.
      const seq = f.seq === undefined ? this.waiting.keys().next().value : Number(f.seq);
      const settle = seq === undefined ? undefined : this.waiting.get(seq);
      if (seq !== undefined) this.waiting.delete(seq);
      settle?.(f.error ?? null);
    }
  }

  // One command; resolves with its error text, or null.
  command(name: string, value: unknown): Promise<string | null> {
    const seq = ++this.seq;
    // cbor2 writes a Node Buffer through its toJSON, so bytes go as a plain Uint8Array.
    const v = Buffer.isBuffer(value) ? new Uint8Array(value.buffer, value.byteOffset, value.length) : value;
    const payload = encode({ [name]: v, seq });
    const head = Buffer.alloc(4);
    head.writeUInt32BE(payload.length);
    return new Promise((resolve) => {
      this.waiting.set(seq, resolve);
      this.child.stdin.write(Buffer.concat([head, Buffer.from(payload)]));
    });
  }

  // Lines go through the shell's queue and a sanitized harness: on a loaded machine, seconds.
  async waitForStderr(pattern: RegExp | string, ms = 30000): Promise<void> {
    const end = Date.now() + ms;
    const found = () => (typeof pattern === "string" ? this.stderr.includes(pattern) : pattern.test(this.stderr));
    while (!found()) {
      if (Date.now() > end) throw new Error(`stderr never showed ${pattern}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async stop(): Promise<void> {
    if (this.child && this.child.exitCode === null) {
      const gone = new Promise((r) => this.child.once("exit", r));
      this.child.stdin.end();
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
      await gone;
      clearTimeout(timer);
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
