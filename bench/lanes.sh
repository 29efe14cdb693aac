#!/bin/sh
# A kept form beside large first extractions: four PDFs of 180 pages are added
# by URL from a local file server (download, fields, then the Markdown of their
# form), and while they are worked on wrk reads the form of a document whose
# results are kept. Its p50 and p99 show whether kept reads ever wait behind
# extraction (target: p99 < 50 ms); the same wrk run on the idle service is the floor.
#   BENCH_PAGES=N        pages of each large PDF (default 180)
#   BENCH_CONNECTIONS=N  wrk connections reading the kept form (default 4)
#   BENCH_FORM=NAME      corpus form kept (default irs-f1040-2010-prefilled; without
#                        a corpus, static/sample-form.pdf)
#   VELMAR_BIN=PATH      another build to measure
set -eu
cd "$(dirname "$0")/.."
B=${BUILD_DIR:-build}
BIN=${VELMAR_BIN:-$(pwd)/$B/pdf-velmar}
PORT=${BENCH_PORT:-18661}
FILES_PORT=$((PORT + 1))
PAGES=${BENCH_PAGES:-180}
CONNS=${BENCH_CONNECTIONS:-4}
FLOOR_SECONDS=${BENCH_SECONDS:-5}
CORPUS=${VELMAR_CORPUS_DIR:-../shared/corpus}
LARGE=4
WORK=$(mktemp -d)
PID=
FILES_PID=
WRK_PID=
LARGE_PIDS=
cleanup() {
  for p in $WRK_PID $LARGE_PIDS $PID $FILES_PID; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

for tool in wrk python3 curl; do
  command -v $tool >/dev/null 2>&1 || { echo "lanes bench: $tool missing"; exit 0; }
done

# The documents, served by a file server on a host the bench's organisation owns.
mkdir -p "$WORK/data/pdfs" "$WORK/www"
KEPT="$CORPUS/${BENCH_FORM:-irs-f1040-2010-prefilled}.pdf"
[ -f "$KEPT" ] || KEPT=static/sample-form.pdf
cp "$KEPT" "$WORK/www/kept.pdf"
# bench/bigform.sh's pages; each file a field fewer per page, so that each is a document of its own.
for i in $(seq $LARGE); do ./bench/bigform.sh "$WORK/www/large$i.pdf" "$PAGES" $((51 - i)); done
python3 -m http.server "$FILES_PORT" --bind 127.0.0.1 --directory "$WORK/www" >/dev/null 2>&1 &
FILES_PID=$!

# All four come from one origin: as many downloads from it at once as there are documents.
(cd "$WORK" && exec env -u OPENAI_API_KEY PORT=$PORT VELMAR_LOCAL_DOWNLOADS=1 VELMAR_DOWNLOADS_PER_ORIGIN=$LARGE "$BIN" 2>"$WORK/log") &
PID=$!
SVC="http://127.0.0.1:$PORT"
FILES="http://127.0.0.1:$FILES_PORT"
for _ in $(seq 200); do
  curl -s -o /dev/null "$SVC/healthz" && curl -s -o /dev/null "$FILES/kept.pdf" && break
  sleep 0.05
done
kill -0 "$PID" 2>/dev/null || { echo "the service did not start: $(cat "$WORK/log")"; exit 1; }
(cd "$WORK" && "$BIN" org add Bench >/dev/null && "$BIN" org domain Bench 127.0.0.1 >/dev/null)

add() { # file name -> id
  answer=$(curl -s -w '\n%{http_code}' -X POST "$SVC/api/pdf?url=$FILES/$1")
  case $(echo "$answer" | tail -1) in
    2??) echo "$answer" | head -1 | sed -E 's/.*"id":([0-9]+).*/\1/' ;;
    *) echo "adding $1 failed: $answer" >&2; return 1 ;;
  esac
}
# Waits until the document's fields are read (the intake is done).
settled() { # id
  while :; do
    status=$(curl -s "$SVC/api/pdf?id=$1" | sed -E 's/.*"status":"([a-z]+)".*/\1/')
    [ "$status" = processing ] || [ "$status" = pending ] || break
    sleep 0.2
  done
  echo "$status"
}

kept_id=$(add kept.pdf) || exit 1
[ "$(settled "$kept_id")" = completed ] || { echo "the kept form was not read: $(cat "$WORK/log")"; exit 1; }
FORM="$SVC/api/pdf/form?id=$kept_id"
curl -sf -o "$WORK/form.html" "$FORM" || { echo "the kept form did not render"; exit 1; }

# "p50 p99 requests/s non-2xx" of a wrk report, latencies in ms; with a second
# argument, whether p99 stays below that many ms.
summary() {
  awk -v target="${2:-}" '
    function ms(v,   u) { u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
                         return u == "us" ? v / 1000 : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
    /Requests\/sec/ { rps = $2 } / requests in / { n = $1 } /Non-2xx/ { bad = $NF }
    END {
      printf "p50 %7.2f ms  p99 %7.2f ms  %8.0f req/s  %d requests, %d not 2xx", p50, p99, rps, n, bad
      if (target) printf "  (target p99 < %d ms: %s)", target, p99 + 0 < target + 0 ? "met" : "missed"
      printf "\n"
    }' "$1"
}

echo "== the kept form ($(basename "$KEPT" .pdf), $(wc -c <"$WORK/form.html") bytes of HTML), wrk -t1 -c$CONNS"
wrk -t1 -c"$CONNS" -d"${FLOOR_SECONDS}s" --timeout 30s --latency "$FORM" >"$WORK/floor.txt" 2>&1
printf "%-44s" "idle service, ${FLOOR_SECONDS} s"
summary "$WORK/floor.txt"

# The large documents as a visitor's page asks for them: added, then their form once the fields are read.
started=$(date +%s%N)
for i in $(seq $LARGE); do
  (
    id=$(add "large$i.pdf") || exit 1
    status=$(settled "$id")
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 1800 "$SVC/api/pdf/form?id=$id")
    echo "large$i: $status, form $code after $((($(date +%s%N) - started) / 1000000)) ms"
  ) >"$WORK/large$i.txt" &
  LARGE_PIDS="$LARGE_PIDS $!"
done
# wrk reads the kept form until the last of them is done, then stops and reports (on SIGINT).
wrk -t1 -c"$CONNS" -d1800s --timeout 30s --latency "$FORM" >"$WORK/beside.txt" 2>&1 &
WRK_PID=$!
for p in $LARGE_PIDS; do wait "$p" || true; done
LARGE_PIDS=
kill -INT "$WRK_PID"
wait "$WRK_PID" || true
WRK_PID=
printf "%-44s" "beside $LARGE first extractions of $PAGES pages"
summary "$WORK/beside.txt" 50
cat "$WORK"/large*.txt | sed 's/^/  /'
