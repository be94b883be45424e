// The RPC client: numbers requests from 1 per instance, keeps the pending table and routes each
// reply (ack, err, sig, fin) to its request's callback.
export type Message = Record<string, unknown>;
export type Callback = (this: RequestContext, error: unknown, data: unknown, final: boolean) => void;

export interface RequestContext {
  id: number;
  cancel(): void;
  emit(data: unknown): void;
}

interface Entry {
  cb: Callback;
  context: RequestContext;
  canceled: boolean;
}

export class Client {
  private write: ((message: Message) => void) | null;
  private requests: Map<number, Entry> | null = new Map();
  id = 0;

  constructor(write: (message: Message) => void) {
    this.write = write;
  }

  private out(): (message: Message) => void {
    if (!this.write) throw new Error("Client has been destroyed");
    return this.write;
  }

  request(op: string, args?: unknown, cb?: Callback): number | null {
    const write = this.out();
    const id = ++this.id;
    const message: Message = { op };
    if (Array.isArray(args)) message.args = args;
    if (cb) {
      message.id = id;
      const context: RequestContext = {
        id,
        cancel: () => this.cancel(id),
        emit: (data: unknown) => this.out()({ sig: id, data }),
      };
      this.requests!.set(id, { cb, context, canceled: false });
    }
    write(message);
    return cb ? id : null;
  }

  requestAsync(op: string, args?: unknown): Promise<unknown> {
    return new Promise((resolve, reject) => {
      this.request(op, args, (err, data) => (err ? reject(err) : resolve(data)));
    });
  }

  messageReceived(message: Message): void {
    if (!this.requests) throw new Error("Client has been destroyed");
    const final = "err" in message || "ack" in message || "fin" in message;
    const id = (message.ack ?? message.err ?? message.sig ?? message.fin) as number;
    const entry = this.requests.get(id);
    if (!entry || !entry.cb) return;
    if ("fin" in message) {
      entry.cb.call(entry.context, null, null, true);
    } else if (entry.canceled) {
      console.log("This request is canceled. Not calling the callback.");
    } else {
      const error = "err" in message ? message.data : null;
      entry.cb.call(entry.context, error, message.data, final);
    }
    if (final) this.requests.delete(id);
  }

  send(push: unknown, data: unknown): void {
    this.out()({ push, data });
  }

  end(id: number): void {
    this.out()({ end: id });
  }

  private cancel(id: number): void {
    const entry = this.requests?.get(id);
    if (!entry) return;
    entry.canceled = true;
    this.end(id);
    setTimeout(() => {
      const still = this.requests?.get(id);
      if (still) console.warn("Canceled request has not been removed:", id, still);
    }, 1500);
  }

  destroy(): void {
    this.requests = null;
    this.write = null;
  }
}
