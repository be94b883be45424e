// The unit boundaries of formatBytes and formatDuration.
import { describe, expect, test } from "vitest";
import { formatBytes, formatDuration } from "./format";

describe("formatBytes", () => {
  test.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [1572864, "1.5 MB"],
    [5 * 1024 * 1024 * 1024, "5120.0 MB"],
  ])("%d bytes read %s", (n, text) => expect(formatBytes(n)).toBe(text));
});

describe("formatDuration", () => {
  test.each([
    [0, "0s"],
    [59, "59s"],
    [60, "1m 0s"],
    [61, "1m 1s"],
    [3599, "59m 59s"],
    [3600, "1h 0m"],
    [3661, "1h 1m"],
    [90061, "25h 1m"],
  ])("%d s read %s", (n, text) => expect(formatDuration(n)).toBe(text));
});
