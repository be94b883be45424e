// ConsoleMirror: copies the page's console lines, uncaught errors and unhandled rejections to
// the backend's standard error through webui_log; lines before the shell is loaded wait in a
// queue of at most 500.
import { loadShell } from "../shell/ipc";

export interface LogEntry {
  level: string;
  msg: string;
  args?: unknown[];
}

const LEVELS = ["log", "info", "warn", "error", "debug"] as const;
export const QUEUE_LIMIT = 500;

type Invoke = (cmd: string, args?: unknown) => Promise<unknown>;

function textOf(x: unknown): string {
  if (typeof x === "string") return x;
  try {
    const json = JSON.stringify(jsonSafe(x));
    if (json !== undefined) return json;
  } catch {
    // fall through to the plain text form
  }
  return String(x);
}

function toHex(bytes: Uint8Array): string {
  let s = "";
  for (const b of bytes) s += b.toString(16).padStart(2, "0");
  return s;
}

// What the log command can carry: ids as hex, bytes as {"__buf": hex}, bigints as text, errors
// as {name, message, stack}, cycles cut; otherwise the call would fail and the line be lost.
export function jsonSafe(value: unknown, seen: WeakSet<object> = new WeakSet()): unknown {
  if (typeof value === "bigint") return value.toString();
  if (typeof value === "function" || typeof value === "symbol") return String(value);
  if (value === null || typeof value !== "object") return value;
  if (value instanceof Error) return { name: value.name, message: value.message, stack: value.stack };
  if (value instanceof Uint8Array) return { __buf: toHex(value) };
  if (seen.has(value)) return "[Circular]";
  const toJSON = (value as { toJSON?: unknown }).toJSON;
  if (typeof toJSON === "function") return jsonSafe(toJSON.call(value), seen);
  seen.add(value);
  let out: unknown;
  if (Array.isArray(value)) out = value.map((v) => jsonSafe(v, seen));
  else if (value instanceof Map) out = Object.fromEntries([...value].map(([k, v]) => [String(k), jsonSafe(v, seen)]));
  else {
    const o: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) o[k] = jsonSafe(v, seen);
    out = o;
  }
  seen.delete(value);
  return out;
}

export function entryOf(level: string, args: unknown[]): LogEntry {
  const entry: LogEntry = { level, msg: textOf(args[0]) };
  if (args.length > 1) entry.args = args.slice(1).map((a) => jsonSafe(a));
  return entry;
}

export class ConsoleMirror {
  private invoke: Invoke | null = null;
  readonly queue: LogEntry[] = [];

  forward(level: string, args: unknown[]): void {
    let entry: LogEntry;
    try {
      entry = entryOf(level, args);
    } catch {
      return;
    }
    if (this.invoke) this.send(entry);
    else if (this.queue.length < QUEUE_LIMIT) this.queue.push(entry);
  }

  private send(entry: LogEntry): void {
    try {
      this.invoke!("webui_log", entry).catch(() => {});
    } catch {
      // a refused log call is not reported again
    }
  }

  attach(invoke: Invoke): void {
    this.invoke = invoke;
    for (const entry of this.queue.splice(0)) this.send(entry);
  }

  install(target: Console = console, win: Window = window, load: () => Promise<{ invoke: Invoke }> = loadShell): void {
    for (const level of LEVELS) {
      const present = target[level] as ((...a: unknown[]) => void) & { __vornMirrored?: boolean };
      if (present.__vornMirrored) continue;
      const mirrored = (...a: unknown[]) => {
        this.forward(level, a);
        present.apply(target, a);
      };
      (mirrored as typeof present).__vornMirrored = true;
      target[level] = mirrored;
    }
    win.addEventListener("error", (e: ErrorEvent) => {
      this.forward("error", [
        "uncaught: " + e.message,
        { filename: e.filename, lineno: e.lineno, colno: e.colno, error: e.error },
      ]);
    });
    win.addEventListener("unhandledrejection", (e: PromiseRejectionEvent) => {
      this.forward("error", ["unhandledrejection: " + String(e.reason), e.reason]);
    });
    load().then(
      (api) => this.attach((cmd, args) => api.invoke(cmd, args)),
      () => {},
    );
  }
}
