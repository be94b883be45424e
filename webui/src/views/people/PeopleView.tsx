// PeopleView: own identities with their requests and contacts, nearby peers and the global
// directory; embedded, the connect step of onboarding.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { EllipsisVertical, Link, Plus, RefreshCw, User } from "lucide-preact";
import { shownActionAttributes } from "../../chrome/actions";
import { focusOnMount } from "../../chrome/keyboard";
import { atNameLimit, NAME_LIMIT_HINT, nameInput } from "../../chrome/names";
import { focusFirstItem, menuKeys } from "../../chrome/focus";
import { pushPanel } from "../../chrome/typed";
import { IdValue, hexOf } from "../../rpc/id";
import { CORE_AWAY, mainStore, type Rec } from "../../store/main";
import { uiStore } from "../../store/ui";
import { useStore } from "../../store/use";
import { ContactPanel, contactPanelKey } from "../../panels/ContactPanel";
import { IdentityPanel, identityPanelKey } from "../../panels/IdentityPanel";
import { IntroduceDialog } from "../../panels/IntroduceDialog";
import { JoinIdentityDialog } from "../onboarding/JoinIdentityDialog";
import { useDirectoryModel } from "./directory";
import { sentLine } from "./SendControl";
import { announce } from "../../chrome/Announcer";
import { IdentityGroup } from "./IdentityGroup";
import { DirectorySection, IntroductionsSection, NearbySection } from "./Sections";
import { contactEntries, nearbyShown, ownUids, senderList, type ContactEntry, type IdentityRecord } from "./people";
import styles from "./people.module.css";

export interface PeopleViewProps {
  embedded?: boolean;
  onComplete?: () => void;
}

const NONE: ContactEntry[] = [];

type SectionName = "introductions" | "nearby" | "directory";

const toggled = <T,>(set: Set<T>, key: T) => {
  const next = new Set(set);
  if (!next.delete(key)) next.add(key);
  return next;
};

export function PeopleView({ embedded = false, onComplete }: PeopleViewProps) {
  const rpc = useStore(mainStore, (s) => s.rpc);
  const contacts = useStore(mainStore, (s) => s.contacts);
  const changed = useStore(mainStore, (s) => s.document.lastUpdate);
  const online = useStore(mainStore, (s) => s.onlineStatus);
  const nearby = useStore(mainStore, (s) => s.discovery.local.list);
  const requests = useStore(mainStore, (s) => s.contactRequest.list);
  const joinActive = useStore(mainStore, (s) => s.joinMode.activeIdentity);
  const introductions = useStore(mainStore, (s) => s.introduction.requests);
  const away = useStore(mainStore, (s) => s.coreAway);

  const [error, setError] = useState<string | null>(null);
  // Kept in the store, so a view shown again while the core is away shows what was read before.
  const records = useStore(mainStore, (s) => s.people.records) as IdentityRecord[];
  const read = useStore(mainStore, (s) => s.people.read);
  const contactsBy = useStore(mainStore, (s) => s.people.contactsBy);
  const [loading, setLoading] = useState(true);
  const [openContacts, setOpenContacts] = useState<Set<string>>(new Set());
  const [filters, setFilters] = useState<Map<string, string>>(new Map());
  const [published, setPublished] = useState<Map<string, boolean>>(new Map());
  const [sections, setSections] = useState<Set<SectionName>>(new Set(["introductions", "nearby", "directory"]));
  const [menu, setMenu] = useState<string | null>(null);
  const [form, setForm] = useState({ shown: false, name: "", creating: false });
  const [sendStatus, setSendStatus] = useState<Map<string, "sending" | "sent">>(new Map());
  const [directory, dirState] = useDirectoryModel(rpc);
  const loads = useRef(0); // only the newest identity load may write its result
  const creating = useRef(false);

  const load = async () => {
    const r = mainStore.getState().rpc;
    if (!r) return;
    const mine = ++loads.current;
    setLoading(true);
    try {
      const [err, data] = await r.request<Rec[]>("identity.list", []);
      if (mine !== loads.current) return;
      if (err) {
        setError(err.msg || "Failed to load identities");
        return;
      }
      const [coreErr, core] = await r.vorn<Rec[]>("identity.list", []);
      if (mine !== loads.current) return;
      // Without the core nothing says which identities are the user's: keep what is shown.
      if (coreErr || !Array.isArray(core)) {
        setError(CORE_AWAY);
        return;
      }
      const own = ownUids(core);
      const list = (Array.isArray(data) ? data : []).map((x) => ({ ...x, hasVornIdentity: own.has(x.hash) }) as IdentityRecord);
      if (mine !== loads.current) return;
      setError((e) => (e === CORE_AWAY ? null : e));
      const people = mainStore.getState().people;
      people.keep({ records: list });
      const by = new Map<string, Set<string>>();
      for (const rec of list.filter((x) => x.hasVornIdentity)) {
        const [e, got] = await r.vorn<Rec[]>("identity.contact.list", [IdValue.fromHex(rec.hash)]);
        const kept = e || !Array.isArray(got) ? people.contactsBy.get(rec.hash) : new Set(got.map((c) => hexOf(c.uid)!));
        if (kept) by.set(rec.hash, kept);
      }
      if (mine === loads.current) people.keep({ contactsBy: by });
    } catch (e) {
      if (mine === loads.current) setError((e as Error)?.message || "Failed to load identities");
    } finally {
      if (mine === loads.current) setLoading(false);
    }
  };

  // A document change may be an identity's, trashed or brought back.
  useEffect(() => {
    void load();
  }, [rpc, contacts, changed]);

  useEffect(() => {
    void mainStore.getState().discovery.local.refresh();
    void mainStore.getState().contactRequest.refresh();
  }, [rpc]);

  // Published marks, checked side by side: each check may wait out the directory's time limit.
  useEffect(() => {
    let live = true;
    const shown = records.filter((x) => x.hasVornIdentity);
    void Promise.all(shown.map(async (x) => [x.hash, await directory.isPublished(IdValue.fromHex(x.hash))] as const)).then((marks) => {
      if (live) setPublished(new Map(marks));
    });
    return () => {
      live = false;
    };
  }, [records, directory]);

  useEffect(() => {
    if (menu === null) return;
    const outside = (e: MouseEvent) => {
      if (!(e.target as Element | null)?.closest?.(".kebabWrap")) setMenu(null);
    };
    // Escape closes it too, and the focus goes back to the menu's button.
    const escape = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      const wrap = (document.activeElement as Element | null)?.closest?.(".kebabWrap");
      setMenu(null);
      wrap?.querySelector<HTMLElement>("button[aria-haspopup]")?.focus();
    };
    document.addEventListener("mousedown", outside);
    document.addEventListener("keydown", escape);
    return () => {
      document.removeEventListener("mousedown", outside);
      document.removeEventListener("keydown", escape);
    };
  }, [menu]);

  const shown = records.filter((x) => x.hasVornIdentity);
  const entries = useMemo(() => contactEntries(contacts, online), [contacts, online]);
  const senders = senderList(shown, contacts);
  // Read on every render (a click on a toggle): kept while their inputs stay, as each walks every contact.
  const nearbyList = useMemo(() => nearbyShown(nearby, contacts, requests), [nearby, contacts, requests]);
  const contactsOf = useMemo(() => {
    const by = new Map<string, ContactEntry[]>();
    for (const [hash, set] of contactsBy) by.set(hash, entries.filter((c) => set.has(c.identity)));
    return by;
  }, [contactsBy, entries]);
  const pendingIntros = introductions.filter((x) => x.status === "pending");
  const openPanel = (rec: { hash: string; name?: string }) =>
    pushPanel(<IdentityPanel key={identityPanelKey(rec.hash)} identityHash={rec.hash} onSaved={() => void load()} />);
  const toggleSection = (name: SectionName) => setSections((s) => toggled(s, name));

  const sendNearby = async (sender: IdentityRecord, entry: Rec) => {
    const key = String(entry.ruid);
    setSendStatus((m) => new Map(m).set(key, "sending"));
    const ok = await mainStore.getState().discovery.local.contactRequest(IdValue.fromHex(sender.hash), entry);
    const to = String(entry.name ?? "");
    announce(ok ? sentLine(to, sender, senders) : `The contact request to ${to} was not sent.`);
    setSendStatus((m) => {
      const next = new Map(m);
      if (ok) next.set(key, "sent");
      else next.delete(key);
      return next;
    });
  };

  const publishToggle = async (rec: IdentityRecord) => {
    setMenu(null);
    const wasPublished = published.get(rec.hash) ?? false;
    const uid = IdValue.fromHex(rec.hash);
    const ok = wasPublished ? await directory.unpublish(uid) : await directory.publish(uid);
    if (ok) setPublished((m) => new Map(m).set(rec.hash, !wasPublished));
  };

  const joinModeToggle = async (rec: IdentityRecord) => {
    setMenu(null);
    const store = mainStore.getState().joinMode;
    const uid = IdValue.fromHex(rec.hash);
    if (store.activeIdentity === rec.hash) {
      await store.disable(uid);
      if (mainStore.getState().joinMode.activeIdentity === null) uiStore.getState().toast.success("Join mode disabled");
    } else {
      await store.enable(uid);
      if (mainStore.getState().joinMode.activeIdentity === rec.hash)
        uiStore.getState().toast.success("Join mode enabled — other devices can now join this identity");
    }
  };

  const create = async (e: Event) => {
    e.preventDefault();
    const r = mainStore.getState().rpc;
    const name = form.name.trim();
    if (!r || !name || creating.current) return;
    creating.current = true;
    setForm((f) => ({ ...f, creating: true }));
    setError(null);
    try {
      const [err, data] = await r.request<Rec>("identity.create", [name]);
      if (err) setError(err.msg || "Failed to create identity");
      else {
        setForm({ shown: false, name: "", creating: false });
        void load();
        if (typeof data?.hash === "string") openPanel({ hash: data.hash, name });
      }
    } catch (x) {
      setError((x as Error)?.message || "Failed to create identity");
    } finally {
      creating.current = false;
      setForm((f) => ({ ...f, creating: false }));
    }
  };

  return (
    <div class={`container ${styles.container}${embedded ? ` embedded ${styles.embedded}` : ""}`} data-testid="view-people">
      {/* The core going is said as it goes, not at the next read. */}
      {(error || away) && (
        <div class={`error ${styles.error}`} role="alert">
          {away ? CORE_AWAY : error}
        </div>
      )}

      {!embedded && (
        <div class={styles.actions}>
          <button type="button" class={styles.iconButton} title="Refresh" aria-label="Refresh identities" disabled={loading} onClick={() => void load()}>
            <RefreshCw size={16} class={loading ? styles.spin : undefined} />
          </button>
          <span class={`kebabWrap ${styles.kebabWrap}`}>
            <button
              type="button"
              class={styles.iconButton}
              title="More actions"
              aria-label="More actions for People"
              aria-haspopup="menu"
              aria-expanded={menu === "page"}
              onClick={() => setMenu(menu === "page" ? null : "page")}
            >
              <EllipsisVertical size={16} />
            </button>
            {menu === "page" && (
              <div class={styles.menu} role="menu" ref={focusFirstItem} onKeyDown={menuKeys}>
                <button type="button" role="menuitem" onClick={() => (setMenu(null), setForm((f) => ({ ...f, shown: true })))} {...shownActionAttributes("identity.create")}>
                  <Plus size={14} /> New Identity
                </button>
                <button type="button" role="menuitem" onClick={() => (setMenu(null), uiStore.getState().modal.open(<JoinIdentityDialog />))}>
                  <Link size={14} /> Join Identity
                </button>
              </div>
            )}
          </span>
        </div>
      )}

      {!embedded && (
        <div class={styles.identities}>
          {form.shown && (
            <form class={styles.createForm} onSubmit={create}>
              <input
                class={styles.input}
                placeholder="Identity name (e.g., Personal, Work)"
                data-testid="identity-name-input"
                ref={focusOnMount}
                value={form.name}
                onInput={nameInput(form.name, (name) => setForm((f) => ({ ...f, name })))}
              />
              <button type="submit" class={styles.primary} data-testid="identity-create-submit" disabled={form.creating || !form.name.trim()}>
                {form.creating ? "Creating..." : "Create"}
              </button>
              <button type="button" class={styles.secondary} disabled={form.creating} onClick={() => setForm({ shown: false, name: "", creating: false })}>
                Cancel
              </button>
              {atNameLimit(form.name) && <p class={styles.limit} data-testid="name-limit">{NAME_LIMIT_HINT}</p>}
            </form>
          )}
          {loading && records.length === 0 && <p class={`message ${styles.message}`}>Loading identities...</p>}
          {!loading && read && shown.length === 0 && (
            <div class={styles.empty}>
              <User size={32} />
              <p>No identities yet</p>
              <p class={styles.sub}>Create an identity to represent yourself.</p>
            </div>
          )}
          {shown.map((rec) => {
            return (
              <IdentityGroup
                key={rec.hash}
                record={rec}
                contacts={contactsOf.get(rec.hash) ?? NONE}
                requests={requests.filter((r) => hexOf(r.luid) === rec.hash)}
                published={published.get(rec.hash) ?? false}
                joinActive={joinActive === rec.hash}
                menuOpen={menu === rec.hash}
                contactsOpen={openContacts.has(rec.hash)}
                filter={filters.get(rec.hash) ?? ""}
                onOpen={() => openPanel(rec)}
                onMenu={() => setMenu(menu === rec.hash ? null : rec.hash)}
                onPublish={() => void publishToggle(rec)}
                onJoinMode={() => void joinModeToggle(rec)}
                onToggleContacts={() => setOpenContacts((s) => toggled(s, rec.hash))}
                onFilter={(text) => setFilters((m) => new Map(m).set(rec.hash, text))}
                onContact={(c: ContactEntry) => pushPanel(<ContactPanel key={contactPanelKey(c.identity)} user={c.vornIdentity} />)}
                onIntroduce={(c: ContactEntry) => uiStore.getState().modal.open(<IntroduceDialog contact={c.vornIdentity} />)}
              />
            );
          })}
        </div>
      )}

      {!embedded && pendingIntros.length > 0 && (
        <IntroductionsSection open={sections.has("introductions")} onToggle={() => toggleSection("introductions")} pending={pendingIntros} />
      )}

      {nearbyList.length > 0 && (
        <NearbySection
          open={sections.has("nearby")}
          onToggle={() => toggleSection("nearby")}
          entries={nearbyList}
          senders={senders}
          status={sendStatus}
          onSend={(s, e) => void sendNearby(s, e)}
        />
      )}

      <DirectorySection open={sections.has("directory")} onToggle={() => toggleSection("directory")} model={directory} state={dirState} senders={senders} />

      {onComplete && (
        <button type="button" class={styles.continue} data-testid="continue-to-app-button" onClick={onComplete}>
          Continue to App
        </button>
      )}
    </div>
  );
}
