// DocumentInspector: the modal view of one stored document: metadata, sharing, the edit history
// paged newest first, signatures and contents; soft delete and purge.
import { useEffect, useMemo, useReducer, useRef } from "preact/hooks";
import { RefreshCw, Trash, Trash2, X } from "lucide-preact";
import { IdValue } from "../rpc/id";
import { mainStore } from "../store/main";
import { uiStore } from "../store/ui";
import { useStore } from "../store/use";
import { JsonTree } from "../viewer/JsonTree";
import { Field, ShortId, Tag } from "./Fields";
import { IdentityName, NameLookupContext, type NameLookups } from "./IdentityName";
import { InspectorSection } from "./InspectorSection";
import { Sharing } from "./Sharing";
import { Signatures } from "./Signatures";
import { editChange, formatTime, hexText, initialState, inspectorReducer, withoutType, type InspectorState, type Rec } from "./model";
import styles from "./inspector.module.css";

export const PAGE_SIZE = 50;

export interface DocumentInspectorProps {
  root: IdValue | string;
}

const count = (x: unknown): number => (typeof x === "bigint" ? Number(x) : typeof x === "number" ? x : 0);

function EditHead({ label, edit }: { label: preact.ComponentChildren; edit: Rec }) {
  const editor = hexText(edit.uid);
  return (
    <div class={styles.entryHead}>
      <span class={styles.entryLabel}>{label}</span>
      {edit.time !== undefined && edit.time !== null && <span class={styles.time}>{formatTime(edit.time)}</span>}
      {editor && (
        <span class={styles.by}>
          by <IdentityName uid={editor} />
        </span>
      )}
    </div>
  );
}

function LoadMore({ s, total, onMore }: { s: InspectorState; total: number; onMore: () => void }) {
  if (s.edits.length >= total) return null;
  return (
    <button type="button" class={styles.secondary} data-testid="load-more" disabled={s.more !== null} onClick={onMore}>
      {s.more !== null ? "Loading..." : `Load more (${total - s.edits.length} remaining)`}
    </button>
  );
}

function Body({ s, hash, onMore }: { s: InspectorState; hash: string; onMore: () => void }) {
  const reply = s.reply!;
  const versions = reply.versions && typeof reply.versions === "object" ? (reply.versions as Rec) : null;
  const total = count(versions?.editCount);
  const badge = versions ? `${s.edits.length} / ${total}` : 0;
  const owner = hexText(reply.owner);
  const type = typeof reply.type === "string" ? reply.type : "";
  const signatures = Array.isArray(reply.signatures) ? reply.signatures : [];
  return (
    <>
      <div class={styles.overview}>
        <div>
          <Field label="Type">
            <Tag text={type || "unknown"} />
          </Field>
          <Field label="Hash">
            <ShortId hex={hash} n={12} />
          </Field>
          <Field label="Created">{formatTime(reply.created)}</Field>
          {count(reply.updated) !== count(reply.created) && <Field label="Updated">{formatTime(reply.updated)}</Field>}
        </div>
        <div>
          <Field label="Owner">{owner ? <IdentityName uid={owner} /> : "-"}</Field>
          <div class={styles.small}>
            UID <ShortId hex={owner} n={8} />
          </div>
        </div>
      </div>

      <InspectorSection title="Effective Sharing" open>
        {() => <Sharing share={reply.share} />}
      </InspectorSection>
      <InspectorSection title="Raw Sharing Policy">
        {() => (reply.share === null || reply.share === undefined ? <p class={styles.muted}>No sharing policy</p> : <JsonTree data={reply.share} maxDepth={4} />)}
      </InspectorSection>
      <InspectorSection title="Version History" badge={badge}>
        {() => (
          <div class={styles.history} data-testid="version-history">
            <div class={styles.entry}>
              <div class={styles.entryHead}>
                <span class={styles.entryLabel}>Original</span>
                <span class={styles.time}>{formatTime(reply.created)}</span>
              </div>
              <JsonTree data={withoutType(versions?.original ?? reply.rendered)} maxDepth={5} />
            </div>
            {s.edits.map((edit, i) => (
              <div class={styles.entry} key={hexText(edit.hash) || i} data-testid="history-edit">
                <EditHead label="Edit" edit={edit} />
                <JsonTree data={editChange(edit)} maxDepth={5} />
                {s.states[i] !== null && s.states[i] !== undefined && (
                  <>
                    <div class={styles.label}>Resulting content</div>
                    <JsonTree data={withoutType(s.states[i])} maxDepth={4} />
                  </>
                )}
              </div>
            ))}
            <LoadMore s={s} total={total} onMore={onMore} />
          </div>
        )}
      </InspectorSection>
      {s.edits.length > 0 && (
        <InspectorSection title="Edits Only" badge={versions ? badge : s.edits.length}>
          {() => (
            <div class={styles.history}>
              {s.edits.map((edit, i) => (
                <div class={styles.entry} key={hexText(edit.hash) || i}>
                  <EditHead label={`#${i + 1}`} edit={edit} />
                  <JsonTree data={editChange(edit)} maxDepth={5} />
                </div>
              ))}
              <LoadMore s={s} total={total} onMore={onMore} />
            </div>
          )}
        </InspectorSection>
      )}
      <InspectorSection title="Signatures" badge={signatures.length} open>
        {() => <Signatures hash={hash} list={signatures} />}
      </InspectorSection>
      <InspectorSection title="Rendered Content">
        {() => (reply.rendered === null || reply.rendered === undefined ? <p class={styles.muted}>No rendered content</p> : <JsonTree data={reply.rendered} maxDepth={4} />)}
      </InspectorSection>
      <InspectorSection title="Raw Content">{() => <JsonTree data={reply.raw} maxDepth={4} />}</InspectorSection>
    </>
  );
}

export function DocumentInspector({ root }: DocumentInspectorProps) {
  const hex = hexText(root);
  const rpc = useStore(mainStore, (st) => st.rpc);
  const [s, dispatch] = useReducer(inspectorReducer, initialState);
  const generation = useRef(0);
  const lookups = useMemo<NameLookups>(() => new Map(), []);

  const load = async () => {
    const g = ++generation.current;
    dispatch({ type: "load", generation: g });
    if (!rpc) return dispatch({ type: "loadFailed", generation: g, message: "Not connected" });
    try {
      const [err, data] = await rpc.request<Rec>("debug.document.inspect", [IdValue.fromHex(hex)]);
      if (err) dispatch({ type: "loadFailed", generation: g, message: err.msg || "Failed to load document" });
      else dispatch({ type: "loaded", generation: g, reply: data ?? null });
    } catch (e) {
      dispatch({ type: "loadFailed", generation: g, message: (e instanceof Error && e.message) || "Failed to load document" });
    }
  };

  useEffect(() => {
    void load();
  }, [hex, rpc]);

  const loadMore = async () => {
    if (!rpc || !s.reply) return;
    const g = generation.current;
    const offset = s.edits.length;
    dispatch({ type: "more", generation: g, offset });
    const [err, data] = await rpc.request<Rec>("debug.document.edits", [IdValue.fromHex(hex), PAGE_SIZE, offset]);
    dispatch({ type: "moreDone", generation: g, offset, page: err ? null : (data ?? null) });
  };

  const type = (typeof s.reply?.type === "string" && s.reply.type) || "document";
  const failedHere = useRef(false); // an action of this view failed, not a read

  // Both deletions end in the error view on failure; a document that is gone closes the inspector.
  const destroy = async (confirm: { title: string; message: string; confirmText: string }, op: string, args: unknown[], fallback: string) => {
    if (!(await uiStore.getState().confirm.show({ ...confirm, danger: true }))) return;
    dispatch({ type: "busy", value: true });
    const [err] = await rpc!.request(op, args);
    dispatch({ type: "busy", value: false });
    if (err) {
      // The actions go with the body: the focus goes to what took its place.
      failedHere.current = true;
      dispatch({ type: "failed", message: err.msg || fallback });
    } else uiStore.getState().modal.pop();
  };

  const softDelete = () => {
    const own = mainStore.getState().identity;
    if (!rpc || !own) return;
    void destroy(
      { title: "Delete Document", message: `Delete this ${type}? It moves to the Trash and can be recovered from there.`, confirmText: "Delete" },
      "document.delete",
      [own.uid, IdValue.fromHex(hex)],
      "Failed to delete",
    );
  };

  const purge = () => {
    if (!rpc) return;
    void destroy(
      {
        title: "Purge from Local DB",
        message: `This permanently removes the ${type} and its children from your local database. It may reappear if re-synced from a peer.`,
        confirmText: "Purge",
      },
      "document.purge",
      [IdValue.fromHex(hex)],
      "Failed to purge",
    );
  };

  const showBody = !s.loading && !s.error && s.reply !== null;
  return (
    <NameLookupContext.Provider value={lookups}>
      <div class={styles.inspector} data-testid="document-inspector">
        <header class={styles.header}>
          <h2>Document Inspector</h2>
          <p hidden data-dialog-text>
            The stored document {hex}, as this machine holds it.
          </p>
          {showBody && (
            <div class={styles.actions}>
              <button type="button" class={styles.iconButton} title="Refresh" data-testid="inspector-refresh" onClick={() => void load()}>
                <RefreshCw size={16} />
              </button>
              <button type="button" class={styles.iconButton} title="Soft delete (recoverable from Trash)" data-testid="inspector-delete" disabled={s.busy} onClick={softDelete}>
                <Trash2 size={16} />
              </button>
              <button type="button" class={`${styles.iconButton} ${styles.purge}`} title="Purge from local DB (permanent)" data-testid="inspector-purge" disabled={s.busy} onClick={purge}>
                <Trash size={16} />
                <X size={9} strokeWidth={3} class={styles.purgeCross} />
              </button>
            </div>
          )}
        </header>
        {s.loading ? (
          <p class={styles.muted}>Loading...</p>
        ) : s.error ? (
          <div
            class={styles.error}
            data-testid="inspector-error"
            role="alert"
            tabIndex={-1}
            ref={(el) => {
              if (!el || !failedHere.current) return;
              failedHere.current = false;
              el.focus();
            }}
          >
            {s.error}
          </div>
        ) : s.reply ? (
          <Body s={s} hash={hexText(s.reply.hash) || hex} onMore={() => void loadMore()} />
        ) : (
          <p class={styles.muted}>Document not found</p>
        )}
      </div>
    </NameLookupContext.Provider>
  );
}
