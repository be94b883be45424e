// The built page on 127.0.0.1:0 by the shell's rule: the path, then + ".html", then
// + "/index.html", else the entry document.
import { createServer, type Server } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize } from "node:path";

const TYPES: Record<string, string> = {
  ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png",
  ".svg": "image/svg+xml", ".woff": "font/woff", ".woff2": "font/woff2",
};

export async function servePage(dist: string): Promise<{ url: string; close(): Promise<void> }> {
  const file = (p: string) => {
    const full = normalize(join(dist, p));
    return full.startsWith(dist) && existsSync(full) && statSync(full).isFile() ? full : null;
  };
  const server: Server = createServer((req, res) => {
    const p = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname).replace(/^\//, "");
    const found = file(p) ?? file(p + ".html") ?? file(p + "/index.html") ?? join(dist, "index.html");
    res.writeHead(200, { "content-type": TYPES[extname(found)] ?? "application/octet-stream" });
    res.end(readFileSync(found));
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const port = (server.address() as { port: number }).port;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((r) => server.close(() => r())),
  };
}
