#!/usr/bin/env bash
# Counts, with strace, the system calls of one run of a wrapper that
# starts a do-nothing protoc:
#   count.sh WRAPPER NOOP_PROTOC [CHILD_MAX WHOLE_MAX]
# and prints "child N whole M": N made by the new process from the clone
# to its execve of protoc (that one included), M by the whole run but
# protoc's own. With the two limits, it fails past either on Linux 5.5 or
# later; it exits 77 (a skip, for ctest) with one line where ptrace is
# refused, or on an older kernel.
set -euo pipefail

wrapper=$1
noop=$2
child_max=${3:-}
whole_max=${4:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

command -v strace >/dev/null || fail "strace not found: install the Debian package strace"
mkdir -p "$tmp/bin" "$tmp/work"
ln -s "$noop" "$tmp/bin/protoc"
strace_bin=$(command -v strace)
if ! (cd "$tmp/work" && env -i PATH="$tmp/bin" "$strace_bin" -f -ff -qq -e signal=none \
    -o "$tmp/trace" "$wrapper" "${@:5}" >/dev/null 2>"$tmp/err"); then
  if grep -q 'ptrace' "$tmp/err"; then
    echo "SKIP: ptrace is refused here, so no system call can be counted: $(head -n 1 "$tmp/err")"
    exit 77
  fi
  fail "$wrapper failed under strace: $(cat "$tmp/err")"
fi

parent= child=
for f in "$tmp"/trace.*; do
  if head -n 1 "$f" | grep -qF "execve(\"$wrapper\""; then
    parent=$f
  elif grep -q "^execve(\"$tmp/bin/protoc\"" "$f"; then
    child=$f
  fi
done
[ -n "$parent" ] && [ -n "$child" ] || fail "no trace of the wrapper or of protoc in $(ls "$tmp")"
child_calls=$(awk '/^execve\(/ { print NR; exit }' "$child")
whole=$(( $(wc -l <"$parent") + child_calls ))
echo "child $child_calls whole $whole"

[ -n "$child_max" ] || exit 0
# clone3 with CLONE_CLEAR_SIGHAND needs Linux 5.5.
IFS=. read -r major minor _ < <(uname -r)
if [ "$major" -lt 5 ] || { [ "$major" -eq 5 ] && [ "$minor" -lt 5 ]; }; then
  echo "SKIP: Linux $(uname -r) is older than 5.5, so the counts are not held to their limits"
  exit 77
fi
[ "$child_calls" -le "$child_max" ] ||
  { head -n 20 "$child" >&2; fail "the child made $child_calls system calls before execve, more than $child_max"; }
[ "$whole" -le "$whole_max" ] ||
  { head -n 60 "$parent" >&2; fail "the run made $whole system calls besides protoc's, more than $whole_max"; }
