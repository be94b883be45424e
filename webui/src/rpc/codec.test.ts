// The codec against RFC 8949 Appendix A: encodings both ways, decode-only forms, depth limit.
import { describe, expect, test } from "vitest";
import { decodeItem, encodeItem, MAX_DEPTH } from "./codec";

const hex = (s: string) => new Uint8Array(s.match(/../g)!.map((b) => parseInt(b, 16)));
const toHex = (b: Uint8Array) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");

// [value, preferred encoding]: encoding the value gives the bytes, decoding gives the value back.
const roundTrip: [unknown, string][] = [
  [0, "00"], [1, "01"], [10, "0a"], [23, "17"], [24, "1818"], [25, "1819"], [100, "1864"],
  [1000, "1903e8"], [1000000, "1a000f4240"], [1000000000000, "1b000000e8d4a51000"],
  [18446744073709551615n, "1bffffffffffffffff"], [-18446744073709551616n, "3bffffffffffffffff"],
  [-1, "20"], [-10, "29"], [-100, "3863"], [-1000, "3903e7"],
  [1.1, "fb3ff199999999999a"], [1.5, "f93e00"], [65504.5, "fa477fe080"], [3.4028234663852886e38, "fa7f7fffff"],
  [1.0e300, "fb7e37e43c8800759c"], [5.960464477539063e-8, "f90001"], [0.00006103515625, "f90400"],
  [-4.1, "fbc010666666666666"], [Infinity, "f97c00"], [-Infinity, "f9fc00"],
  [false, "f4"], [true, "f5"], [null, "f6"],
  [new Uint8Array(), "40"], [hex("01020304"), "4401020304"],
  ["", "60"], ["a", "6161"], ["IETF", "6449455446"], ['"\\', "62225c"], ["\u00fc", "62c3bc"],
  ["\u6c34", "63e6b0b4"], ["\u{10151}", "64f0908591"],
  [[], "80"], [[1, 2, 3], "83010203"], [[1, [2, 3], [4, 5]], "8301820203820405"],
  [Array.from({ length: 25 }, (_, i) => i + 1), "98190102030405060708090a0b0c0d0e0f101112131415161718181819"],
  [{}, "a0"], [{ a: 1, b: [2, 3] }, "a26161016162820203"], [["a", { b: "c" }], "826161a161626163"],
  [{ a: "A", b: "B", c: "C", d: "D", e: "E" }, "a56161614161626142616361436164614461656145"],
  [{ op: "vorn", args: [], id: 1 }, "a3626f7064766f726e6461726773806269640" + "1"],
];

// Forms the page only reads: integer-valued floats, indefinite lengths, non-text map keys.
const decodeOnly: [string, unknown][] = [
  ["f90000", 0], ["f98000", -0], ["f93c00", 1], ["f97bff", 65504], ["fa47c35000", 100000],
  ["f97e00", NaN], ["c249010000000000000000", 18446744073709551616n],
  ["5f42010243030405ff", hex("0102030405")], ["7f657374726561646d696e67ff", "streaming"],
  ["9fff", []], ["9f018202039f0405ffff", [1, [2, 3], [4, 5]]], ["bf61610161629f0203ffff", { a: 1, b: [2, 3] }],
  ["a201020304", new Map([[1, 2], [3, 4]])],
];

describe("CBOR codec", () => {
  test.each(roundTrip)("round trip %#: %s", (value, bytes) => {
    expect(toHex(encodeItem(value))).toBe(bytes);
    expect(decodeItem(hex(bytes))).toEqual(value);
  });

  test.each(decodeOnly)("decodes %s", (bytes, value) => {
    expect(decodeItem(hex(bytes))).toEqual(value);
  });

  // Arrays and maps of one entry nested n deep around a 0.
  test.each([["arrays", "81"], ["maps", "a16161"], ["both", "81a16161"]])("nesting of %s is read to the limit and refused beyond it", (_, head) => {
    const per = head.length / 2 === 4 ? 2 : 1;
    const nested = (levels: number) => hex(head.repeat(levels / per) + "00");
    expect(() => decodeItem(nested(MAX_DEPTH))).not.toThrow();
    expect(() => decodeItem(nested(MAX_DEPTH + per))).toThrow(/nesting|depth/i);
  });

  test("a truncated item is refused", () => {
    expect(() => decodeItem(hex("830102"))).toThrow();
  });
});
