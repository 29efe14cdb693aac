#!/bin/sh
# Storage engines and replicas under load, in one run: the document view and
# its HTML form (wrk -t2 -c50) on SQLite, on PostgreSQL, and through nginx in
# front of one and of two PostgreSQL replicas. The PostgreSQL server is a
# throwaway one (scripts/test-postgres.sh) on a Unix socket.
#   BENCH_SECONDS=N   length of each wrk run (default 10)
set -eu
cd "$(dirname "$0")/.."
B=${BUILD_DIR:-build}
BIN=${VELMAR_BIN:-$(pwd)/$B/pdf-velmar}
PORT=${BENCH_PORT:-18741}
DURATION=${BENCH_SECONDS:-10}
WORK=$(mktemp -d)
PG_FILE=$WORK/pg.conninfo
PIDS=
NGINX_PID=
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  sh scripts/test-postgres.sh stop "$PG_FILE" || true
  rm -rf "$WORK"
}
trap cleanup EXIT

for tool in wrk nginx curl psql; do
  command -v $tool >/dev/null 2>&1 || [ -x /usr/sbin/$tool ] || { echo "replicas bench: $tool missing"; exit 0; }
done
sh scripts/test-postgres.sh start "$PG_FILE" >/dev/null
[ -s "$PG_FILE" ] || { echo "replicas bench: no PostgreSQL server installed"; exit 0; }
SERVER=$(cat "$PG_FILE")
psql -q "$SERVER" -c "CREATE DATABASE velmar_bench" >/dev/null
PG_URL="$(echo "$SERVER" | sed 's/dbname=postgres/dbname=velmar_bench/')"

# start_replica NAME PORT [VAR=VALUE...]: a replica in a folder of its own.
start_replica() {
  name=$1 port=$2
  shift 2
  mkdir -p "$WORK/$name"
  ln -sfn "$(pwd)/frontend" "$WORK/$name/frontend"
  ln -sfn "$(pwd)/static" "$WORK/$name/static"
  ln -sfn "$(pwd)/prompts" "$WORK/$name/prompts"
  (cd "$WORK/$name" && exec env PORT="$port" VELMAR_ACCESS_LOG=0 "$@" "$BIN" 2>>"$WORK/$name.log") &
  PIDS="$PIDS $!"
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/healthz" && return 0; sleep 0.05; done
  echo "replica $name did not start"; cat "$WORK/$name.log"; exit 1
}

stop_replicas() {
  for p in $PIDS; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null || true; done
  PIDS=
}

# add PORT: the sample form, added through the replica on PORT; prints its id once completed.
add() {
  id=$(curl -s -X POST "http://127.0.0.1:$1/api/pdf?url=http://127.0.0.1:$1/static/sample-form.pdf" |
    sed -n 's/.*"id":\([0-9]*\).*/\1/p')
  for _ in $(seq 200); do
    curl -s "http://127.0.0.1:$1/api/pdf?id=$id" | grep -q '"status":"completed"' && break
    sleep 0.05
  done
  echo "$id"
}

RESULTS=$WORK/results
# measure LABEL BASE_URL ID: requests per second of the view and the form.
measure() {
  curl -s -o /dev/null "$2/api/pdf/form?id=$3"
  view=$(wrk -t2 -c50 -d"${DURATION}s" "$2/api/pdf?id=$3" | awk '/Requests\/sec/ {print $2}')
  form=$(wrk -t2 -c50 -d"${DURATION}s" "$2/api/pdf/form?id=$3" | awk '/Requests\/sec/ {print $2}')
  echo "$1 $view $form" >>"$RESULTS"
  printf "%-34s view %10s req/s   form %10s req/s\n" "$1" "$view" "$form"
}

ORG="INSERT INTO orgs (name) VALUES ('bench'); INSERT INTO org_domains (org_id, domain) SELECT id, '127.0.0.1' FROM orgs;"

echo "== one replica, wrk -t2 -c50, ${DURATION} s"
start_replica sqlite "$PORT"
sqlite3 "$WORK/sqlite/data/pdf_velmar.db" "$ORG"
ID=$(add "$PORT")
measure "SQLite" "http://127.0.0.1:$PORT" "$ID"
stop_replicas

start_replica pg-a "$PORT" VELMAR_DATABASE_URL="$PG_URL"
psql -q "$PG_URL" -c "$ORG" >/dev/null
ID=$(add "$PORT")
measure "PostgreSQL" "http://127.0.0.1:$PORT" "$ID"

echo "== through nginx"
start_replica pg-b $((PORT + 1)) VELMAR_DATABASE_URL="$PG_URL"
NGINX_PORT=$((PORT + 2))
mkdir -p "$WORK/nginx/logs"
nginx_with() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" && wait "$NGINX_PID" 2>/dev/null || true
  cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  upstream velmar {
$(for p in "$@"; do echo "    server 127.0.0.1:$p;"; done)
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      proxy_pass http://velmar;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
CONF
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
  "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>/dev/null &
  NGINX_PID=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/healthz" && return 0; sleep 0.05; done
}
nginx_with "$PORT"
measure "nginx, one PostgreSQL replica" "http://127.0.0.1:$NGINX_PORT" "$ID"
nginx_with "$PORT" $((PORT + 1))
measure "nginx, two PostgreSQL replicas" "http://127.0.0.1:$NGINX_PORT" "$ID"

awk '
  {view[NR] = $(NF - 1); form[NR] = $NF}
  END {
    printf "PostgreSQL against SQLite: view %.2fx, form %.2fx (at least 0.5x)\n", view[2] / view[1], form[2] / form[1]
    printf "two replicas against one, behind nginx: view %.2fx, form %.2fx\n", view[4] / view[3], form[4] / form[3]
  }' "$RESULTS"
