#!/usr/bin/env python3
"""ovry-client-gui end to end: the real program in a temporary folder with a
client-config.json pointing at the Go test server, driven with curl and raw
SOCKS5 sockets against a loopback HTTP origin and the server's built-in echo.

Checks byte-exact downloads and uploads through the SOCKS5 proxy and the HTTP
proxy (CONNECT and plain GET), the fast-open refusal behaviour, many
concurrent SOCKS5 connections that all finish and leave no stream open at
the server, and what happens when the server goes away.

Every process is started here and stopped here by its process id.
Exit status 77 means skipped (peers or curl missing).
"""

import argparse
import asyncio
import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../support'))
from procs import Proc, find_peers, free_tcp_port  # noqa: E402

SKIP = 77
PASSWORD = "e2e-Secret-31337"
MIB = 1 << 20

failures = []


def say(msg):
    print(msg, flush=True)


def check(cond, what):
    if cond:
        say(f"ok    {what}")
    else:
        say(f"FAIL  {what}")
        failures.append(what)
    return cond


def pattern_sha256(n):
    """sha256 of n bytes of the peers' test pattern (byte i is i mod 251)."""
    block = bytes(i % 251 for i in range(251)) * 4096  # a whole number of periods
    h = hashlib.sha256()
    while n > 0:
        k = min(n, len(block))
        h.update(block[:k])
        n -= k
    return h.hexdigest()


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                break
            h.update(b)
    return h.hexdigest()


def curl(args, limit=300):
    t0 = time.time()
    r = subprocess.run(["curl", "-sS", "--max-time", str(limit)] + args, capture_output=True, timeout=limit + 30)
    return r, time.time() - t0


def socks5_connect(proxy_port, host, port, timeout=10.0):
    """SOCKS5 CONNECT by domain name; returns (socket, 10-byte reply)."""
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise RuntimeError("bad method selection")
    h = host.encode()
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(h)]) + h + struct.pack(">H", port))
    reply = b""
    while len(reply) < 10:
        b = s.recv(10 - len(reply))
        if not b:
            break
        reply += b
    return s, reply


def read_until_closed(s, limit=10.0):
    """Reads until the peer closes; returns (bytes, closed in time)."""
    s.settimeout(limit)
    data = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                return data, True
            data += b
    except ConnectionResetError:
        return data, True
    except socket.timeout:
        return data, False


async def socks_echo(proxy_port, n, payload):
    r, w = await asyncio.open_connection("127.0.0.1", proxy_port)
    try:
        w.write(b"\x05\x01\x00")
        await w.drain()
        if await r.readexactly(2) != b"\x05\x00":
            return f"conn {n}: bad method selection"
        host = b"echo.invalid"
        w.write(b"\x05\x01\x00\x03" + bytes([len(host)]) + host + struct.pack(">H", 7))
        await w.drain()
        reply = await r.readexactly(10)
        if reply[1] != 0:
            return f"conn {n}: reply {reply.hex()}"
        w.write(payload)
        await w.drain()
        got = await r.readexactly(len(payload))
        if got != payload:
            return f"conn {n}: echo differs"
        return None
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        return f"conn {n}: {type(e).__name__}: {e}"
    finally:
        w.close()
        try:
            await w.wait_closed()
        except Exception:  # noqa: BLE001
            pass


async def many_socks_echoes(proxy_port, count, size):
    payloads = [os.urandom(size) for _ in range(count)]
    return await asyncio.gather(*(socks_echo(proxy_port, i, payloads[i]) for i in range(count)))


def server_stats(control):
    with urllib.request.urlopen(f"http://{control}/stats", timeout=5) as r:
        return json.loads(r.read())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True, help="the built ovry-client-gui")
    ap.add_argument("--source", required=True, help="repository root")
    ap.add_argument("--mib", type=int, default=int(os.environ.get("OVRY_E2E_MIB", "0")),
                    help="size of the big transfers in MiB (default 100, 16 for a sanitizer build)")
    ap.add_argument("--conns", type=int, default=500, help="concurrent SOCKS5 connections")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    a = ap.parse_args()

    if not shutil.which("curl"):
        say("SKIP: curl not installed")
        return SKIP
    if not os.access(a.program, os.X_OK):
        say(f"SKIP: {a.program} not built")
        return SKIP
    if a.mib <= 0:
        with open(a.program, "rb") as f:
            sanitized = b"__asan_init" in f.read()
        a.mib = 16 if sanitized else 100
    peers = find_peers(a.source)
    if not peers or not os.access(os.path.join(peers, "hy2server"), os.X_OK):
        say("SKIP: Go test peers not available (scripts/build-peers.sh failed; set OVRY_PEER_BIN)")
        return SKIP

    tmp = tempfile.mkdtemp(prefix="ovry-e2e-")
    procs = []
    try:
        return run(a, peers, tmp, procs)
    finally:
        for p in reversed(procs):
            p.stop()
        if a.keep or failures:
            say(f"logs kept in {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


def run(a, peers, tmp, procs):
    server = Proc("hy2server", [os.path.join(peers, "hy2server"), "-password", PASSWORD,
                                "-cert-file", os.path.join(tmp, "cert.pem"),
                                "-addr-file", os.path.join(tmp, "addr"), "-control", "127.0.0.1:0"], tmp)
    procs.append(server)
    origin = Proc("origin", [os.path.join(peers, "tcptool"), "http", "-listen", "127.0.0.1:0"], tmp)
    procs.append(origin)
    t = server.wait_for("control listening on")
    if not t or not origin.wait_for("listening "):
        say("FAIL  peers did not start")
        return 1
    end = time.time() + 10
    while not os.path.exists(os.path.join(tmp, "addr")) and time.time() < end:
        time.sleep(0.05)
    server_addr = open(os.path.join(tmp, "addr")).read().strip()
    control = t.split("control listening on ", 1)[1].split()[0]
    origin_addr = origin.text().split("listening ", 1)[1].split()[0]

    socks_port, http_port = free_tcp_port(), free_tcp_port()
    folder = os.path.join(tmp, "app")
    os.makedirs(folder)
    program = os.path.join(folder, "ovry-client-gui")
    shutil.copy2(a.program, program)
    cfg = {
        "serverAddr": server_addr,
        "password": PASSWORD,
        "sni": "",
        "insecure": True,
        "localAddr": f"127.0.0.1:{socks_port}",
        "httpLocalAddr": f"127.0.0.1:{http_port}",
        "mode": "global",
        "systemProxy": False,
        "tunMode": False,
        "autoStart": False,
    }
    with open(os.path.join(folder, "client-config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    client = Proc("client", [program, "-no-open"], tmp, cwd=folder)
    procs.append(client)
    if not check(client.wait_for("HTTP proxy listening on", 20) is not None, "program connects and listens"):
        say(client.text())
        return 1
    check("connected to " + server_addr in client.text(), "log names the server")
    check(PASSWORD not in client.text(), "log does not show the password")

    socks = ["--socks5-hostname", f"127.0.0.1:{socks_port}"]
    httpx = ["-x", f"http://127.0.0.1:{http_port}"]
    page = f"http://{origin_addr}/"
    figures = {}

    # A small page through each road, and the time to its first byte.
    r, _ = curl([page])
    direct_ttfb = None
    if check(r.returncode == 0 and b"hello through the tunnel" in r.stdout, "page direct"):
        direct_ttfb = float(curl(["-o", "/dev/null", "-w", "%{time_starttransfer}", page])[0].stdout)
    for name, extra in (("SOCKS5", socks), ("HTTP forward", httpx), ("HTTP CONNECT", httpx + ["-p"])):
        r, _ = curl(extra + [page])
        check(r.returncode == 0 and b"hello through the tunnel" in r.stdout, f"page through {name}")
    ttfb = []
    for _ in range(5):
        r, _ = curl(socks + ["-o", "/dev/null", "-w", "%{time_connect} %{time_starttransfer}", page])
        if r.returncode == 0:
            c, s = (float(x) for x in r.stdout.split())
            ttfb.append(s)
    if ttfb:
        figures["ttfb_socks_ms"] = round(min(ttfb) * 1000, 2)
    if direct_ttfb is not None:
        figures["ttfb_direct_ms"] = round(direct_ttfb * 1000, 2)

    # Byte-exact big downloads and uploads.
    n = a.mib * MIB
    want = pattern_sha256(n)
    out = os.path.join(tmp, "download.bin")
    for name, extra in (("SOCKS5", socks), ("HTTP forward", httpx), ("HTTP CONNECT", httpx + ["-p"])):
        if os.path.exists(out):
            os.remove(out)
        r, secs = curl(extra + ["-o", out, f"http://{origin_addr}/bytes/{n}"])
        ok = r.returncode == 0 and os.path.exists(out) and os.path.getsize(out) == n and file_sha256(out) == want
        check(ok, f"{a.mib} MiB download through {name} byte-exact ({secs:.2f} s, {n * 8 / secs / 1e6:.0f} Mbit/s)"
              + ("" if ok else f": curl {r.returncode} {r.stderr.decode(errors='replace').strip()}"))
        figures[f"download_{name}_mbit"] = round(n * 8 / secs / 1e6)
    os.remove(out)
    up = os.path.join(tmp, "upload.bin")
    with open(up, "wb") as f:
        for _ in range(a.mib):
            f.write(os.urandom(MIB))
    up_sha = file_sha256(up)
    for name, extra in (("SOCKS5", socks), ("HTTP forward", httpx), ("HTTP CONNECT", httpx + ["-p"])):
        r, secs = curl(extra + ["--data-binary", f"@{up}", "-H", "Content-Type: application/octet-stream",
                                f"http://{origin_addr}/upload"])
        answer = r.stdout.decode(errors="replace").strip()
        ok = r.returncode == 0 and answer == f"bytes={n} sha256={up_sha}"
        check(ok, f"{a.mib} MiB upload through {name} byte-exact ({secs:.2f} s, {n * 8 / secs / 1e6:.0f} Mbit/s)"
              + ("" if ok else f": {answer!r} curl {r.returncode}"))
        figures[f"upload_{name}_mbit"] = round(n * 8 / secs / 1e6)
    os.remove(up)

    # Fast open: the server cannot reach 127.0.0.1:1. SOCKS5 answers success
    # first, then the connection closes; HTTP CONNECT gives its 200, then closes.
    s, reply = socks5_connect(socks_port, "127.0.0.1", 1)
    check(reply == b"\x05\x00\x00\x01" + bytes(6), f"SOCKS5 fast open: success reply first ({reply.hex()})")
    data, closed = read_until_closed(s)
    check(closed and data == b"", "SOCKS5 fast open: then closed without data")
    s.close()
    s = socket.create_connection(("127.0.0.1", http_port), timeout=10)
    s.sendall(b"CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n")
    data, closed = read_until_closed(s)
    check(closed and data == b"HTTP/1.1 200 Connection Established\r\n\r\n",
          f"HTTP CONNECT fast open: 200 then closed ({data!r})")
    s.close()

    # Many connections at once, each moving data through the echo target.
    t0 = time.time()
    results = asyncio.run(many_socks_echoes(socks_port, a.conns, 32 * 1024))
    bad = [r for r in results if r]
    check(not bad, f"{a.conns} concurrent SOCKS5 connections echo byte-exact ({time.time() - t0:.2f} s)"
          + ("" if not bad else f": {len(bad)} failed, first: {bad[0]}"))
    # Every tunnel stream is released at the server once the local side closed.
    end = time.time() + 10
    st = server_stats(control)
    while st.get("tcpOpen", -1) != 0 and time.time() < end:
        time.sleep(0.1)
        st = server_stats(control)
    check(st.get("tcpOpen") == 0, f"server has no tunnel stream open afterwards (tcpOpen={st.get('tcpOpen')})")
    # The client's own connection count is back to 0: a new connection still
    # works and nothing is left half-open on our side either.
    s, reply = socks5_connect(socks_port, "echo.invalid", 7)
    s.sendall(b"ping")
    s.settimeout(10)
    check(reply[1] == 0 and s.recv(4) == b"ping", "a connection after the burst works")
    s.close()

    # Server gone: new tunnel opens fail with 0x05, the listener stays up.
    server.stop()
    time.sleep(0.5)
    s, reply = socks5_connect(socks_port, "echo.invalid", 7)
    check(reply == b"\x05\x05\x00\x01" + bytes(6), f"server gone: SOCKS5 reply 0x05 ({reply.hex()})")
    s.close()
    check(client.wait_for("tunnel echo.invalid:7: connection closed", 5) is not None,
          "server gone: log line for the failed tunnel open")
    s, reply = socks5_connect(socks_port, "echo.invalid", 7)
    check(len(reply) == 10 and reply[1] == 5, "server gone: listener still answers")
    s.close()
    s = socket.create_connection(("127.0.0.1", http_port), timeout=10)
    s.sendall(b"CONNECT echo.invalid:7 HTTP/1.1\r\nHost: echo.invalid:7\r\n\r\n")
    data, _ = read_until_closed(s)
    check(data == b"HTTP/1.1 502 Bad Gateway\r\n\r\n", f"server gone: HTTP CONNECT 502 ({data!r})")
    s.close()

    rc = client.stop(10)
    check(rc == 0, f"program stops on SIGTERM with status 0 (got {rc})")

    say("figures " + json.dumps(figures))
    if failures:
        say(f"{len(failures)} check(s) failed")
        return 1
    say("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
