// DirectoryModel: the People view's link to the global directory: last search, its error and
// the connection mark. Failures are kept as text for the directory section, never thrown.
import { useEffect, useMemo, useState } from "preact/hooks";
import { IdValue } from "../../rpc/id";
import type { RpcService } from "../../rpc/service";
import type { Rec } from "../../store/main";

export interface DirectoryState {
  entries: Rec[];
  searchLoading: boolean;
  error: string | null;
  connected: boolean | null;
}

type Rpc = Pick<RpcService, "request">;

// The answer to every directory call while the link reports no connection, instead of a request
// that would wait out the time limit.
export const DIRECTORY_UNREACHABLE = "The directory can't be reached right now";

export class DirectoryModel {
  state: DirectoryState = { entries: [], searchLoading: false, error: null, connected: null };
  private listeners = new Set<() => void>();

  constructor(private rpc: Rpc | null) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private update(patch: Partial<DirectoryState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  // The reply's data, or the text to show: its msg, else the fallback (also for a failed call).
  private async call(op: string, args: unknown[], fallback: string): Promise<{ data: unknown } | { error: string }> {
    try {
      const [err, data] = await this.rpc!.request(op, args);
      return err ? { error: err.msg || fallback } : { data };
    } catch {
      return { error: fallback };
    }
  }

  // Each call first asks the link: the mark may be a poll old, and a request over a link that is
  // down would only time out.
  private async linkUp(): Promise<boolean> {
    await this.pollStatus();
    return this.state.connected === true;
  }

  // The call's reply, or the unreachable sentence without sending it while the link is down.
  private async reach(op: string, args: unknown[], fallback: string): Promise<{ data: unknown } | { error: string }> {
    if (!(await this.linkUp())) return { error: DIRECTORY_UNREACHABLE };
    return this.call(op, args, fallback);
  }

  async checkPublishStatus(uid: IdValue): Promise<void> {
    if (!this.rpc) return;
    const r = await this.reach("directory.find", [uid], "Failed to check publish status");
    this.update({ error: "error" in r ? r.error : null });
  }

  publish(uid: IdValue): Promise<boolean> {
    return this.changeListing("directory.publish", uid, "Failed to publish to directory");
  }

  unpublish(uid: IdValue): Promise<boolean> {
    return this.changeListing("directory.unpublish", uid, "Failed to unpublish from directory");
  }

  // Publish or withdraw; on success the listing is checked again before the answer.
  private async changeListing(op: string, uid: IdValue, fallback: string): Promise<boolean> {
    if (!this.rpc) return false;
    this.update({ error: null });
    const r = await this.reach(op, [uid], fallback);
    if ("error" in r) {
      this.update({ error: r.error });
      return false;
    }
    await this.checkPublishStatus(uid);
    return true;
  }

  async search(query: string): Promise<void> {
    if (!this.rpc) return;
    if (!query.trim()) {
      this.update({ entries: [] });
      return;
    }
    this.update({ searchLoading: true, error: null });
    const r = await this.reach("directory.find", [query], "Search failed");
    if ("error" in r) this.update({ searchLoading: false, error: r.error, ...(r.error === DIRECTORY_UNREACHABLE ? { entries: [] } : {}) });
    else this.update({ searchLoading: false, entries: Array.isArray(r.data) ? (r.data as Rec[]) : [] });
  }

  async sendContactRequest(uid: IdValue, entry: Rec): Promise<boolean> {
    if (!this.rpc) return false;
    const r = await this.reach("directory.friendRequest", [uid, entry], "Failed to send contact request");
    this.update({ error: "error" in r ? r.error : null });
    return !("error" in r);
  }

  // Whether the identity is listed; a failed call counts as not.
  async isPublished(uid: IdValue): Promise<boolean> {
    if (!this.rpc) return false;
    const r = await this.reach("directory.find", [uid], "");
    return "data" in r && !isEmpty(r.data);
  }

  async pollStatus(): Promise<void> {
    if (!this.rpc) return;
    const r = await this.call("directory.status", [], "");
    this.update({ connected: "data" in r && (r.data as Rec | null)?.connected === true });
  }

  clearError(): void {
    this.update({ error: null });
  }
}

function isEmpty(data: unknown): boolean {
  if (data === null || data === undefined) return true;
  if (Array.isArray(data)) return data.length === 0;
  if (typeof data === "object" && !(data instanceof Uint8Array) && !(data instanceof IdValue)) return Object.keys(data).length === 0;
  return false;
}

export const DIRECTORY_POLL_MS = 10000;

// One model per mounted view; its status poll runs while the view is mounted.
export function useDirectoryModel(rpc: Rpc | null): [DirectoryModel, DirectoryState] {
  const model = useMemo(() => new DirectoryModel(rpc), [rpc]);
  const [state, setState] = useState(model.state);
  useEffect(() => {
    setState(model.state);
    const off = model.subscribe(() => setState(model.state));
    void model.pollStatus();
    const timer = setInterval(() => void model.pollStatus(), DIRECTORY_POLL_MS);
    return () => {
      clearInterval(timer);
      off();
    };
  }, [model]);
  return [model, state];
}
