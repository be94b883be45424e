// AppIdentitiesDialog: grants and revokes an app's local identities, sets each granted identity's
// contact visibility, and creates a new identity to grant.
import { useEffect, useRef, useState } from "preact/hooks";
import { Plus, User, X } from "lucide-preact";
import { mainStore, type Rec } from "../../store/main";
import { leaveModal } from "../../chrome/ModalHost";
import { uiStore } from "../../store/ui";
import { useStore } from "../../store/use";
import { idHex } from "../hosts";
import { atNameLimit, NAME_LIMIT_HINT, nameInput } from "../../chrome/names";
import { ContactVisibilitySelect } from "./ContactVisibilitySelect";
import styles from "./apps.module.css";

function CreateIdentityForm({ onDone }: { onDone(): void }) {
  const [alias, setAlias] = useState("");
  const [creating, setCreating] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);

  // A form whose default button is disabled ignores Enter too; no second create while one runs.
  const submit = async (e: Event) => {
    e.preventDefault();
    if (alias.length < 2 || creating) return;
    setCreating(true);
    await mainStore.getState().createIdentity(alias);
    setCreating(false);
    setAlias("");
    onDone();
  };

  return (
    <>
      <form class={styles.createForm} onSubmit={(e) => void submit(e)}>
        <button type="button" class="btn btn-small btn-secondary" onClick={onDone}>
          Back
        </button>
        <input
          ref={input}
          type="text"
          placeholder="Choose an alias"
          value={alias}
          onInput={nameInput(alias, setAlias)}
          data-testid="app-create-alias"
        />
        <button type="submit" class="btn btn-primary" disabled={alias.length < 2 || creating} data-testid="app-create-identity">
          Create Identity
        </button>
      </form>
      {atNameLimit(alias) && <p class={styles.hint}>{NAME_LIMIT_HINT}</p>}
    </>
  );
}

export function AppIdentitiesDialog({ app: opened }: { app: Rec }) {
  const vsidHex = idHex(opened.vsid);
  const app = useStore(mainStore, (s) => s.apps.list.find((a) => idHex(a.vsid) === vsidHex)) ?? opened;
  const contacts = useStore(mainStore, (s) => s.contacts);
  const [creating, setCreating] = useState(false);

  const grantedSet = new Set((Array.isArray(app.identities) ? app.identities : []).map((u: unknown) => idHex(u as Uint8Array)));
  const local = contacts.filter((c) => c.privkey);
  const granted = local.filter((c) => grantedSet.has(idHex(c.uid)));
  const others = local.filter((c) => !grantedSet.has(idHex(c.uid)));

  const change = async (op: "app.grantIdentity" | "app.revokeIdentity", uid: unknown) => {
    const rpc = mainStore.getState().rpc;
    if (!rpc) return;
    const [err] = await rpc.vorn(op, [app.vsid, uid]);
    if (!err) await mainStore.getState().apps.refresh();
  };

  return (
    <div class={styles.dialog} data-testid="app-identities-dialog">
      <h2>Manage Identities</h2>
      <p>
        <strong>{String(app.name ?? "")}</strong>
      </p>
      {granted.length > 0 && (
        <section>
          <h3>Granted identities</h3>
          {granted.map((c) => (
            <div class={styles.identityRow} key={idHex(c.uid)} data-testid={`granted-${c.name}`}>
              <User size={16} />
              <span class={styles.name}>{String(c.name ?? "")}</span>
              <ContactVisibilitySelect vsid={app.vsid} uid={c.uid} name={String(c.name ?? "")} />
              <button type="button" class="btn btn-small btn-danger" title="Revoke" aria-label="Revoke" onClick={() => void change("app.revokeIdentity", c.uid)}>
                <X size={14} />
              </button>
            </div>
          ))}
        </section>
      )}
      {others.length > 0 && !creating && (
        <section>
          <h3>Grant an identity</h3>
          {others.map((c) => (
            <button
              type="button"
              class={styles.grantButton}
              key={idHex(c.uid)}
              data-testid={`grant-${c.name}`}
              onClick={() => void change("app.grantIdentity", c.uid)}
            >
              <User size={16} />
              <span>{String(c.name ?? "")}</span>
              <Plus size={16} />
            </button>
          ))}
        </section>
      )}
      {creating ? (
        <CreateIdentityForm onDone={() => setCreating(false)} />
      ) : (
        <button type="button" class={styles.grantButton} onClick={() => setCreating(true)}>
          <Plus size={16} />
          <span>Create new identity</span>
        </button>
      )}
      <div class={styles.dialogFooter}>
        <button type="button" class="btn btn-primary" onClick={() => void leaveModal()}>
          Done
        </button>
      </div>
    </div>
  );
}
