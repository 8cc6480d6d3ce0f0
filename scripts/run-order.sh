#!/usr/bin/env bash
# Makes anew the list of the input sections whose code a successful run of
# the static Release command executes, which the build places ahead of the
# rest of the code: the list in cmd/drevik/ made with this compiler and
# this glibc (run_order.ld for Debian 12's, GCC 12.2.0 and glibc 2.36),
# or a new one beside it named after them. Run it when order.windows
# fails, or after a change of the code a run goes through; commit the
# list it writes. It builds the command without a list into
# build/run-order, with a link map, and runs it on a do-nothing protoc one
# instruction at a time (bench/trace_run.cpp), in a small environment and
# in a large one, as this CPU picks glibc's string functions and with
# glibc made to pick those of each older CPU (scripts/traced-runs.sh);
# writes the list of the sections those runs touched and of every variant
# of the string functions they called (scripts/run-order.awk); then links
# with the list and traces again for the number of 64 KiB windows of code
# a run now touches at most, which the list's first line promises. Exits
# 77 with one line, leaving the lists as they are, where ptrace is
# refused. JOBS sets the build's parallelism (6).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=$root/build/run-order
jobs=${JOBS:-6}
mkdir -p "$dir/bin" "$dir/work"
. scripts/traced-runs.sh

c++ -O2 -std=c++20 -o "$dir/trace_run" bench/trace_run.cpp
c++ -O2 -static -o "$dir/bin/protoc" bench/noop_protoc.cpp

# trace SIZE MASK OUT: a run in that environment, its addresses in OUT;
# prints trace_run's line.
trace() {
  local vars rc=0
  mapfile -t vars < <(traced_env "$1" "$2" "$dir/bin")
  (cd "$dir/work" && env -i "${vars[@]}" "$dir/trace_run" -a "$3" -- "$dir/drevik") || rc=$?
  if [ "$rc" -eq 77 ]; then
    echo "run-order.sh: ptrace is refused here, so no run can be traced: the lists are left as they are" >&2
    exit 77
  fi
  [ "$rc" -eq 0 ] || { echo "run-order.sh: the traced run failed" >&2; exit 1; }
}

# run LINKER_SCRIPT: links the command with that list (none when empty)
# and traces it in each environment under each mask, the native runs
# first, their addresses in the files of $traced in that order; leaves
# in $instructions and $windows the most that a run executed and touched.
run() {
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDREVIK_TESTS=OFF \
    -DDREVIK_INSTALL=OFF -DDREVIK_BENCH=OFF -DDREVIK_RUN_ORDER="$1" \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,-Map=$dir/drevik.map" >/dev/null
  cmake --build "$dir" --target drevik-tool -j "$jobs" >/dev/null
  local mask size counted
  traced=() instructions=0 windows=0
  for mask in "${masks[@]}"; do
    for size in small large; do
      traced+=("$dir/${#traced[@]}.addresses")
      counted=$(trace "$size" "$mask" "${traced[-1]}")
      read -r _ counted_instructions _ counted_windows <<<"$counted"
      [ "$counted_instructions" -le "$instructions" ] || instructions=$counted_instructions
      [ "$counted_windows" -le "$windows" ] || windows=$counted_windows
    done
  done
}

run ""
before=$windows
awk -f scripts/run-order.awk "$dir/drevik.map" "${traced[@]}" >"$dir/run_order.ld"
run "$dir/run_order.ld"
after=$windows
compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER_ID "\(.*\)")$/\1/p; s/^set(CMAKE_CXX_COMPILER_VERSION "\(.*\)")$/\1/p' \
  "$dir"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n 2 | paste -sd ' ')
made="$compiler glibc $(getconf GNU_LIBC_VERSION | cut -d' ' -f2)"
list=$(grep -lx "/\* made with: $made \*/" cmd/drevik/run_order*.ld | head -n 1 || true)
if [ -z "$list" ]; then
  list=cmd/drevik/run_order.$(tr 'A-Z ' 'a-z.' <<<"$made").ld
fi
{
  echo "/* windows: $after (a run touched $before of them without this list) */"
  echo "/* made with: $made */"
  echo "/* The code a run of the static Release command executes, at most $instructions"
  echo "   instructions, section by section: made by scripts/run-order.sh. */"
  cat "$dir/run_order.ld"
} >"$list"
echo "run-order.sh: a run touches at most $after windows of 64 KiB of code ($before without the list); $list written"
