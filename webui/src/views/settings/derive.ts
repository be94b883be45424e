// What the settings tabs print, worked out from core replies: connection and ICE lines, relay
// groups and the tab dots, and the bootstrap port.
import { formatBytes, formatDuration } from "../format";

type Rec = Record<string, any>;

export interface Dot {
  cls: "ok" | "bad" | "idle";
  title: string;
}

export function relayDot(list: Rec[]): Dot {
  if (list.length === 0) return { cls: "idle", title: "No relays configured" };
  const up = list.filter((r) => r.connected).length;
  return up > 0 ? { cls: "ok", title: `${up}/${list.length} relays connected` } : { cls: "bad", title: "No relays connected" };
}

export function dhtDot(status: Rec | null): Dot {
  const state = status?.state;
  if (state === undefined || state === null) return { cls: "idle", title: "DHT status unknown" };
  return { cls: state === "ready" ? "ok" : "bad", title: `DHT: ${state}` };
}

export interface RelayGroup {
  host: string;
  entries: Rec[];
  status: "online" | "warning" | "offline";
  title: string;
}

export function relayGroups(list: Rec[]): RelayGroup[] {
  const groups = new Map<string, Rec[]>();
  for (const r of list) {
    const host = String(r.host ?? "");
    groups.set(host, [...(groups.get(host) ?? []), r]);
  }
  return [...groups].map(([host, entries]) => {
    const up = entries.filter((e) => e.connected).length;
    if (up === entries.length) return { host, entries, status: "online", title: "All connected" };
    if (up > 0) return { host, entries, status: "warning", title: "Partially connected" };
    return { host, entries, status: "offline", title: "Disconnected" };
  });
}

// The leading decimal digits of the text; 6881 when there are none or they read 0.
export function bootstrapPort(text: string): number {
  const digits = /^\s*\d+/.exec(text);
  const port = digits ? parseInt(digits[0], 10) : 0;
  return port || 6881;
}

export function connectionDetails(c: Rec, localName: string): string {
  const transport = c.transport ? String(c.transport).toUpperCase() : "TCP";
  return `${c.outgoing ? "Out" : "In"} •${transport} •${c.relay ? "Relay" : "Direct"} • as ${localName}`;
}

export function connectionStats(c: Rec): string {
  return `${formatDuration(Number(c.age ?? 0))} •${formatBytes(Number(c.bytesIn ?? 0))} / ${formatBytes(Number(c.bytesOut ?? 0))}`;
}

export function connectionWarnings(c: Rec): string[] {
  const out: string[] = [];
  if (c.eagain) out.push("eagain");
  if (Number(c.outBufferPending) > 0) out.push(`outBufferPending=${c.outBufferPending}`);
  if (c.sendNull) out.push("send=NULL");
  return out;
}

const shown = (v: unknown) => (v === undefined || v === null ? "?" : String(v));

export function connectionLines(c: Rec, luid: string, ruid: string, rhid: string): string[] {
  const ping = typeof c.ageSinceLastPing === "number" && c.ageSinceLastPing >= 0 ? `${c.ageSinceLastPing}s` : "never";
  return [
    `state: transport=${shown(c.transportState)} · protocol=${shown(c.protocolState)}`,
    `address: ${shown(c.remoteAddress)}`,
    `idleInput: ${shown(c.idleInput)}s · lastPing: ${ping}`,
    `luid: ${luid} → ruid: ${ruid}${rhid ? ` / rhid: ${rhid.slice(0, 16)}…` : ""}`,
  ];
}

export function iceLines(slot: Rec, local: string, remote: string): string[] {
  const lines = [
    `[slot ${slot.slot}] ${local} → ${remote}`,
    `${slot.initiator ? "initiator" : "responder"} • state: ${slot.state} • upgrade: ${slot.upgradeState}`,
    `age: ${slot.age}s${typeof slot.upgradeAge === "number" && slot.upgradeAge >= 0 ? ` · upgradeAge: ${slot.upgradeAge}s` : ""}`,
  ];
  const flags = [
    slot.outgoingSwapped && "out-swap",
    slot.incomingSwapped && "in-swap",
    slot.hasUtpSocket && "utp",
    slot.hasRelayConn && "relay",
    slot.awaitingUtpAccept && "await-utp-accept",
    slot.pendingClose && "pending-close",
    Number(slot.retryCount) > 0 && `retry=${slot.retryCount}`,
    Number(slot.pendingUtpBytes) > 0 && `pendingBytes=${slot.pendingUtpBytes}`,
  ].filter(Boolean);
  if (flags.length) lines.push(flags.join("  "));
  return lines;
}

// The core reads a relay as a dotted IPv4 address and a port (an optional scheme before "//" is
// skipped) and resolves no host names: anything else is refused with a raw error, so the page
// says what it wants before sending.
export const RELAY_HINT = "Enter an IPv4 address and a port, like 192.0.2.10:40000";
const RELAY_ADDRESS = /^(?:[a-z][a-z0-9+.-]*:)?(?:\/\/)?(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}):(\d{1,5})$/i;

export function relayAddressOk(text: string): boolean {
  const m = RELAY_ADDRESS.exec(text);
  if (!m) return false;
  const port = Number(m[5]);
  return m.slice(1, 5).every((octet) => Number(octet) <= 255) && port > 0 && port <= 65535;
}
