// DhtPanel: the DHT's status and counts, bootstrap, announce, search for a remote signer, and the
// stored presence items.
import { mainStore } from "../../store/main";
import { useStore } from "../../store/use";
import { actionAttributes, shownActionAttributes } from "../../chrome/actions";
import { idHex } from "../hosts";
import { ErrorBlock } from "./ErrorBlock";
import type { SettingsModel } from "./model";

const count = (v: unknown) => (v === undefined || v === null ? "-" : String(v));

export function DhtPanel({ model }: { model: SettingsModel }) {
  const contacts = useStore(mainStore, (s) => s.contacts);
  const { dht } = model;
  const state = dht.status?.state as string | undefined;
  const enter = (e: KeyboardEvent) => e.key === "Enter" && void model.bootstrap();
  return (
    <div class="settings-section">
      <div class="settings-heading">
        <h3>DHT (Distributed Hash Table)</h3>
        <button type="button" class="btn btn-small" data-testid="dht-refresh" disabled={dht.loading} onClick={() => void model.loadDht()}>
          {dht.loading ? "Loading..." : "Refresh"}
        </button>
      </div>
      <ErrorBlock text={dht.error} onClear={() => model.setDht({ error: null })} />
      <p class="settings-hint">
        DHT enables decentralized peer discovery without relying on a central directory server. Nodes can find each other by announcing their identity and
        searching for others.
      </p>
      <div class="dht-status" data-testid="dht-status">
        <span class={`status-dot ${state === "ready" ? "online" : "offline"}`} title={state ?? "Unknown"} />
        <span>{`Status: ${state ?? "Unknown"}`}</span>
        <span>{`Good: ${count(dht.status?.goodNodes)}`}</span>
        <span>{`Dubious: ${count(dht.status?.dubiousNodes)}`}</span>
        <span>{`Cached: ${count(dht.status?.cachedNodes)}`}</span>
      </div>

      <h4>Bootstrap</h4>
      <div class="relay-add">
        <input
          type="text"
          data-testid="dht-bootstrap-host"
          placeholder="Host (e.g., router.example.com)"
          value={dht.host}
          onInput={(e) => model.setDht({ host: (e.target as HTMLInputElement).value })}
          onKeyDown={enter}
        />
        <input
          type="text"
          data-testid="dht-bootstrap-port"
          placeholder="Port"
          style={{ maxWidth: "100px" }}
          value={dht.port}
          onInput={(e) => model.setDht({ port: (e.target as HTMLInputElement).value })}
          onKeyDown={enter}
        />
        <button type="button" class="btn btn-primary" {...actionAttributes("settings.dht.bootstrap")} data-testid="dht-bootstrap-button" disabled={!dht.host.trim()} onClick={() => void model.bootstrap()}>
          Bootstrap
        </button>
      </div>

      <h4>Actions</h4>
      <button type="button" class="btn btn-primary" {...shownActionAttributes("settings.dht.announce")} data-testid="dht-announce" onClick={() => void model.announce()}>
        Announce Identity
      </button>

      <h4>Search</h4>
      <div class="relay-add">
        <select data-testid="dht-search-input" aria-label="Signer to search for" value={dht.search} onChange={(e) => model.setDht({ search: (e.target as HTMLSelectElement).value })}>
          <option value="">Select a signer...</option>
          {contacts
            .filter((c) => !c.privkey)
            .map((c) => {
              const hex = idHex(c.uid);
              return (
                <option key={hex} value={hex}>
                  {`${c.name} (${hex.slice(0, 8)}...)`}
                </option>
              );
            })}
        </select>
        <button type="button" class="btn btn-primary" {...actionAttributes("settings.dht.search")} data-testid="dht-search-button" disabled={!dht.search} onClick={() => void model.searchDht()}>
          Search
        </button>
      </div>

      <div class="settings-heading">
        <h4>Stored Presence Data</h4>
        <button type="button" class="btn btn-small" data-testid="dht-mutable-refresh" onClick={() => void model.loadItems()}>
          Refresh
        </button>
        <span class="settings-hint">{`(${dht.count} items)`}</span>
      </div>
      <div data-testid="dht-mutable-list">
        {dht.items.length === 0 ? (
          <div class="empty-state">No mutable items stored. Click Refresh to load.</div>
        ) : (
          dht.items.map((item, i) => (
            <div class="connection-item dht-item" key={i}>
              <div class="dht-item-head">
                <span class="mono">{`${idHex(item.target).slice(0, 16)}...`}</span>
                <span>{`seq: ${item.seq}`}</span>
              </div>
              <div class="connection-details">{`${item.blobLen} bytes • ${new Date(Number(item.time) * 1000).toLocaleString()}`}</div>
            </div>
          ))
        )}
      </div>
    </div>
  );
}
