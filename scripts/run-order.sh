#!/usr/bin/env bash
# Makes cmd/drevik/run_order.ld anew: the list of the input sections whose
# code a successful run of the static Release command executes, which the
# build places ahead of the rest of the code. Run it when order.windows
# fails, or after a change of the compiler, glibc or the code a run goes
# through; commit the list it writes. It builds the command without the
# list into build/run-order, with a link map, runs it on a do-nothing
# protoc one instruction at a time (bench/trace_run.cpp), in a small
# environment and in a large one, writes the list of the sections those
# runs touched, in the order they first touched them,
# then links with the list and traces again for the number of 64 KiB
# windows of code a run now touches, which the list's first line promises.
# Exits 77 with one line, leaving the list as it is, where ptrace is
# refused. JOBS sets the build's parallelism (6).
set -euo pipefail
cd "$(dirname "$0")/.."
list=$PWD/cmd/drevik/run_order.ld
dir=$PWD/build/run-order
jobs=${JOBS:-6}
mkdir -p "$dir/bin" "$dir/work"

c++ -O2 -std=c++20 -o "$dir/trace_run" bench/trace_run.cpp
c++ -O2 -static -o "$dir/bin/protoc" bench/noop_protoc.cpp

# The environments traced: a small one, and one of 300 variables, as a CI
# runner has, whose size takes the start-up and the environment's check
# down paths of their own.
many=()
for i in $(seq 1 299); do
  many+=("$(printf 'RUNNER_VARIABLE_%03d=%0*d' "$i" 40 "$i")")
done

trace() {  # trace SIZE: a run in that environment; its addresses in $dir/SIZE.addresses
  local vars=(PATH="$dir/bin") rc=0
  [ "$1" = small ] || vars+=("${many[@]}")
  (cd "$dir/work" && env -i "${vars[@]}" "$dir/trace_run" -a "$dir/$1.addresses" -- "$dir/drevik") ||
    rc=$?
  if [ "$rc" -eq 77 ]; then
    echo "run-order.sh: ptrace is refused here, so no run can be traced: $list is left as it is" >&2
    exit 77
  fi
  [ "$rc" -eq 0 ] || { echo "run-order.sh: the traced run failed" >&2; exit 1; }
}

# run LINKER_SCRIPT: links the command with that list (none when empty)
# and traces it in both environments; prints the most windows a run
# touched.
run() {
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDREVIK_TESTS=OFF \
    -DDREVIK_INSTALL=OFF -DDREVIK_BENCH=OFF -DDREVIK_RUN_ORDER="$1" \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,-Map=$dir/drevik.map" >/dev/null
  cmake --build "$dir" --target drevik-tool -j "$jobs" >/dev/null
  local small large
  small=$(trace small)
  large=$(trace large)
  printf '%s\n%s\n' "$small" "$large" | sort -k4,4n | tail -n 1
}

read -r _ _ _ before < <(run "")
awk -f scripts/run-order.awk "$dir/drevik.map" "$dir/small.addresses" "$dir/large.addresses" \
  >"$dir/run_order.ld"
read -r _ instructions _ after < <(run "$dir/run_order.ld")
compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER_ID "\(.*\)")$/\1/p; s/^set(CMAKE_CXX_COMPILER_VERSION "\(.*\)")$/\1/p' \
  "$dir"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n 2 | paste -sd ' ')
{
  echo "/* windows: $after (a run touched $before of them without this list) */"
  echo "/* made with: $compiler glibc $(getconf GNU_LIBC_VERSION | cut -d' ' -f2) */"
  echo "/* The code a run of the static Release command executes, at most $instructions"
  echo "   instructions, section by section: made by scripts/run-order.sh. */"
  cat "$dir/run_order.ld"
} >"$list"
echo "run-order.sh: a run touches $after windows of 64 KiB of code ($before without the list); $list written"
