#!/usr/bin/env bash
# Unpacks a protoc release as its archive lays it out, bin/protoc beside
# include/, into a folder of the caller's:
#   fetch.sh VERSION DEST
# The package comes from the npm registry ("npm pack protoc@VERSION") once,
# and is kept in ${XDG_CACHE_HOME:-$HOME/.cache}/drevik, outside the clone.
# Before anything is unpacked, kept or fresh, its SHA-512 must be the one
# pinned in ./integrity. Exits 77 (a skip, for ctest) with one line, npm's
# own error code in it, when npm or the registry cannot be reached.
set -euo pipefail

version=$1
dest=$2
here=$(cd "$(dirname "$0")" && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/drevik
package=$cache/protoc-$version.tgz

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit 77; }

pinned=$(awk -v v="$version" '$1 == v { print $2 }' "$here/integrity")
[ -n "$pinned" ] || fail "no integrity pinned for protoc $version in $here/integrity"

# The registry's integrity value is "sha512-" and the digest in base64;
# compared in hex, as sha512sum prints it.
want=$(printf '%s' "${pinned#sha512-}" | base64 -d | od -An -vtx1 | tr -d ' \n')
[ "${#want}" -eq 128 ] || fail "the integrity pinned for protoc $version is no SHA-512"
digest_of() { sha512sum "$1" | cut -d' ' -f1; }

# What npm said went wrong: its error code (ECONNREFUSED,
# UNABLE_TO_VERIFY_LEAF_SIGNATURE, E404, ...) and the line that says more.
npm_error() {  # npm_error LOG
  local code detail
  code=$(sed -nE 's/^npm (ERR!|error) code (.*)$/\2/p' "$1" | head -n 1)
  detail=$(sed -nE '/^npm (ERR!|error) (code|syscall|errno|path|  |    )/d; s/^npm (ERR!|error) (.+)$/\2/p' "$1" |
    head -n 1)
  [ -n "$code" ] || code=$([ "$2" -eq 124 ] && echo "no answer in 300 s" || echo "exit status $2")
  echo "$code${detail:+ ($detail)}"
}

fetch() {
  command -v npm >/dev/null || skip "protoc $version not fetched: npm is not installed"
  local tmp status=0
  tmp=$(mktemp -d)
  # npm retries twice, 10 s and then 60 s apart by default; a registry that
  # is out of reach is seldom back within seconds.
  (cd "$tmp" && timeout 300 npm pack "protoc@$version" --loglevel=error --fetch-retry-mintimeout=2000 \
    --fetch-retry-maxtimeout=10000 >/dev/null 2>"$tmp/log") || status=$?
  if [ "$status" -ne 0 ]; then
    local why
    why=$(npm_error "$tmp/log" "$status")
    rm -rf "$tmp"
    skip "protoc $version not fetched: npm pack protoc@$version failed: $why"
  fi
  mv "$tmp/protoc-$version.tgz" "$package.part"
  rm -rf "$tmp"
}

mkdir -p "$cache"
# One fetch at a time, for tests run in parallel.
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$package" ] || [ "$(digest_of "$package")" != "$want" ]; then
  fetch
  got=$(digest_of "$package.part")
  if [ "$got" != "$want" ]; then
    rm -f "$package.part"
    fail "protoc-$version.tgz from the registry has SHA-512 $got, not the pinned $want"
  fi
  mv "$package.part" "$package"
fi
flock -u 9

mkdir -p "$dest/bin" "$dest/unpacked"
tar -xzf "$package" -C "$dest/unpacked" package/bin/protoc-linux-x86_64 package/include
mv "$dest/unpacked/package/bin/protoc-linux-x86_64" "$dest/bin/protoc"
chmod 0755 "$dest/bin/protoc"
mv "$dest/unpacked/package/include" "$dest/include"
rm -rf "$dest/unpacked"
