// ConnectionsPanel: the core's live peer connections, polled every 3 s while the tab is shown,
// with host names, stats, warnings, details and Disconnect.
import { useEffect, useRef, useState } from "preact/hooks";
import { mainStore, type Rec } from "../../store/main";
import { useStore } from "../../store/use";
import { actionAttributes } from "../../chrome/actions";
import { ReadFailure } from "../../chrome/ReadFailure";
import { idHex, lookUpHosts, namedHost, type HostTable } from "../hosts";
import { connectionDetails, connectionLines, connectionStats, connectionWarnings } from "./derive";

export const POLL_MS = 3000;

interface Hosts {
  table: HostTable;
  ownId?: string;
  ownName?: string;
}

export function ConnectionsPanel() {
  const rpc = useStore(mainStore, (s) => s.rpc);
  const list = useStore(mainStore, (s) => s.connections.list);
  const readError = useStore(mainStore, (s) => s.connections.error);
  const contacts = useStore(mainStore, (s) => s.contacts);
  const [expanded, setExpanded] = useState<ReadonlySet<unknown>>(new Set());
  const [hosts, setHosts] = useState<Hosts>({ table: new Map() });
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    const refresh = () => void mainStore.getState().connections.refresh();
    refresh();
    const timer = setInterval(refresh, POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, []);

  // Host names are gathered again only when the number of connections changes.
  useEffect(() => {
    if (!rpc || list.length === 0) return;
    const uids = [...new Set(list.flatMap((c) => [idHex(c.ruid), idHex(c.luid)]).filter(Boolean))];
    void (async () => {
      const [err, host] = await rpc.vorn<Rec>("host.get", []);
      const own: Omit<Hosts, "table"> = {};
      if (!err && (host as Rec)?.hid) {
        own.ownId = idHex((host as Rec).hid);
        own.ownName = typeof (host as Rec).name === "string" ? (host as Rec).name : undefined;
      }
      const table = await lookUpHosts(rpc, uids);
      if (alive.current) setHosts({ table, ...own });
    })();
  }, [list.length, rpc]);

  const nameOf = (uid: string) => contacts.find((c) => idHex(c.uid) === uid)?.name as string | undefined;
  const hostOf = (uid: string, hostId: string | undefined) =>
    namedHost(hosts.table, uid, hostId) ?? (hostId && hostId === hosts.ownId ? hosts.ownName : undefined);
  const withHost = (name: string, host: string | undefined) => (host ? `${name} (${host})` : name);

  const disconnect = async (cid: unknown) => {
    const r = mainStore.getState().rpc;
    if (!r) return;
    const [err] = await r.request("connection.disconnect", [cid]);
    if (err) console.log("Failed to disconnect:", err);
    else await mainStore.getState().connections.refresh();
  };

  const toggle = (cid: unknown) => {
    const next = new Set(expanded);
    if (next.has(cid)) next.delete(cid);
    else next.add(cid);
    setExpanded(next);
  };

  return (
    <div class="settings-section">
      <div class="connections-list" data-testid="connections-list">
        <ReadFailure error={readError} />
        {list.length === 0 && !readError && <div class="empty-state">No active connections</div>}
        {list.map((c, i) => {
          const ruid = idHex(c.ruid);
          const luid = idHex(c.luid);
          const rhid = idHex(c.rhid);
          const remote = withHost(nameOf(ruid) ?? "Unknown", hostOf(ruid, rhid));
          const local = withHost(nameOf(luid) ?? `${luid.slice(0, 8)}...`, hostOf(luid, hosts.ownId));
          const warnings = connectionWarnings(c);
          const open = expanded.has(c.cid);
          return (
            <div class="connection-item" key={`${c.cid ?? i}`} data-testid={`connection-${remote}`}>
              <div class="connection-info">
                <div class="connection-alias">{remote}</div>
                <div class="connection-details">{connectionDetails(c, local)}</div>
                <div class="connection-stats">
                  {connectionStats(c)}
                  {warnings.length > 0 && <span class="connection-warning">{` ⚠ ${warnings.join(" ")}`}</span>}
                </div>
                {open && (
                  <div class="connection-more">
                    {connectionLines(c, luid, ruid, rhid).map((line) => (
                      <div key={line}>{line}</div>
                    ))}
                  </div>
                )}
              </div>
              <div class="connection-actions">
                <span class="status-dot online" title="Connected" />
                <button type="button" class="btn btn-small" title={open ? "Hide details" : "Show details"} onClick={() => toggle(c.cid)}>
                  {open ? "▴" : "▾"}
                </button>
                <button type="button" class="btn btn-small btn-danger" {...actionAttributes("settings.disconnect")} onClick={() => void disconnect(c.cid)}>
                  Disconnect
                </button>
              </div>
            </div>
          );
        })}
      </div>
    </div>
  );
}
