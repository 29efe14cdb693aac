#!/bin/sh
# Installs the Debian packages the build, the service and the tests need.
# Idempotent: when everything is present it only runs one dpkg-query.
set -eu

# libcpp-httplib-dev: only the tests' HTTP client and stand-in web sites;
# nginx-light, wrk, python3: the HTTP load benchmark (bench/http.sh).
PACKAGES="build-essential cmake pkg-config git
libboost1.81-dev libcurl4-openssl-dev libqpdf-dev qpdf poppler-utils
libpugixml-dev nlohmann-json3-dev libre2-dev libcmark-dev libsqlite3-dev
libssl-dev libcrypt-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
libcpp-httplib-dev sqlite3 hyperfine curl nginx-light wrk python3
libharfbuzz-dev fonts-dejavu-core fonts-noto-core fonts-noto-cjk fonts-urw-base35 poppler-data chromium
clang-16 libfuzzer-16-dev"

# Node builds the front end. Look for the commands, not the package: Node may
# come from a package other than Debian's.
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
