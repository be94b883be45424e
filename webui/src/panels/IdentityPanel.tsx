// IdentityPanel: the side panel of one own identity: name and bio with their editor, hosts,
// signers, the document inspector and deletion. It follows every document change.
import { useEffect, useRef, useState } from "preact/hooks";
import { MonitorSmartphone, Pencil, Save, Search, Trash2, User } from "lucide-preact";
import { hexOf, IdValue } from "../rpc/id";
import { mainStore, type Rec } from "../store/main";
import { uiStore } from "../store/ui";
import { useStore } from "../store/use";
import { DocumentInspector } from "../inspector/DocumentInspector";
import { IdentityHosts } from "./IdentityHosts";
import { IdentitySigners } from "./IdentitySigners";
import { deviceSigner, identityChanges, messageOf, rightsOf } from "./identity";
import { focusOnMount } from "../chrome/keyboard";
import { atNameLimit, NAME_LIMIT_HINT, nameInput } from "../chrome/names";
import styles from "./panels.module.css";

export interface IdentityPanelProps {
  identityHash: string;
  onSaved?: () => void;
}

// The side-panel stack shows one panel per identity.
export const identityPanelKey = (hash: string) => `identity:${hash}`;

export function IdentityPanel({ identityHash, onSaved }: IdentityPanelProps) {
  const rpc = useStore(mainStore, (s) => s.rpc);
  const lastUpdate = useStore(mainStore, (s) => s.document.lastUpdate);
  const current = useStore(mainStore, (s) => s.identity);

  const [record, setRecord] = useState<Rec | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [name, setName] = useState("");
  const [bio, setBio] = useState("");
  const [hosts, setHosts] = useState<Rec[]>([]);
  const [thisHost, setThisHost] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleting, setDeleting] = useState(false);
  // Read inside load, which a document change may start while the user types.
  const editingNow = useRef(false);
  editingNow.current = editing;
  const loads = useRef(0);

  const uid = () => IdValue.fromHex(record?.hash ?? identityHash);

  const load = async () => {
    const r = mainStore.getState().rpc;
    if (!r) return;
    const mine = ++loads.current;
    void r.vorn<Rec>("host.get", []).then(([err, host]) => {
      if (!err && mine === loads.current && (host as Rec | null)?.hid) setThisHost(hexOf((host as Rec).hid) ?? null);
    });
    try {
      const [err, data] = await r.request<Rec>("identity.get", [IdValue.fromHex(identityHash)]);
      if (mine !== loads.current) return;
      if (err || !data) {
        setError(messageOf(err, "Failed to load identity"));
        return;
      }
      const rec = data as Rec;
      // A load that failed while the document was away says nothing once it is back.
      setError(null);
      setRecord(rec);
      setHosts((rec.hosts as Rec[] | undefined) ?? []);
      // A reload must not throw away what the user is typing.
      if (!editingNow.current) {
        setName(rec.name ?? "");
        setBio(rec.bio ?? "");
      }
    } catch (e) {
      if (mine === loads.current) setError(messageOf(e, "Failed to load identity"));
    } finally {
      if (mine === loads.current) setLoading(false);
    }
  };

  useEffect(() => {
    void load();
  }, [identityHash, rpc, lastUpdate]);

  if (loading && !record)
    return (
      <article class={styles.panel} data-testid="identity-panel">
        <div class={styles.loading}>Loading identity...</div>
      </article>
    );
  if (!record)
    return (
      <article class={styles.panel} data-testid="identity-panel">
        <div class={styles.error}>Identity not found</div>
      </article>
    );

  const signer = deviceSigner(record, hexOf(current?.uid));
  const rights = rightsOf(signer);
  const signers = (record.signers as Rec[] | undefined) ?? [];
  const changed = () => onSaved?.();

  const cancel = () => {
    setName(record.name ?? "");
    setBio(record.bio ?? "");
    setEditing(false);
    setError(null);
  };

  // Escape in a field ends editing: typed text never gets here, the panel holding it keeps it.
  const fieldEscape = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    cancel();
  };

  const save = async () => {
    const changes = identityChanges(record, name, bio);
    if (!changes) {
      setEditing(false);
      return;
    }
    const r = mainStore.getState().rpc;
    if (!r) return;
    setSaving(true);
    try {
      const id = uid();
      const [err] = await r.request("document.edit", [id, { hash: id }, { $set: changes }]);
      if (err) setError(messageOf(err, "Failed to update identity"));
      else {
        setEditing(false);
        setError(null);
        changed();
      }
    } catch (e) {
      setError(messageOf(e, "Failed to update identity"));
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    const r = mainStore.getState().rpc;
    if (!r) return;
    setDeleting(true);
    try {
      const [err] = await r.request("identity.delete", [IdValue.fromHex(identityHash)]);
      if (err) setError(messageOf(err, "Failed to delete identity"));
      else {
        changed();
        uiStore.getState().aside.remove(identityPanelKey(identityHash));
      }
    } catch (e) {
      setError(messageOf(e, "Failed to delete identity"));
    } finally {
      setDeleting(false);
      setConfirmDelete(false);
    }
  };

  return (
    <article class={styles.panel} data-testid="identity-panel" data-hash={identityHash}>
      <header class={styles.header}>
        <span class={`${styles.avatar} ${styles.avatarLarge}`}>
          <User size={32} />
        </span>
        <div class={styles.headText}>
          {editing ? (
            <input
              class={styles.field}
              placeholder="Identity name"
              value={name}
              ref={focusOnMount}
              data-testid="identity-edit-name"
              onKeyDown={fieldEscape}
              onInput={nameInput(name, setName)}
            />
          ) : (
            <h2 class={styles.title}>{record.name}</h2>
          )}
          <span class={styles.sub}>
            <MonitorSmartphone size={14} /> {signers.length} {signers.length === 1 ? "signer" : "signers"}
          </span>
        </div>
        {!editing && rights.modify && (
          <button type="button" class={styles.iconButton} title="Edit" data-testid="identity-edit-button" onClick={() => setEditing(true)}>
            <Pencil size={16} />
          </button>
        )}
      </header>
      {editing && atNameLimit(name) && <p class={styles.hint}>{NAME_LIMIT_HINT}</p>}
      {error && (
        <div class={styles.error} role="alert">
          {error}
        </div>
      )}

      {editing ? (
        <section class={styles.section}>
          <label class={styles.label} for="identity-bio">
            Bio
          </label>
          <textarea
            id="identity-bio"
            class={styles.field}
            placeholder="Short bio or description..."
            rows={3}
            value={bio}
            data-testid="identity-edit-bio"
            onKeyDown={fieldEscape}
            onInput={(e) => setBio(e.currentTarget.value)}
          />
          <div class={styles.buttons}>
            <button type="button" class={styles.primary} disabled={saving} data-testid="identity-save-button" onClick={() => void save()}>
              <Save size={14} /> {saving ? "Saving..." : "Save"}
            </button>
            <button type="button" class={styles.secondary} disabled={saving} onClick={cancel}>
              Cancel
            </button>
          </div>
        </section>
      ) : (
        record.bio && (
          <section class={styles.section}>
            <div class={styles.label}>Bio</div>
            <p class={styles.bio}>{record.bio}</p>
          </section>
        )
      )}

      <IdentityHosts uid={uid()} hosts={hosts} thisHost={thisHost} canModify={rights.modify} setHosts={setHosts} setError={setError} onSaved={changed} />
      <IdentitySigners uid={uid()} signers={signers} deviceSigner={signer} canRemove={rights.removeSigners} setError={setError} />

      <section class={styles.actions}>
        <button
          type="button"
          class={styles.secondary}
          data-testid="identity-inspect"
          onClick={() => uiStore.getState().modal.open(<DocumentInspector root={IdValue.fromHex(identityHash)} />)}
        >
          <Search size={14} /> Inspect Document
        </button>
        {confirmDelete ? (
          <span class={styles.confirm}>
            Delete identity?
            <button type="button" class={styles.yes} disabled={deleting} onClick={() => void remove()}>
              {deleting ? "..." : "Yes"}
            </button>
            <button type="button" class={styles.no} disabled={deleting} onClick={() => setConfirmDelete(false)}>
              No
            </button>
          </span>
        ) : (
          <button type="button" class={styles.delete} data-testid="identity-delete" onClick={() => setConfirmDelete(true)}>
            <Trash2 size={14} /> Delete
          </button>
        )}
      </section>
    </article>
  );
}
