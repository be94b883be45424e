// Focus rings seen in chromium: each Tab stop's control, focused and not, shot with a margin and
// compared pixel by pixel.
import type { Page } from "playwright-core";

// Pixels that differ between two PNG shots of the same clip, counted in the page.
async function changed(page: Page, a: Buffer, b: Buffer): Promise<number> {
  return page.evaluate(
    async ([a, b]) => {
      const pixels = async (b64: string) => {
        const img = await createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob());
        const ctx = new OffscreenCanvas(img.width, img.height).getContext("2d")!;
        ctx.drawImage(img, 0, 0);
        return ctx.getImageData(0, 0, img.width, img.height).data;
      };
      const [x, y] = [await pixels(a), await pixels(b)];
      let n = 0;
      for (let i = 0; i < x.length; i += 4)
        if (Math.abs(x[i] - y[i]) + Math.abs(x[i + 1] - y[i + 1]) + Math.abs(x[i + 2] - y[i + 2]) > 24) n++;
      return n;
    },
    [a.toString("base64"), b.toString("base64")] as const,
  );
}

// Walks the page with Tab until the first stop comes round again; at each stop the shot of the
// control with a margin, focused and not, must differ in at least its outline's perimeter.
export async function faintRings(page: Page, what: string): Promise<string[]> {
  const faint: string[] = [];
  await page.mouse.move(0, 599);
  await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  let first = "";
  for (let i = 0; i < 150; i++) {
    await page.keyboard.press("Tab");
    const stop = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement;
      if (!el || el === document.body) return null;
      (window as any).__stop = el;
      const r = el.getBoundingClientRect();
      const x = Math.max(0, r.left - 6), y = Math.max(0, r.top - 6);
      const clip = { x, y, width: Math.min(innerWidth, r.right + 6) - x, height: Math.min(innerHeight, r.bottom + 6) - y };
      const seen = { w: Math.min(innerWidth, r.right) - Math.max(0, r.left), h: Math.min(innerHeight, r.bottom) - Math.max(0, r.top) };
      const name = el.getAttribute("data-testid") || el.getAttribute("aria-label") || el.getAttribute("title") || el.getAttribute("placeholder") || (el.textContent ?? "").trim().slice(0, 30);
      return { key: `${name}@${Math.round(r.left)},${Math.round(r.top + scrollY)}|${el.outerHTML.length}`, name, clip, perimeter: 2 * (seen.w + seen.h) };
    });
    if (!stop) continue;
    if (stop.key === first) break;
    first ||= stop.key;
    if (stop.clip.width <= 0 || stop.clip.height <= 0) {
      faint.push(`${what}: ${stop.name} is out of sight when focused`);
      continue;
    }
    const focused = await page.screenshot({ clip: stop.clip });
    await page.evaluate(() => (window as any).__stop.blur());
    const plain = await page.screenshot({ clip: stop.clip });
    await page.evaluate(() => (window as any).__stop.focus());
    const n = await changed(page, focused, plain);
    if (n < stop.perimeter) faint.push(`${what}: ${stop.name} changes ${n} pixels, its outline is ${Math.round(stop.perimeter)}`);
  }
  return faint;
}
