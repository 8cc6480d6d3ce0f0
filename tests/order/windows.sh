#!/usr/bin/env bash
# Holds a run of the static Release command to the number of 64 KiB
# windows of code that its list of the code a run executes promises on
# its first line, in a small environment and in one of 300 variables:
#   windows.sh COMMAND TRACE_RUN NOOP_PROTOC LIST
# Fails where a run touches more (the code a run goes through has moved
# since the list was made: scripts/run-order.sh makes it anew); exits 77
# (a skip, for ctest) with one line where ptrace is refused.
set -euo pipefail

drevik=$1
trace=$2
noop=$3
list=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

promised=$(sed -n '1s|^/\* windows: \([0-9][0-9]*\).*|\1|p' "$list")
[ -n "$promised" ] || fail "$list promises no number of windows on its first line"
mkdir -p "$tmp/bin" "$tmp/work"
ln -s "$noop" "$tmp/bin/protoc"
many=()
for i in $(seq 1 299); do
  many+=("$(printf 'RUNNER_VARIABLE_%03d=%0*d' "$i" 40 "$i")")
done

for size in small large; do
  vars=(PATH="$tmp/bin")
  [ "$size" = small ] || vars+=("${many[@]}")
  rc=0
  out=$(cd "$tmp/work" && env -i "${vars[@]}" "$trace" -- "$drevik" 2>&1) || rc=$?
  if [ "$rc" -eq 77 ]; then
    echo "SKIP: ptrace is refused here, so no run can be traced: $out"
    exit 77
  fi
  [ "$rc" -eq 0 ] || fail "the traced run failed: $out"
  read -r _ instructions _ windows <<<"$out"
  echo "$size environment: $instructions instructions in $windows windows (at most $promised)"
  [ "$windows" -le "$promised" ] || fail "a run touches $windows windows of 64 KiB of code, more" \
    "than the $promised that $list promises: the code a run executes has moved since the list" \
    "was made; make it anew with scripts/run-order.sh and commit it"
done
