#!/usr/bin/env bash
# Fetches, once for a whole test run, every program the toolchain tests
# take from outside: protoc's releases (./fetch.sh) and Debian 11's
# packages (./debian.sh), into folders of DEST:
#   downloads.sh DEST
# For each, DEST/NAME holds it unpacked, or DEST/NAME.skip the one line
# that says why it could not be fetched (its tests skip with it at once),
# or DEST/NAME.fail why what came was refused (its tests fail with it).
# Once the npm registry has failed, the next release is not asked for.
set -uo pipefail

dest=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dest"

# get NAME COMMAND...: runs COMMAND with the folder to fill as its last
# argument, and leaves DEST/NAME or its .skip or .fail, and its standard
# error in DEST/NAME.log. Returns 77 on a skip.
get() {
  local name=$1 status=0
  shift
  rm -rf "${dest:?}/$name" "$dest/$name.part" "$dest/$name.skip" "$dest/$name.fail"
  "$@" "$dest/$name.part" 2>"$dest/$name.log" || status=$?
  case "$status" in
    0) mv "$dest/$name.part" "$dest/$name" ;;
    77) sed -n 's/^SKIP: //p' "$dest/$name.log" | head -n 1 >"$dest/$name.skip" ;;
    *) { sed -n 's/^FAIL: //p' "$dest/$name.log"; echo "fetching it ended with status $status"; } |
      head -n 1 >"$dest/$name.fail" ;;
  esac
  rm -rf "$dest/$name.part"
  echo "$name: $([ "$status" -eq 0 ] && echo fetched || cat "$dest/$name".skip "$dest/$name".fail 2>/dev/null)"
  return $((status == 77 ? 77 : 0))
}

npm_failed=
for release in $(awk '$1 !~ /^#/ { print $1 }' "$here/integrity"); do
  if [ -n "$npm_failed" ]; then
    rm -rf "${dest:?}/protoc-$release"
    echo "protoc $release not fetched: npm failed just before, for $npm_failed" \
      >"$dest/protoc-$release.skip"
    echo "protoc-$release: $(cat "$dest/protoc-$release.skip")"
    continue
  fi
  if ! get "protoc-$release" "$here/fetch.sh" "$release"; then
    why=$(cat "$dest/protoc-$release.skip")
    npm_failed="protoc $release: ${why#*failed: }"
  fi
done
get debian11 "$here/debian.sh" || true
