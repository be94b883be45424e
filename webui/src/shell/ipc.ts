// The one reader of the shell's page interface (window.__vornShell): command calls, the reply
// channel type and the window commands the chrome uses.
export interface ShellChannel {
  readonly id: number;
  onmessage: (message: Uint8Array) => void;
  toJSON(): string;
}

export interface ShellApi {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  Channel: new () => ShellChannel;
}

declare global {
  interface Window {
    __vornShell?: ShellApi;
  }
}

let loading: Promise<ShellApi> | null = null;

// The shell injects its interface before the page's scripts run; where it comes later the page
// waits for it (its console lines queue meanwhile).
export function loadShell(): Promise<ShellApi> {
  if (typeof window !== "undefined" && window.__vornShell) return Promise.resolve(window.__vornShell);
  loading ??= new Promise((resolve) => {
    const look = () => (window.__vornShell ? resolve(window.__vornShell) : setTimeout(look, 25));
    look();
  });
  return loading;
}

export function shellPresent(): boolean {
  return typeof window !== "undefined" && window.__vornShell !== undefined;
}

export type WindowCommand =
  | "minimize"
  | "toggle_maximize"
  | "is_maximized"
  | "close"
  | "show"
  | "unminimize"
  | "set_focus";

export async function windowCommand(cmd: WindowCommand): Promise<unknown> {
  const api = await loadShell();
  return api.invoke(`plugin:window|${cmd}`);
}

export const DRAG_REGION = { "data-vorn-drag-region": "" } as const;
