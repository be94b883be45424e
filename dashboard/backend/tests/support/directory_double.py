# A stand-in for the directory service: an RFC 6455 server on loopback, written apart from the
# client's WebSocket library, that reports what arrives as JSON lines and sends what it is told.
#
# Its one argument, when given, is the first handshake mode (below).
# stdout, one JSON object per line, each with "t", the double's monotonic clock in seconds: {"ev": "port", "port": N} first, then
#   {"ev": "accept", "conn": n}
#   {"ev": "handshake", "conn": n, "line": "GET / HTTP/1.1", "headers": [[name, value], ...]}
#   {"ev": "frame", "conn": n, "fin": b, "opcode": k, "masked": b, "hex": payload, "item": cbor2's reading}
#   {"ev": "closed", "conn": n}
# stdin, one JSON object per line, acting on the newest connection:
#   {"cmd": "send", "opcode": k, "hex": payload}     one unmasked frame
#   {"cmd": "close"}                                 a close frame, then the socket is shut
#   {"cmd": "handshake", "mode": "ok"|"400"|"silent"} how later connections are answered
#   {"cmd": "listen", "on": b}                       stop or resume listening on the same port
# cbor2's reading keeps map order: a map is {"map": [[k, v], ...]}, bytes {"bytes": hex}, an item
# cbor2 refuses {"undecodable": reason}.
import base64
import hashlib
import json
import socket
import sys
import threading
import time

import cbor2

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
out_lock = threading.Lock()
state = {"mode": "ok", "conn": None, "count": 0, "listener": None, "port": 0}
state_lock = threading.Lock()


def emit(obj):
    obj["t"] = time.monotonic()
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def reading(item):
    if isinstance(item, dict):
        return {"map": [[reading(k), reading(v)] for k, v in item.items()]}
    if isinstance(item, (list, tuple)):
        return [reading(v) for v in item]
    if isinstance(item, (bytes, bytearray)):
        return {"bytes": bytes(item).hex()}
    if isinstance(item, cbor2.CBORTag):
        return {"tag": item.tag, "item": reading(item.value)}
    if item is None or isinstance(item, (bool, int, float, str)):
        return item
    return {"other": repr(item)}


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_request(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    headers = [[k.strip(), v.strip()] for k, v in (h.split(":", 1) for h in head[1:] if ":" in h)]
    return head[0], headers


def frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 127]) + n.to_bytes(8, "big")
    return head + payload


def serve(conn, n):
    try:
        line, headers = read_request(conn)
        # Read before the report, so that a mode the test sets after it applies to later connections.
        mode = state["mode"]
        emit({"ev": "handshake", "conn": n, "line": line, "headers": headers})
        if mode == "silent":
            while conn.recv(4096):
                pass
            raise EOFError
        if mode == "400":
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            raise EOFError
        key = next((v for k, v in headers if k.lower() == "sec-websocket-key"), "")
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())
        while True:
            b0, b1 = recv_exact(conn, 2)
            length = b1 & 0x7F
            if length == 126:
                length = int.from_bytes(recv_exact(conn, 2), "big")
            elif length == 127:
                length = int.from_bytes(recv_exact(conn, 8), "big")
            mask = recv_exact(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(recv_exact(conn, length)))
            opcode = b0 & 0x0F
            ev = {"ev": "frame", "conn": n, "fin": bool(b0 & 0x80), "opcode": opcode, "masked": bool(b1 & 0x80),
                  "hex": payload.hex()}
            if opcode == 2:
                try:
                    ev["item"] = reading(cbor2.loads(payload))
                except Exception as e:  # noqa: BLE001 - any refusal is reported, not fatal
                    ev["item"] = {"undecodable": str(e)}
            emit(ev)
            if opcode == 8:
                conn.sendall(frame(8, payload[:2]))
                raise EOFError
            if opcode == 9:
                conn.sendall(frame(10, payload))
    except (EOFError, OSError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass
        emit({"ev": "closed", "conn": n})


def open_listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", state["port"]))
    s.listen(16)
    state["port"] = s.getsockname()[1]
    state["listener"] = s
    threading.Thread(target=accept_loop, args=(s,), daemon=True).start()


def accept_loop(listener):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with state_lock:
            state["count"] += 1
            n = state["count"]
            state["conn"] = conn
        emit({"ev": "accept", "conn": n})
        threading.Thread(target=serve, args=(conn, n), daemon=True).start()


def main():
    if len(sys.argv) > 1:
        state["mode"] = sys.argv[1]
    open_listener()
    emit({"ev": "port", "port": state["port"]})
    for line in sys.stdin:
        cmd = json.loads(line)
        with state_lock:
            conn = state["conn"]
        try:
            if cmd["cmd"] == "send" and conn is not None:
                conn.sendall(frame(cmd["opcode"], bytes.fromhex(cmd["hex"])))
            elif cmd["cmd"] == "close" and conn is not None:
                conn.sendall(frame(8, (1000).to_bytes(2, "big")))
                conn.shutdown(socket.SHUT_RDWR)
            elif cmd["cmd"] == "handshake":
                state["mode"] = cmd["mode"]
            elif cmd["cmd"] == "listen":
                if cmd["on"] and state["listener"] is None:
                    open_listener()
                elif not cmd["on"] and state["listener"] is not None:
                    state["listener"].shutdown(socket.SHUT_RDWR)
                    state["listener"].close()
                    state["listener"] = None
        except OSError:
            pass


main()
