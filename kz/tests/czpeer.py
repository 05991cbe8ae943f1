#!/usr/bin/env python3
"""Scripted peer for the socket tests.

Cadenzio protocol mode (default): listens on one port on each given address,
records every request byte for byte as <log>/<seq>-<address>.req and answers
from a JSON table keyed by the CZACTION value ("*" matches any action). Each
entry is a list of replies used in turn (the last one repeats); a reply is
  {"raw": "exact bytes (latin-1)"} or
  {"status": 200, "headers": ["CRCList:123"], "body": "text" or "body_hex": "..",
   "fault": "none|close|stall|cut|badcrc|hugelen|neglen|nolength",
   "length": optional explicit CONTENT-LENGTH, "delay_ms": wait before answering}
The body is sent followed by CR LF and CONTENT-LENGTH counts both. The most
requests the server held unanswered at one time is kept in <log>/max-pending.

HTTP mode (--http DIR): a plain HTTP/1.0 file server (http.server) for DIR;
a path beginning with /cut/ announces the whole file but sends half of it.

Scripted HTTP mode (--script TABLE): answers from a JSON table keyed by the
request path ("*" matches any), replies used in turn as above, and records
each request as <log>/c<connection>-<request on it>.req. A reply is
  {"raw": "exact bytes (latin-1)"} or
  {"status": 200, "headers": ["A: b"], "body": "text", "repeat": 1,
   "length": explicit Content-Length or null for none (default: the body's)}
with
  "fault": "none|close|stall|cut|drip" - close: no answer; stall: send the
           first "cut_at" bytes (default 0), then nothing for "stall_seconds"
           (default 10); cut: send "cut_at" bytes (default half) and end;
           drip: one byte at a time, "drip_ms" apart (default 2);
           "cut_body": N cuts after the head and N body bytes
  "after": "close|keep" - end the connection (default) or read the next
           request on it
  "close_notify": true - with --tls, end with the TLS close notification
           (false: the connection just ends)
  "body_file": path - the body is the bytes of that file
  "ranges": true - a request with "Range: bytes=N-" gets 206 and the body
           from byte N with its Content-Range (416 past the end);
           "shifted": the same from byte N + 1, said so in Content-Range
  "icy": {"audio_file": path, "metaint": N, "meta": ["text", ...],
          "meta_len": L} - an internet-radio body: after every N audio bytes
           a length byte L and the next text of "meta" (latin-1, in turn)
           padded with NULs to 16 x L bytes (L 0: empty blocks)
"{port}" anywhere in a reply is replaced by the server's port.
--tls CERT KEY serves the scripted mode over TLS.

Cutter mode (--cutter PORT --cut-bytes N): relays every connection to
127.0.0.1:PORT and resets it (RST to the client) 0.3 s after N bytes of the
server's reply have been passed on.

Prints "READY <port>" once listening.
"""
import argparse
import binascii
import http.server
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import zlib

seq_lock = threading.Lock()
seq = [0]
use_count = {}
# Requests read and not yet answered: now, and the most at one time.
pending = [0, 0]


def count_pending(log_dir, step):
    with seq_lock:
        pending[0] += step
        if pending[0] > pending[1]:
            pending[1] = pending[0]
            path = os.path.join(log_dir, "max-pending")
            with open(path + ".tmp", "w") as f:
                f.write(str(pending[1]))
            os.rename(path + ".tmp", path)


def read_request(conn):
    data = b""
    conn.settimeout(10)
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(rest) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def action_of(request):
    for line in request.split(b"\r\n"):
        if line.startswith(b"CZACTION:"):
            return line[len(b"CZACTION:"):].decode("latin-1")
    return ""


def pick_reply(table, action):
    key = action if action in table else "*"
    replies = table.get(key)
    if not replies:
        return {"status": 500}
    with seq_lock:
        n = use_count.get(key, 0)
        use_count[key] = n + 1
    return replies[min(n, len(replies) - 1)]


def build_reply(r):
    if "raw" in r:
        return r["raw"].encode("latin-1")
    body = r.get("body", "").encode("utf-8")
    if "body_hex" in r:
        body = binascii.unhexlify(r["body_hex"])
    fault = r.get("fault", "none")
    crc = zlib.crc32(body) & 0xFFFFFFFF
    if fault == "badcrc":
        crc ^= 1
    headers = [h.replace("{crc}", str(crc)) for h in r.get("headers", [])]
    payload = body + b"\r\n" if body or "length" in r else b""
    length = r.get("length", len(payload))
    if fault == "hugelen":
        length = 10 ** 12
    if fault == "neglen":
        length = -5
    lines = ["HTTP/1.0 %d X" % r.get("status", 200)]
    if fault != "nolength" and (payload or "length" in r or fault in ("hugelen", "neglen")):
        lines.append("CONTENT-LENGTH: %d" % length)
    lines += headers
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    if fault == "cut":
        return head + payload[: len(payload) // 2]
    return head + payload


class CZHandler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        try:
            request = read_request(conn)
        except OSError:
            return
        with seq_lock:
            seq[0] += 1
            n = seq[0]
        local = conn.getsockname()[0]
        path = os.path.join(self.server.log_dir, "%04d-%s.req" % (n, local))
        with open(path + ".tmp", "wb") as f:
            f.write(request)
        os.rename(path + ".tmp", path)
        r = pick_reply(self.server.table, action_of(request))
        count_pending(self.server.log_dir, 1)
        answered = [False]

        def done():
            if not answered[0]:
                answered[0] = True
                count_pending(self.server.log_dir, -1)

        try:
            self.answer(conn, r, done)
        finally:
            done()

    def answer(self, conn, r, done):
        fault = r.get("fault", "none")
        if fault == "close":
            return
        if fault == "stall":
            time.sleep(r.get("stall_seconds", 5))
            return
        if "delay_ms" in r:
            time.sleep(r["delay_ms"] / 1000.0)
        try:
            # The request is answered before the reply's last byte goes: a
            # client with the whole reply may send its next request at once,
            # and before this thread ran again that one would be counted as
            # a second request held unanswered.
            data = build_reply(r)
            conn.sendall(data[:-1])
            done()
            conn.sendall(data[-1:])
            if "pause_ms" in r:
                time.sleep(r["pause_ms"] / 1000.0)
        except OSError:
            pass


def icy_body(icy):
    with open(icy["audio_file"], "rb") as f:
        audio = f.read()
    step, size, texts = icy["metaint"], icy["meta_len"], icy.get("meta", [""])
    out = []
    for n, at in enumerate(range(0, len(audio), step)):
        out.append(audio[at : at + step])
        if at + step > len(audio):
            break
        text = texts[n % len(texts)].encode("latin-1")[: 16 * size] if size else b""
        out.append(bytes([size]) + text + b"\0" * (16 * size - len(text)))
    return b"".join(out)


def with_range(r, request):
    """The reply to a Range request when the entry serves ranges."""
    if not r.get("ranges"):
        return r
    start = None
    for line in request.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        value = value.strip()
        if name.strip().lower() == b"range" and value.startswith(b"bytes=") and value.endswith(b"-"):
            start = int(value[6:-1])
    if start is None:
        return r
    if r["ranges"] == "shifted":
        start += 1
    total = len(build_body(r))
    r = dict(r)
    if start >= total:
        r.update(status=416, body="", length=0)
        r.pop("body_file", None)
        return r
    r["status"] = 206
    r.pop("length", None)
    r["headers"] = r.get("headers", []) + ["Content-Range: bytes %d-%d/%d" % (start, total - 1, total)]
    r["body_from"] = start
    return r


def build_body(r):
    body = r.get("body", "").encode("latin-1") * r.get("repeat", 1)
    if "body_file" in r:
        with open(r["body_file"], "rb") as f:
            body = f.read()
    if "icy" in r:
        body = icy_body(r["icy"])
    return body[r.get("body_from", 0) :]


def build_http_reply(r, port=None):
    if "raw" in r:
        return r["raw"].encode("latin-1")
    body = build_body(r)
    if port is not None:
        # Before the length is taken: the body keeps its announced size.
        body = body.replace(b"{port}", port)
    lines = ["HTTP/1.1 %d X" % r.get("status", 200)]
    length = r.get("length", len(body))
    if length is not None:
        lines.append("Content-Length: %d" % length)
    lines += r.get("headers", [])
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class ScriptHandler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        with seq_lock:
            seq[0] += 1
            cid = seq[0]
        if self.server.tls:
            try:
                conn = self.server.tls.wrap_socket(conn, server_side=True)
            except (OSError, ValueError):
                return
        n = 0
        while True:
            try:
                request = read_request(conn)
            except OSError:
                return
            if not request:
                return
            n += 1
            path = os.path.join(self.server.log_dir, "c%04d-%04d.req" % (cid, n))
            with open(path + ".tmp", "wb") as f:
                f.write(request)
            os.rename(path + ".tmp", path)
            target = request.split(b" ", 2)[1].decode("latin-1") if b" " in request else ""
            r = with_range(pick_reply(self.server.table, target.split("?")[0]), request)
            if not self.answer(conn, r) or r.get("after", "close") != "keep":
                break
        if self.server.tls and r.get("close_notify", True):
            try:
                conn.settimeout(2)
                conn = conn.unwrap()
            except (OSError, ValueError):
                pass
        try:
            conn.close()
        except OSError:
            pass

    def answer(self, conn, r):
        # "{port}" in a reply stands for this server's own port (absolute
        # locations back to it).
        port = str(self.server.server_address[1]).encode()
        data = build_http_reply(r, port).replace(b"{port}", port)
        fault = r.get("fault", "none")
        try:
            if fault == "close":
                return False
            if fault == "stall":
                conn.sendall(data[: r.get("cut_at", 0)])
                time.sleep(r.get("stall_seconds", 10))
                return False
            if fault == "cut":
                cut = r.get("cut_at", len(data) // 2)
                if "cut_body" in r:
                    cut = data.index(b"\r\n\r\n") + 4 + r["cut_body"]
                conn.sendall(data[:cut])
                return False
            if fault == "drip":
                for i in range(len(data)):
                    conn.sendall(data[i : i + 1])
                    time.sleep(r.get("drip_ms", 2) / 1000.0)
                return True
            conn.sendall(data)
            return True
        except OSError:
            return False


class CutterHandler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        try:
            upstream = socket.create_connection(("127.0.0.1", self.server.target), timeout=10)
        except OSError:
            return
        sent = [0]
        done = threading.Event()

        def to_server():
            try:
                while True:
                    data = client.recv(65536)
                    if not data:
                        break
                    upstream.sendall(data)
            except OSError:
                pass
            done.set()

        threading.Thread(target=to_server, daemon=True).start()
        try:
            while not done.is_set():
                data = upstream.recv(min(65536, self.server.cut_bytes - sent[0]))
                if not data:
                    break
                client.sendall(data)
                sent[0] += len(data)
                if sent[0] >= self.server.cut_bytes:
                    # A reset throws away what the client has not read yet:
                    # give it a moment to take the bytes passed on, so that
                    # each connection brings the client forward.
                    time.sleep(0.3)
                    # SO_LINGER 0: the close sends RST, as a failing network does.
                    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    break
        except OSError:
            pass
        # The other thread sits in client.recv, which keeps the socket alive
        # past close: wake it (SHUT_RD sends nothing) and let it end first.
        try:
            client.shutdown(socket.SHUT_RD)
        except OSError:
            pass
        done.wait(5)
        for s in (client, upstream):
            try:
                s.close()
            except OSError:
                pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class CutHandler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/cut/"):
            name = os.path.join(self.directory, self.path[len("/cut/"):])
            with open(name, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            return
        super().do_GET()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--addr", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--table")
    ap.add_argument("--log")
    ap.add_argument("--http")
    ap.add_argument("--script")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--cutter", type=int)
    ap.add_argument("--cut-bytes", type=int, default=65536)
    a = ap.parse_args()

    servers = []
    if a.cutter:
        s = Server((a.addr, a.port), CutterHandler)
        s.target = a.cutter
        s.cut_bytes = a.cut_bytes
        servers.append(s)
    elif a.http:
        handler = lambda *args, **kw: CutHandler(*args, directory=a.http, **kw)
        s = http.server.ThreadingHTTPServer((a.addr, a.port), handler)
        servers.append(s)
    elif a.script:
        with open(a.script) as f:
            table = json.load(f)
        s = Server((a.addr, a.port), ScriptHandler)
        s.table = table
        s.log_dir = a.log
        s.tls = None
        if a.tls:
            s.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            s.tls.load_cert_chain(a.tls[0], a.tls[1])
        servers.append(s)
    else:
        with open(a.table) as f:
            table = json.load(f)
        port = a.port
        for addr in a.addr.split(","):
            s = Server((addr, port), CZHandler)
            s.table = table
            s.log_dir = a.log
            port = s.server_address[1]
            servers.append(s)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("READY %d" % servers[0].server_address[1], flush=True)
    try:
        sys.stdin.read()  # ends when the test closes our stdin or kills us
    finally:
        for s in servers:
            s.shutdown()


if __name__ == "__main__":
    main()
