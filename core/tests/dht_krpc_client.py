#!/usr/bin/python3
# An independent DHT node client for the core's tests: bencode read and written by structure, the
# query table exercised over UDP, and fake nodes that watch where a core's searches go.
import hashlib
import os
import select
import socket
import struct
import sys
import time

V = b"VQ\x00\x00"


def benc(x):
    if isinstance(x, int):
        return b"i%de" % x
    if isinstance(x, (bytes, bytearray)):
        return b"%d:" % len(x) + bytes(x)
    if isinstance(x, str):
        return benc(x.encode())
    if isinstance(x, list):
        return b"l" + b"".join(benc(i) for i in x) + b"e"
    if isinstance(x, dict):
        items = sorted(((k.encode() if isinstance(k, str) else k), v) for k, v in x.items())
        return b"d" + b"".join(benc(k) + benc(v) for k, v in items) + b"e"
    raise TypeError(type(x))


def bdec(data):
    def item(i):
        c = data[i:i + 1]
        if c == b"i":
            end = data.index(b"e", i)
            return int(data[i + 1:end]), end + 1
        if c == b"l":
            i += 1
            out = []
            while data[i:i + 1] != b"e":
                v, i = item(i)
                out.append(v)
            return out, i + 1
        if c == b"d":
            i += 1
            out = {}
            while data[i:i + 1] != b"e":
                k, i = item(i)
                v, i = item(i)
                out[k] = v
            return out, i + 1
        colon = data.index(b":", i)
        n = int(data[i:colon])
        if colon + 1 + n > len(data):
            raise ValueError("string past the end")
        return data[colon + 1:colon + 1 + n], colon + 1 + n
    v, end = item(0)
    if end != len(data):
        raise ValueError("trailing bytes")
    return v


failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what, flush=True)


class Client:
    def __init__(self, host, port, node_id=None):
        self.to = (host, port)
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind((host, 0))
        self.id = node_id or os.urandom(32)
        self.n = 0

    def send_raw(self, data):
        self.s.sendto(data, self.to)

    def recv(self, timeout=2.0):
        r, _, _ = select.select([self.s], [], [], timeout)
        if not r:
            return None
        data, frm = self.s.recvfrom(4096)
        return bdec(data)

    def query(self, q, args, tid=None):
        self.n += 1
        tid = tid or b"t" + struct.pack(">H", self.n) + b"x"
        a = {"id": self.id}
        a.update(args)
        self.send_raw(benc({"a": a, "q": q, "t": tid, "y": "q"}))
        end = time.time() + 3.0
        while time.time() < end:
            m = self.recv(end - time.time())
            if m is None:
                break
            if m.get(b"t") == tid:
                return m
        return None


def error_text(m):
    if not m or m.get(b"y") != b"e":
        return None
    e = m.get(b"e")
    return (e[0], e[1].decode()) if isinstance(e, list) and len(e) == 2 else None


def token(c, target):
    m = c.query("get_mutable", {"target": target})
    return m[b"r"].get(b"token") if m and m.get(b"y") == b"r" else None


def cmd_ping(host, port):
    c = Client(host, port)
    m = c.query("ping", {}, tid=b"pi\x01\x02")
    check(m is not None, "ping answered")
    if not m:
        return
    check(m.get(b"y") == b"r", "ping reply has y r")
    check(m.get(b"t") == b"pi\x01\x02", "ping reply echoes the tid")
    check(m.get(b"v") == V, "ping reply carries v VQ\\0\\0, got %r" % m.get(b"v"))
    node = m.get(b"r", {}).get(b"id", b"")
    check(len(node) == 32, "ping reply id is 32 bytes")
    print("id=" + node.hex(), flush=True)


def cmd_wire(host, port, swarm_ports):
    swarm = {int(p) for p in swarm_ports.split(",") if p}
    c = Client(host, port)
    cmd_ping(host, port)

    m = c.query("find_node", {"target": os.urandom(32)})
    r = m.get(b"r", {}) if m else {}
    nodes = r.get(b"nodes", b"")
    check(b"nodes6" not in r, "find_node without want gets no nodes6")
    check(len(nodes) > 0 and len(nodes) % 38 == 0, "find_node nodes are 38-byte entries, got %d bytes" % len(nodes))
    for i in range(0, len(nodes) - 37, 38):
        ip = socket.inet_ntoa(nodes[i + 32:i + 36])
        p = struct.unpack(">H", nodes[i + 36:i + 38])[0]
        check(ip == host and p in swarm, "find_node names a swarm node, got %s:%d" % (ip, p))

    target = hashlib.sha256(b"first item").digest()
    tok = token(c, target)
    check(tok is not None and len(tok) == 8, "get_mutable gives an 8-byte token")
    m = c.query("put_mutable", {"target": target, "seq": 5, "blob": b"hello", "token": tok})
    check(m is not None and m.get(b"y") == b"r" and len(m[b"r"].get(b"id", b"")) == 32, "put_mutable acked")
    print("put=%s,5,5" % target.hex(), flush=True)

    def stored():
        m = c.query("get_mutable", {"target": target})
        r = m.get(b"r", {}) if m else {}
        return r.get(b"seq"), r.get(b"blob")

    check(stored() == (5, b"hello"), "get_mutable returns the stored item")
    m = c.query("put_mutable", {"target": target, "seq": 5, "blob": b"other", "token": tok})
    check(m is not None and m.get(b"y") == b"r", "a put of the same seq is still acked")
    check(stored() == (5, b"hello"), "the same seq changes nothing")
    m = c.query("put_mutable", {"target": target, "seq": 6, "blob": b"world!", "token": tok})
    check(stored() == (6, b"world!"), "a greater seq replaces the item")

    other = Client(host, port)
    wrong = (203, "Put_mutable with wrong token")
    m = other.query("put_mutable", {"target": target, "seq": 9, "blob": b"x", "token": tok})
    check(error_text(m) == wrong, "a token of another source port is refused, got %r" % (error_text(m),))
    ip = socket.inet_aton(host)
    zero_tok = hashlib.sha256(bytes(8) + ip + struct.pack(">H", c.s.getsockname()[1])).digest()[:8]
    m = c.query("put_mutable", {"target": target, "seq": 9, "blob": b"x", "token": zero_tok})
    check(error_text(m) == wrong, "a token over a zero secret is refused, got %r" % (error_text(m),))
    check(stored() == (6, b"world!"), "refused puts change nothing")

    gp = c.query("get_peers", {"info_hash": target})
    peer_tok = gp[b"r"].get(b"token") if gp and gp.get(b"y") == b"r" else b""
    check(len(peer_tok) == 8, "get_peers gives an 8-byte token")
    cases = [
        ("get_peers", {}, "Get_peers with no info_hash"),
        ("announce_peer", {"port": 7000, "token": peer_tok}, "Announce_peer with no info_hash"),
        ("announce_peer", {"info_hash": target, "port": 7000, "token": b"12345678"}, "Announce_peer with wrong token"),
        ("announce_peer", {"info_hash": target, "port": 7000, "token": b"1234"}, "Announce_peer with wrong token"),
        ("announce_peer", {"info_hash": target, "port": 0, "token": peer_tok}, "Announce_peer with forbidden port number"),
        ("get_mutable", {}, "Get_mutable with no target"),
        ("put_mutable", {"seq": 1, "blob": b"x", "token": tok}, "Put_mutable with no target"),
        ("put_mutable", {"target": target, "blob": b"x", "token": tok}, "Put_mutable with no seq"),
        ("put_mutable", {"target": target, "seq": 1, "token": tok}, "Put_mutable with invalid blob size"),
        ("put_mutable", {"target": target, "seq": 1, "blob": b"", "token": tok}, "Put_mutable with invalid blob size"),
        ("put_mutable", {"target": target, "seq": 1, "blob": bytes(1153), "token": tok},
         "Put_mutable with invalid blob size"),
        ("put_mutable", {"target": target, "seq": 1, "blob": b"x"}, "Put_mutable with wrong token"),
    ]
    for q, args, text in cases:
        m = c.query(q, args)
        check(error_text(m) == (203, text), "%s %s: want %r, got %r" % (q, sorted(args), text, error_text(m)))
        if m:
            check(m.get(b"v") == V, "errors carry v")
    m = c.query("announce_peer", {"info_hash": target, "port": 7000, "token": peer_tok})
    check(m is not None and m.get(b"y") == b"r", "announce_peer with its token is acked")

    for junk in [b"d", b"de", b"d1:t4:abcd1:y1:q1:q4:ping", b"x" * 40, b"d2:id32:" + bytes(5), os.urandom(300),
                 b"d1:ad2:id32:" + bytes(32) + b"e1:q4:ping1:t4:zzzz1:y1:qe"]:
        c.send_raw(junk)
    check(c.recv(0.5) is None, "garbage gets no answer")
    m = c.query("ping", {})
    check(m is not None and m.get(b"y") == b"r", "the node keeps answering after garbage")


def cmd_puts(host, port, count):
    c = Client(host, port)
    tok = token(c, bytes(32))
    acked = 0
    for i in range(count):
        target = hashlib.sha256(b"item %d" % i).digest()
        m = c.query("put_mutable", {"target": target, "seq": i + 1, "blob": bytes(i % 50 + 1), "token": tok})
        acked += 1 if m is not None and m.get(b"y") == b"r" else 0
    check(acked == count, "every put acked: %d of %d" % (acked, count))
    print("acked=%d" % acked, flush=True)


def compact(node_id, sock):
    host, port = sock.getsockname()
    return node_id + socket.inet_aton(host) + struct.pack(">H", port)


def cmd_nodes(host, count, seconds):
    """Fake nodes: prints their ports and the target, then answers queries and watches get_peers."""
    x = os.urandom(32)
    nearest_id = x[:31] + bytes([x[31] ^ 0x80])
    named_id = x[:31] + bytes([x[31] ^ 0x01])
    ids = [nearest_id] + [os.urandom(32) for _ in range(count - 1)]
    socks = []
    for _ in ids + [named_id]:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_TIMESTAMPNS", 35), 1)
        s.bind((host, 0))
        socks.append(s)
    all_ids = ids + [named_id]
    print("target=" + x.hex(), flush=True)
    for s in socks[:-1]:
        print("node=%d" % s.getsockname()[1], flush=True)
    print("ready", flush=True)
    seen = []  # (kernel time, node index, tid, info_hash)
    end = time.time() + seconds
    while time.time() < end:
        r, _, _ = select.select(socks, [], [], 0.2)
        for s in r:
            data, anc, _, frm = s.recvmsg(4096, 64)
            stamp = time.time()
            for level, kind, raw in anc:
                if level == socket.SOL_SOCKET and kind == getattr(socket, "SO_TIMESTAMPNS", 35):
                    sec, nsec = struct.unpack("qq", raw[:16])
                    stamp = sec + nsec / 1e9
            i = socks.index(s)
            try:
                m = bdec(data)
            except Exception:
                continue
            if m.get(b"y") != b"q":
                continue
            q, a = m.get(b"q"), m.get(b"a", {})
            rep = {"id": all_ids[i]}
            if q == b"get_peers":
                seen.append((stamp, i, m.get(b"t"), a.get(b"info_hash")))
                rep["token"] = b"tok%05d" % i
                if i == 0:
                    rep["nodes"] = compact(named_id, socks[-1])
            s.sendto(benc({"r": rep, "t": m.get(b"t"), "y": "r"}), frm)
        if any(i == len(socks) - 1 for _, i, _, _ in seen):
            break
    for stamp, i, tid, ih in sorted(seen):
        print("get_peers node=%d tid=%s info_hash_ok=%d" % (i, tid.hex(), ih == x), flush=True)
    seen.sort()
    check(len(seen) > 0, "a get_peers arrived")
    if seen:
        check(seen[0][1] == 0, "the first get_peers goes to the node nearest the target, went to %d" % seen[0][1])
    for _, _, tid, ih in seen:
        check(len(tid) == 4 and tid[:2] == b"gp", "get_peers tid is gp and 2 bytes, got %r" % tid)
        check(ih == x, "get_peers asks for the target")
    named = [s for s in seen if s[1] == len(socks) - 1]
    check(len(named) > 0, "the node named in the nearest's reply is asked next")
    if named and seen:
        first_nearest = min(s[0] for s in seen if s[1] == 0)
        check(named[0][0] > first_nearest, "the named node is asked after the nearest replied")


def cmd_unsolicited(host, port):
    """Replies nobody asked for, from four ports, then the one reply to the core's own ping: first
    from a port it did not ping, then from the pinged one."""
    socks = []
    for _ in range(6):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, 0))
        socks.append(s)
    for s in socks[:4]:
        s.sendto(benc({"r": {"id": os.urandom(32)}, "t": b"pn\x00\x00", "y": "r"}), (host, port))
        listed = b"".join(compact(os.urandom(32), o) for o in socks[:4])
        s.sendto(benc({"r": {"id": os.urandom(32), "nodes": listed}, "t": b"fn\x00\x00", "y": "r"}), (host, port))
    pinged, other = socks[4], socks[5]
    print("pinged=%d" % pinged.getsockname()[1], flush=True)
    r, _, _ = select.select([pinged], [], [], 20.0)
    check(bool(r), "the core pings the bootstrap node")
    if not r:
        return
    m = bdec(pinged.recvfrom(4096)[0])
    check(m.get(b"q") == b"ping", "the first query is a ping, got %r" % m.get(b"q"))
    tid = m.get(b"t")
    other.sendto(benc({"r": {"id": os.urandom(32)}, "t": tid, "y": "r"}), (host, port))
    pinged.sendto(benc({"r": {"id": os.urandom(32)}, "t": tid, "y": "r"}), (host, port))
    print("answered", flush=True)


def nodes_of(m):
    r = m.get(b"r", {}) if m else {}
    raw = r.get(b"nodes", b"")
    return [(raw[i:i + 32], socket.inet_ntoa(raw[i + 32:i + 36]), struct.unpack(">H", raw[i + 36:i + 38])[0])
            for i in range(0, len(raw) - 37, 38)]


def presence_digest(ts, cbor_part):
    return hashlib.sha256(b"presence" + struct.pack(">Q", ts) + cbor_part).digest()


def cmd_presence(host, start, avoid, uid_hex, pub_hex, hid_hex, relay):
    """Looks a presence record up from one node, nearest first, never asking the node at avoid;
    checks its map, key order and signature apart from the core."""
    import cbor2
    import nacl.signing
    uid, pub = bytes.fromhex(uid_hex), bytes.fromhex(pub_hex)
    target = hashlib.sha256(uid + b"presence").digest()
    c = Client(host, start)
    asked, todo, found = set(), [(bytes(32), start)], None
    while todo and len(asked) < 64 and found is None:
        todo.sort(key=lambda n: bytes(a ^ b for a, b in zip(n[0], target)))
        _, port = todo.pop(0)
        if port in asked or port == avoid:
            continue
        asked.add(port)
        c.to = (host, port)
        m = c.query("get_mutable", {"target": target})
        r = m.get(b"r", {}) if m else {}
        if b"blob" in r:
            found = (port, r.get(b"seq"), r[b"blob"])
            break
        todo += [(nid, p) for nid, ip, p in nodes_of(m) if ip == host and p not in asked]
    check(avoid not in asked, "the lookup never asked the publishing node")
    check(found is not None, "a presence record was found after asking %d nodes" % len(asked))
    if not found:
        return
    port, seq, blob = found
    check(port != start, "the first node asked did not hold the record")
    cbor_part, sig = blob[:-64], blob[-64:]
    rec = cbor2.loads(cbor_part)
    check(list(rec.keys()) == ["v", "sid", "ts", "f", "hosts"], "record keys in order, got %r" % list(rec.keys()))
    check(rec.get("v") == 3 and rec.get("f") == 3, "v 3 and f 3")
    check(rec.get("sid") == hashlib.sha256(pub).digest(), "sid is the signer's key hash")
    check(rec.get("ts") == seq, "ts %r equals the item's seq %r" % (rec.get("ts"), seq))
    hosts = rec.get("hosts", [])
    check(len(hosts) == 1 and list(hosts[0].keys()) == ["hid", "t"], "one host map of hid and t, got %r" % hosts)
    if hosts:
        check(hosts[0].get("hid") == bytes.fromhex(hid_hex), "hid is the host id")
        check(hosts[0].get("t") == [relay], "t names the relay, got %r" % hosts[0].get("t"))
    try:
        nacl.signing.VerifyKey(pub).verify(presence_digest(rec["ts"], cbor_part), sig)
        verified = True
    except Exception:
        verified = False
    check(verified, "the signature verifies over the presence digest")
    print("found=%d seq=%d" % (port, seq), flush=True)


def cmd_forge(host, ports, uid_hex, seq):
    """Puts a record for uid signed by a key of its own, with a greater seq, on every node given."""
    import cbor2
    import nacl.signing
    key = nacl.signing.SigningKey.generate()
    pub = bytes(key.verify_key)
    target = hashlib.sha256(bytes.fromhex(uid_hex) + b"presence").digest()
    rec = {"v": 3, "sid": hashlib.sha256(pub).digest(), "ts": seq, "f": 3,
           "hosts": [{"hid": os.urandom(32), "t": ["relay://10.66.0.1:4000"]}]}
    cbor_part = cbor2.dumps(rec)
    blob = cbor_part + key.sign(presence_digest(seq, cbor_part)).signature
    acked = 0
    for p in ports.split(","):
        c = Client(host, int(p))
        tok = token(c, target)
        m = c.query("put_mutable", {"target": target, "seq": seq, "blob": blob, "token": tok})
        acked += 1 if m is not None and m.get(b"y") == b"r" else 0
    print("forged=%d" % acked, flush=True)


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "ping":
        cmd_ping(args[0], int(args[1]))
    elif cmd == "wire":
        cmd_wire(args[0], int(args[1]), args[2])
    elif cmd == "puts":
        cmd_puts(args[0], int(args[1]), int(args[2]))
    elif cmd == "presence":
        cmd_presence(args[0], int(args[1]), int(args[2]), args[3], args[4], args[5], args[6])
    elif cmd == "forge":
        cmd_forge(args[0], args[1], args[2], int(args[3]))
    elif cmd == "unsolicited":
        cmd_unsolicited(args[0], int(args[1]))
    elif cmd == "nodes":
        cmd_nodes(args[0], int(args[1]), float(args[2]))
    else:
        sys.exit("unknown command " + cmd)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
