#!/bin/sh
# Peak memory of the service for a fill whose body is at the body limit: one answer holding
# nearly the whole body, and a body of many short answers, on a built form of two pages and on
# a corpus form (BENCH_FORM, a file name without .pdf). Each fill runs in a fresh service so
# that its peak is its own. Prints the body size, the peak RSS (VmHWM) before and after the fill,
# and the peak as a multiple of the body.
#   VELMAR_BIN=path     another build to measure
#   BODY_BYTES=N        body size (default 33554432, the default limit)
set -eu
cd "$(dirname "$0")/.."
B=${BUILD_DIR:-build}
BIN=${VELMAR_BIN:-$(pwd)/$B/pdf-velmar}
PORT=${BENCH_PORT:-$((20000 + $$ % 20000))}
BODY=${BODY_BYTES:-33554432}
CORPUS=${VELMAR_CORPUS_DIR:-../shared/corpus}
FORM=${BENCH_FORM:-irs-fw9-2018}
WORK=$(mktemp -d)
PID=
trap '[ -n "$PID" ] && kill "$PID" 2>/dev/null; rm -rf "$WORK"' EXIT

for tool in python3 sqlite3 curl; do
  command -v $tool >/dev/null 2>&1 || { echo "bigbody bench: $tool missing"; exit 0; }
done

mkdir -p "$WORK/data/pdfs"
start_service() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  (cd "$WORK" && exec env PORT=$PORT VELMAR_ACCESS_LOG=0 VELMAR_MAX_BODY_BYTES=$BODY "$BIN" 2>>"$WORK/log") &
  PID=$!
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$PORT/healthz" && return 0; sleep 0.05; done
  echo "service did not start"; cat "$WORK/log"; exit 1
}
peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$PID/status"; }

start_service
sqlite3 "$WORK/data/pdf_velmar.db" "INSERT INTO orgs (id, name) VALUES (1, 'bench');"
add_doc() { # file -> id
  md5=$(md5sum "$1" | cut -d' ' -f1)
  cp "$1" "$WORK/data/pdfs/$md5.pdf"
  sqlite3 "$WORK/data/pdf_velmar.db" \
    "INSERT INTO pdfs (url, md5_hash, org_id, status) VALUES ('bench', '$md5', 1, 'completed') RETURNING id;"
}

./bench/bigform.sh "$WORK/small.pdf" 2 4
forms="small:$(add_doc "$WORK/small.pdf")"
if [ -f "$CORPUS/$FORM.pdf" ]; then
  forms="$forms $FORM:$(add_doc "$CORPUS/$FORM.pdf")"
else
  echo "no corpus form at $CORPUS/$FORM.pdf: measuring the built form only"
fi

# body.py KIND FIELDS-JSON MARKDOWN: a body of exactly $BODY bytes answering the placed text fields.
cat >"$WORK/body.py" <<'PY'
import json, re, sys
kind, size = sys.argv[1], int(sys.argv[2])
fields = json.load(open(sys.argv[3]))
placed = {int(x) for x in re.findall(r"\[F(\d+)\]", open(sys.argv[4]).read())}
text = [f["idx"] for f in fields if f["kind"] == "text" and f["idx"] in placed and not f["read_only"]
        and f["max_len"] is None and not f["multiline"]]
out = sys.stdout.buffer
if kind == "one":
    head = '[{"id":%d,"value":"' % text[0]
    out.write(head.encode() + b"x" * (size - len(head) - 3) + b'"}]')
else:
    parts, n, i = [], 2, 0
    while True:
        p = '{"id":%d,"value":"Answer %d"}' % (text[i % len(text)], i)
        if n + len(p) + 1 > size: break
        parts.append(p); n += len(p) + 1; i += 1
    body = "[" + ",".join(parts) + "]"
    out.write((body[:-1] + " " * (size - len(body)) + "]").encode())
PY

printf '%-16s %-6s %12s %14s %14s %8s %s\n' form body body_bytes idle_peak_kb peak_kb ratio status
for entry in $forms; do
  name=${entry%%:*} id=${entry#*:}
  for kind in one many; do
    start_service
    curl -s -o "$WORK/fields.json" "http://127.0.0.1:$PORT/api/pdf/fields?id=$id"
    curl -s -o "$WORK/doc.md" "http://127.0.0.1:$PORT/api/pdf/markdown?id=$id"
    python3 "$WORK/body.py" "$kind" "$BODY" "$WORK/fields.json" "$WORK/doc.md" >"$WORK/body.json"
    before=$(peak_kb)
    status=$(curl -s -o "$WORK/out.pdf" -w '%{http_code}' -H 'Content-Type: application/json' \
      --data-binary @"$WORK/body.json" "http://127.0.0.1:$PORT/api/pdf/fill?id=$id")
    after=$(peak_kb)
    size=$(wc -c <"$WORK/body.json")
    awk -v n="$name" -v k="$kind" -v s="$size" -v b="$before" -v a="$after" -v st="$status" \
      'BEGIN { printf "%-16s %-6s %12d %14d %14d %7.2fx %s\n", n, k, s, b, a, a * 1024 / s, st }'
  done
done
