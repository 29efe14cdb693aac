#!/usr/bin/env python3
"""Slow and idle clients against a running service, and one oversized body.

  slowclients.py hold PORT TARGET [N] [SECONDS]
      N connections that send nothing and N that trickle a request head one
      byte a second; meanwhile a plain GET TARGET is timed on fresh
      connections. Prints its latencies, then how many slow connections the
      service closed within SECONDS.
  slowclients.py many PORT TARGET N PID
      N connections that send nothing, held at once; prints the service's
      resident memory (from /proc/PID) and one GET TARGET beside them.
  slowclients.py bigbody PORT BYTES
      POSTs a body of BYTES (declared up front) and prints the reply's status line.
"""
import socket
import sys
import time


def get_ms(port, target):
    t0 = time.perf_counter()
    data = b""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
    except OSError:
        return (time.perf_counter() - t0) * 1000, "no answer in 30 s"
    status = data.split(b" ", 2)[1].decode() if data else "none"
    return (time.perf_counter() - t0) * 1000, status


def hold(port, target, n, seconds):
    idle, trickle = [], []
    for _ in range(n):
        idle.append(socket.create_connection(("127.0.0.1", port)))
        trickle.append(socket.create_connection(("127.0.0.1", port)))
    head = f"GET {target} HTTP/1.1\r\nHost: bench\r\nX-Slow: " + "a" * 64
    for s in idle + trickle:
        s.setblocking(False)
    latencies, statuses = [], set()
    start = time.monotonic()
    closed = set()
    i = 0
    while time.monotonic() - start < seconds:
        for k, s in enumerate(trickle):
            if k in closed:
                continue
            try:
                s.send(head[i % len(head)].encode())
            except OSError:
                closed.add(k)
        i += 1
        ms, status = get_ms(port, target)
        latencies.append(ms)
        statuses.add(status)
        time.sleep(max(0.0, 1.0 - ms / 1000))
    closed_idle = 0
    for s in idle:
        try:
            if s.recv(1) == b"":
                closed_idle += 1
        except BlockingIOError:
            pass
        except OSError:
            closed_idle += 1
    for k, s in enumerate(trickle):
        if k in closed:
            continue
        try:
            if s.recv(1) == b"":
                closed.add(k)
        except BlockingIOError:
            pass
        except OSError:
            closed.add(k)
    latencies.sort()
    print(f"  GET {target} beside {n} idle + {n} trickling connections: {len(latencies)} requests, "
          f"statuses {sorted(statuses)}, median {latencies[len(latencies) // 2]:.1f} ms, max {latencies[-1]:.1f} ms")
    print(f"  closed by the service within {seconds} s: {closed_idle}/{n} idle, {len(closed)}/{n} trickling")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def many(port, target, n, pid):
    before = rss_kb(pid)
    conns = []
    for _ in range(n):
        try:
            conns.append(socket.create_connection(("127.0.0.1", port)))
        except OSError as e:
            print(f"  opening connection {len(conns) + 1}: {e}")
            break
    time.sleep(1)
    during = rss_kb(pid)
    ms, status = get_ms(port, target)
    print(f"  {len(conns)} idle connections: service memory {before} kB before, {during} kB with them; "
          f"GET {target} beside them: {status} in {ms:.1f} ms")
    for s in conns:
        s.close()


def bigbody(port, size):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(f"POST /api/pdf/fill?id=1 HTTP/1.1\r\nHost: bench\r\nContent-Length: {size}\r\n\r\n".encode())
    block = b"x" * 65536
    sent = 0
    try:
        while sent < size:
            sent += s.send(block[: min(len(block), size - sent)])
    except OSError:
        pass
    reply = s.recv(4096).split(b"\r\n", 1)[0].decode(errors="replace")
    print(f"  {size} byte body: {reply or 'connection closed'} (sent {sent} bytes before the reply)")


if __name__ == "__main__":
    if sys.argv[1] == "hold":
        hold(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 256,
             int(sys.argv[5]) if len(sys.argv) > 5 else 15)
    elif sys.argv[1] == "many":
        many(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        bigbody(int(sys.argv[2]), int(sys.argv[3]))
