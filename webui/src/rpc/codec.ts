// The page's CBOR codec: one item per RPC message. Safe integers decode as numbers, larger ones
// stay bigints; maps with text keys become plain objects; nesting beyond 1,024 levels is refused.
import { decode, encode } from "cbor2";

export const MAX_DEPTH = 1024;

export function encodeItem(value: unknown): Uint8Array {
  return encode(value);
}

// A peer's request meta: bytes holding one CBOR map, read to a few levels at most; anything
// unreadable counts as no meta. The core may also list the map itself, already read.
const META_DEPTH = 8;
export function decodeMeta(meta: unknown): unknown {
  if (meta instanceof Map || (meta !== null && typeof meta === "object" && Object.getPrototypeOf(meta) === Object.prototype)) return meta;
  const bytes = meta instanceof Uint8Array ? meta : (meta as { bytes?: unknown } | null)?.bytes;
  if (!(bytes instanceof Uint8Array)) return undefined;
  try {
    return decode(bytes, { maxDepth: META_DEPTH });
  } catch {
    return undefined;
  }
}

export function isJoinMeta(meta: unknown): boolean {
  const m = decodeMeta(meta);
  const type = m instanceof Map ? m.get("type") : (m as Record<string, unknown> | null | undefined)?.type;
  return type === "join-identity";
}

// cbor2 counts arrays twice and maps once against its maxDepth, so it only bounds the work;
// the limit itself is checked on the decoded value.
export function decodeItem(bytes: Uint8Array): unknown {
  const value = decode(bytes, { maxDepth: 2 * MAX_DEPTH });
  if (depthOf(value) > MAX_DEPTH) throw new Error(`CBOR nesting deeper than ${MAX_DEPTH} levels`);
  return value;
}

function depthOf(value: unknown): number {
  let max = 0;
  const stack: [unknown, number][] = [[value, 1]];
  while (stack.length) {
    const [v, d] = stack.pop()!;
    if (v === null || typeof v !== "object" || v instanceof Uint8Array) continue;
    max = Math.max(max, d);
    const children = v instanceof Map ? [...v.keys(), ...v.values()] : Array.isArray(v) ? v : Object.values(v);
    for (const c of children) stack.push([c, d + 1]);
  }
  return max;
}
