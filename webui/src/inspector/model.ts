// The inspector's state and how replies change it: loads, pages of the edit history, busy and
// failure; plus the ids and document views its sections show.
import { IdValue, bytesToHex } from "../rpc/id";

export type Rec = Record<string, any>;

export interface InspectorState {
  // Bumped by every load; replies of an earlier load (or pages asked for under it) are dropped.
  generation: number;
  loading: boolean;
  error: string | null;
  reply: Rec | null;
  // Newest first, as the backend pages them; states[i] is the content edits[i] produced.
  edits: Rec[];
  states: unknown[];
  // The Load more request running now, by the load it belongs to and the offset it asked for.
  more: { generation: number; offset: number } | null;
  busy: boolean;
}

export type Action =
  | { type: "load"; generation: number }
  | { type: "loaded"; generation: number; reply: Rec | null }
  | { type: "loadFailed"; generation: number; message: string }
  | { type: "more"; generation: number; offset: number }
  | { type: "moreDone"; generation: number; offset: number; page: Rec | null }
  | { type: "busy"; value: boolean }
  | { type: "failed"; message: string };

export const initialState: InspectorState = {
  generation: 0,
  loading: true,
  error: null,
  reply: null,
  edits: [],
  states: [],
  more: null,
  busy: false,
};

// A page's states hold one more item than its edits when it reaches the genesis; that state
// has no edit beside it and is left out.
function page(versions: Rec | null | undefined): { edits: Rec[]; states: unknown[] } {
  const edits = Array.isArray(versions?.edits) ? (versions!.edits as Rec[]) : [];
  const states = Array.isArray(versions?.states) ? (versions!.states as unknown[]).slice(0, edits.length) : [];
  return { edits, states };
}

export function inspectorReducer(s: InspectorState, a: Action): InspectorState {
  switch (a.type) {
    case "load":
      return { ...s, generation: a.generation, loading: true, error: null, more: null };
    case "loaded":
      if (a.generation !== s.generation) return s;
      return { ...s, loading: false, reply: a.reply, ...page(a.reply?.versions) };
    case "loadFailed":
      if (a.generation !== s.generation) return s;
      return { ...s, loading: false, error: a.message };
    case "more":
      return { ...s, more: { generation: a.generation, offset: a.offset } };
    case "moreDone": {
      const mine = s.more?.generation === a.generation && s.more.offset === a.offset;
      const more = mine ? null : s.more;
      // A page asked for before a Refresh, or at an offset that is no longer the end of the
      // loaded list, would leave a gap or a repeat: drop it.
      if (!mine || a.generation !== s.generation || a.offset !== s.edits.length || !a.page) return { ...s, more };
      const next = page(a.page);
      if (next.edits.length === 0) return { ...s, more };
      return { ...s, more, edits: [...s.edits, ...next.edits], states: [...s.states, ...next.states] };
    }
    case "busy":
      return { ...s, busy: a.value };
    case "failed":
      return { ...s, error: a.message };
  }
}

// Ids arrive as IdValue, bytes or text; the inspector shows and resolves them by their hex.
export function hexText(id: unknown): string {
  if (id instanceof IdValue) return id.toString();
  if (id instanceof Uint8Array) return bytesToHex(id);
  return typeof id === "string" ? id : "";
}

export const shortHex = (hex: string, n: number): string => `${hex.slice(0, n)}...${hex.slice(-n)}`;

export function withoutType(doc: unknown): unknown {
  if (doc === null || typeof doc !== "object" || Array.isArray(doc) || doc instanceof IdValue || doc instanceof Uint8Array) return doc;
  const { _type, ...rest } = doc as Rec;
  void _type;
  return rest;
}

const OPERATORS = ["$set", "$unset", "$push", "$pull", "$addToSet", "$inc", "$delete"];
const ENVELOPE = ["uid", "prev", "root", "time", "_type", "share", "write", "hash", "depth"];

// What an edit changed: its top-level operators when it has any, else whatever is not part of
// the envelope (for stored edits: `update`, `signed` and the two times).
export function editChange(edit: Rec): Rec {
  const ops = OPERATORS.filter((k) => k in edit);
  if (ops.length > 0) return Object.fromEntries(ops.map((k) => [k, edit[k]]));
  return Object.fromEntries(Object.entries(edit).filter(([k]) => !ENVELOPE.includes(k)));
}

export function formatTime(ms: unknown): string {
  const n = typeof ms === "bigint" ? Number(ms) : typeof ms === "number" ? ms : NaN;
  return Number.isFinite(n) ? new Date(n).toLocaleString() : "";
}
