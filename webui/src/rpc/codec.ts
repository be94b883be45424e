// The page's CBOR codec: one item per RPC message. Safe integers decode as numbers, larger ones
// stay bigints; maps with text keys become plain objects; nesting beyond 1,024 levels is refused.
import { decode, encode } from "cbor2";

export const MAX_DEPTH = 1024;

export function encodeItem(value: unknown): Uint8Array {
  return encode(value);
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
