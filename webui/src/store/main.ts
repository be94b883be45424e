// MainStore: the page's backend state. Connects at start, follows the "signals" stream and
// offers the actions views call; errors are logged and leave the state as it was.
import { createStore } from "zustand/vanilla";
import { immer } from "zustand/middleware/immer";
import { enableMapSet } from "immer";
import { RpcService, type RpcError } from "../rpc/service";
import { hexOf, sameId, type IdValue } from "../rpc/id";
import { encodeItem, isJoinMeta } from "../rpc/codec";
import { bringWindowToFront } from "../chrome/platform";

enableMapSet();

type Id = IdValue | Uint8Array;
export type Rec = Record<string, any>;

export interface Health {
  status: string;
  message: string;
  db: string;
  vorn: string;
  store: string;
  webserver: string;
  [key: string]: unknown;
}

// What a list shows while the core behind the backend is away: what it last read, and this.
export const CORE_AWAY = "The core can't be reached right now. This is what it last said; the page reads again when it is back.";

// Identity records as the People view last read them, with each own identity's contacts: a view
// shown again while the core is away shows these, not nothing.
export interface PeopleRead {
  read: boolean; // whether the records are a list the backend answered at all
  records: Rec[];
  contactsBy: Map<string, Set<string>>;
}

export type JoinStatus = "idle" | "searching" | "requesting" | "waiting" | "success" | "error";

export interface MainState {
  ready: boolean;
  connecting: boolean;
  health: Health;
  rpc: RpcService | null;
  identity: Rec | null;
  // Whether the core's identity list was read since the page loaded: a core that cannot be
  // reached is not a user without an identity.
  identityKnown: boolean;
  // The backend lost its core (its "core.connected" false, or the identity list unanswered)
  // and has not reached it again: failed reads meanwhile say so.
  coreAway: boolean;
  people: PeopleRead & { keep(read: Partial<PeopleRead>): void };
  contacts: Rec[];
  contactMap: Map<string, Rec>;
  onlineStatus: Map<string, boolean>;
  document: { lastUpdate: number; change(): void };
  apps: {
    list: Rec[];
    // Why the last read of the list failed; null once one succeeds. A failed read is no list.
    error: string | null;
    peers: Map<string, unknown>;
    contactSettings: Map<string, unknown>;
    refresh(): Promise<void>;
    remove(vsid: Id): Promise<string | null>;
    refreshPeers(vsid: Id): Promise<void>;
    getContactSettings(vsid: Id, uid: Id): Promise<unknown>;
    setContactSettings(vsid: Id, uid: Id, settings: unknown): Promise<string | null>;
  };
  transfer: { upload: { active: Rec }; download: { active: Rec }; list(): Promise<void> };
  contactRequest: {
    list: Rec[];
    // Set by the first list read: requests there before it were there when the page came.
    read: boolean;
    pendingJoinRequest: Rec | null;
    refresh(): Promise<void>;
    accept(luid: Id, ruid: Id): Promise<boolean>;
    decline(luid: Id, ruid: Id): Promise<boolean>;
    checkForJoinRequests(): void;
    clearJoinRequest(): void;
  };
  adminRequest: {
    pending: Rec | null;
    handleRequest(request: Rec): void;
    // Resolves null once granted, else the reason; the request then stays pending.
    grant(uid: Id): Promise<string | null>;
    cancel(reason?: string): Promise<void>;
  };
  introduction: {
    requests: Rec[];
    refresh(): Promise<void>;
    create(a: unknown, b: unknown, c: unknown): Promise<unknown>;
    accept(id: unknown): Promise<void>;
    decline(id: unknown): Promise<void>;
  };
  discovery: { local: { list: Rec[]; refresh(): Promise<void>; contactRequest(luid: Id, entry: Rec): Promise<boolean> } };
  joinMode: { activeIdentity: string | null; enable(uid: Id): Promise<void>; disable(uid: Id): Promise<void> };
  joinIdentity: {
    status: JoinStatus;
    tempUid: Id | null;
    targetIdentity: Rec | null;
    error: string | null;
    start(): Promise<void>;
    sendRequest(entry: Rec): Promise<void>;
    checkCompletion(): void;
    cancel(): Promise<void>;
  };
  connections: { list: Rec[]; error: string | null; refresh(): Promise<void> };
  backend: { socket: string; host: string; init(location?: { protocol: string; host: string; origin: string }): void; imgSrc(hash: Id | string, options?: { size?: string }): string };
  connect(): Promise<void>;
  updateIdentity(): Promise<void>;
  // Resolves null once the identity exists, else the text to show.
  createIdentity(name: string): Promise<string | null>;
  deleteIdentity(): Promise<void>;
  updatePeerStatus(): Promise<void>;
  handleSignal(item: unknown): void;
}

export interface SignalRecord {
  timestamp: number;
  message: string;
}

declare global {
  interface Window {
    rpc?: RpcService;
    receivedSignals?: SignalRecord[];
    signalSubscriptionStatus?: string;
  }
}

export const initialHealth = (): Health => ({
  status: "connecting",
  message: "Connecting to backend...",
  db: "connecting",
  vorn: "initializing",
  store: "initializing",
  webserver: "starting",
});

function noData(x: unknown): boolean {
  return x === undefined || x === false || x === 0 || x === null || x === "";
}

export function createMainStore(hooks: { toFront?: () => Promise<void> } = {}) {
  const toFront = hooks.toFront ?? bringWindowToFront;
  return createStore<MainState>()(
    immer((set, get) => {
      const rpc = () => get().rpc;
      // The join road's start while it runs: a request chosen meanwhile waits for its identity.
      let starting: Promise<void> = Promise.resolve();
      const startJoin = async () => {
        const r = rpc();
        if (!r) return;
        set((s) => {
          s.joinIdentity.status = "searching";
          s.joinIdentity.error = null;
          s.joinIdentity.targetIdentity = null;
        });
        const [, list] = await r.vorn<Rec[]>("identity.list", []);
        let uid: Id | undefined = ((list as Rec[]) ?? []).find((x) => x.name === "_join_temp" && x.privkey)?.uid;
        if (!uid) {
          const [err, created] = await r.vorn<Rec>("identity.create", ["_join_temp"]);
          if (err) {
            set((s) => {
              s.joinIdentity.status = "error";
              s.joinIdentity.error = "Failed to create temporary identity";
            });
            return;
          }
          uid = (created as Rec).uid;
        }
        set((s) => {
          s.joinIdentity.tempUid = uid ?? null;
        });
        await get().discovery.local.refresh();
        await get().updateIdentity();
      };

      return {
        ready: false,
        connecting: false,
        health: initialHealth(),
        rpc: null,
        identity: null,
        identityKnown: false,
        coreAway: false,
        people: {
          read: false,
          records: [],
          contactsBy: new Map(),
          keep(read) {
            set((s) => {
              if (read.records) {
                s.people.records = read.records;
                s.people.read = true;
              }
              if (read.contactsBy) s.people.contactsBy = read.contactsBy;
            });
          },
        },
        contacts: [],
        contactMap: new Map(),
        onlineStatus: new Map(),
        document: {
          lastUpdate: 0,
          change() {
            set((s) => {
              s.document.lastUpdate = Date.now();
            });
          },
        },
        apps: {
          list: [],
          error: null,
          peers: new Map(),
          contactSettings: new Map(),
          async refresh() {
            const r = rpc();
            if (!r) return;
            const [err, data] = await r.vorn<Rec[]>("app.list", []);
            set((s) => {
              s.apps.error = err ? err.msg || "Failed to load apps" : null;
              if (!err) s.apps.list = (data as Rec[]) ?? [];
            });
          },
          async remove(vsid) {
            const r = rpc();
            if (!r) return null;
            const [err] = await r.vorn("app.remove", [vsid]);
            if (err) return err.msg || "Failed to remove app";
            await get().apps.refresh();
            return null;
          },
          async refreshPeers(vsid) {
            const r = rpc();
            if (!r) return;
            const [err, data] = await r.vorn("app.peers", [vsid]);
            set((s) => {
              if (err) s.apps.error = err.msg || "Failed to load the app's peers";
              else s.apps.peers.set(hexOf(vsid)!, data);
            });
          },
          async getContactSettings(vsid, uid) {
            const r = rpc();
            if (!r) return null;
            const [err, data] = await r.vorn("app.getContacts", [vsid, uid]);
            if (err) return null;
            set((s) => {
              s.apps.contactSettings.set(`${hexOf(vsid)}:${hexOf(uid)}`, data);
            });
            return data;
          },
          async setContactSettings(vsid, uid, settings) {
            const r = rpc();
            if (!r) return "Not connected";
            const [err] = await r.vorn("app.setContacts", [vsid, uid, settings]);
            if (err) return err.msg || "Failed to update contact visibility";
            set((s) => {
              s.apps.contactSettings.set(`${hexOf(vsid)}:${hexOf(uid)}`, settings);
            });
            return null;
          },
        },
        transfer: {
          upload: { active: {} },
          download: { active: {} },
          async list() {
            const r = rpc();
            if (!r) return;
            const [err, data] = await r.request<Rec>("transfer.list", []);
            if (err) return;
            set((s) => {
              s.transfer.download.active = (data as Rec) ?? {};
            });
          },
        },
        contactRequest: {
          list: [],
          read: false,
          pendingJoinRequest: null,
          async refresh() {
            const r = rpc();
            if (!r) return;
            const [err, data] = await r.vorn<Rec[]>("identity.contact.request.list", []);
            if (err) return;
            set((s) => {
              s.contactRequest.list = (data as Rec[]) ?? [];
              s.contactRequest.read = true;
            });
          },
          async accept(luid, ruid) {
            const r = rpc();
            if (!r) return false;
            const [err] = await r.vorn("identity.contact.request.accept", [luid, ruid]);
            if (err) return false;
            await get().contactRequest.refresh();
            await get().updateIdentity();
            return true;
          },
          async decline(luid, ruid) {
            const r = rpc();
            if (!r) return false;
            const [err] = await r.vorn("identity.contact.request.decline", [luid, ruid]);
            if (err) return false;
            await get().contactRequest.refresh();
            return true;
          },
          checkForJoinRequests() {
            const request = get().contactRequest.list.find((r) => isJoinMeta(r.meta));
            if (request)
              set((s) => {
                s.contactRequest.pendingJoinRequest = request;
              });
          },
          clearJoinRequest() {
            set((s) => {
              s.contactRequest.pendingJoinRequest = null;
            });
          },
        },
        adminRequest: {
          pending: null,
          handleRequest(request) {
            set((s) => {
              s.adminRequest.pending = request;
            });
          },
          async grant(uid) {
            const r = rpc();
            const pending = get().adminRequest.pending;
            if (!r || !pending) return "No request is waiting";
            const [err, granted] = await r.vorn("app.grantIdentity", [pending.appId, uid]);
            // The core answers false when it refuses (no such app, identity slots full).
            if (err || granted === false) {
              console.log("Failed to grant identity:", err ?? granted);
              return err ? err.msg || "Unknown error" : "the core refused it (the app may hold all the identities it can)";
            }
            await r.vorn("admin.response", [pending.id, true]);
            set((s) => {
              s.adminRequest.pending = null;
            });
            return null;
          },
          async cancel(reason) {
            const r = rpc();
            const pending = get().adminRequest.pending;
            if (!r || !pending) return;
            await r.vorn("admin.response", [pending.id, false, reason || "User cancelled"]);
            set((s) => {
              s.adminRequest.pending = null;
            });
          },
        },
        introduction: {
          requests: [],
          async refresh() {
            const r = rpc();
            if (!r) return;
            const [err, data] = await r.request<Rec[]>("introduction.requests", []);
            if (err) return;
            set((s) => {
              s.introduction.requests = (data as Rec[]) ?? [];
            });
          },
          async create(a, b, c) {
            const r = rpc();
            if (!r) return null;
            const [err, data] = await r.request("introduction.create", [a, b, c]);
            if (err) {
              console.log("Failed to create introduction:", err);
              return null;
            }
            await get().introduction.refresh();
            return data;
          },
          async accept(id) {
            const r = rpc();
            if (!r) return;
            const [err] = await r.request("introduction.accept", [id]);
            if (err) console.log("Failed to accept introduction:", err);
            else await get().introduction.refresh();
          },
          async decline(id) {
            const r = rpc();
            if (!r) return;
            const [err] = await r.request("introduction.decline", [id]);
            if (err) console.log("Failed to decline introduction:", err);
            else await get().introduction.refresh();
          },
        },
        discovery: {
          local: {
            list: [],
            async refresh() {
              const r = rpc();
              if (!r) return;
              const [err, data] = await r.vorn<Rec[]>("nearby.list", []);
              if (err) return;
              const own = get().contacts.filter((c) => c.privkey).map((c) => c.uid as Id);
              const list = ((data as Rec[]) ?? []).filter((e) => !own.some((uid) => sameId(uid, e.ruid)));
              set((s) => {
                s.discovery.local.list = list;
              });
            },
            async contactRequest(luid, entry) {
              const r = rpc();
              if (!r) return false;
              const [err] = await r.vorn("nearby.contactRequest", [luid, entry.ruid, entry.rhid]);
              return !err;
            },
          },
        },
        joinMode: {
          activeIdentity: null,
          async enable(uid) {
            const r = rpc();
            if (!r) return;
            const [err] = await r.vorn("identity.join.enable", [uid]);
            if (err) return;
            set((s) => {
              s.joinMode.activeIdentity = hexOf(uid) ?? null;
            });
          },
          async disable(uid) {
            const r = rpc();
            if (!r) return;
            const [err] = await r.vorn("identity.join.disable", [uid]);
            if (err) return;
            set((s) => {
              s.joinMode.activeIdentity = null;
            });
          },
        },
        joinIdentity: {
          status: "idle",
          tempUid: null,
          targetIdentity: null,
          error: null,
          start() {
            // A choice made while the temporary identity is still being made waits for it.
            starting = startJoin();
            return starting;
          },
          async sendRequest(entry) {
            await starting;
            const r = rpc();
            const temp = get().joinIdentity.tempUid;
            if (!r || !temp) return;
            set((s) => {
              s.joinIdentity.status = "requesting";
              s.joinIdentity.targetIdentity = entry;
            });
            const meta = encodeItem({ type: "join-identity" });
            const [err] = await r.vorn("nearby.contactRequest", [temp, entry.ruid, entry.rhid, meta]);
            set((s) => {
              if (err) {
                s.joinIdentity.status = "error";
                s.joinIdentity.error = "Failed to send join request";
              } else {
                s.joinIdentity.status = "waiting";
              }
            });
          },          checkCompletion() {
            const { joinIdentity, contacts } = get();
            if (joinIdentity.status !== "waiting" || !joinIdentity.targetIdentity) return;
            const target = joinIdentity.targetIdentity.ruid as Id;
            if (!contacts.some((c) => c.privkey && sameId(c.uid, target))) return;
            const temp = joinIdentity.tempUid;
            if (temp) void rpc()?.vorn("identity.remove", [temp]);
            set((s) => {
              s.joinIdentity.status = "success";
              s.joinIdentity.tempUid = null;
            });
            void get().updateIdentity();
          },
          async cancel() {
            const r = rpc();
            const temp = get().joinIdentity.tempUid;
            if (r && temp) await r.vorn("identity.remove", [temp]);
            set((s) => {
              s.joinIdentity.status = "idle";
              s.joinIdentity.tempUid = null;
              s.joinIdentity.targetIdentity = null;
              s.joinIdentity.error = null;
            });
            await get().updateIdentity();
          },
        },
        connections: {
          list: [],
          error: null,
          async refresh() {
            const r = rpc();
            if (!r) return;
            const [err, data] = await r.vorn<Rec[]>("connection.list", []);
            // An error says nothing about the connections: the last list stays.
            set((s) => {
              s.connections.error = err ? err.msg || "Failed to load connections" : null;
              if (!err) s.connections.list = (data as Rec[]) ?? [];
            });
          },
        },
        backend: {
          socket: "",
          host: "",
          init(location = window.location) {
            set((s) => {
              s.backend.socket = `${location.protocol === "https:" ? "wss:" : "ws:"}//${location.host}`;
              s.backend.host = location.origin;
            });
          },
          imgSrc(hash, options = {}) {
            const text = typeof hash === "string" ? hash : hexOf(hash);
            return `${get().backend.host}/image/${text}/${options.size ?? "square100"}`;
          },
        },

        async connect() {
          if (get().connecting || get().ready) return;
          set((s) => {
            s.connecting = true;
          });
          try {
            get().rpc?.destroy();
            const service = new RpcService(get().backend.socket);
            window.rpc = service;
            await service.connect();
            set((s) => {
              s.rpc = service;
            });
            await get().updateIdentity();
            await get().discovery.local.refresh();
            await get().contactRequest.refresh();
            for (const p of [get().introduction.refresh(), get().transfer.list(), get().connections.refresh(), get().updatePeerStatus()]) {
              p.catch(() => {});
            }
            subscribe(service);
          } catch (e) {
            console.log("Failed to connect:", e);
            set((s) => {
              s.ready = false;
              s.connecting = false;
            });
          }
        },

        async updateIdentity() {
          const r = rpc();
          if (!r) return;
          const [err, data] = await r.vorn<Rec[]>("identity.list", []);
          if (err) {
            set((s) => {
              s.coreAway = true;
            });
            return;
          }
          const list = Array.isArray(data) ? (data as Rec[]) : [];
          set((s) => {
            s.identityKnown = true;
            s.coreAway = false;
            s.identity = list[0] ?? null;
            s.contacts = list;
            s.contactMap = new Map(list.map((c) => [hexOf(c.uid)!, c]));
          });
        },

        async createIdentity(name) {
          const r = rpc();
          if (!name || !r) return "Failed to create identity";
          const [err, data] = await r.request("identity.create", [name]);
          if (err) {
            console.log("Failed to create identity:", err);
            return err.msg || "Failed to create identity";
          }
          console.log("Created identity:", data);
          await get().updateIdentity();
          return null;
        },

        async deleteIdentity() {
          const r = rpc();
          if (!r) return;
          const [err, data] = await r.request("system.nuke", ["DELETE_ALL_DATA"]);
          if (err) console.log("Nuke failed:", err);
          else console.log("System nuked:", data);
        },

        async updatePeerStatus() {
          const r = rpc();
          if (!r) return;
          const [e1, peerList] = await r.request<unknown[]>("peer.list", []);
          if (e1 || !peerList) return;
          const [e2, peers] = await r.request<Rec>("peers", []);
          if (e2 || !peers) return;
          set((s) => {
            const status = new Map(s.onlineStatus);
            for (const c of s.contacts) status.set(String(c.uid), false);
            if (Array.isArray(peerList)) {
              const own = hexOf(get().identity?.uid);
              for (const key of peerList) {
                const entry = (peers as Rec)[String(key)];
                if (!entry) continue;
                status.set(String(entry.ruid), true);
                if (hexOf(entry.luid) !== own) status.set(String(entry.luid), true);
              }
            }
            s.onlineStatus = status;
          });
        },

        handleSignal(item) {
          if (item === "ok" || (Array.isArray(item) && item.length === 1 && item[0] === "ok")) {
            window.signalSubscriptionStatus = "connected";
            // A backend that reached its core before this stream opened said so to no one here.
            if (get().coreAway) readAgain();
            return;
          }
          if (!Array.isArray(item)) return;
          const [name, data] = item as [string, any];
          window.receivedSignals?.push({
            timestamp: Date.now(),
            message: `Signal: ${name} ${noData(data) ? "no data" : "with data"}`,
          });
          const s = get();
          switch (name) {
            case "document.changed":
              s.document.change();
              void s.introduction.refresh();
              break;
            case "document.sync.end":
              s.document.change();
              break;
            case "contactRequest":
              void s.contactRequest.refresh().then(() => get().contactRequest.checkForJoinRequests());
              void s.updateIdentity();
              break;
            case "contactRequest.rejected":
              if (s.joinIdentity.status === "waiting")
                set((d) => {
                  d.joinIdentity.status = "error";
                  d.joinIdentity.error = "Join mode is not enabled on the other side. Ask them to enable it first.";
                });
              break;
            case "nearby":
              void s.discovery.local.refresh();
              break;
            // The backend logged in to its core again: what the page holds may be old.
            case "core.connected":
              set((d) => {
                d.coreAway = data !== true;
              });
              if (data === true) readAgain();
              break;
            case "identity":
              void s.updateIdentity().then(() => get().joinIdentity.checkCompletion());
              break;
            case "connection":
              void s.connections.refresh();
              break;
            case "app":
              void s.apps.refresh();
              break;
            case "admin.request":
              if (data) {
                s.adminRequest.handleRequest(data);
                void toFront();
              }
              break;
            case "backend.health":
              if (data)
                set((d) => {
                  d.health = data;
                  if (data.status === "ready") {
                    d.ready = true;
                    d.connecting = false;
                  }
                });
              break;
            case "upload.progress":
              if (data?.hash !== undefined)
                set((d) => {
                  d.transfer.upload.active[String(data.hash)] = data;
                });
              break;
            case "download.start":
            case "download.progress":
            case "download.complete":
              if (data?.hash !== undefined)
                set((d) => {
                  d.transfer.download.active[String(data.hash)] = data;
                });
              break;
            case "peer.online":
            case "peer.offline":
              if (data)
                set((d) => {
                  const online = name === "peer.online";
                  const status = new Map(d.onlineStatus);
                  status.set(hexOf(data.ruid) ?? "", online);
                  if (data.luid && hexOf(data.luid) !== hexOf(get().identity?.uid)) status.set(hexOf(data.luid)!, online);
                  d.onlineStatus = status;
                });
              break;
          }
        },
      };

      // Everything the page holds from the core, read again.
      function readAgain() {
        const s = get();
        void s.updateIdentity().then(() => get().joinIdentity.checkCompletion());
        void s.discovery.local.refresh();
        void s.contactRequest.refresh();
        void s.connections.refresh();
        void s.apps.refresh();
        s.document.change();
      }

      function subscribe(service: RpcService) {
        window.receivedSignals = [];
        window.signalSubscriptionStatus = "connecting";
        service.requestCallback("signals", [], (err, data) => {
          if (err) {
            const e = err as RpcError;
            window.signalSubscriptionStatus = "error: " + (e?.msg ?? String(err));
            console.error("Signal subscription error:", err);
            return;
          }
          get().handleSignal(data);
        });
      }
    }),
  );
}

export type MainStore = ReturnType<typeof createMainStore>;
export const mainStore = createMainStore();
