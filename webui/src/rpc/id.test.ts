// IdValue and the reply/request conversions.
import { describe, expect, test } from "vitest";
import { IdValue, fromIdValues, hexOf, sameId, toIdValues } from "./id";
import { encodeItem } from "./codec";

const bytes = (n: number, fill = 0xab) => new Uint8Array(n).fill(fill);
const HEX32 = "ab".repeat(32);

describe("IdValue", () => {
  test("text forms: lowercase zero-padded hex, short prefixes, JSON", () => {
    const id = new IdValue(Uint8Array.from({ length: 32 }, (_, i) => i));
    const text = Array.from({ length: 32 }, (_, i) => i.toString(16).padStart(2, "0")).join("");
    expect(String(id)).toBe(text);
    expect(JSON.stringify({ id })).toBe(`{"id":"${text}"}`);
    expect(id.short()).toBe(text.slice(0, 8));
    expect(id.short(16)).toBe(text.slice(0, 16));
    expect(IdValue.fromHex(text).equals(id)).toBe(true);
    expect(Array.from(IdValue.fromHex("abc").bytes)).toEqual([0xab, 0x0c]);
    expect(IdValue.from(id)).toBe(id);
  });

  test.each([
    [null, false],
    [undefined, false],
    [new IdValue(bytes(32)), true],
    [bytes(32), true],
    [bytes(31), false],
    [bytes(32, 0xac), false],
  ])("equals %#", (other, expected) => {
    expect(new IdValue(bytes(32)).equals(other as never)).toBe(expected);
  });

  test("an id inside a request leaves as its 32 bytes, not as text", () => {
    const id = new IdValue(bytes(32));
    expect(encodeItem([id])).toEqual(encodeItem([bytes(32)]));
    expect(Array.from(encodeItem([id]).subarray(0, 3))).toEqual([0x81, 0x58, 0x20]);
  });
});

describe("conversions", () => {
  test("every 32-byte string of a reply becomes an id, whatever its key or depth", () => {
    const out = toIdValues({ uid: bytes(32), list: [bytes(32), { deep: bytes(32) }], short: bytes(31), long: bytes(33), n: 5, s: "x", nil: null }) as any;
    expect(out.uid).toBeInstanceOf(IdValue);
    expect(out.list[0]).toBeInstanceOf(IdValue);
    expect(out.list[1].deep).toBeInstanceOf(IdValue);
    expect(out.short).toBeInstanceOf(Uint8Array);
    expect(out.long).toBeInstanceOf(Uint8Array);
    expect([out.n, out.s, out.nil]).toEqual([5, "x", null]);
    expect(toIdValues(undefined)).toBeUndefined();
  });

  test("request arguments: ids become bytes and undefined fields are dropped", () => {
    const out = fromIdValues([new IdValue(bytes(32)), { a: undefined, b: new IdValue(bytes(32)), c: bytes(3) }]) as any;
    expect(out[0]).toEqual(bytes(32));
    expect(out[0]).not.toBeInstanceOf(IdValue);
    expect("a" in out[1]).toBe(false);
    expect(out[1].b).toEqual(bytes(32));
    expect(out[1].c).toEqual(bytes(3));
  });

  test.each([
    [undefined, undefined],
    ["text", "text"],
    [new IdValue(bytes(32)), HEX32],
    [new Uint8Array([0, 15, 255]), "000fff"],
  ])("hexOf %#", (input, expected) => {
    expect(hexOf(input as never)).toBe(expected);
  });

  test.each([
    [new IdValue(bytes(32)), bytes(32), true],
    [bytes(32), new IdValue(bytes(32)), true],
    [bytes(32), bytes(32, 1), false],
    [bytes(32), bytes(31), false],
    [null, bytes(32), false],
  ])("sameId %#", (a, b, expected) => {
    expect(sameId(a as never, b as never)).toBe(expected);
  });
});
