#!/bin/sh
# A throwaway PostgreSQL server for the tests:
#
#   scripts/test-postgres.sh start FILE   initdb into a new folder under /tmp, start the
#                                         server on a Unix socket in that folder only (no TCP),
#                                         and write its libpq connection string to FILE (a
#                                         server FILE names that still runs is kept instead)
#   scripts/test-postgres.sh stop FILE    stop that server and remove its folder and FILE
#
# As root the server runs as the postgres user (PostgreSQL refuses root). Without a
# PostgreSQL server installed, start says so and writes nothing: the tests that
# need one then skip, saying why.
set -eu
cmd=${1:-}
file=${2:-}
[ -n "$cmd" ] && [ -n "$file" ] || { echo "usage: $0 start|stop FILE" >&2; exit 2; }

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)

as_server_user() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$cmd" in
start)
  # A start repeated before its stop (ctest --repeat runs the fixture again) keeps the server
  # already running rather than leaving it behind unnamed.
  if [ -f "$file" ]; then
    dir=$(sed -n 's/^host=\([^ ]*\) .*/\1/p' "$file")
    case "$dir" in
    /tmp/velmar-pg.*)
      if [ -n "$bindir" ] && as_server_user "$bindir/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
        echo "test-postgres: server already running in $dir"
        exit 0
      fi
      ;;
    esac
  fi
  rm -f "$file"
  if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
    echo "test-postgres: no PostgreSQL server installed; the PostgreSQL tests will skip"
    exit 0
  fi
  dir=$(mktemp -d /tmp/velmar-pg.XXXXXX)
  [ "$(id -u)" = 0 ] && chown postgres "$dir"
  # A machine where the server cannot run (the postgres user cannot reach the programs, say,
  # in a root folder only root may enter) skips those tests, saying why, rather than failing all.
  if ! as_server_user "$bindir/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --no-sync \
    >"$dir/initdb.log" 2>&1; then
    echo "test-postgres: initdb failed; the PostgreSQL tests will skip:"
    cat "$dir/initdb.log"
    rm -rf "$dir"
    exit 0
  fi
  if ! as_server_user "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses= -k $dir -p 5432 -c fsync=off -c synchronous_commit=off -c max_connections=300" \
    start >/dev/null; then
    echo "test-postgres: the server did not start; the PostgreSQL tests will skip:"
    cat "$dir/server.log"
    as_server_user "$bindir/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$dir"
    exit 0
  fi
  echo "host=$dir port=5432 user=postgres dbname=postgres" >"$file"
  echo "test-postgres: server running in $dir"
  ;;
stop)
  [ -f "$file" ] || exit 0
  dir=$(sed -n 's/^host=\([^ ]*\) .*/\1/p' "$file")
  rm -f "$file"
  case "$dir" in /tmp/velmar-pg.*) ;; *) exit 0 ;; esac
  as_server_user "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
  ;;
*) echo "usage: $0 start|stop FILE" >&2; exit 2 ;;
esac
