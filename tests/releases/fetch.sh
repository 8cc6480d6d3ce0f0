#!/usr/bin/env bash
# Unpacks a protoc release as its archive lays it out, bin/protoc beside
# include/, into a folder of the caller's:
#   fetch.sh VERSION DEST
# The package comes from the npm registry ("npm pack protoc@VERSION") once,
# and is kept in ${XDG_CACHE_HOME:-$HOME/.cache}/drevik, outside the clone.
# Before anything is unpacked, kept or fresh, its SHA-512 must be the one
# pinned in ./integrity. Exits 77 (a skip, for ctest) with one line when
# npm or the registry cannot be reached.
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

fetch() {
  command -v npm >/dev/null || skip "protoc $version not tested: npm is not installed"
  local tmp
  tmp=$(mktemp -d)
  if ! (cd "$tmp" && timeout 300 npm pack "protoc@$version" --silent >/dev/null 2>"$tmp/log"); then
    rm -rf "$tmp"
    skip "protoc $version not tested: the npm registry cannot be reached"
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
