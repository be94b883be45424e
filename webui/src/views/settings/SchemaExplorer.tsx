// SchemaExplorer: the document types registered in the backend's store, a type's fields, and
// for types with temporal fields the additions and removals of a chosen document's entries.
import { useEffect, useRef, useState } from "preact/hooks";
import { ReadFailure } from "../../chrome/ReadFailure";
import { mainStore, type Rec } from "../../store/main";
import { useStore } from "../../store/use";
import { IdValue, sameId } from "../../rpc/id";
import { idHex } from "../hosts";

// Type specs of "schema.allCapabilities", kept for the life of the page once loaded.
export const SchemaSpecCache = new Map<string, Rec>();

const HIDDEN = new Set(["hash", "docHash", "id", "addedAt", "addedBy", "removedAt", "removedBy"]);

const en = (text: unknown): string | undefined => {
  const v = (text as Rec | null | undefined)?.en;
  return typeof v === "string" ? v : undefined;
};

interface TemporalField {
  name: string;
  table: string;
  key: string;
  label: string;
}

export function temporalFields(spec: Rec | undefined): TemporalField[] {
  const fields = (spec?.fields ?? {}) as Rec;
  return Object.entries(fields)
    .filter(([, f]) => f?.temporal)
    .map(([name, f]) => ({ name, table: String(f.temporal.table), key: String(f.temporal.key), label: en(f.label) ?? name }));
}

export function formatTime(ms: unknown): string {
  return new Date(Number(ms)).toLocaleString("en-US", { month: "short", day: "numeric", year: "numeric", hour: "2-digit", minute: "2-digit" });
}

const isId = (v: unknown): v is IdValue | Uint8Array => v instanceof IdValue || v instanceof Uint8Array;

function valueText(v: unknown): string {
  if (isId(v)) return idHex(v);
  if (v !== null && typeof v === "object") return JSON.stringify(v);
  return String(v);
}

export function SchemaExplorer() {
  const rpc = useStore(mainStore, (s) => s.rpc);
  const contacts = useStore(mainStore, (s) => s.contacts);
  const [specs, setSpecs] = useState<[string, Rec][]>(() => [...SchemaSpecCache]);
  const [loadingSpecs, setLoadingSpecs] = useState(SchemaSpecCache.size === 0);
  const [chosen, setChosen] = useState<string | null>(null);
  const [specsError, setSpecsError] = useState<string | null>(null);
  const [docs, setDocs] = useState<Rec[]>([]);
  const [docsError, setDocsError] = useState<string | null>(null);
  const [docsLoading, setDocsLoading] = useState(false);
  const [doc, setDoc] = useState<Rec | null>(null);
  // Per table: its rows, or why they could not be read.
  const [temporal, setTemporal] = useState<Map<string, Rec[] | string> | null>(null);
  const [temporalLoading, setTemporalLoading] = useState(false);
  const alive = useRef(true);
  const latestType = useRef<string | null>(null);
  const latestDoc = useRef<Rec | null>(null);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (SchemaSpecCache.size > 0 || !rpc) return;
    setLoadingSpecs(true);
    void rpc.request<Rec>("schema.allCapabilities", []).then(([err, data]) => {
      if (!err && data && typeof data === "object") for (const [name, spec] of Object.entries(data as Rec)) SchemaSpecCache.set(name, spec);
      if (!alive.current) return;
      setSpecsError(err ? err.msg || "Failed to load schemas" : null);
      setSpecs([...SchemaSpecCache]);
      setLoadingSpecs(false);
    });
  }, [rpc]);

  const chooseType = async (name: string) => {
    latestType.current = name;
    latestDoc.current = null;
    setChosen(name);
    setDoc(null);
    setDocs([]);
    setTemporal(null);
    if (!rpc) return;
    setDocsLoading(true);
    const [err, data] = await rpc.request("schema.documents", [name, { limit: 50 }]);
    if (!alive.current || latestType.current !== name) return;
    setDocs(!err && Array.isArray(data) ? (data as Rec[]) : []);
    setDocsError(err ? err.msg || "Failed to load documents" : null);
    setDocsLoading(false);
  };

  const chooseDoc = async (row: Rec, fields: TemporalField[]) => {
    latestDoc.current = row;
    setDoc(row);
    if (!rpc) return;
    setTemporalLoading(true);
    const results = new Map<string, Rec[] | string>();
    for (const f of fields) {
      const [err, data] = await rpc.request("schema.temporal", [f.table, row.hash]);
      results.set(f.table, err ? err.msg || "Failed to load temporal records" : Array.isArray(data) ? (data as Rec[]) : []);
    }
    if (!alive.current || latestDoc.current !== row) return;
    setTemporal(results);
    setTemporalLoading(false);
  };

  const contactName = (v: unknown) => (isId(v) ? (contacts.find((c) => sameId(c.uid, v))?.name as string | undefined) : undefined);
  const keyText = (v: unknown) => {
    if (v === undefined || v === null) return "?";
    const name = contactName(v);
    if (name) return name;
    return typeof v === "string" ? v.slice(0, 12) : isId(v) ? idHex(v).slice(0, 12) : String(v).slice(0, 12);
  };
  const byText = (v: unknown) => contactName(v) ?? (isId(v) ? idHex(v).slice(0, 8) : String(v).slice(0, 8));

  const spec = chosen ? SchemaSpecCache.get(chosen) : undefined;
  const fields = temporalFields(spec);

  return (
    <div class="schema-explorer">
      <div class="se-type-grid">
        {loadingSpecs && specs.length === 0 && <div class="se-loading">Loading schemas...</div>}
        <ReadFailure error={specsError} ofCore={false} />
        {specs.map(([name, s]) => (
          <button type="button" key={name} class={chosen === name ? "se-type-btn selected" : "se-type-btn"} data-testid={`se-type-${name}`} onClick={() => void chooseType(name)}>
            <span class="se-type-label">{en(s?.meta?.label) || name}</span>
            <span class="se-type-id">{name}</span>
          </button>
        ))}
      </div>
      {chosen && (
        <div class="se-section" data-testid="se-section">
          <h3>{en(spec?.meta?.label) ?? ""}</h3>
          {en(spec?.meta?.description) && <p class="se-hint">{en(spec?.meta?.description)}</p>}
          <div class="se-field-list">
            {Object.entries((spec?.fields ?? {}) as Rec).map(([name, f]) => (
              <div class="se-row" key={name} data-testid={`se-field-${name}`}>
                <span class="se-field-name">{name}</span>
                <span class="se-field-label">{en(f?.label) ?? "-"}</span>
                {f?.temporal && <span class="se-badge">{String(f.temporal.table)}</span>}
              </div>
            ))}
          </div>
          {fields.length > 0 && (
            <>
              <h4>Temporal History</h4>
              <p class="se-hint">Select a document to view additions and removals over time.</p>
              <div class="se-doc-list">
                {docsLoading ? (
                  <div class="se-loading">Loading documents...</div>
                ) : docsError ? (
                  <ReadFailure error={docsError} ofCore={false} />
                ) : docs.length === 0 ? (
                  <div class="empty-state">No documents found</div>
                ) : (
                  docs.map((row, i) => {
                    const hash = idHex(row.hash);
                    return (
                      <button type="button" key={hash || i} class={doc === row ? "se-doc-btn selected" : "se-doc-btn"} onClick={() => void chooseDoc(row, fields)}>
                        <span>{typeof row.name === "string" && row.name ? row.name : hash ? hash.slice(0, 16) : "Unknown"}</span>
                        <span class="se-type-id">{`${hash.slice(0, 12)}...`}</span>
                      </button>
                    );
                  })
                )}
              </div>
              {doc && temporalLoading && <div class="se-loading">Loading temporal data...</div>}
              {doc && !temporalLoading && temporal && (
                <div class="se-temporal-results">
                  {fields.map((f) => {
                    const read = temporal.get(f.table) ?? [];
                    const rows = typeof read === "string" ? [] : read;
                    return (
                      <div class="se-temporal-block" key={f.table}>
                        <h5>
                          {f.label} <span class="se-type-id">{f.table}</span>
                        </h5>
                        {typeof read === "string" ? <ReadFailure error={read} ofCore={false} /> : rows.length === 0 && <div class="empty-state">No temporal records</div>}
                        {rows.map((row, i) => {
                          const removed = row.removedAt !== undefined && row.removedAt !== null;
                          return (
                            <div class={removed ? "se-temporal-row removed" : "se-temporal-row active"} key={i}>
                              <div class="se-temporal-head">
                                <span>{keyText(row[f.key])}</span>
                                <span class="se-badge">{removed ? "removed" : "active"}</span>
                              </div>
                              {Object.entries(row)
                                .filter(([k]) => !HIDDEN.has(k) && k !== f.key)
                                .map(([k, v]) => (
                                  <div class="se-temporal-field" key={k}>{`${k}: ${valueText(v)}`}</div>
                                ))}
                              <div class="se-timeline">
                                <span>{`Added ${formatTime(row.addedAt)}`}</span>
                                {row.addedBy !== undefined && row.addedBy !== null && <span>{` by ${byText(row.addedBy)}`}</span>}
                                {removed && (
                                  <span>
                                    {` · Removed ${formatTime(row.removedAt)}`}
                                    {row.removedBy !== undefined && row.removedBy !== null && ` by ${byText(row.removedBy)}`}
                                  </span>
                                )}
                              </div>
                            </div>
                          );
                        })}
                      </div>
                    );
                  })}
                </div>
              )}
            </>
          )}
        </div>
      )}
    </div>
  );
}
