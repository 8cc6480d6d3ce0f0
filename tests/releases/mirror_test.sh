#!/usr/bin/env bash
# The Debian mirror debian.sh takes from apt's sources, in either format,
# for a table of sources laid out below a root of the test's own.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
cases=0

# check WHAT EXPECTED SOURCES_FILE TEXT [SOURCES_FILE TEXT]...
check() {
  local what=$1 expected=$2 root got
  shift 2
  cases=$((cases + 1))
  root=$tmp/$cases
  mkdir -p "$root/etc/apt/sources.list.d"
  while [ "$#" -gt 0 ]; do
    printf '%s\n' "$2" >"$root/etc/apt/$1"
    shift 2
  done
  got=$(env -u DREVIK_DEBIAN_MIRROR DREVIK_APT_ROOT="$root" "$here/debian.sh" --mirror)
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $what: got '$got', expected '$expected'" >&2
    failures=$((failures + 1))
  fi
}

check "deb822, the security archive first" http://deb.example/debian \
  sources.list.d/debian.sources 'Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main

Types: deb
# A comment inside a stanza.
URIs: http://deb.example/debian/ http://second.example/debian
Suites: bookworm bookworm-updates
Components: main'
check "deb822, sources only: the one-line file" http://list.example/debian \
  sources.list.d/src.sources 'Types: deb-src
URIs: http://src.example/debian
Suites: bookworm' \
  sources.list '# deb http://commented.example/debian bookworm main
deb http://security.example/debian-security bookworm-security main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://list.example/debian bookworm main'
check "deb822 with both types on one line" https://both.example/debian \
  sources.list.d/both.sources 'Types: deb-src deb
URIs: https://both.example/debian
Suites: bookworm'
check "no sources at all" ""

[ "$failures" -eq 0 ] || exit 1
echo "ok: mirror"
