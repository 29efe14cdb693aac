#!/bin/sh
# Installs the Debian packages the project needs, and nothing it does not:
#
#   scripts/bootstrap.sh        what building and serving need (make run, make build)
#   scripts/bootstrap.sh test   that, plus what the tests, fuzzing and benchmarks need (make test)
#
# Every package relied on is named here: apt runs with --no-install-recommends.
# Idempotent: when everything is present it only runs one dpkg-query.
set -eu

# Building: the compiler, CMake and the libraries the service links.
BUILD="build-essential cmake pkg-config
libboost1.81-dev libcurl4-openssl-dev libqpdf-dev libpugixml-dev nlohmann-json3-dev
libre2-dev libcmark-dev libsqlite3-dev libpq-dev libssl-dev libcrypt-dev libfmt-dev libharfbuzz-dev libfribidi-dev"
# Serving: pdftotext and its encodings, the fonts appearances are drawn in
# (fonts-symbola for emoji: outlines, where the colour emoji font has bitmaps),
# the certificates downloads are checked against, and Tesseract with its English
# model for the captions of pages whose text is drawn as outlines.
SERVE="poppler-utils poppler-data fonts-dejavu-core fonts-noto-core fonts-noto-cjk fonts-urw-base35
fonts-symbola ca-certificates tesseract-ocr tesseract-ocr-eng"
# Testing: GoogleTest and Google Benchmark; libcpp-httplib-dev for the tests'
# HTTP client and stand-in web sites; qpdf and sqlite3 for checks on written
# files; chromium for the browser tests; clang 16 with libFuzzer and its
# sanitizer runtimes for the fuzz targets; curl, nginx-light, wrk, hyperfine
# and python3 for the benchmarks; libnss3-tools (certutil) for the throwaway
# certificate that signs a form in the tests; postgresql-15 for the throwaway
# server the storage and replica tests run against.
TEST="libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev qpdf sqlite3 chromium
clang-16 libfuzzer-16-dev libclang-rt-16-dev curl nginx-light wrk hyperfine python3 libnss3-tools
postgresql-15"

PACKAGES="$BUILD $SERVE"
case "${1:-}" in
  "") ;;
  test) PACKAGES="$PACKAGES $TEST" ;;
  *) echo "usage: scripts/bootstrap.sh [test]" >&2; exit 2 ;;
esac

# Node builds the front end (Debian 12's Node 18 is enough). Look for the
# commands, not the package: Node may come from a package other than Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES="$PACKAGES nodejs npm"
fi

missing=""
for p in $PACKAGES; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    "install ok installed") ;;
    *) missing="$missing $p" ;;
  esac
done

if [ -z "$missing" ]; then
  exit 0
fi

if [ "$(id -u)" != "0" ]; then
  SUDO=sudo
else
  SUDO=
fi

echo "bootstrap: installing$missing" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
