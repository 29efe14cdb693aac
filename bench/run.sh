#!/bin/sh
# Runs every benchmark against the corpus of real forms ($VELMAR_CORPUS_DIR,
# default ../shared/corpus), then times the Markdown endpoint of the running
# binary against pdftotext alone with hyperfine, and the HTTP core under load
# against nginx (bench/http.sh).
set -eu
cd "$(dirname "$0")/.."
B=${BUILD_DIR:-build}
for b in layout_bench markdown_bench render_bench fill_bench; do
  echo "== $b"
  "$B/bench/$b" --benchmark_min_time=0.2 "$@"
done
echo "== endpoint"
./bench/endpoint.sh
echo "== http"
./bench/http.sh
