#!/bin/sh
# GET /api/pdf/markdown of each corpus form, served by the real binary, beside
# `pdftotext -bbox-layout` alone on the same file (hyperfine prints the ratio).
# A curl request for an unknown path shows what the client itself costs.
set -eu
cd "$(dirname "$0")/.."
B=${BUILD_DIR:-build}
CORPUS=${VELMAR_CORPUS_DIR:-../shared/corpus}
if [ ! -d "$CORPUS" ]; then
  echo "no corpus of real forms at $CORPUS: nothing to measure"
  exit 0
fi
CORPUS=$(cd "$CORPUS" && pwd)
BIN=$(pwd)/$B/pdf-velmar
WORK=$(mktemp -d)
PORT=${BENCH_PORT:-18631}
trap 'kill $PID 2>/dev/null || true; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/data/pdfs"
(cd "$WORK" && PORT=$PORT "$BIN" 2>"$WORK/log") &
PID=$!
for i in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.05; done
sqlite3 "$WORK/data/pdf_velmar.db" "INSERT INTO orgs (id, name) VALUES (1, 'bench');"
for f in "$CORPUS"/*.pdf; do
  md5=$(md5sum "$f" | cut -d' ' -f1)
  cp "$f" "$WORK/data/pdfs/$md5.pdf"
  id=$(sqlite3 "$WORK/data/pdf_velmar.db" \
    "INSERT INTO pdfs (url, md5_hash, org_id, status) VALUES ('bench', '$md5', 1, 'completed') RETURNING id;")
  hyperfine -N --warmup 1 --runs 5 --style basic \
    -n "markdown $(basename "$f")" "curl -sf -o /dev/null http://127.0.0.1:$PORT/api/pdf/markdown?id=$id" \
    -n "pdftotext $(basename "$f")" "pdftotext -bbox-layout $f /dev/null" \
    -n "client only" "curl -s -o /dev/null http://127.0.0.1:$PORT/none" 2>/dev/null |
    grep -E '^Benchmark|Time \(mean' | paste - - | sed -E 's/ +/ /g; s/\[User.*//' || true
done
