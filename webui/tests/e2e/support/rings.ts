// Focus rings seen in chromium: each Tab stop's control, focused and not, shot with a margin and
// compared pixel by pixel.
import { inflateSync } from "node:zlib";
import type { CDPSession, Page } from "playwright-core";

// The walk's cost is its shots: taken straight from chromium's compositor (playwright's own
// screenshot settles the page around each one) and compared here, not sent back into the page
// to decode. The caret is hidden once for the walk.
const sessions = new WeakMap<Page, Promise<CDPSession>>();
function devtools(page: Page): Promise<CDPSession> {
  let s = sessions.get(page);
  if (!s) sessions.set(page, (s = page.context().newCDPSession(page)));
  return s;
}

type Clip = { x: number; y: number; width: number; height: number };
async function shot(cdp: CDPSession, clip: Clip): Promise<Buffer> {
  const { data } = await cdp.send("Page.captureScreenshot", { format: "png", clip: { ...clip, scale: 1 } });
  return Buffer.from(data, "base64");
}

// A PNG of 8-bit RGB or RGBA, not interlaced (what chromium writes): its pixels as RGBA rows.
function pixels(png: Buffer): { width: number; height: number; rgba: Uint8Array } {
  let at = 8;
  let width = 0, height = 0, channels = 0;
  const data: Buffer[] = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      [width, height] = [body.readUInt32BE(0), body.readUInt32BE(4)];
      channels = body[9] === 6 ? 4 : body[9] === 2 ? 3 : 0;
      if (body[8] !== 8 || !channels || body[12] !== 0) throw new Error(`a PNG of depth ${body[8]}, colour type ${body[9]}, interlace ${body[12]}`);
    } else if (type === "IDAT") data.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const row = width * channels;
  const out = new Uint8Array(width * height * 4);
  let prev = new Uint8Array(row);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (row + 1)];
    const line = Uint8Array.from(raw.subarray(y * (row + 1) + 1, (y + 1) * (row + 1)));
    for (let i = 0; i < row; i++) {
      const a = i >= channels ? line[i - channels] : 0, b = prev[i], c = i >= channels ? prev[i - channels] : 0;
      let add: number;
      if (filter === 0) add = 0;
      else if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else throw new Error(`PNG filter ${filter}`);
      line[i] = (line[i] + add) & 255;
    }
    for (let x = 0; x < width; x++) {
      out.set(line.subarray(x * channels, x * channels + 3), (y * width + x) * 4);
      out[(y * width + x) * 4 + 3] = channels === 4 ? line[x * 4 + 3] : 255;
    }
    prev = line;
  }
  return { width, height, rgba: out };
}

// Pixels that differ between two PNG shots of the same clip.
function changed(a: Buffer, b: Buffer): number {
  const [x, y] = [pixels(a), pixels(b)];
  if (x.width !== y.width || x.height !== y.height) return x.width * x.height;
  let n = 0;
  for (let i = 0; i < x.rgba.length; i += 4)
    if (Math.abs(x.rgba[i] - y.rgba[i]) + Math.abs(x.rgba[i + 1] - y.rgba[i + 1]) + Math.abs(x.rgba[i + 2] - y.rgba[i + 2]) > 24) n++;
  return n;
}

// Walks the page with Tab until the first stop comes round again; at each stop the shot of the
// control with a margin, focused and not, must differ in at least its outline's perimeter.
export async function faintRings(page: Page, what: string): Promise<string[]> {
  const faint: string[] = [];
  const cdp = await devtools(page);
  await page.addStyleTag({ content: "* { caret-color: transparent !important; }" });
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
      // The shot's clip lies in the document, the box in the viewport.
      const clip = { x: x + scrollX, y: y + scrollY, width: Math.min(innerWidth, r.right + 6) - x, height: Math.min(innerHeight, r.bottom + 6) - y };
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
    const focused = await shot(cdp, stop.clip);
    await page.evaluate(() => (window as any).__stop.blur());
    const plain = await shot(cdp, stop.clip);
    await page.evaluate(() => (window as any).__stop.focus());
    const n = changed(focused, plain);
    if (n < stop.perimeter) faint.push(`${what}: ${stop.name} changes ${n} pixels, its outline is ${Math.round(stop.perimeter)}`);
  }
  return faint;
}
