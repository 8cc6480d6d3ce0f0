#!/usr/bin/env bash
# Checks that a document quotes files word for word:
#   quoted.sh DOCUMENT ROOT FILE...
# A quote is a fenced block whose caption, the line before it but for
# blank lines, ends with the file's path relative to ROOT in backticks and
# a colon, as in "`examples/make/Makefile`:".
# Every FILE must be quoted at least once, and every quote must match.
set -euo pipefail

document=$1
root=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Writes each quote to $tmp/N and lists "N path" in $tmp/index.
awk -v dir="$tmp" '
  inside && /^```/ { inside = 0; close(out); next }
  inside { print > out; next }
  /^$/ { next }
  /^```/ && caption != "" { n++; out = dir "/" n; printf "" > out; print n, caption > (dir "/index"); inside = 1; caption = ""; next }
  { caption = ""; if (match($0, /`[^`]+`:$/)) caption = substr($0, RSTART + 1, RLENGTH - 3) }
' "$document"
touch "$tmp/index"

while read -r n path; do
  [ -f "$root/$path" ] || fail "$document quotes $path, which does not exist"
  diff -u "$root/$path" "$tmp/$n" >&2 || fail "$document's quote of $path differs from the file"
done <"$tmp/index"

for file in "$@"; do
  grep -q " $file\$" "$tmp/index" || fail "$document does not quote $file"
done
echo "ok: $(wc -l <"$tmp/index") quotes in $document match"
