// LatestSender against a scripted core whose replies the test releases one by one.
import { describe, expect, test } from "vitest";
import { LatestSender } from "./latest-sender";

function scripted() {
  const sent: number[] = [];
  const replies: ((error: string | null) => void)[] = [];
  const shown: number[] = [];
  const refusals: string[] = [];
  let held = -1;
  let readBacks = 0;
  const sender = new LatestSender<number>({
    send: (v) => {
      sent.push(v);
      return new Promise((r) => replies.push(r));
    },
    readBack: async () => {
      readBacks++;
      return held;
    },
    show: (v) => shown.push(v),
    refused: (m) => refusals.push(m),
  });
  const answer = async (error: string | null) => {
    replies.shift()!(error);
    await new Promise((r) => setTimeout(r, 0));
  };
  return { sender, sent, shown, refusals, answer, setHeld: (v: number) => (held = v), readBacks: () => readBacks };
}

describe("LatestSender", () => {
  test("one send at a time; changes made meanwhile collapse into the newest", async () => {
    const t = scripted();
    for (let v = 1; v <= 10; v++) t.sender.change(v);
    expect(t.sent).toEqual([1]);
    await t.answer(null);
    expect(t.sent).toEqual([1, 10]);
    await t.answer(null);
    await t.sender.idle();
    expect(t.sent).toEqual([1, 10]);
    expect(t.shown).toEqual([]);
    expect(t.refusals).toEqual([]);
  });

  test("a refusal drops what waits, shows what the core holds and reports the error", async () => {
    const t = scripted();
    t.setHeld(7);
    t.sender.change(1);
    t.sender.change(2);
    await t.answer("Identity not granted to app");
    await t.sender.idle();
    expect(t.sent).toEqual([1]);
    expect(t.readBacks()).toBe(1);
    expect(t.shown).toEqual([7]);
    expect(t.refusals).toEqual(["Identity not granted to app"]);
  });

  test("a change made while the core is read back wins over the read", async () => {
    const t = scripted();
    let release!: (v: number) => void;
    const sender = new LatestSender<number>({
      send: async (v) => (t.sent.push(v), v === 1 ? "no" : null),
      readBack: () => new Promise((r) => (release = r)),
      show: (v) => t.shown.push(v),
      refused: (m) => t.refusals.push(m),
    });
    sender.change(1);
    await new Promise((r) => setTimeout(r, 0));
    sender.change(3);
    release(0);
    await sender.idle();
    expect(t.sent).toEqual([1, 3]);
    expect(t.shown).toEqual([]);
    expect(t.refusals).toEqual(["no"]);
  });

  test("a send that throws counts as a refusal", async () => {
    const shown: number[] = [];
    const refusals: string[] = [];
    const sender = new LatestSender<number>({
      send: () => Promise.reject(new Error("gone")),
      readBack: async () => 4,
      show: (v) => shown.push(v),
      refused: (m) => refusals.push(m),
    });
    sender.change(1);
    await sender.idle();
    expect([shown, refusals]).toEqual([[4], ["Error: gone"]]);
  });
});
