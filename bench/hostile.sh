#!/bin/sh
# What hostile or unlucky requests cost the service: its memory (VmRSS, VmHWM)
# and the time of each refusal, on one fresh service.
#   - 120 connections each declaring a 32 MiB body and sending 11 KB;
#   - one 32 MiB body over loopback: time and the number of reads (strace, when installed);
#   - a 36 MB nested JSON body to the console login;
#   - a URL nesting the service's own /api/pdf nine deep.
#   VELMAR_BIN=path     another build to measure
set -eu
cd "$(dirname "$0")/.."
B=${BUILD_DIR:-build}
BIN=${VELMAR_BIN:-$(pwd)/$B/pdf-velmar}
PORT=${BENCH_PORT:-$((20000 + $$ % 20000))}
WORK=$(mktemp -d)
PID=
trap '[ -n "$PID" ] && kill "$PID" 2>/dev/null; rm -rf "$WORK"' EXIT

for tool in python3 sqlite3 curl; do
  command -v $tool >/dev/null 2>&1 || { echo "hostile bench: $tool missing"; exit 0; }
done

mkdir -p "$WORK/data/pdfs"
(cd "$WORK" && exec env PORT=$PORT VELMAR_ACCESS_LOG=0 "$BIN" 2>>"$WORK/log") &
PID=$!
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$PORT/healthz" && break; sleep 0.05; done
sqlite3 "$WORK/data/pdf_velmar.db" "INSERT INTO orgs (id, name) VALUES (1, 'bench');
  INSERT INTO org_domains (org_id, domain) VALUES (1, 'localhost'), (1, '127.0.0.1');"

memory() { awk '/VmRSS|VmHWM/ {printf "%s %s kB  ", $1, $2} END {print ""}' "/proc/$PID/status"; }

echo "at start:                         $(memory)"
python3 - "$PORT" <<'EOF'
import socket, sys, time
port = int(sys.argv[1])
socks = []
for _ in range(120):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /api/pdf/fill?id=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 33554432\r\n\r\n" + b"x" * 11000)
    socks.append(s)
time.sleep(1)
print("120 declared 32 MiB bodies held:  ", end="", flush=True)
EOF
echo "$(memory)"

head -c 33554432 /dev/urandom >"$WORK/body"
if command -v strace >/dev/null 2>&1; then
  strace -f -c -e trace=recvmsg,recvfrom,read -p "$PID" -o "$WORK/strace" 2>/dev/null &
  STRACE=$!
  sleep 0.5
fi
T=$(curl -s -o /dev/null -w '%{time_total}' --data-binary @"$WORK/body" "http://127.0.0.1:$PORT/api/pdf/fill?id=1")
if [ -n "${STRACE:-}" ]; then
  sleep 0.3
  kill -INT "$STRACE" 2>/dev/null || true
  wait "$STRACE" 2>/dev/null || true
  READS=$(awk '$NF == "total" {print $(NF-1)}' "$WORK/strace" 2>/dev/null || true)
fi
echo "one 32 MiB body:                  ${T}s, ${READS:-?} reads; $(memory)"

python3 - "$PORT" <<'EOF'
import socket, sys, time, urllib.parse, urllib.request
port = int(sys.argv[1])
body = b'{"a":' * (6 << 20) + b"1" + b"}" * (6 << 20)
t = time.time()
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"POST /admin/api/login HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body))
try:
    s.sendall(body[: 1 << 20])
except OSError:
    pass
status = s.recv(4096).split(b"\r\n")[0].decode()
print(f"36 MB nested login body:          {status} in {time.time() - t:.3f}s")
u = "http://localhost:%d/static/sample-form.pdf" % port
for _ in range(9):
    u = "http://localhost:%d/api/pdf?url=%s" % (port, urllib.parse.quote(u, safe=""))
t = time.time()
req = urllib.request.Request("http://127.0.0.1:%d/api/pdf?url=%s" % (port, urllib.parse.quote(u, safe="")), method="POST")
try:
    answer = urllib.request.urlopen(req).read().decode()
except urllib.error.HTTPError as e:
    answer = e.read().decode()
print(f"self-fetch nested nine deep:      {answer.strip()} in {time.time() - t:.3f}s")
EOF
echo "at the end:                       $(memory)"
