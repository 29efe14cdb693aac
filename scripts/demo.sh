#!/bin/bash
# Provisions a demo organisation for `make run` when the database has none:
# the organisation "Demo" owning localhost and 127.0.0.1, and the console user
# "demo" with a generated password, printed once here and stored only as a
# bcrypt hash. Then says where to go, on the port the service will listen on
# ($PORT, else 8080). Runs in the service's working folder.
#
#   scripts/demo.sh PATH/TO/pdf-velmar
set -euo pipefail

bin=${1:?usage: scripts/demo.sh PATH/TO/pdf-velmar}
base="http://localhost:${PORT:-8080}"

where() {
  cat <<MSG
  The sample form:  $base/pdf?url=$base/static/sample-form.pdf
  The console:      $base/admin/login

MSG
}

if [ -n "$("$bin" org list)" ]; then
  echo
  where
  exit 0
fi

"$bin" org add Demo >/dev/null
"$bin" org domain Demo localhost >/dev/null
"$bin" org domain Demo 127.0.0.1 >/dev/null
# 18 random bytes as 24 URL-safe characters; handed over on standard input so
# that it never appears in a process's arguments.
password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
printf '%s\n' "$password" | "$bin" user add demo >/dev/null
"$bin" user join demo Demo >/dev/null

cat <<MSG

  Demo organisation created (host names localhost and 127.0.0.1).
  Console user name: demo
  Console password:  $password
  This password is shown only now; change it with: $bin user password demo

MSG
where
