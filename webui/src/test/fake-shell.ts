// A stand-in for the shell's page interface in unit tests: records every command, decodes what
// rpc_send carries and lets a test answer on the attached channel.
import { decodeItem, encodeItem } from "../rpc/codec";
import type { ShellApi, ShellChannel } from "../shell/ipc";

export type Sent = Record<string, any>;

export interface FakeShell {
  commands: { cmd: string; args: unknown }[];
  sent: Sent[];
  channel(): ShellChannel;
  reply(message: Record<string, unknown>): void;
  // Answers every request as it arrives; a handler returning undefined leaves it unanswered.
  respond(handler: (m: Sent) => Record<string, unknown> | Record<string, unknown>[] | undefined): void;
  uninstall(): void;
}

export function installFakeShell(): FakeShell {
  let nextId = 1;
  let current: ShellChannel | null = null;
  let handler: ((m: Sent) => Record<string, unknown> | Record<string, unknown>[] | undefined) | null = null;
  const commands: { cmd: string; args: unknown }[] = [];
  const sent: Sent[] = [];

  class Channel implements ShellChannel {
    readonly id = nextId++;
    onmessage: (m: Uint8Array) => void = () => {};
    toJSON() {
      return "__CHANNEL__:" + this.id;
    }
  }

  const fake: FakeShell = {
    commands,
    sent,
    channel: () => current!,
    reply(message) {
      current!.onmessage(encodeItem(message));
    },
    respond(h) {
      handler = h;
    },
    uninstall() {
      delete (window as any).__vornShell;
    },
  };

  const api: ShellApi = {
    Channel,
    async invoke(cmd, args) {
      commands.push({ cmd, args });
      if (cmd === "rpc_init") current = (args as { channel: ShellChannel }).channel;
      if (cmd === "rpc_send") {
        const m = decodeItem(args as Uint8Array) as Sent;
        sent.push(m);
        const answer = handler?.(m);
        if (answer) queueMicrotask(() => (Array.isArray(answer) ? answer : [answer]).forEach((a) => fake.reply(a)));
      }
      return null;
    },
  };
  (window as any).__vornShell = api;
  return fake;
}

export const flush = () => new Promise((r) => setTimeout(r, 0));
