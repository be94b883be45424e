// @vitest-environment node
// What the page costs while nobody uses it, in chromium on one dashboard harness: the Welcome
// screen's motion ends by itself within 5 s (or never starts for a user who asks for less
// motion) and, once it has, the page neither lays out nor restyles again.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { CDPSession, Page } from "playwright-core";
import { Session } from "./support/browser";
import { Rig } from "./support/stage";

const rig = new Rig();

beforeAll(() => rig.up(["--dashboard"]));
afterAll(() => rig.stop());

// Properties that lay the page out again on every frame they move.
const LAYOUT = /^(margin|padding|inset|top|left|right|bottom|width|height|min|max|gap|fontSize|lineHeight|border\w*Width|flex)/;

// Each running animation: what it moves and when it ends (Infinity for one that never does).
const animations = (page: Page) =>
  page.evaluate(() =>
    document.getAnimations().map((a) => {
      const effect = a.effect as KeyframeEffect;
      const target = effect.target as Element | null;
      return {
        on: `${target?.tagName.toLowerCase()}.${target?.getAttribute("class") ?? ""}`,
        ends: effect.getComputedTiming().endTime as number,
        moves: [...new Set(effect.getKeyframes().flatMap((k) => Object.keys(k)))],
      };
    }),
  );

// Layouts and style recalculations chromium counted so far.
async function work(cdp: CDPSession): Promise<{ layouts: number; styles: number }> {
  const { metrics } = await cdp.send("Performance.getMetrics");
  const at = (name: string) => metrics.find((m: { name: string }) => m.name === name)?.value ?? 0;
  return { layouts: at("LayoutCount"), styles: at("RecalcStyleCount") };
}

// Resolves after n frames the page drew.
const frames = (page: Page, n: number) =>
  page.evaluate(
    (count) =>
      new Promise<void>((done) => {
        let left = count;
        const step = () => (--left <= 0 ? done() : requestAnimationFrame(step));
        requestAnimationFrame(step);
      }),
    n,
  );

describe.sequential("an idle page", { timeout: 60000 }, () => {
  test("the Welcome screen's motion ends within 5 s, moves nothing that lays out, and then the page rests", async () => {
    const s = new Session(rig.harness);
    const page = await s.open(rig.browser);
    await page.goto(rig.site.url);
    await page.getByTestId("identity-alias-input").waitFor();
    const running = await animations(page);
    expect(running.length).toBeGreaterThan(0);
    for (const a of running) {
      expect(a.ends, `${a.on} ends`).toBeLessThanOrEqual(5000);
      expect(a.moves.filter((p) => LAYOUT.test(p)), `${a.on} moves`).toEqual([]);
    }
    await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const before = await work(cdp);
    await frames(page, 30);
    const after = await work(cdp);
    expect(after.layouts - before.layouts, "layouts over 30 idle frames").toBe(0);
    expect(after.styles - before.styles, "style recalculations over 30 idle frames").toBe(0);
    await s.shot("rest-welcome");
  });

  test("a user who asks for less motion gets none on the Welcome screen", async () => {
    const s = new Session(rig.harness);
    const page = await s.open(rig.browser);
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto(rig.site.url);
    await page.getByTestId("identity-alias-input").waitFor();
    const moving = (await animations(page)).filter((a) => a.ends > 1);
    expect(moving).toEqual([]);
  });
});
