// Failure toasts: the words first, the reason without labels or codes, and Details whose code is
// the one the raw text names.
import { describe, expect, test } from "vitest";
import { failure } from "./failure";

describe("failure", () => {
  test.each([
    [
      "a core refusal through the passthrough",
      { code: 500, msg: "vorn relay.add: rpc error 306: Could not read relay address string." },
      "Failed to add relay: Could not read relay address string.",
      { code: 306, reason: "Could not read relay address string.", raw: "vorn relay.add: rpc error 306: Could not read relay address string." },
    ],
    [
      "a lost core",
      { code: 500, msg: "vorn identity.remove: disconnected from vorn-core" },
      "Failed to add relay: disconnected from vorn-core",
      { code: 500, reason: "disconnected from vorn-core", raw: "vorn identity.remove: disconnected from vorn-core" },
    ],
    [
      "a dashboard op's own label",
      { code: 500, msg: "directory.find: request timed out after 15s" },
      "Failed to add relay: request timed out after 15s",
      { code: 500, reason: "request timed out after 15s", raw: "directory.find: request timed out after 15s" },
    ],
    ["plain words", "Identity not granted to app", "Failed to add relay: Identity not granted to app", { reason: "Identity not granted to app", raw: "Identity not granted to app" }],
    ["a thrown error", new Error("gone"), "Failed to add relay: gone", { reason: "gone", raw: "gone" }],
    ["nothing said", { code: 300, msg: "" }, "Failed to add relay", { code: 300, reason: "", raw: "" }],
    ["no value", undefined, "Failed to add relay", { reason: "", raw: "" }],
  ])("%s", (_, err, message, details) => {
    const [m, d] = failure("Failed to add relay", err);
    expect(m).toBe(message);
    expect(d).toEqual(details);
    // The message never carries a code of its own that Details could contradict.
    expect(m).not.toMatch(/rpc error|\b\d{3}\b/);
  });
});
