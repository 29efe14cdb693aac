#!/bin/sh
# Builds the fuzz targets with clang and runs each for $1 seconds (default 600)
# on seeds made here from small files and the corpus of real forms. A crash
# stops the run and leaves its input in build-fuzz/crashes/. FUZZ_TARGETS
# picks some of them (e.g. "fill_body pdf"). pdf_fuzz reaches qpdf, whose
# headers clang 16 cannot compile: it is built with g++ in build-fuzz/gcc.
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-600}
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
CORPUS=${VELMAR_CORPUS_DIR:-../shared/corpus}
JOBS=$(nproc)
TARGETS=${FUZZ_TARGETS:-xml layout markdown form params fill_body json_body http_request pdf}

launcher=""
if command -v ccache >/dev/null; then launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"; fi
cmake -S . -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_FUZZ=ON \
  -DVELMAR_TESTS=OFF -DVELMAR_BENCH=OFF $launcher >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzzers >/dev/null
cmake -S . -B "$BUILD/gcc" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_FUZZ_GCC=ON \
  -DVELMAR_TESTS=OFF -DVELMAR_BENCH=OFF $launcher >/dev/null
cmake --build "$BUILD/gcc" -j "$JOBS" --target pdf_fuzz pdf_seeds >/dev/null

# Seeds, made afresh at every run.
seeds="$BUILD/seeds"
rm -rf "$seeds"
for t in xml layout markdown form fill_body json_body params http_request pdf; do mkdir -p "$seeds/$t"; done
qpdf --empty "$seeds/pdf/empty.pdf"
"./$BUILD/gcc/fuzz/pdf_seeds" "$seeds/pdf"
# An xml input is the size of the reads the output arrives in (its first byte
# plus one), then the output.
xml_seed() { # pdf seed
  { printf '\077'; pdftotext -bbox-layout "$1" - 2>/dev/null; } >"$2" || true
}
for pdf in "$seeds"/pdf/*.pdf; do
  xml_seed "$pdf" "$seeds/xml/$(basename "$pdf" .pdf).html"
done
printf '[{"id":0,"value":"a"},{"ID":1,"Value":"b\\nc"},null]' >"$seeds/fill_body/answers.json"
printf '12abc' >"$seeds/params/id"
printf '{"Username":"alice","password":"x","extra":[1,{"a":null}]}' >"$seeds/json_body/login.json"
printf '{"prompt_type":"formatting","prompt_content":"Keep tables","org_id":1,"pdf_id":null}' \
  >"$seeds/json_body/prompt.json"
printf 'http://[::1]:8080/form.pdf?x=1#f' >"$seeds/params/url"
# An HTTP input: the piece size and the body limit in KiB, then the request.
printf '\007\001GET /api/pdf?id=1 HTTP/1.1\r\nHost: x\r\n\r\n' >"$seeds/http_request/get"
printf '\003\002POST /api/pdf/fill?id=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n[{}]\n' \
  >"$seeds/http_request/post"
printf '\011\000PUT /a/../b%%20c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nabcd\r\n0\r\nT: 1\r\n\r\n' \
  >"$seeds/http_request/chunked"
printf 'Name: [F0]\n\n{{field idx="1" type="radio" group="g" label="A"}} {{field idx="2" type="radio" group="g"}}\n' \
  >"$seeds/form/fields.md"
if [ -d "$CORPUS" ]; then
  n=0
  for pdf in "$CORPUS"/*.pdf; do
    [ -f "$pdf" ] || continue
    name=$(basename "$pdf" .pdf)
    # Small forms only: a mutated 5 MB file spends the time in one run.
    if [ "$(stat -c %s "$pdf")" -le 1048576 ]; then cp "$pdf" "$seeds/pdf/$name.pdf"; fi
    if [ $n -lt 6 ]; then
      xml_seed "$pdf" "$seeds/xml/$name.html"
      if [ -x build/pdf-velmar ]; then build/pdf-velmar markdown "$pdf" >"$seeds/form/$name.md" 2>/dev/null || true; fi
    fi
    n=$((n + 1))
  done
else
  echo "fuzz: no corpus at $CORPUS (set VELMAR_CORPUS_DIR); seeds from small fixtures only"
fi

mkdir -p "$BUILD/crashes"
# The inputs that once crashed a target run first, each once (fuzz/regressions/<target>/).
for t in $TARGETS; do
  bin="./$BUILD/fuzz/${t}_fuzz"
  if [ "$t" = pdf ]; then bin="./$BUILD/gcc/fuzz/pdf_fuzz"; fi
  if [ -d "fuzz/regressions/$t" ]; then
    "$bin" -runs=0 -timeout=60 -rss_limit_mb=4096 "fuzz/regressions/$t" 2>"$BUILD/${t}_regressions.log" ||
      { tail -n 60 "$BUILD/${t}_regressions.log"; exit 1; }
  fi
  echo "fuzz: ${t}_fuzz for ${SECONDS_EACH}s"
  "$bin" -max_total_time="$SECONDS_EACH" -timeout=60 -rss_limit_mb=4096 -max_len=2000000 \
    -print_final_stats=1 -artifact_prefix="$BUILD/crashes/${t}-" "$seeds/$t" 2>"$BUILD/${t}_fuzz.log" ||
    { tail -n 60 "$BUILD/${t}_fuzz.log"; exit 1; }
  grep -E '^stat::number_of_executed_units|^Done' "$BUILD/${t}_fuzz.log" || true
done
rm -f /tmp/velmar-pdf-fuzz-*.pdf
