#!/bin/bash
# Provisions a demo organisation for `make run` when the database has none:
# the organisation "Demo" owning localhost and 127.0.0.1, and the console user
# "demo" with a generated password, printed once here and stored only as a
# bcrypt hash. Runs in the service's working folder.
#
#   scripts/demo.sh PATH/TO/pdf-velmar
set -euo pipefail

bin=${1:?usage: scripts/demo.sh PATH/TO/pdf-velmar}

if [ -n "$("$bin" org list)" ]; then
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
  Console sign-in:  http://localhost:8080/admin/login
    user name:      demo
    password:       $password
  This password is shown only now; change it with: $bin user password demo

MSG
