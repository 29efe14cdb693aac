#!/bin/sh
# `make bench`: one table, each figure beside the floor it is measured against
# in the same run (the tools we call, the server doing nothing). Uses the corpus
# of real forms ($VELMAR_CORPUS_DIR, default ../shared/corpus), hyperfine and wrk.
#   BENCH_RUNS=N      timed runs of each slow command per form (default 5)
#   BENCH_SECONDS=N   length of each wrk run (default 5)
#   BENCH_PAGE_WIDTH=N width of the page images measured (default 1200 px)
#   bench/run.sh --all     first runs the Google Benchmark programs, the HTTP
#                          core under load against nginx (bench/http.sh) and the
#                          peak memory of a fill at the body limit (bench/bigbody.sh)
#                          and what hostile requests cost (bench/hostile.sh)
#                          and a kept form read beside four large first
#                          extractions (bench/lanes.sh) and SQLite against
#                          PostgreSQL, one replica against two (bench/replicas.sh)
#                          and the shares of connections, heavy work, sign-ins and
#                          downloads per client and origin, with the peak memory of
#                          hostile files and fills, and what stream bombs in each
#                          place of a form cost (bench/fairness.py)
# Per-form figures go to $BUILD_DIR/bench-forms.tsv.
set -eu
cd "$(dirname "$0")/.."
B=${BUILD_DIR:-build}
RUNS=${BENCH_RUNS:-5}
# Width in pixels of the page images measured (a page view on a wide screen).
PAGE_WIDTH=${BENCH_PAGE_WIDTH:-1200}
SECONDS_WRK=${BENCH_SECONDS:-5}
CORPUS=${VELMAR_CORPUS_DIR:-../shared/corpus}

if [ "${1:-}" = "--all" ]; then
  for b in layout_bench markdown_bench render_bench fill_bench pagefields_bench; do
    echo "== $b"
    "$B/bench/$b" --benchmark_min_time=0.2
  done
  echo "== http"
  ./bench/http.sh
  echo "== a fill at the body limit"
  ./bench/bigbody.sh
  echo "== hostile requests"
  ./bench/hostile.sh
  echo "== a kept form beside large extractions"
  ./bench/lanes.sh
  echo "== storage engines and replicas"
  ./bench/replicas.sh
  echo "== shares per client and memory"
  python3 ./bench/fairness.py
fi

if [ ! -d "$CORPUS" ]; then
  echo "no corpus of real forms at $CORPUS: nothing to measure"
  exit 0
fi
CORPUS=$(cd "$CORPUS" && pwd)
BIN=$(pwd)/$B/pdf-velmar
DETAILS=$(pwd)/$B/bench-forms.tsv
WORK=$(mktemp -d)
COLD_PORT=${BENCH_PORT:-$((20000 + $$ % 20000))}
WARM_PORT=$((COLD_PORT + 1))
COLD_PID=
WARM_PID=
DONE=
trap 'for p in $COLD_PID $WARM_PID; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"
      [ -n "$DONE" ] || echo "bench stopped early" >&2' EXIT

# Two services on the same documents: "cold" keeps nothing (every request is a
# first request), "warm" has the default cache.
start() { # dir port cache-bytes
  mkdir -p "$1/data/pdfs"
  if [ -n "$3" ]; then
    (cd "$1" && PORT=$2 VELMAR_CACHE_BYTES=$3 exec "$BIN" 2>"$1/log") &
  else
    (cd "$1" && PORT=$2 exec "$BIN" 2>"$1/log") &
  fi
  LAST_PID=$!
  # Answering is not enough: another program may hold the port, and ours then exits.
  for _ in $(seq 200); do
    if curl -s -o /dev/null "http://127.0.0.1:$2/"; then
      sleep 0.2
      kill -0 "$LAST_PID" 2>/dev/null && return 0
      break
    fi
    sleep 0.05
  done
  echo "the service on port $2 did not start (port taken? set BENCH_PORT): $(cat "$1/log")" >&2
  exit 1
}
start "$WORK/cold" "$COLD_PORT" 0
COLD_PID=$LAST_PID
start "$WORK/warm" "$WARM_PORT" ""
WARM_PID=$LAST_PID
rss_kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
IDLE_KB=$(rss_kb "$WARM_PID" VmRSS)

for d in cold warm; do sqlite3 "$WORK/$d/data/pdf_velmar.db" "INSERT INTO orgs (id, name) VALUES (1, 'bench');"; done
add_doc() { # file -> id (the same in both services)
  md5=$(md5sum "$1" | cut -d' ' -f1)
  for d in cold warm; do
    cp "$1" "$WORK/$d/data/pdfs/$md5.pdf"
    id=$(sqlite3 "$WORK/$d/data/pdf_velmar.db" \
      "INSERT INTO pdfs (url, md5_hash, org_id, status) VALUES ('bench', '$md5', 1, 'completed') RETURNING id;")
  done
  echo "$id"
}

# Answers for every field the Markdown places: text fields get a line, buttons are ticked.
fill_body() { # file id -> JSON on stdout
  "$BIN" fields "$1" | sed -E 's/.*"type":"([a-z]+)".*/\1/' >"$WORK/types"
  curl -s "http://127.0.0.1:$WARM_PORT/api/pdf/markdown?id=$2" | grep -o '\[F[0-9]*\]' | tr -d '[F]' |
    awk 'NR == FNR { type[NR - 1] = $1; next }
         !seen[$1]++ && (type[$1] == "text" || type[$1] == "button") {
           printf "%s{\"id\":%d,\"value\":\"%s\"}", n++ ? "," : "[", $1, type[$1] == "text" ? "Answer " $1 : "1"
         }
         END { print n ? "]" : "[]" }' "$WORK/types" -
}

median_ms() { # hyperfine csv, command name -> median in ms
  awk -F, -v n="$2" '$1 == n { printf "%.3f", $4 * 1000 }' "$1"
}
# Requests timed by curl itself, on one connection: no process start in the figure.
# Prints the median in ms, or nothing when any answer was not 200.
requests_ms() { # count url [curl options...]
  n=$1 url=$2
  shift 2
  for _ in $(seq "$n"); do set -- "$@" -o /dev/null "$url"; done
  curl -s -w '%{http_code} %{time_total}\n' "$@" | awk '
    $1 != 200 { bad = 1 } { t[NR] = $2 * 1000 }
    END {
      if (bad || NR == 0) exit
      for (i = 2; i <= NR; i++) { v = t[i]; for (j = i - 1; j >= 1 && t[j] > v; j--) t[j + 1] = t[j]; t[j + 1] = v }
      printf "%.3f", NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    }'
}
POST_JSON="-H Content-Type:application/json -X POST --data-binary"

URL_COLD="http://127.0.0.1:$COLD_PORT"
URL_WARM="http://127.0.0.1:$WARM_PORT"
printf 'form\tpdftotext_ms\tfirst_ms\tcli_ms\trepeated_ms\tform_ms\tfill_ms\tqpdf_ms\tpdftoppm_ms\tpage_first_ms\tpage_repeated_ms\n' >"$DETAILS"
echo "measuring $(ls "$CORPUS"/*.pdf | wc -l) forms, $RUNS runs each..." >&2
for f in "$CORPUS"/*.pdf; do
  name=$(basename "$f" .pdf)
  id=$(add_doc "$f")
  fill_body "$f" "$id" >"$WORK/body.json"
  # The tools, each a process of its own. qpdf exits 3 on warnings, hence -i.
  hyperfine -N -i --warmup 1 --runs "$RUNS" --export-csv "$WORK/tools.csv" \
    -n pdftotext "pdftotext -bbox-layout $f -" \
    -n cli "$BIN markdown $f" \
    -n qpdf "qpdf $f $WORK/rewrite.pdf" \
    -n pdftoppm "pdftoppm -png -hide-annotations -f 1 -l 1 -scale-to-x $PAGE_WIDTH -scale-to-y -1 -singlefile $f $WORK/page" \
    >/dev/null 2>&1 || true
  first=$(requests_ms "$RUNS" "$URL_COLD/api/pdf/markdown?id=$id")
  repeated=$(requests_ms $((RUNS * 4)) "$URL_WARM/api/pdf/markdown?id=$id")
  form=$(requests_ms $((RUNS * 4)) "$URL_WARM/api/pdf/form?id=$id")
  fill=$(requests_ms "$RUNS" "$URL_WARM/api/pdf/fill?id=$id" $POST_JSON @"$WORK/body.json")
  # The first page's image: drawn afresh by the service keeping nothing, kept by the other.
  page_first=$(requests_ms "$RUNS" "$URL_COLD/api/pdf/page?id=$id&page=1&width=$PAGE_WIDTH")
  page_repeated=$(requests_ms $((RUNS * 4)) "$URL_WARM/api/pdf/page?id=$id&page=1&width=$PAGE_WIDTH")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$(median_ms "$WORK/tools.csv" pdftotext)" \
    "${first:--}" "$(median_ms "$WORK/tools.csv" cli)" "${repeated:--}" "${form:--}" "${fill:--}" \
    "$(median_ms "$WORK/tools.csv" qpdf)" "$(median_ms "$WORK/tools.csv" pdftoppm)" "${page_first:--}" \
    "${page_repeated:--}" >>"$DETAILS"
done

# The built form of 1,000 text fields on 20 pages, filled once its Markdown is kept.
BIG="$WORK/bigform.pdf"
./bench/bigform.sh "$BIG" 20 50
big_id=$(add_doc "$BIG")
fill_body "$BIG" "$big_id" >"$WORK/bigbody.json"
requests_ms 1 "$URL_WARM/api/pdf/markdown?id=$big_id" >/dev/null
big_fill=$(requests_ms "$RUNS" "$URL_WARM/api/pdf/fill?id=$big_id" $POST_JSON @"$WORK/bigbody.json")
hyperfine -N -i --warmup 1 --runs "$RUNS" --export-csv "$WORK/big.csv" -n qpdf "qpdf $BIG $WORK/rewrite.pdf" \
  >/dev/null 2>&1 || true
big_qpdf=$(median_ms "$WORK/big.csv" qpdf)

# Throughput at 8 connections on one dense form (BENCH_FORM, a corpus file name
# without .pdf), against a request the server answers doing nothing.
LARGEST="$CORPUS/${BENCH_FORM:-irs-f1040-2010-prefilled}.pdf"
[ -f "$LARGEST" ] || LARGEST=$(ls -S "$CORPUS"/*.pdf | head -1)
large_id=$(sqlite3 "$WORK/warm/data/pdf_velmar.db" "SELECT id FROM pdfs WHERE md5_hash = '$(md5sum "$LARGEST" | cut -d' ' -f1)';")
fill_body "$LARGEST" "$large_id" >"$WORK/largebody.json"
{
  printf 'wrk.method = "POST"\nwrk.body = [==['
  cat "$WORK/largebody.json"
  printf ']==]\nwrk.headers["Content-Type"] = "application/json"\n'
} >"$WORK/fill.lua"
wrk_run() { # label url [script] -> "label rps p99_ms"
  if [ -n "${3:-}" ]; then out=$(wrk -t2 -c8 -d"${SECONDS_WRK}s" --timeout 30s --latency -s "$3" "$2"); else
    out=$(wrk -t2 -c8 -d"${SECONDS_WRK}s" --timeout 30s --latency "$2"); fi
  echo "$out" | awk -v l="$1" '
    /Requests\/sec/ { rps = $2 }
    /Non-2xx/ { bad = $NF }
    $1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
                  p99 = u == "us" ? v / 1000 : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v }
    END { printf "%s %.1f %.2f\n", l, rps, p99; if (bad && l != "floor") printf "%s: %s answers were not 2xx\n", l, bad > "/dev/stderr" }'
}
{
  wrk_run floor "$URL_WARM/none"
  wrk_run view "$URL_WARM/api/pdf?id=$large_id"
  wrk_run form "$URL_WARM/api/pdf/form?id=$large_id"
  wrk_run fill "$URL_WARM/api/pdf/fill?id=$large_id" "$WORK/fill.lua"
} >"$WORK/wrk.txt"
PEAK_KB=$(rss_kb "$WARM_PID" VmHWM)
PEAK_COLD_KB=$(rss_kb "$COLD_PID" VmHWM)
curl -s "$URL_WARM/metrics" >"$WORK/metrics.txt"

# The table.
awk -F'\t' -v runs="$RUNS" -v bigfill="$big_fill" -v bigqpdf="$big_qpdf" -v idle="$IDLE_KB" -v peak="$PEAK_KB" \
  -v peakcold="$PEAK_COLD_KB" -v largest="$(basename "$LARGEST" .pdf)" -v wrkfile="$WORK/wrk.txt" \
  -v metrics="$WORK/metrics.txt" -v secs="$SECONDS_WRK" '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n == 0 ? "" : (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2)
  }
  function row(fig, val, floor, ratio, target) { printf "%-50s %-20s %-28s %-8s %s\n", fig, val, floor, ratio, target }
  function x(r) { return r == "" ? "-" : sprintf("%.2fx", r) }
  function ms(v) { return v == "" ? "-" : sprintf("%.1f ms", v) }
  NR == 1 { next }
  {
    forms++
    if ($2 > 0) { pt[++npt] = $2 }
    if ($3 != "-" && $2 > 0) { first[++nf] = $3; rf[nf] = $3 / $2 }
    if ($2 > 0) { cli[++nc] = $4; rc[nc] = $4 / $2 }
    if ($5 != "-") { rep[++nr] = $5; rr[nr] = $5 / $2 }
    if ($6 != "-") { fo[++nfo] = $6; rfo[nfo] = $6 / $2 }
    if ($7 != "-" && $8 > 0) { fi[++nfi] = $7; rfi[nfi] = $7 / $8; q[nfi] = $8 }
    if ($10 != "-" && $9 > 0) { pf[++npf] = $10; rpf[npf] = $10 / $9; ppm[npf] = $9 }
    if ($11 != "-" && $9 > 0) { pr[++npr] = $11; rpr[npr] = $11 / $9 }
  }
  END {
    while ((getline line < wrkfile) > 0) { split(line, w, " "); rps[w[1]] = w[2]; p99[w[1]] = w[3] }
    while ((getline line < metrics) > 0) { split(line, m, " "); met[m[1]] = m[2] }
    mpt = median(pt, npt)
    printf "\nPDF Velmar against its floors: %d corpus forms, medians of %d runs, one run\n\n", forms, runs
    row("figure", "measured", "floor", "ratio", "target")
    row("Markdown, first request (" nf " forms)", ms(median(first, nf)), "pdftotext " ms(mpt), x(median(rf, nf)), "<= 1.05x")
    row("Markdown, repeated request (" nr " forms)", ms(median(rep, nr)), "pdftotext " ms(mpt), x(median(rr, nr)), "< 5 ms")
    row("Form, repeated request (" nfo " forms)", ms(median(fo, nfo)), "pdftotext " ms(mpt), x(median(rfo, nfo)), "")
    row("Markdown, command line (" nc " forms)", ms(median(cli, nc)), "pdftotext " ms(mpt), x(median(rc, nc)), "<= 1.30x")
    row("Fill, Markdown kept (" nfi " forms)", ms(median(fi, nfi)), "qpdf rewrite " ms(median(q, nfi)), x(median(rfi, nfi)), "<= 1.50x")
    row("Page image, first request (" npf " forms)", ms(median(pf, npf)), "pdftoppm " ms(median(ppm, npf)), x(median(rpf, npf)), "<= 1.20x")
    row("Page image, repeated request (" npr " forms)", ms(median(pr, npr)), "pdftoppm " ms(median(ppm, npf)), x(median(rpr, npr)), "< 5 ms")
    row("Fill, built form of 1000 fields, 20 pages", ms(bigfill), "qpdf rewrite " ms(bigqpdf),
        bigfill == "" ? "-" : x(bigfill / bigqpdf), "< 100 ms")
    fl = sprintf("%.0f/s p99 %.1f ms", rps["floor"], p99["floor"])
    row("GET /api/pdf (view), 8 conn, " secs "s", sprintf("%.0f/s p99 %.1f ms", rps["view"], p99["view"]), "404: " fl, x(rps["view"] / rps["floor"]), "")
    row("GET /api/pdf/form (" largest "), 8 conn", sprintf("%.0f/s p99 %.1f ms", rps["form"], p99["form"]), "404: " fl, x(rps["form"] / rps["floor"]), ">= 2000/s")
    row("POST /api/pdf/fill (" largest "), 8 conn", sprintf("%.0f/s p99 %.1f ms", rps["fill"], p99["fill"]), "404: " fl, x(rps["fill"] / rps["floor"]), "")
    row("Peak memory, service with cache", sprintf("%.0f MB", peak / 1024), sprintf("idle %.0f MB", idle / 1024), x(peak / idle), "< 200 MB")
    row("Peak memory, service keeping nothing", sprintf("%.0f MB", peakcold / 1024), sprintf("idle %.0f MB", idle / 1024), x(peakcold / idle), "")
    printf "\ncache: %d hits, %d misses, %d evictions, %.1f MB kept of %.0f MB\n", met["velmar_doc_cache_hits"],
      met["velmar_doc_cache_misses"], met["velmar_doc_cache_evictions"], met["velmar_doc_cache_bytes"] / 1048576,
      met["velmar_doc_cache_budget_bytes"] / 1048576
  }' "$DETAILS"
echo "per form: $DETAILS"
DONE=1
