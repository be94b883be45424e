// IdValue, the page's 32-byte id with its cached lowercase hex text, and the conversions that
// turn reply byte strings into ids and request ids back into bytes.
import type { Writer } from "cbor2/writer";
import { writeUint8Array } from "cbor2/encoder";

export class IdValue {
  readonly bytes: Uint8Array;
  private hex?: string;

  constructor(bytes: Uint8Array) {
    this.bytes = bytes;
  }

  toString(): string {
    if (this.hex === undefined) this.hex = bytesToHex(this.bytes);
    return this.hex;
  }

  toJSON(): string {
    return this.toString();
  }

  // Without this cbor2 would walk the object and send its JSON text instead of the bytes.
  toCBOR(w: Writer): undefined {
    writeUint8Array(this.bytes, w);
    return undefined;
  }

  short(n = 8): string {
    return this.toString().slice(0, n);
  }

  equals(other: IdValue | Uint8Array | null | undefined): boolean {
    if (other === null || other === undefined) return false;
    const b = other instanceof IdValue ? other.bytes : other;
    return bytesEqual(this.bytes, b);
  }

  static fromHex(text: string): IdValue {
    const out = new Uint8Array(Math.ceil(text.length / 2));
    for (let i = 0; i < out.length; i++) out[i] = parseInt(text.slice(2 * i, 2 * i + 2), 16);
    return new IdValue(out);
  }

  static from(x: IdValue | Uint8Array): IdValue {
    return x instanceof IdValue ? x : new IdValue(x);
  }
}

export function bytesToHex(bytes: Uint8Array): string {
  let s = "";
  for (const b of bytes) s += b.toString(16).padStart(2, "0");
  return s;
}

function bytesEqual(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function isPlainObject(x: unknown): x is Record<string, unknown> {
  if (x === null || typeof x !== "object") return false;
  const proto = Object.getPrototypeOf(x);
  return proto === Object.prototype || proto === null;
}

export function toIdValues(data: unknown): unknown {
  if (data === null || data === undefined) return data;
  if (data instanceof Uint8Array) return data.length === 32 ? new IdValue(data) : data;
  if (Array.isArray(data)) return data.map(toIdValues);
  if (isPlainObject(data)) {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(data)) out[k] = toIdValues(v);
    return out;
  }
  return data;
}

export function fromIdValues(args: unknown): unknown {
  if (args === null || args === undefined) return args;
  if (args instanceof IdValue) return args.bytes;
  if (args instanceof Uint8Array) return args;
  if (Array.isArray(args)) return args.map(fromIdValues);
  if (isPlainObject(args)) {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = fromIdValues(v);
    return out;
  }
  return args;
}

export function hexOf(id: IdValue | Uint8Array | string | undefined): string | undefined {
  if (id === undefined) return undefined;
  if (typeof id === "string") return id;
  if (id instanceof IdValue) return id.toString();
  return bytesToHex(id);
}

export function sameId(a: IdValue | Uint8Array | null | undefined, b: IdValue | Uint8Array | null | undefined): boolean {
  if (!a || !b) return false;
  const x = a instanceof IdValue ? a.bytes : a;
  const y = b instanceof IdValue ? b.bytes : b;
  return bytesEqual(x, y);
}
