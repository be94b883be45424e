// RelayPanel: the relay servers, one group per server with a chip per local identity it serves;
// add and remove.
import { actionAttributes } from "../../chrome/actions";
import { idHex } from "../hosts";
import { relayGroups } from "./derive";
import { ErrorBlock } from "./ErrorBlock";
import type { SettingsModel } from "./model";

export function RelayPanel({ model }: { model: SettingsModel }) {
  const { relay } = model;
  const groups = relayGroups(relay.list);
  const identityName = (uid: unknown) => {
    const hex = idHex(uid as Uint8Array);
    return (model.identities.find((i) => idHex(i.uid) === hex)?.name as string | undefined) ?? hex.slice(0, 8);
  };
  return (
    <div class="settings-section">
      <div class="settings-heading">
        <h3>Relay Servers</h3>
        <button type="button" class="btn btn-small" disabled={relay.loading} onClick={() => void model.loadRelays()}>
          {relay.loading ? "Loading..." : "Refresh"}
        </button>
      </div>
      <ErrorBlock text={relay.error} onClear={() => model.setRelay({ error: null })} />
      <p class="settings-hint">
        Relay servers help establish connections when direct P2P connections fail due to firewalls or NAT. Your node maintains persistent connections to
        relay servers to receive incoming connections.
      </p>
      <div class="relay-add">
        <input
          class="relay-input"
          type="text"
          placeholder="IPv4:port (e.g. 192.0.2.10:40000)"
          value={relay.input}
          aria-describedby={relay.hint ? "relay-hint" : undefined}
          onInput={(e) => model.setRelay({ input: (e.target as HTMLInputElement).value, hint: null })}
          onKeyDown={(e) => e.key === "Enter" && void model.addRelay()}
        />
        <button type="button" class="btn btn-primary" {...actionAttributes("settings.relay.add")} disabled={!relay.input.trim()} onClick={() => void model.addRelay()}>
          Add Relay
        </button>
      </div>
      {relay.hint && (
        <p class="relay-hint" id="relay-hint" role="alert" data-testid="relay-hint">
          {relay.hint}
        </p>
      )}
      <div class="relay-list" data-testid="relay-list">
        {groups.length === 0 && (relay.loading || relay.read) && <div class="empty-state">{relay.loading ? "Loading..." : "No relay servers configured"}</div>}
        {groups.map((g) => (
          <div class="relay-item" key={g.host} data-testid={`relay-${g.host}`}>
            <div class="relay-row">
              <span class={`status-dot ${g.status}`} title={g.title} role="img" aria-label={g.title} />
              <span class="relay-host">{g.host}</span>
              <button
                type="button"
                class="btn btn-small btn-danger"
                {...actionAttributes("settings.relay.remove")}
                aria-label={`Remove Relay ${g.host}`}
                onClick={() => void model.removeRelay(g.host)}
              >
                Remove
              </button>
            </div>
            <div class="relay-chips">
              {g.entries.map((e, i) => (
                <span class="relay-chip" key={i} title={String(e.state ?? "")}>
                  <span class={e.connected ? "chip-dot up" : "chip-dot down"} role="img" aria-label={e.connected ? "Connected" : "Not connected"} />
                  {identityName(e.uid)}
                </span>
              ))}
            </div>
          </div>
        ))}
      </div>
    </div>
  );
}
