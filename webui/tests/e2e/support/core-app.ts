// An app of the core written on cbor2 alone: logs in on the core's Unix socket and makes calls,
// as an outside program would.
import { connect, type Socket } from "node:net";
import { decode, encode } from "cbor2";

type Msg = Record<string, any>;

export class CoreApp {
  private sock!: Socket;
  private buffer = Buffer.alloc(0);
  private next = 1;
  private waiters: ((m: Msg) => void)[] = [];
  private inbox: Msg[] = [];
  // Stream items of open subscriptions, by request id.
  private streams = new Map<number, unknown[]>();

  // Settles when the core closes the connection (or the test does).
  closed!: Promise<void>;

  static async open(path: string, name: string, admin: boolean, protocols = ["test"]): Promise<CoreApp> {
    const app = new CoreApp();
    const end = Date.now() + 10000;
    for (;;) {
      try {
        app.sock = await new Promise<Socket>((resolve, reject) => {
          const s = connect(path, () => resolve(s));
          s.once("error", reject);
        });
        break;
      } catch (e) {
        if (Date.now() > end) throw e;
        await new Promise((r) => setTimeout(r, 50));
      }
    }
    app.sock.on("data", (d: Buffer) => app.data(d));
    app.closed = new Promise((r) => app.sock.once("close", () => r()));
    app.sock.write("V.*");
    // A plain Uint8Array: cbor2 would write a Node Buffer through its toJSON.
    const vsid = new Uint8Array(32);
    vsid.set(new TextEncoder().encode(name).subarray(0, 32));
    app.send({ vsid, name, protocols, permissions: { admin } });
    const ready = await app.read();
    if (ready.signal !== "ready") throw new Error(`login refused: ${JSON.stringify(ready)}`);
    app.send({ ready: true });
    return app;
  }

  private data(d: Buffer): void {
    this.buffer = Buffer.concat([this.buffer, d]);
    while (this.buffer.length >= 5) {
      const n = this.buffer.readUInt32BE(1);
      if (this.buffer.length < 5 + n) break;
      const m = decode(this.buffer.subarray(5, 5 + n)) as Msg;
      this.buffer = this.buffer.subarray(5 + n);
      const stream = m.sig === undefined ? undefined : this.streams.get(Number(m.sig));
      if (stream) {
        stream.push(m.data);
        continue;
      }
      const w = this.waiters.shift();
      if (w) w(m);
      else this.inbox.push(m);
    }
  }

  private read(): Promise<Msg> {
    const m = this.inbox.shift();
    return m ? Promise.resolve(m) : new Promise((r) => this.waiters.push(r));
  }

  private send(obj: unknown): void {
    const payload = Buffer.from(encode(obj));
    const head = Buffer.alloc(5);
    head[0] = 0x20;
    head.writeUInt32BE(payload.length, 1);
    this.sock.write(Buffer.concat([head, payload]));
  }

  async call(op: string, args: unknown[]): Promise<{ ack?: any; err?: any }> {
    const id = this.next++;
    this.send({ op, args, id });
    for (;;) {
      const m = await this.read();
      if (m.ack === id) return { ack: m.data };
      if (m.err === id) return { err: m.data };
    }
  }

  // Opens a stream request; its items collect in the returned list as they arrive.
  subscribe(op: string, args: unknown[] = []): unknown[] {
    const id = this.next++;
    const items: unknown[] = [];
    this.streams.set(id, items);
    this.send({ op, args, id });
    return items;
  }

  close(): void {
    this.sock.destroy();
  }
}
