// The settings view's own state that outlives tab switches: the relay list, the core identity
// list that names relay entries, and the DHT status with its inputs and stored items.
import { useEffect, useRef, useState } from "preact/hooks";
import { CORE_AWAY, mainStore, type Rec } from "../../store/main";
import { useStore } from "../../store/use";
import type { RpcError, RpcService } from "../../rpc/service";
import { IdValue } from "../../rpc/id";
import { bootstrapPort, RELAY_HINT, relayAddressOk } from "./derive";

type Result = [RpcError] | [RpcError, RpcError] | [null, unknown];

export interface SettingsModel {
  rpc: RpcService | null;
  identities: Rec[];
  // read: whether the list shown is one the core answered (a failed first read is not "none").
  relay: { list: Rec[]; read: boolean; loading: boolean; error: string | null; input: string; hint: string | null };
  dht: { status: Rec | null; loading: boolean; error: string | null; host: string; port: string; search: string; items: Rec[]; count: number };
  setRelay(patch: Partial<SettingsModel["relay"]>): void;
  setDht(patch: Partial<SettingsModel["dht"]>): void;
  loadRelays(): Promise<void>;
  addRelay(): Promise<void>;
  removeRelay(host: string): Promise<void>;
  loadDht(): Promise<void>;
  bootstrap(): Promise<void>;
  announce(): Promise<void>;
  searchDht(): Promise<void>;
  loadItems(): Promise<void>;
}

const message = (err: RpcError | null | undefined, fallback: string) => (mainStore.getState().coreAway ? CORE_AWAY : err?.msg || fallback);

export function useSettingsModel(): SettingsModel {
  const rpc = useStore(mainStore, (s) => s.rpc);
  const away = useStore(mainStore, (s) => s.coreAway);
  const [identities, setIdentities] = useState<Rec[]>([]);
  const [relay, setRelayState] = useState<SettingsModel["relay"]>({ list: [], read: false, loading: false, error: null, input: "", hint: null });
  const [dht, setDhtState] = useState<SettingsModel["dht"]>({
    status: null, loading: false, error: null, host: "", port: "6881", search: "", items: [], count: 0,
  });
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  // Replies that land after the view closed change nothing.
  const setRelay = (patch: Partial<SettingsModel["relay"]>) => alive.current && setRelayState((r) => ({ ...r, ...patch }));
  const setDht = (patch: Partial<SettingsModel["dht"]>) => alive.current && setDhtState((d) => ({ ...d, ...patch }));
  const current = useRef({ relay, dht });
  current.current = { relay, dht };

  const core = (op: string, args: unknown[] = []): Promise<Result> => rpc!.vorn(op, args) as Promise<Result>;
  const direct = (op: string, args: unknown[] = []): Promise<Result> => rpc!.request(op, args) as Promise<Result>;

  const loadRelays = async () => {
    if (!rpc) return;
    setRelay({ loading: true, error: null });
    try {
      const [err, data] = await core("relay.list");
      if (err) setRelay({ error: message(err, "Failed to load relays") });
      else setRelay({ list: Array.isArray(data) ? (data as Rec[]) : [], read: true });
    } catch (e) {
      setRelay({ error: (e as Error)?.message || "Failed to load relays" });
    }
    setRelay({ loading: false });
  };

  const loadDht = async () => {
    if (!rpc) return;
    setDht({ loading: true, error: null });
    const [err, data] = await direct("dht.status");
    if (err) setDht({ error: message(err, "Failed to get DHT status") });
    else setDht({ status: (data as Rec) ?? null });
    setDht({ loading: false });
  };

  // Read again as the backend loses or reaches its core, so no failure outlives its cause.
  useEffect(() => {
    if (!rpc) return;
    void core("identity.list").then(([err, data]) => !err && alive.current && setIdentities(Array.isArray(data) ? (data as Rec[]) : []));
    void loadRelays();
    void loadDht();
  }, [rpc, away]);

  return {
    rpc,
    identities,
    relay,
    dht,
    setRelay,
    setDht,
    loadRelays,
    async addRelay() {
      const text = current.current.relay.input.trim();
      if (!rpc || !text) return;
      if (!relayAddressOk(text)) return void setRelay({ hint: RELAY_HINT });
      setRelay({ error: null, hint: null });
      const [err] = await core("relay.add", [text]);
      if (err) return void setRelay({ error: message(err, "Failed to add relay") });
      setRelay({ input: "" });
      await loadRelays();
    },
    async removeRelay(host) {
      if (!rpc) return;
      setRelay({ error: null });
      const [err] = await core("relay.remove", [host]);
      if (err) return void setRelay({ error: message(err, "Failed to remove relay") });
      await loadRelays();
    },
    loadDht,
    async bootstrap() {
      const { host, port } = current.current.dht;
      if (!rpc || !host.trim()) return;
      setDht({ error: null });
      const [err] = await direct("dht.bootstrap", [host.trim(), bootstrapPort(port)]);
      if (err) return void setDht({ error: message(err, "Failed to bootstrap DHT") });
      setDht({ host: "" });
      await loadDht();
    },
    async announce() {
      if (!rpc) return;
      setDht({ error: null });
      const [err] = await direct("dht.announce");
      if (err) return void setDht({ error: message(err, "Failed to announce to DHT") });
      await loadDht();
    },
    async searchDht() {
      const uid = current.current.dht.search;
      if (!rpc || !uid) return;
      setDht({ error: null });
      const [err, data] = await direct("dht.search", [IdValue.fromHex(uid)]);
      console.log("searchResult:", err, data);
      if (err) return void setDht({ error: message(err, "Failed to search DHT") });
      await loadDht();
    },
    async loadItems() {
      if (!rpc) return;
      const [err, data] = await direct("dht.mutable.list");
      if (err) return void setDht({ error: message(err, "Failed to load mutable items") });
      const d = (data as Rec) ?? {};
      setDht({ items: Array.isArray(d.items) ? d.items : [], count: typeof d.count === "number" ? d.count : 0 });
    },
  };
}
