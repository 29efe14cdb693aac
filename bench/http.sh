#!/bin/sh
# Load on the HTTP core: the document view of the real binary against nginx
# serving the same JSON bytes as a static file (wrk -t2 -c50 and -c200), then
# slow and idle clients beside a plain GET, and the peak memory of the service
# when a 100 MB body arrives. VELMAR_BIN picks another build to compare.
# BENCH_SERVER_CPUS=0-1 runs both servers on those CPUs only (as a container or
# `taskset` would give them) while the load comes from the other CPUs, so that
# the servers' own sizing is what is measured, not their share against wrk.
set -eu
cd "$(dirname "$0")/.."
B=${BUILD_DIR:-build}
BIN=${VELMAR_BIN:-$(pwd)/$B/pdf-velmar}
PORT=${BENCH_PORT:-18641}
NGINX_PORT=$((PORT + 1))
DURATION=${BENCH_SECONDS:-10}
PIN=
[ -n "${BENCH_SERVER_CPUS:-}" ] && PIN="taskset -c $BENCH_SERVER_CPUS"
WORK=$(mktemp -d)
PID=
NGINX_PID=
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

for tool in wrk nginx python3 sqlite3 curl; do
  command -v $tool >/dev/null 2>&1 || [ -x /usr/sbin/$tool ] || { echo "http bench: $tool missing"; exit 0; }
done

start_service() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  (cd "$WORK" && exec $PIN env PORT=$PORT "$@" "$BIN" 2>>"$WORK/log") &
  PID=$!
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && return 0; sleep 0.05; done
  echo "service did not start"; cat "$WORK/log"; exit 1
}

peak_kb() { awk '/VmHWM/ {print $2}' /proc/$PID/status; }

# "Requests/sec  p99  socket errors" of one wrk run, with the ratio to the last
# nginx run of the same concurrency when there was one.
load() {
  wrk -t2 -c"$1" -d"${DURATION}s" --latency "$2" 2>&1 | awk -v floorfile="$WORK/nginx-c$1" -v isfloor="${3:-}" '
    /Requests\/sec/ {rps = $2}
    /^ +99%/ {p99 = $2}
    /Socket errors/ {errors = $0; sub(/^ +/, "", errors)}
    END {
      ratio = ""
      if (isfloor) { print rps > floorfile } else if ((getline f < floorfile) > 0 && f > 0) ratio = sprintf("  %.2fx nginx", rps / f)
      printf "%12s req/s  p99 %9s  %s%s\n", rps, p99, errors ? errors : "no socket errors", ratio
    }'
}

mkdir -p "$WORK/data/pdfs" "$WORK/www" "$WORK/nginx/logs"
start_service
sqlite3 "$WORK/data/pdf_velmar.db" "INSERT INTO orgs (id, name) VALUES (1, 'bench');
  INSERT INTO pdfs (url, md5_hash, org_id, status) VALUES ('https://example.com/form.pdf',
  '0123456789abcdef0123456789abcdef', 1, 'completed');"
VIEW="http://127.0.0.1:$PORT/api/pdf?id=1"
curl -sf -o "$WORK/www/view.json" "$VIEW"

cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    location / { default_type application/json; }
  }
}
CONF
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
$PIN "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>/dev/null &
NGINX_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/view.json" && break; sleep 0.05; done

echo "== GET of the same $(wc -c <"$WORK/www/view.json") JSON bytes, wrk -t2, ${DURATION} s"
for c in 50 200; do
  printf "%-32s" "nginx -c$c"; load $c "http://127.0.0.1:$NGINX_PORT/view.json" floor
  printf "%-32s" "view, access log on -c$c"; load $c "$VIEW"
done
start_service VELMAR_ACCESS_LOG=0
for c in 50 200; do
  printf "%-32s" "view, access log off -c$c"; load $c "$VIEW"
done

echo "== slow clients (head deadline 10 s, idle keep-alive 30 s)"
# The slow and idle clients stand for many clients, though all come from this
# machine's one address: its share of the connections is lifted for them.
start_service VELMAR_ACCESS_LOG=0 VELMAR_MAX_CLIENT_CONNECTIONS=100000
python3 bench/slowclients.py hold "$PORT" /api/pdf?id=1 256 15

echo "== many idle connections (limit 10,000)"
python3 bench/slowclients.py many "$PORT" /api/pdf?id=1 9000 "$PID"

echo "== a 100 MB body (limit 32 MiB)"
start_service VELMAR_ACCESS_LOG=0
before=$(peak_kb)
python3 bench/slowclients.py bigbody "$PORT" 104857600
echo "  peak memory: $before kB before, $(peak_kb) kB after; still answering: $(curl -s -o /dev/null -w '%{http_code}' "$VIEW")"
