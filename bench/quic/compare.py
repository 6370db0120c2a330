#!/usr/bin/env python3
"""Downloads the same bytes with our QUIC client and with a client of another
stack, from the same server in one run, and prints throughput, CPU seconds
per GiB and the ratios. Every client is a child process measured the same
way (wall time from start to exit, user+system CPU from its rusage).

  HTTP/3:     quic_download h3   vs gtlsclient (ngtcp2)  against gtlsserver
  Hysteria 2: quic_download hy2  vs refclient (quic-go)  against hy2server
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

GIB = 1 << 30


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def measure(argv, timeout):
    """Runs argv; returns (exit code, wall seconds, cpu seconds, stdout)."""
    out = tempfile.TemporaryFile()
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdout=out, stderr=subprocess.DEVNULL)
    deadline = t0 + timeout
    while True:
        pid, status, ru = os.wait4(p.pid, os.WNOHANG)
        if pid == p.pid:
            break
        if time.monotonic() > deadline:
            p.kill()  # only the child we started
            pid, status, ru = os.wait4(p.pid, 0)
            break
        time.sleep(0.01)
    wall = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    out.seek(0)
    text = out.read().decode(errors="replace")
    return p.returncode, wall, ru.ru_utime + ru.ru_stime, text


class Server:
    def __init__(self, argv, log):
        self.log = open(log, "wb")
        self.p = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT)

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.log.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ours", required=True, help="path of quic_download")
    ap.add_argument("--peers", required=True, help="folder of the Go peers (hy2server, refclient)")
    ap.add_argument("--gtlsserver", default=shutil.which("gtlsserver") or "/usr/sbin/gtlsserver")
    ap.add_argument("--gtlsclient", default=shutil.which("gtlsclient") or "/usr/bin/gtlsclient")
    ap.add_argument("--mib", type=int, default=1024, help="download size")
    ap.add_argument("--runs", type=int, default=1, help="runs of each client (alternating)")
    ap.add_argument("--timeout", type=float, default=600)
    a = ap.parse_args()
    size = a.mib << 20
    work = tempfile.mkdtemp(prefix="ovry-quic-bench-")
    rows = []
    servers = []
    try:
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        docs = os.path.join(work, "htdocs")
        os.makedirs(docs)
        with open(os.path.join(docs, "file.bin"), "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(a.mib):
                f.write(chunk)

        port = free_udp_port()
        servers.append(Server([a.gtlsserver, "-q", "-d", docs, "127.0.0.1", str(port), key, cert],
                              os.path.join(work, "gtlsserver.log")))
        hy2dir = os.path.join(work, "hy2")
        os.makedirs(hy2dir)
        hcert, haddr = os.path.join(hy2dir, "cert.pem"), os.path.join(hy2dir, "addr")
        servers.append(Server([os.path.join(a.peers, "hy2server"), "-password", "pw", "-cert-file", hcert,
                               "-addr-file", haddr, "-quiet"], os.path.join(hy2dir, "log")))
        for _ in range(500):
            if os.path.exists(haddr):
                break
            time.sleep(0.01)
        time.sleep(0.3)
        with open(haddr) as f:
            hy2addr = f.read().strip()

        clients = [
            ("HTTP/3 GET", "ours", [a.ours, "h3", "127.0.0.1", str(port), "/file.bin", cert]),
            ("HTTP/3 GET", "gtlsclient", [a.gtlsclient, "-q", "--no-quic-dump", "--no-http-dump",
                                          "--exit-on-all-streams-close", "--max-data=20M",
                                          "--max-stream-data-bidi-local=8M", "--cc=bbr", "127.0.0.1", str(port),
                                          "https://localhost:%d/file.bin" % port]),
            ("Hysteria 2 stream", "ours", [a.ours, "hy2", hy2addr, hcert, "pw", str(size)]),
            ("Hysteria 2 stream", "refclient", [os.path.join(a.peers, "refclient"), "-server", hy2addr,
                                                "-password", "pw", "-ca", hcert, "-target",
                                                "source-%d.invalid:1" % size, "-download", str(size),
                                                "-timeout", "%ds" % int(a.timeout)]),
        ]
        for run in range(a.runs):
            for test, who, argv in clients:
                rc, wall, cpu, out = measure(argv, a.timeout)
                ok = rc == 0
                if ok and who in ("ours", "refclient"):
                    try:
                        res = json.loads(out.strip().splitlines()[-1])
                        ok = res.get("ok", False) and res.get("bytes") == size
                    except (ValueError, IndexError):
                        ok = False
                rows.append({"test": test, "client": who, "run": run, "ok": ok, "wall": wall, "cpu": cpu,
                             "out": out.strip()[-300:]})
                print("%-18s %-11s run %d: %s %.2f s, cpu %.2f s %s" % (
                    test, who, run, "ok" if ok else "FAILED", wall, cpu, "" if ok else out.strip()[-300:]),
                      file=sys.stderr, flush=True)
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)

    print("\n%d MiB per download, %d run(s), best run shown" % (a.mib, a.runs))
    print("%-18s %-11s %10s %12s %12s %12s" % ("test", "client", "Mbit/s", "CPU s/GiB", "speed ratio", "CPU ratio"))
    failed = False
    for test in ("HTTP/3 GET", "Hysteria 2 stream"):
        best = {}
        for r in rows:
            if r["test"] != test:
                continue
            if not r["ok"]:
                failed = True
                continue
            if r["client"] not in best or r["wall"] < best[r["client"]]["wall"]:
                best[r["client"]] = r
        ours = best.get("ours")
        for who in ("ours", "gtlsclient" if test.startswith("HTTP") else "refclient"):
            r = best.get(who)
            if not r:
                print("%-18s %-11s %10s" % (test, who, "failed"))
                continue
            mbit = size * 8 / r["wall"] / 1e6
            cpu_gib = r["cpu"] / (size / GIB)
            if who == "ours" or not ours:
                print("%-18s %-11s %10.0f %12.2f" % (test, who, mbit, cpu_gib))
            else:
                # Ratios are ours / theirs: >1 speed is faster, >1 CPU costs more.
                print("%-18s %-11s %10.0f %12.2f %12.2f %12.2f" % (
                    test, who, mbit, cpu_gib, r["wall"] / ours["wall"], ours["cpu"] / r["cpu"]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
