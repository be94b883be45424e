// The People view's collapsible sections below the identities: introductions, nearby peers and
// the global directory.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { Globe, User, Users, Wifi } from "lucide-preact";
import { actionAttributes } from "../../chrome/actions";
import { IdValue } from "../../rpc/id";
import { mainStore, type Rec } from "../../store/main";
import type { DirectoryModel, DirectoryState } from "./directory";
import type { IdentityRecord } from "./people";
import { SendControl, sentLine } from "./SendControl";
import { announce } from "../../chrome/Announcer";
import styles from "./people.module.css";

interface SectionProps {
  open: boolean;
  onToggle(): void;
  head: ComponentChildren;
  children: ComponentChildren;
}

function Section({ open, onToggle, head, children }: SectionProps) {
  return (
    <section class={styles.section}>
      <button type="button" class={styles.sectionHead} aria-expanded={open} onClick={onToggle}>
        {head}
      </button>
      {open && <div class={styles.sectionBody}>{children}</div>}
    </section>
  );
}

export function Avatar({ children }: { children?: ComponentChildren }) {
  return <span class={styles.avatar}>{children ?? <User size={18} />}</span>;
}

export function IntroductionsSection({ open, onToggle, pending }: { open: boolean; onToggle(): void; pending: Rec[] }) {
  const intro = mainStore.getState().introduction;
  const id = (e: Rec) => (e.hash instanceof IdValue ? e.hash : IdValue.fromHex(String(e.hash)));
  return (
    <Section open={open} onToggle={onToggle} head={<><Users size={16} /> Introductions <span class={styles.badge}>{pending.length}</span></>}>
      {pending.map((e, i) => (
        <div key={String(e.hash ?? i)} class={styles.row}>
          <Avatar>
            <Users size={18} />
          </Avatar>
          <div class={styles.rowText}>
            <span class={styles.name}>Meet {e.aboutName}</span>
            <span class={styles.sub}>{e.reason}</span>
          </div>
          <button type="button" class={styles.accept} onClick={() => void intro.accept(id(e))}>
            Accept
          </button>
          <button type="button" class={styles.decline} onClick={() => void intro.decline(id(e))}>
            Decline
          </button>
        </div>
      ))}
    </Section>
  );
}

export interface NearbyProps {
  open: boolean;
  onToggle(): void;
  entries: Rec[];
  senders: IdentityRecord[];
  status: Map<string, "sending" | "sent">;
  onSend(sender: IdentityRecord, entry: Rec): void;
}

export function NearbySection({ open, onToggle, entries, senders, status, onSend }: NearbyProps) {
  return (
    <Section open={open} onToggle={onToggle} head={<><Wifi size={16} /> Nearby <span class={styles.badge}>{entries.length}</span></>}>
      {entries.map((e) => (
        <div key={String(e.ruid)} class={styles.row} data-testid="nearby-entry">
          <Avatar />
          <div class={styles.rowText}>
            <span class={styles.name}>{e.name}</span>
            <span class={styles.sub}>{e.type === "local" ? "Local network" : "Discovered"}</span>
          </div>
          <SendControl senders={senders} to={String(e.name ?? "")} status={status.get(String(e.ruid))} onSend={(s) => onSend(s, e)} />
        </div>
      ))}
    </Section>
  );
}

export interface DirectoryProps {
  open: boolean;
  onToggle(): void;
  model: DirectoryModel;
  state: DirectoryState;
  senders: IdentityRecord[];
}

export function DirectorySection({ open, onToggle, model, state, senders }: DirectoryProps) {
  const [query, setQuery] = useState("");
  // The state in words, beside its dot: a colour alone tells nothing to many.
  const mark =
    state.connected === null ? null : (
      <span
        class={state.connected ? styles.state : `disconnected ${styles.state} ${styles.disconnected}`}
        title={state.connected ? "Connected to directory service" : "Disconnected from directory service"}
        data-testid="directory-state"
      >
        <span class={styles.mark} aria-hidden="true">
          ●
        </span>{" "}
        {state.connected ? "Connected" : "Disconnected"}
      </span>
    );
  const search = () => {
    if (!state.searchLoading) void model.search(query);
  };
  // A failure shows in the directory's own alert line.
  const sendTo = async (sender: IdentityRecord, e: Rec) => {
    if (await model.sendContactRequest(IdValue.fromHex(sender.hash), e)) announce(sentLine(String(e.name ?? ""), sender, senders));
  };
  return (
    <Section
      open={open}
      onToggle={onToggle}
      head={<><Globe size={16} /> Global Directory {mark}{state.entries.length > 0 && <span class={styles.badge}>{state.entries.length}</span>}</>}
    >
      {state.error && (
        <div class={styles.directoryError} data-testid="directory-error" role="alert">
          <span>{state.error}</span>
          <button type="button" onClick={() => model.clearError()}>×</button>
        </div>
      )}
      <div class={styles.searchRow}>
        <input
          class={styles.input}
          placeholder="Search directory by alias..."
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") search();
          }}
        />
        <button type="button" class={styles.primary} disabled={state.searchLoading || !query.trim()} onClick={search} {...actionAttributes("directory.search")}>
          {state.searchLoading ? "Searching..." : "Search"}
        </button>
      </div>
      {state.entries.map((e, i) => (
        <div key={String(e._id ?? i)} class={styles.row} data-testid="directory-entry">
          <Avatar />
          <div class={styles.rowText}>
            <span class={styles.name}>{e.name}</span>
            <span class={styles.sub}>Added {new Date(e.added).toLocaleDateString()}</span>
          </div>
          <SendControl senders={senders} to={String(e.name ?? "")} onSend={(s) => void sendTo(s, e)} />
        </div>
      ))}
      {state.entries.length === 0 && query && !state.searchLoading && !state.error && (
        <p class={`message ${styles.message}`}>No users found matching "{query}"</p>
      )}
    </Section>
  );
}
