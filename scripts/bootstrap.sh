#!/bin/sh
# Installs the Debian packages the build, the service and the tests need.
# Idempotent: when everything is present it only runs one dpkg-query.
set -eu

PACKAGES="build-essential cmake pkg-config git
libcpp-httplib-dev libcurl4-openssl-dev libqpdf-dev qpdf poppler-utils
libpugixml-dev nlohmann-json3-dev libre2-dev libcmark-dev libsqlite3-dev
libssl-dev libcrypt-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
sqlite3 hyperfine curl
clang-16 libfuzzer-16-dev"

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
