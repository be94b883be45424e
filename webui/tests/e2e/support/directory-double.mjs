// A directory service double for the browser tests: a WebSocket server (RFC 6455, written here)
// answering one CBOR rpc_request per binary message. A publication becomes an entry
// {_id, name, added, uid, cert}; "directory.find" matches a uid, or names by the trimmed text
// ("fail" is refused with an error reply).
// Argument: the address to listen on. stdout: {"port": n} first, then {"op", "args"} per request
// (bytes as {"hex": ...}). stdin lines: "down" drops every connection and stops listening, "up"
// listens again on the same port.
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { createInterface } from "node:readline";
import { decode, encode } from "cbor2";

const host = process.argv[2] ?? "127.0.0.1";
const entries = new Map(); // hex uid -> entry
const sockets = new Set();
let port = 0;

const hex = (b) => Buffer.from(b).toString("hex");
const plain = (v) =>
  v instanceof Uint8Array ? { hex: hex(v) } : Array.isArray(v) ? v.map(plain) : v && typeof v === "object" ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)])) : v;

function frame(opcode, payload) {
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x80 | opcode, n]) : Buffer.from([0x80 | opcode, 126, n >> 8, n & 255]);
  return Buffer.concat([head, payload]);
}

function answer(socket, bytes) {
  // From a plain Uint8Array: byte strings read out of a Node Buffer would be Buffers, which
  // cbor2 writes back through their toJSON as maps.
  const m = decode(new Uint8Array(bytes));
  if (typeof m?.op !== "string") return;
  const args = Array.isArray(m.args) ? m.args : [];
  process.stdout.write(JSON.stringify({ op: m.op, args: plain(args) }) + "\n");
  const send = (msg) => socket.write(frame(2, Buffer.from(encode(msg))));
  const ok = (data) => send({ ack: m.id, data });
  const fail = (msg) => send({ err: m.id, data: { code: 500, msg } });
  switch (m.op) {
    case "time":
      return ok(Date.now());
    case "directory.find": {
      const [q] = args;
      if (q instanceof Uint8Array) return ok([...entries.values()].filter((e) => hex(e.uid) === hex(q)));
      const text = String(q ?? "").trim().toLowerCase();
      if (text === "fail") return fail("search refused");
      return ok([...entries.values()].filter((e) => e.name.toLowerCase().includes(text)));
    }
    case "directory.publish": {
      const [signed] = args;
      const doc = decode(signed.data);
      const entry = {
        _id: hex(doc.uid),
        name: doc.name,
        added: Date.now(),
        uid: doc.uid,
        cert: { data: signed.data, signatures: [{ uid: signed.uid, sign: signed.sign }] },
      };
      entries.set(hex(doc.uid), entry);
      return ok({ published: true });
    }
    case "directory.unpublish":
      entries.delete(hex(args[0]));
      return ok(true);
    case "directory.remove":
      entries.delete(String(args[0]));
      return ok(true);
    default:
      return fail(`unknown op ${m.op}`);
  }
}

const server = createServer((_, res) => {
  res.writeHead(426);
  res.end();
});
server.on("upgrade", (req, socket) => {
  const accept = createHash("sha1").update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  sockets.add(socket);
  socket.on("close", () => sockets.delete(socket));
  socket.on("error", () => {});
  let buf = Buffer.alloc(0);
  let parts = [];
  socket.on("data", (d) => {
    buf = Buffer.concat([buf, d]);
    for (;;) {
      if (buf.length < 2) return;
      const fin = buf[0] & 0x80;
      const opcode = buf[0] & 0x0f;
      const masked = buf[1] & 0x80;
      let len = buf[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        if (buf.length < 4) return;
        len = buf.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (buf.length < 10) return;
        len = Number(buf.readBigUInt64BE(2));
        off = 10;
      }
      const mask = masked ? buf.subarray(off, off + 4) : null;
      if (masked) off += 4;
      if (buf.length < off + len) return;
      const payload = Buffer.from(buf.subarray(off, off + len));
      if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      buf = buf.subarray(off + len);
      if (opcode === 8) return void socket.end(frame(8, payload.subarray(0, 2)));
      if (opcode === 9) socket.write(frame(10, payload));
      if (opcode === 2 || opcode === 0) {
        parts.push(payload);
        if (fin) {
          const msg = Buffer.concat(parts);
          parts = [];
          try {
            answer(socket, msg);
          } catch (e) {
            process.stdout.write(JSON.stringify({ failed: String(e) }) + "\n");
          }
        }
      }
    }
  });
});

server.listen(0, host, () => {
  port = server.address().port;
  process.stdout.write(JSON.stringify({ port }) + "\n");
});

createInterface({ input: process.stdin }).on("line", (line) => {
  if (line === "down") {
    server.close();
    for (const s of sockets) s.destroy();
  } else if (line === "up") server.listen(port, host);
});
process.stdin.on("end", () => process.exit(0));
