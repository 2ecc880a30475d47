#!/usr/bin/env python3
"""Peak memory and /api/mine time of a real vrax-node with one hostile peer.

Usage: bench/hostile_peer.py BUILD_DIR
Starts vrax-node on a free loopback port with a fresh data folder, registers
one peer that either trickles its answer (one byte every 50 ms) or answers with
a gzip bomb (a 1 GiB body of zeros, about 1 MiB on the wire), mines one block,
and prints how long /api/mine took and the node's VmHWM before and after.
"""
import json, os, socket, subprocess, sys, tempfile, threading, time, urllib.request, zlib

def gzip_zeros(size):
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    chunk = b"0" * (1 << 20)
    out = [z.compress(chunk) for _ in range(size >> 20)]
    out.append(z.flush())
    return b"".join(out)

def hostile(mode, bomb):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    def serve(conn):
        try:
            conn.settimeout(30)
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(4096)
            if mode == "trickle":
                answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                          b"Content-Length: 2\r\nX-Pad: " + b"x" * 4000 + b"\r\n\r\n{}")
                for b in answer:
                    conn.sendall(bytes([b]))
                    time.sleep(0.05)
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(bomb))
                conn.sendall(bomb)
        except OSError:
            pass
        finally:
            conn.close()
    def loop():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
    return "http://127.0.0.1:%d" % srv.getsockname()[1]

def vmhwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM"):
                return line.split(":")[1].strip()

def post(url, body, timeout=120):
    req = urllib.request.Request(url, json.dumps(body).encode(),
                                 {"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.status, r.read()

def run(build, mode, bomb):
    peer = hostile(mode, bomb)
    with tempfile.TemporaryDirectory() as data:
        node = subprocess.Popen([os.path.join(build, "vrax-node"), "--port", "0",
                                 "--data-dir", data], stdout=subprocess.PIPE, text=True)
        try:
            line = node.stdout.readline().strip()
            base = line.split()[-1]
            post(base + "/api/peers/add", {"url": peer})
            before = vmhwm(node.pid)
            start = time.monotonic()
            status, _ = post(base + "/api/mine", {"address": "1BenchAddress"})
            took = time.monotonic() - start
            print("%-8s /api/mine %d in %.2f s; node VmHWM %s before, %s after"
                  % (mode, status, took, before, vmhwm(node.pid)))
        finally:
            node.terminate()
            node.wait()

if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    bomb = gzip_zeros(1 << 30)
    print("gzip bomb: %d bytes on the wire, 1073741824 unpacked" % len(bomb))
    run(build, "trickle", bomb)
    run(build, "gzip", bomb)
