# An app of the core written with cbor2 and PyNaCl, independent of the core's own code: logs in
# over the unix socket, makes calls, and checks identity.create answers with its own hashing and Ed25519.
#   core_app_client.py SOCK ADMIN CALLS_JSON   one JSON list of replies on standard output
#   core_app_client.py SOCK loop               creates identities and renames the host until the core goes;
#                                              one line per acknowledged uid
import hashlib
import json
import socket
import struct
import sys
import time

import cbor2
import nacl.exceptions
import nacl.signing


def connect(path, wait=20):
    end = time.time() + wait
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.time() > end:
                raise
            time.sleep(0.02)


class App:
    def __init__(self, path, name, admin, wait=20):
        self.sock = connect(path, wait)
        self.buf = b""
        self.next_id = 1
        vsid = name.encode().ljust(32, b"\0")[:32]
        self.sock.sendall(b"V.*")
        self.send({"vsid": vsid, "name": name, "protocols": ["test"], "permissions": {"admin": admin}})
        ready = self.read()
        assert ready.get("signal") == "ready", ready
        self.send({"ready": True})

    def send(self, obj):
        data = cbor2.dumps(obj)
        self.sock.sendall(b"\x20" + struct.pack(">I", len(data)) + data)

    def read(self):
        while True:
            if len(self.buf) >= 5:
                n = struct.unpack(">I", self.buf[1:5])[0]
                if len(self.buf) >= 5 + n:
                    frame = self.buf[5:5 + n]
                    self.buf = self.buf[5 + n:]
                    return cbor2.loads(frame)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("core closed the connection")
            self.buf += chunk

    def call(self, op, args):
        rid = self.next_id
        self.next_id += 1
        self.send({"op": op, "args": args, "id": rid})
        while True:
            msg = self.read()
            if msg.get("ack") == rid:
                return {"ack": msg.get("data")}
            if msg.get("err") == rid:
                return {"err": msg.get("data")}


def from_json(v):
    if isinstance(v, dict) and set(v) == {"hex"}:
        return bytes.fromhex(v["hex"])
    if isinstance(v, list):
        return [from_json(x) for x in v]
    if isinstance(v, dict):
        return {k: from_json(x) for k, x in v.items()}
    return v


def to_json(v):
    if isinstance(v, (bytes, bytearray)):
        return {"hex": bytes(v).hex()}
    if isinstance(v, list):
        return [to_json(x) for x in v]
    if isinstance(v, dict):
        return {str(k): to_json(x) for k, x in v.items()}
    return v


def definite_only(data):
    """True when no container or string in the encoding uses an indefinite length."""
    pos = 0
    todo = 1
    while todo:
        b = data[pos]
        major, info = b >> 5, b & 31
        pos += 1
        todo -= 1
        if info == 31:
            return False
        n = info
        if info >= 24:
            size = 1 << (info - 24)
            n = int.from_bytes(data[pos:pos + size], "big")
            pos += size
        if major in (2, 3):
            pos += n
        elif major == 4:
            todo += n
        elif major == 5:
            todo += 2 * n
        elif major == 6:
            todo += 1
    return pos == len(data)


def check_create(answer):
    """The independent checks of an identity.create answer."""
    data = answer["data"]
    signed = answer["signed"][0]
    genesis = cbor2.loads(data)
    claim = signed["claim"]
    pubkey = genesis["signers"][0]["pubkey"]
    digest = bytes(a ^ b for a, b in zip(hashlib.sha256(hashlib.sha256(data).digest()).digest(),
                                         hashlib.sha256(claim).digest()))
    try:
        nacl.signing.VerifyKey(pubkey).verify(digest, signed["sign"])
        verifies = True
    except nacl.exceptions.BadSignatureError:
        verifies = False
    return {
        "uid_is_hash": answer["uid"] == hashlib.sha256(data).digest() and signed["uid"] == answer["uid"],
        "data_canonical": cbor2.dumps(genesis, canonical=True) == data and definite_only(data),
        "claim_canonical": cbor2.dumps(cbor2.loads(claim), canonical=True) == claim and definite_only(claim),
        "signer_id_is_hash": signed["signerId"] == hashlib.sha256(pubkey).digest()
        and genesis["signers"][0]["signerId"] == signed["signerId"],
        "signature_verifies": verifies,
        "genesis": to_json(genesis),
        "claim": to_json(cbor2.loads(claim)),
        "algo": signed["algo"],
    }


def main():
    path = sys.argv[1]
    if sys.argv[2] == "loop":
        i = 0
        try:
            # The core may be killed before it accepts: give up soon rather than wait for it.
            app = App(path, "loop-app", True, wait=2)
            while True:
                r = app.call("identity.create", ["loop-%d" % i])
                if "ack" in r:
                    print(r["ack"]["uid"].hex(), flush=True)
                app.call("host.setName", ["host-%d" % i])
                i += 1
        except (EOFError, OSError, AssertionError):
            return
    admin = sys.argv[2] == "1"
    app = App(path, "admin-app" if admin else "plain-app", admin)
    replies = []
    for op, args in json.loads(sys.argv[3]):
        r = app.call(op, from_json(args))
        if op == "identity.create" and "ack" in r:
            r["check"] = check_create(r["ack"])
        replies.append(to_json(r))
    print(json.dumps(replies))


main()
