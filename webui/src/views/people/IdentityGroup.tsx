// One own identity in the People view: its card with the menu, its pending requests and its
// contacts with their filter.
import { useEffect, useRef, useState } from "preact/hooks";
import { Check, ChevronDown, ChevronUp, CircleCheck, EllipsisVertical, Globe, Link, MonitorSmartphone, Search, Unlink, UserPlus, Users, X } from "lucide-preact";
import { actionAttributes, shownActionAttributes } from "../../chrome/actions";
import { focusFirstItem, menuKeys, returnFocus } from "../../chrome/focus";
import { announce } from "../../chrome/Announcer";
import { mainStore, type Rec } from "../../store/main";
import { counted, requestKind, type ContactEntry, type IdentityRecord } from "./people";
import { Avatar } from "./Sections";
import styles from "./people.module.css";

export const FILTER_ABOVE = 10;
// Contact rows drawn at first and added each time the list's end comes near the window (or the
// focus reaches the last row): a long list costs what is seen, not what it holds.
export const ROWS_AT_ONCE = 16;

export interface IdentityGroupProps {
  record: IdentityRecord;
  contacts: ContactEntry[];
  requests: Rec[];
  published: boolean;
  joinActive: boolean;
  menuOpen: boolean;
  contactsOpen: boolean;
  filter: string;
  onOpen(): void;
  onMenu(): void;
  onPublish(): void;
  onJoinMode(): void;
  onToggleContacts(): void;
  onFilter(text: string): void;
  onContact(entry: ContactEntry): void;
  onIntroduce(entry: ContactEntry): void;
}

const stop = (e: Event) => e.stopPropagation();

export function IdentityGroup(p: IdentityGroupProps) {
  const { record, contacts } = p;
  const needle = p.filter.toLowerCase();
  const shown = contacts.length > FILTER_ABOVE && needle ? contacts.filter((c) => c.displayName.toLowerCase().includes(needle)) : contacts;
  const requestStore = mainStore.getState().contactRequest;
  const group = useRef<HTMLDivElement>(null);
  // The answer is said; the focus, taken away with the request's row, goes to the next request's
  // same button, else to the contacts (which hold the new one), else to the card's name.
  const answer = async (r: Rec, at: number, accept: boolean) => {
    const name = String(r.name || "someone");
    const ok = accept ? await requestStore.accept(r.luid, r.ruid) : await requestStore.decline(r.luid, r.ruid);
    if (accept) announce(ok ? `${name} is now a contact of ${record.name}.` : `The request from ${name} could not be accepted.`);
    else announce(ok ? `The request from ${name} was declined.` : `The request from ${name} could not be declined.`);
    // A user who went on elsewhere meanwhile keeps their place.
    const now = document.activeElement;
    if (!ok || (now && now !== document.body && now.isConnected && !group.current?.contains(now))) return;
    const action = accept ? "contact.acceptRequest" : "contact.declineRequest";
    returnFocus(null, () => {
      const g = group.current;
      const same = [...(g?.querySelectorAll<HTMLElement>(`[data-action="${action}"]`) ?? [])];
      return same[Math.min(at, same.length - 1)] ?? g?.querySelector<HTMLElement>("[data-testid=contacts-toggle]") ?? g?.querySelector<HTMLElement>("[data-testid=identity-open]") ?? null;
    });
  };
  return (
    <div class={styles.group} ref={group}>
      {/* A click anywhere on the card opens it; the keyboard's way in is the name, a button of
          its own, since a button cannot hold the card's menu button. */}
      <div class={styles.card} data-testid={`identity-card-${record.hash.slice(0, 8)}`} onClick={p.onOpen}>
        <Avatar />
        <div class={styles.rowText}>
          <span class={styles.name}>
            <button type="button" class={styles.open} data-testid="identity-open">
              {record.name}
            </button>{" "}
            <span class={styles.ok} title="Vorn identity available" role="img" aria-label="Vorn identity available"><CircleCheck size={14} /></span>
          </span>
          <span class={styles.sub}>
            <MonitorSmartphone size={14} /> {counted(record.hosts?.length ?? 0, "device")}
            {contacts.length > 0 && (
              <>
                {" "}
                <Users size={14} /> {counted(contacts.length, "contact")}
              </>
            )}
          </span>
        </div>
        {p.published && (
          <span class={styles.status} title="Published to global directory" role="img" aria-label="Published to global directory" onClick={stop} data-testid="published-mark">
            <Globe size={16} />
          </span>
        )}
        {p.joinActive && (
          <span
            class={styles.status}
            title="Join mode active — another device can join this identity"
            role="img"
            aria-label="Join mode active — another device can join this identity"
            onClick={stop}
            data-testid="join-mode-mark"
          >
            <Link size={16} />
          </span>
        )}
        <span class={`kebabWrap ${styles.kebabWrap}`} onClick={stop}>
          <button
            type="button"
            class={styles.iconButton}
            title="More actions"
            aria-label={`More actions for ${record.name}`}
            aria-haspopup="menu"
            aria-expanded={p.menuOpen}
            onClick={p.onMenu}
          >
            <EllipsisVertical size={16} />
          </button>
          {p.menuOpen && (
            <div class={styles.menu} role="menu" ref={focusFirstItem} onKeyDown={menuKeys}>
              <button type="button" role="menuitem" onClick={p.onPublish}>
                <Globe size={14} /> {p.published ? "Unpublish" : "Publish"}
              </button>
              <button type="button" role="menuitem" onClick={p.onJoinMode}>
                {p.joinActive ? <><Unlink size={14} /> Disable Join Mode</> : <><Link size={14} /> Enable Join Mode</>}
              </button>
            </div>
          )}
        </span>
        <span class={styles.chevron}>›</span>
      </div>

      {p.requests.length > 0 && (
        <div class={styles.requests}>
          <div class={styles.sub}>
            <UserPlus size={14} /> {p.requests.length} pending {p.requests.length === 1 ? "request" : "requests"}
          </div>
          {p.requests.map((r, i) => (
            <div key={String(r.ruid)} class={styles.row} data-testid="contact-request">
              <Avatar />
              <div class={styles.rowText}>
                <span class={styles.name}>{r.name}</span>
                <span class={styles.sub}>{requestKind(r.meta)}</span>
              </div>
              <button
                type="button"
                class={styles.accept}
                onClick={() => void answer(r, i, true)}
                {...actionAttributes("contact.acceptRequest")}
                aria-label={`Accept Request from ${r.name || "someone"}`}
              >
                <Check size={14} /> Accept
              </button>
              <button
                type="button"
                class={styles.decline}
                onClick={() => void answer(r, i, false)}
                {...actionAttributes("contact.declineRequest")}
                aria-label={`Decline Request from ${r.name || "someone"}`}
              >
                <X size={14} /> Decline
              </button>
            </div>
          ))}
        </div>
      )}

      {contacts.length > 0 && (
        <div class={styles.contacts}>
          <button type="button" class={styles.toggle} aria-expanded={p.contactsOpen} onClick={p.onToggleContacts} data-testid="contacts-toggle">
            <Users size={14} /> {counted(contacts.length, "contact")} {p.contactsOpen ? <ChevronUp size={14} /> : <ChevronDown size={14} />}
          </button>
          {p.contactsOpen && (
            <>
              {contacts.length > FILTER_ABOVE && (
                <div class={styles.filter}>
                  <Search size={14} />
                  <input
                    class={styles.input}
                    placeholder="Filter contacts..."
                    aria-label="Filter contacts"
                    value={p.filter}
                    onInput={(e) => p.onFilter((e.target as HTMLInputElement).value)}
                  />
                  {/* Said as it changes: the list below changes out of a screen reader's sight. */}
                  <span role="status" class={styles.filterCount} data-testid="contact-filter-result">
                    {needle && shown.length > 0 ? `${shown.length} of ${contacts.length}` : ""}
                    {shown.length === 0 ? "No matches" : ""}
                  </span>
                </div>
              )}
              <ContactRows rows={shown} onContact={p.onContact} onIntroduce={p.onIntroduce} />
            </>
          )}
        </div>
      )}
    </div>
  );
}

function ContactRows({ rows, onContact, onIntroduce }: { rows: ContactEntry[]; onContact(c: ContactEntry): void; onIntroduce(c: ContactEntry): void }) {
  const [drawn, setDrawn] = useState(ROWS_AT_ONCE);
  const end = useRef<HTMLDivElement>(null);
  const more = rows.length > drawn;
  const grow = () => setDrawn((n) => n + ROWS_AT_ONCE);
  useEffect(() => {
    const el = end.current;
    if (!more || !el) return;
    const near = new IntersectionObserver((seen) => seen.some((e) => e.isIntersecting) && grow(), { rootMargin: "400px" });
    near.observe(el);
    return () => near.disconnect();
  }, [more, drawn]);
  // A screen reader hears each row's place among all of them, drawn or not yet.
  return (
    <>
      <div role="list" class={styles.contactList}>
        {rows.slice(0, drawn).map((c, i) => (
          <div
            key={c.identity}
            role="listitem"
            aria-setsize={rows.length}
            aria-posinset={i + 1}
            class={styles.row}
            onClick={() => onContact(c)}
            onFocusIn={more && i === drawn - 1 ? grow : undefined}
          >
            <span class={c.isOnline ? `online ${styles.dot} ${styles.online}` : styles.dot} role="img" aria-label={c.isOnline ? "Online" : "Offline"} />
            <span class={styles.name}>
              <button type="button" class={styles.open} {...shownActionAttributes("contact.view")}>
                {c.displayName}
              </button>
            </span>
            <button
              type="button"
              class={styles.iconButton}
              title={`Introduce ${c.displayName}`}
              onClick={(e) => {
                e.stopPropagation();
                onIntroduce(c);
              }}
            >
              <Users size={14} />
            </button>
          </div>
        ))}
      </div>
      {more && <div ref={end} aria-hidden="true" />}
    </>
  );
}
