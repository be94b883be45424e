// RpcService: the page's one transport to the backend. Messages go out as CBOR through rpc_send;
// replies come back on the channel attached with rpc_init. Backend errors resolve as data.
import { Client, type Message } from "./client";
import { decodeItem, encodeItem } from "./codec";
import { fromIdValues, toIdValues } from "./id";
import { loadShell } from "../shell/ipc";

export interface RpcError {
  code: number;
  msg: string;
}

export type Reply<T = unknown> = [RpcError, RpcError] | [null, T] | [RpcError];

function flag(key: string): boolean {
  try {
    return typeof localStorage !== "undefined" && !!localStorage.getItem(key);
  } catch {
    return false;
  }
}

export class RpcService {
  client: Client | null = null;
  readonly host: string;
  ready = false;
  connecting = false;
  destroyed = false;
  private attached = false;

  constructor(host: string) {
    this.host = host;
  }

  async connect(): Promise<void> {
    if (this.destroyed) throw new Error("RpcService has been destroyed");
    if (this.connecting) throw new Error("Connection already in progress");
    this.connecting = true;
    try {
      await this.attachChannel();
    } catch (e) {
      this.connecting = false;
      throw e;
    }
    this.ready = true;
    this.connecting = false;
    this.attached = true;
  }

  private async attachChannel(): Promise<void> {
    const shell = await loadShell();
    const channel = new shell.Channel();
    const client = new Client((message: Message) => {
      if (flag("rpc")) console.log("> rpc frame:", message);
      void shell.invoke("rpc_send", encodeItem(message));
    });
    this.client = client;
    channel.onmessage = (raw: Uint8Array) => {
      try {
        const message = decodeItem(raw instanceof Uint8Array ? raw : new Uint8Array(raw)) as Message;
        if (flag("rpc")) console.log("< rpc frame:", message);
        client.messageReceived(message);
      } catch (e) {
        console.error("Vorn shell channel: frame decode error", e);
      }
    };
    await shell.invoke("rpc_init", { channel });
  }

  request<T = unknown>(op: string, args?: unknown[]): Promise<Reply<T>> {
    const client = this.client;
    if (!this.attached || !client) return Promise.resolve([{ code: 7, msg: "We're not connected yet." }]);
    return new Promise((resolve) => {
      client.request(op, fromIdValues(args), (err, data, final) => {
        void final;
        if (err) {
          resolve([err as RpcError, err as RpcError]);
          return;
        }
        if (flag("debug")) console.log(op, "> ", data);
        resolve([null, toIdValues(data) as T]);
      });
    });
  }

  async vorn<T = unknown>(op: string, args: unknown[] = []): Promise<[RpcError] | [null, T]> {
    const [err, data] = await this.request<T>("vorn", [op, args]);
    if (err) {
      console.log("Error:", err);
      return [err];
    }
    return [null, data as T];
  }

  requestCallback(op: string, args: unknown[] | undefined, cb: (err: unknown, data: unknown, final: boolean) => void): number {
    if (!this.client) return 0;
    return this.client.request(op, fromIdValues(args), cb) ?? 0;
  }

  cancel(_id: number): void {}

  destroy(): void {
    this.destroyed = true;
    this.ready = false;
    this.connecting = false;
    this.client?.destroy();
  }
}
