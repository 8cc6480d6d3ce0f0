#!/usr/bin/env bash
# Holds a run of the static Release command to the number of 64 KiB
# windows of code that its list of the code a run executes promises on
# its first line, in a small environment and in one of 300 variables, as
# this CPU picks glibc's string functions and as each older CPU would
# (scripts/traced-runs.sh), and checks that the list names every variant
# of each string function it lays out:
#   windows.sh COMMAND TRACE_RUN NOOP_PROTOC LIST [LIBC_A]
# Fails where a run touches more (the code a run goes through has moved
# since the list was made: scripts/run-order.sh makes it anew); exits 77
# (a skip, for ctest) with one line where ptrace is refused.
set -euo pipefail

drevik=$1
trace=$2
noop=$3
list=$4
libc=${5:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/../../scripts/traced-runs.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }

promised=$(sed -n '1s|^/\* windows: \([0-9][0-9]*\).*|\1|p' "$list")
[ -n "$promised" ] || fail "$list promises no number of windows on its first line"

# Each variant of a family the list names (memmove-*.o for
# memmove-avx2.o) that the command holds, by the symbols libc.a's member
# defines in its code.
if [ -n "$libc" ]; then
  variants='-(sse2|sse4|sse4_1|sse4_2|ssse3|avx|avx2|avx512|evex|evex512|erms)(-[^.]*)?\.o$'
  sed -n 's/^ *\*libc\.a:\([^(]*\)(.*/\1/p' "$list" | grep -E -- "$variants" |
    sed 's/-.*//' | sort -u >"$tmp/families"
  [ -s "$tmp/families" ] || fail "$list names no variant of glibc's string functions"
  nm --defined-only "$drevik" | awk '$2 ~ /^[tT]$/ { print $3 }' | sort -u >"$tmp/held"
  [ -s "$tmp/held" ] || fail "$drevik has no symbols, so the variants it holds cannot be told"
  nm -A --defined-only "$libc" 2>/dev/null | awk '$2 ~ /^[tT]$/ { n = split($1, at, ":"); print at[n - 1], $3 }' |
    grep -E -- "${variants%\$} " | sort -u -k2,2 >"$tmp/defined"
  join -1 2 -2 1 "$tmp/defined" "$tmp/held" | awk '{ print $2 }' | sort -u |
    while read -r member; do
      if grep -qx "${member%%-*}" "$tmp/families" && ! grep -qF "*libc.a:$member(" "$list"; then
        echo "$member"
      fi
    done >"$tmp/missing"
  [ ! -s "$tmp/missing" ] || fail "$list lays out the string functions $(paste -sd ' ' "$tmp/families")" \
    "but not these variants of them that the command holds: $(paste -sd ' ' "$tmp/missing")"
fi

mkdir -p "$tmp/bin" "$tmp/work"
ln -s "$noop" "$tmp/bin/protoc"
for m in "${!masks[@]}"; do
  mask=${masks[m]}
  for size in small large; do
    mapfile -t vars < <(traced_env "$size" "$mask" "$tmp/bin")
    rc=0
    out=$(cd "$tmp/work" && env -i "${vars[@]}" "$trace" -- "$drevik" 2>&1) || rc=$?
    if [ "$rc" -eq 77 ]; then
      echo "SKIP: ptrace is refused here, so no run can be traced: $out"
      exit 77
    fi
    [ "$rc" -eq 0 ] || fail "the traced run failed: $out"
    read -r _ instructions _ windows <<<"$out"
    echo "$size environment, ${mask_names[m]}${mask:+ ($mask)}: $instructions instructions in $windows windows (at most $promised)"
    [ "$windows" -le "$promised" ] || fail "a run touches $windows windows of 64 KiB of code, more" \
      "than the $promised that $list promises: the code a run executes has moved since the list" \
      "was made; make it anew with scripts/run-order.sh and commit it"
  done
done
