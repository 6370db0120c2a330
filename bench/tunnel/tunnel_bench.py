#!/usr/bin/env python3
"""Tunnel benchmark: ovry-client-gui next to the quic-go reference client
(tests/peer/refclient), both against the same Go test server in the same run,
everything on loopback.

  1. Throughput of one big transfer (default 1 GiB) from a TCP origin through
     SOCKS5 -> client -> server -> origin, for our client, the reference
     client and a direct TCP connection to the origin; Mbit/s, ratios, and
     the CPU seconds per GiB that each client process spent relaying.
  2. Time from the SOCKS5 CONNECT request to the first byte back from an echo
     origin (the client sends one byte right after the success reply), median
     of N, against a direct connection. A second round puts a UDP relay with
     a fixed delay between the clients and the server, so the number of round
     trips shows: with fast open our client needs one, a client that waits for
     the server's answer before replying needs two.
  3. Resident memory of each client with many idle proxied connections (each
     moved a few bytes once, then idles), and after they have closed.

Every process is started here and stopped here by its process id. Prints a
table; --json writes the figures. Exit status 77: skipped (peers missing).
"""

import argparse
import json
import os
import resource
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../tests/support'))
from procs import Proc, find_peers, free_tcp_port  # noqa: E402

SKIP = 77
GIB = 1 << 30
PASSWORD = "bench-pw-4417"


def cpu_seconds(pid):
    """User + system CPU seconds of a process (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def after_listening(proc, limit=10.0):
    t = proc.wait_for("listening ", limit)
    if not t:
        raise RuntimeError(f"{proc.name} did not start:\n{proc.text()}")
    return t.split("listening ", 1)[1].split()[0]


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        b = s.recv(n - len(data))
        if not b:
            raise ConnectionError(f"closed after {len(data)} of {n} bytes")
        data += b
    return data


def socks_request(host, port):
    h = host.encode()
    return b"\x05\x01\x00\x03" + bytes([len(h)]) + h + struct.pack(">H", port)


def socks_greet(proxy_port, timeout=30.0):
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"\x05\x01\x00")
    if read_exactly(s, 2) != b"\x05\x00":
        raise RuntimeError("bad method selection")
    return s


# ---- 1. throughput ----

def transfer(peers, origin, size, socks_port, watch_pid, server_pid):
    """(Mbit/s, client CPU s, server CPU s, seconds) of one download."""
    argv = [os.path.join(peers, "tcptool"), "recv", "-connect", origin, "-size", str(size), "-verify=false"]
    if socks_port:
        argv += ["-socks", f"127.0.0.1:{socks_port}"]
    cpu0 = cpu_seconds(watch_pid) if watch_pid else 0.0
    srv0 = cpu_seconds(server_pid)
    r = subprocess.run(argv, capture_output=True, text=True, timeout=900)
    cpu = cpu_seconds(watch_pid) - cpu0 if watch_pid else 0.0
    srv = cpu_seconds(server_pid) - srv0
    try:
        out = json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        raise RuntimeError(f"tcptool recv: {r.stdout} {r.stderr}")
    if not out.get("ok") or out.get("bytes") != size:
        raise RuntimeError(f"transfer failed: {out}")
    return out["mbitPerSec"], cpu, srv, out["seconds"]


# ---- 2. time to first byte ----

def ttfb_direct(origin):
    host, port = origin.rsplit(":", 1)
    t0 = time.perf_counter()
    s = socket.create_connection((host, int(port)), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"x")
    read_exactly(s, 1)
    t = time.perf_counter() - t0
    s.close()
    return t, t


def ttfb_socks(proxy_port, origin):
    """(CONNECT -> success reply, CONNECT -> first echoed byte), seconds."""
    host, port = origin.rsplit(":", 1)
    s = socks_greet(proxy_port)
    req = socks_request(host, int(port))
    t0 = time.perf_counter()
    s.sendall(req)
    rep = read_exactly(s, 10)
    t_reply = time.perf_counter() - t0
    if rep[1] != 0:
        raise RuntimeError(f"SOCKS5 reply {rep.hex()}")
    s.sendall(b"x")
    read_exactly(s, 1)
    t = time.perf_counter() - t0
    s.close()
    return t_reply, t


def median_ms(samples, i):
    return round(statistics.median(x[i] for x in samples) * 1000, 3)


def ttfb_round(roads, origin, n):
    out = {}
    for name, fn in roads:
        fn()  # one warm-up: first use of a road pays for lazy set-up
        samples = [fn() for _ in range(n)]
        out[name] = {"replyMs": median_ms(samples, 0), "firstByteMs": median_ms(samples, 1)}
    return out


# ---- 3. idle connections ----

def open_idle(proxy_port, count, target_host, target_port):
    conns = []
    for i in range(count):
        s = socks_greet(proxy_port)
        s.sendall(socks_request(target_host, target_port))
        rep = read_exactly(s, 10)
        if rep[1] != 0:
            raise RuntimeError(f"idle conn {i}: reply {rep.hex()}")
        s.sendall(b"ping")
        if read_exactly(s, 4) != b"ping":
            raise RuntimeError(f"idle conn {i}: echo differs")
        conns.append(s)
    return conns


def server_stats(control):
    with urllib.request.urlopen(f"http://{control}/stats", timeout=5) as r:
        return json.loads(r.read())


def wait_until(pred, limit):
    end = time.time() + limit
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def idle_round(name, pid, proxy_port, count, control):
    before = rss_mib(pid)
    t0 = time.time()
    conns = open_idle(proxy_port, count, "echo.invalid", 7)
    opened_s = time.time() - t0
    live = wait_until(lambda: server_stats(control)["tcpOpen"] >= count, 10)
    time.sleep(2.0)  # let every copy task settle into its idle wait
    idle = rss_mib(pid)
    open_at_server = server_stats(control)["tcpOpen"]
    for s in conns:
        s.close()
    wait_until(lambda: server_stats(control)["tcpOpen"] == 0, 20)
    time.sleep(1.0)
    after = rss_mib(pid)
    return {"client": name, "conns": count, "rssBeforeMiB": round(before, 1), "rssIdleMiB": round(idle, 1),
            "perConnKiB": round((idle - before) * 1024 / count, 1), "rssAfterCloseMiB": round(after, 1),
            "openSeconds": round(opened_s, 2), "allLiveAtServer": live and open_at_server >= count}


# ---- the run ----

def start_ours(program, tmp, name, server_addr, procs):
    folder = os.path.join(tmp, name)
    os.makedirs(folder)
    exe = os.path.join(folder, "ovry-client-gui")
    shutil.copy2(program, exe)
    port = free_tcp_port()
    cfg = {"serverAddr": server_addr, "password": PASSWORD, "sni": "", "insecure": True,
           "localAddr": f"127.0.0.1:{port}", "httpLocalAddr": "", "mode": "global",
           "systemProxy": False, "tunMode": False, "autoStart": False}
    with open(os.path.join(folder, "client-config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    p = Proc(name, [exe, "-no-open"], tmp, cwd=folder)
    procs.append(p)
    if not p.wait_for("SOCKS5 listening on", 20):
        raise RuntimeError(f"{name} did not connect:\n{p.text()}")
    return p, port


def start_ref(peers, tmp, name, server_addr, cert, procs):
    p = Proc(name, [os.path.join(peers, "refclient"), "-server", server_addr, "-password", PASSWORD, "-ca", cert,
                    "-socks", "127.0.0.1:0"], tmp)
    procs.append(p)
    t = p.wait_for('"socks":', 20)
    if not t:
        raise RuntimeError(f"{name} did not start:\n{p.text()}")
    line = next(l for l in t.splitlines() if '"socks":' in l)
    return p, int(json.loads(line)["socks"].rsplit(":", 1)[1])


def run(a, peers, tmp, procs, fig):
    def start(proc):
        procs.append(proc)
        return proc

    cert = os.path.join(tmp, "cert.pem")
    server = start(Proc("hy2server", [os.path.join(peers, "hy2server"), "-password", PASSWORD, "-cert-file", cert,
                                      "-addr-file", os.path.join(tmp, "addr"), "-control", "127.0.0.1:0",
                                      "-quiet"], tmp))
    t = server.wait_for("control listening on")
    if not t or not wait_until(lambda: os.path.exists(os.path.join(tmp, "addr")), 10):
        raise RuntimeError("hy2server did not start:\n" + server.text())
    server_addr = open(os.path.join(tmp, "addr")).read().strip()
    control = t.split("control listening on ", 1)[1].split()[0]
    size = int(a.gib * GIB)
    source = after_listening(start(Proc("source", [os.path.join(peers, "tcptool"), "source", "-quiet",
                                                    "-size", str(size)], tmp)))
    echo = after_listening(start(Proc("echo", [os.path.join(peers, "tcptool"), "echo", "-quiet"], tmp)))

    ours, ours_port = start_ours(a.program, tmp, "ours", server_addr, procs)
    ref, ref_port = start_ref(peers, tmp, "refclient", server_addr, cert, procs)
    print(f"server {server_addr}; ours pid {ours.pid} socks :{ours_port}; refclient pid {ref.pid} socks :{ref_port}",
          flush=True)

    # 1. throughput, the roads interleaved so that background load hits all alike
    roads = [("direct", 0, None), ("ours", ours_port, ours.pid), ("refclient", ref_port, ref.pid)]
    runs = {n: [] for n, _, _ in roads}
    for rep in range(a.repeat):
        for name, port, pid in roads:
            mbit, cpu, srv, secs = transfer(peers, source, size, port, pid, server.pid)
            runs[name].append({"mbit": mbit, "cpu": cpu, "srv": srv, "seconds": secs})
            print(f"  transfer {rep + 1}/{a.repeat} {name:9s} {mbit:8.0f} Mbit/s  {secs:6.2f} s"
                  + (f"  client CPU {cpu:.2f} s  server CPU {srv:.2f} s" if pid else ""), flush=True)
    tp = {}
    for name, _, pid in roads:
        best = max(runs[name], key=lambda r: r["mbit"])
        tp[name] = {"mbitPerSec": round(best["mbit"]),
                    "mbitRuns": [round(r["mbit"]) for r in runs[name]]}
        if pid:
            tp[name]["cpuSecondsPerGiB"] = round(min(r["cpu"] for r in runs[name]) / a.gib, 2)
            tp[name]["serverCpuSecondsPerGiB"] = round(min(r["srv"] for r in runs[name]) / a.gib, 2)
    fig["throughput"] = tp
    fig["transferBytes"] = size

    # 2. time to first byte, on plain loopback and then over a delayed path
    fig["ttfb"] = {"loopback": ttfb_round([("direct", lambda: ttfb_direct(echo)),
                                           ("ours", lambda: ttfb_socks(ours_port, echo)),
                                           ("refclient", lambda: ttfb_socks(ref_port, echo))], echo, a.samples)}
    if a.delay_ms > 0:
        # One relay per client: a relay answers only its latest client.
        def relay_for(name):
            f = os.path.join(tmp, name + "-addr")
            relay = start(Proc(name, [os.path.join(peers, "impairrelay"), "-server", server_addr, "-quiet",
                                      "-addr-file", f, "-both", f"delay={a.delay_ms}ms"], tmp))
            if not wait_until(lambda: os.path.exists(f), 10):
                raise RuntimeError("impairrelay did not start:\n" + relay.text())
            return relay, open(f).read().strip()

        relay_o, addr_o = relay_for("relay-ours")
        relay_r, addr_r = relay_for("relay-refclient")
        ours_d, ours_d_port = start_ours(a.program, tmp, "ours-delayed", addr_o, procs)
        ref_d, ref_d_port = start_ref(peers, tmp, "refclient-delayed", addr_r, cert, procs)
        d = ttfb_round([("ours", lambda: ttfb_socks(ours_d_port, echo)),
                        ("refclient", lambda: ttfb_socks(ref_d_port, echo))], echo, max(5, a.samples // 4))
        rtt = 2 * a.delay_ms
        for v in d.values():
            v["roundTrips"] = round(v["firstByteMs"] / rtt, 2)
        fig["ttfb"][f"rtt{rtt}ms"] = d
        for p in (ours_d, ref_d, relay_o, relay_r):
            p.stop()

    # 3. idle connections
    if a.idle > 0:
        fig["idle"] = [idle_round("ours", ours.pid, ours_port, a.idle, control),
                       idle_round("refclient", ref.pid, ref_port, a.idle, control)]
    return 0


def report(fig, goal_mib):
    tp = fig.get("throughput", {})
    print()
    print(f"Throughput, one transfer of {fig['transferBytes'] / GIB:g} GiB (best of the runs)")
    print(f"  {'road':10s} {'Mbit/s':>8s} {'vs direct':>10s} {'CPU s/GiB':>10s} {'server':>7s}  runs")
    for name in ("direct", "ours", "refclient"):
        if name not in tp:
            continue
        v = tp[name]
        ratio = v["mbitPerSec"] / tp["direct"]["mbitPerSec"] if tp.get("direct") else float("nan")
        cpu = (f"{v['cpuSecondsPerGiB']:10.2f} {v['serverCpuSecondsPerGiB']:7.2f}" if "cpuSecondsPerGiB" in v
               else f"{'':10s} {'':7s}")
        print(f"  {name:10s} {v['mbitPerSec']:8d} {ratio:10.2f} {cpu}  {v['mbitRuns']}")
    if tp.get("ours") and tp.get("refclient"):
        print(f"  ours / refclient: {tp['ours']['mbitPerSec'] / tp['refclient']['mbitPerSec']:.2f}")
    for path, roads in fig.get("ttfb", {}).items():
        print(f"Time from CONNECT to first echoed byte, median ({path})")
        for name, v in roads.items():
            extra = f"  = {v['roundTrips']} RTT" if "roundTrips" in v else ""
            print(f"  {name:10s} reply {v['replyMs']:8.3f} ms  first byte {v['firstByteMs']:8.3f} ms{extra}")
    for v in fig.get("idle", []):
        goal = f" (goal <= {goal_mib} MB: {'met' if v['rssIdleMiB'] <= goal_mib else 'MISSED'})" if v["client"] == "ours" else ""
        print(f"Idle: {v['client']:10s} {v['conns']} conns: RSS {v['rssBeforeMiB']} -> {v['rssIdleMiB']} MiB"
              f" ({v['perConnKiB']} KiB/conn){goal}; after close {v['rssAfterCloseMiB']} MiB;"
              f" all live at server: {v['allLiveAtServer']}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--program", default=os.path.join(root, "build", "release", "src", "main", "ovry-client-gui"))
    ap.add_argument("--source", default=root, help="repository root")
    ap.add_argument("--gib", type=float, default=1.0, help="size of the transfer in GiB")
    ap.add_argument("--repeat", type=int, default=2, help="transfers per road")
    ap.add_argument("--samples", type=int, default=40, help="time-to-first-byte samples per road")
    ap.add_argument("--delay-ms", type=int, default=10, help="one-way delay of the second latency round (0: skip)")
    ap.add_argument("--idle", type=int, default=1000, help="idle proxied connections (0: skip)")
    ap.add_argument("--goal-mib", type=float, default=40.0)
    ap.add_argument("--json", help="write the figures here")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    a = ap.parse_args()
    if not os.access(a.program, os.X_OK):
        print(f"SKIP: {a.program} not built")
        return SKIP
    peers = find_peers(a.source)
    if not peers or not os.access(os.path.join(peers, "refclient"), os.X_OK):
        print("SKIP: Go test peers not available (scripts/build-peers.sh failed; set OVRY_PEER_BIN)")
        return SKIP
    # Idle connections need a descriptor each in every process on the road.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, 4 * a.idle + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    tmp = tempfile.mkdtemp(prefix="ovry-bench-")
    procs = []
    fig = {}
    rc = 1
    try:
        rc = run(a, peers, tmp, procs, fig)
    except Exception as e:  # noqa: BLE001 - report and keep the logs
        print(f"FAIL: {e}")
        a.keep = True
    finally:
        for p in reversed(procs):
            p.stop()
        if a.keep:
            print(f"logs kept in {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    if fig.get("throughput"):
        report(fig, a.goal_mib)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(fig, f, indent=2)
    return rc


if __name__ == "__main__":
    sys.exit(main())
