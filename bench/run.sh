#!/usr/bin/env bash
# Measures drevik against calling protoc directly, against the least a
# wrapper can do (start protoc and wait), and against the shell
# line a user would write, and counts the instructions of drevik's own
# process. A target is marked only where this machine's noise lets the
# measurement decide it. Run by hand after the README's set-up: ./bench/run.sh
# PAIRS, RUNS and ROUNDS change the number of alternated pairs, hyperfine
# runs and rotated rounds. Timing is best pinned to cores nothing else
# uses (taskset -c 12-14 ./bench/run.sh).
# DREVIK_BASELINE names another build of the command (an earlier commit's,
# say) to measure beside this one in the same sitting.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" "${PROTOC_PACKAGES[@]}" hyperfine valgrind libbenchmark-dev gcc \
  strace

pairs=${PAIRS:-31}
runs=${RUNS:-1000}
rounds_n=${ROUNDS:-1500}
build=build/bench
work=$PWD/$build/work

cmake --preset release -B "$build" -DDREVIK_TESTS=OFF -DDREVIK_BENCH=ON >/dev/null
cmake --build "$build" >/dev/null
rm -rf "$work" && mkdir -p "$work/example" "$work/large" "$work/noop/bin" "$work/noop/dir" "$work/programs"

# Every program timed here runs from a copy made the same way. On this
# machine's kernel (7.3, ext4) a binary as the linker wrote it started 2
# to 5 per cent slower than a cp of itself, in pairs of the two, which is
# as much as the differences measured here.
fresh() {  # fresh PROGRAM [NAME]: a copy in $work/programs; prints its path
  local to=$work/programs/${2:-$(basename "$1")}
  cp "$1" "$to" && printf '%s\n' "$to"
}
drevik=$(fresh "$build/drevik")
least=$(fresh "$build/bench/least_wrapper")
noop=$(fresh "$build/bench/noop_protoc")
[ -z "${DREVIK_BASELINE:-}" ] || DREVIK_BASELINE=$(fresh "$DREVIK_BASELINE" baseline)

cp examples/service.proto "$work/example/"
{
  echo 'syntax = "proto3";'
  echo 'package large;'
  echo 'option go_package = "./large";'
  for m in $(seq 1 300); do
    echo "message M$m { string name = 1; int64 id = 2; repeated string tags = 3; map<string, int32> counts = 4; }"
  done
  for s in $(seq 1 30); do
    echo "service S$s {"
    for r in $(seq 1 8); do
      echo "  rpc Call$r(M$(( (s * 8 + r) % 300 + 1 ))) returns (M$(( (s * 3 + r) % 300 + 1 )));"
    done
    echo "  rpc Watch(M$s) returns (stream M$(( s + 1 )));"
    echo "}"
  done
} >"$work/large/service.proto"
ln -s "$noop" "$work/noop/bin/protoc"
printf 'int main(void) { return 0; }\n' | gcc -x c -static -O2 -o "$build/empty_static" -

protoc_line=(protoc -I '.:${GOPATH}/src' --go_out=. --go-grpc_out=. service.proto)
sh_script='exec protoc -I .:${GOPATH}/src --go_out=. --go-grpc_out=. service.proto </dev/null >/dev/null 2>&1'
sh_line="sh -c '$sh_script'"

medians() {  # medians JSON: the median seconds of each command, in order
  grep -o '"median": *[0-9.eE+-]*' "$1" | sed 's/.*: *//'
}
ms() { awk -v s="$1" 'BEGIN { printf "%.3f", s * 1000 }'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t) ? "met" : "MISSED" }'; }

rows=()
row() { rows+=("$(printf '| %-46s | %12s | %8s | %-9s |' "$@")"); }

for schema in example large; do
  json=$work/$schema.json
  (cd "$work/$schema" && hyperfine -N --warmup 3 --runs 21 --export-json "$json" \
    "$drevik" "${protoc_line[*]}" "$sh_line" >/dev/null)
  mapfile -t m < <(medians "$json")
  read -r _ _ ratio < <("$build/bench/pairs" "$pairs" "$work/$schema" -- "$drevik" -- "${protoc_line[@]}")
  row "$schema: drevik (hyperfine, 21 runs)" "$(ms "${m[0]}") ms" "" ""
  row "$schema: protoc directly" "$(ms "${m[1]}") ms" "" ""
  row "$schema: sh -c 'exec protoc ...'" "$(ms "${m[2]}") ms" "" ""
  row "$schema: drevik / protoc, median of $pairs pairs" "" "$ratio" ""
  read -r _ _ floor < <("$build/bench/pairs" "$pairs" "$work/$schema" -- \
    "$least" "${protoc_line[@]}" -- "${protoc_line[@]}")
  row "$schema: least wrapper / protoc (the floor)" "" "$floor" ""
done

# hyperfine runs all of one command, then all of the other, so a drift in
# the machine's speed lands on one side. Short rounds in alternating order,
# pooled, spread the drift over both; alternated pairs cancel it outright.
times_of() {  # times_of JSON...: "drevik SECONDS" or "sh SECONDS", one per run
  awk '/"command":/ { who = ($0 ~ /"sh -c/) ? "sh" : "drevik" }
       /"times":/ { on = 1; next }
       on && /\]/ { on = 0 }
       on { gsub(/[ ,]/, ""); print who, $0 }' "$@"
}
median_of() {  # median_of WHO < times
  awk -v who="$1" '$1 == who { print $2 }' | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
rounds=20
for r in $(seq 1 "$rounds"); do
  order=("$drevik" "$sh_line")
  (( r % 2 )) || order=("$sh_line" "$drevik")
  (cd "$work/noop/dir" && PATH="$PWD/../bin:$PATH" hyperfine -N --warmup 5 \
    --runs $(( (runs + rounds - 1) / rounds )) --export-json "$work/noop$r.json" "${order[@]}" >/dev/null)
done
times_of "$work"/noop*.json >"$work/noop.times"
d=$(median_of drevik <"$work/noop.times")
s=$(median_of sh <"$work/noop.times")
ratio=$(awk -v a="$d" -v b="$s" 'BEGIN { printf "%.4f", a / b }')
row "do-nothing protoc: drevik ($runs runs)" "$(ms "$d") ms" "" ""
row "do-nothing protoc: sh -c 'exec protoc ...'" "$(ms "$s") ms" "" ""
row "do-nothing protoc: drevik / sh -c, medians" "" "$ratio" ""
read -r _ _ ratio < <(PATH="$work/noop/bin:$PATH" \
  "$build/bench/pairs" "$runs" "$work/noop/dir" -- "$drevik" -- sh -c "$sh_script")
row "do-nothing protoc: drevik / sh -c, $runs pairs" "" "$ratio" ""
# What drevik adds to the least a wrapper must do: both start the same
# do-nothing protoc and wait, in a fixed environment of 50 variables and
# in one of 300 (60 characters each, as a CI runner has), so that the
# machine's own does not decide. Three fresh copies of each program,
# every copy once a round, each round in an order of its own; a second
# set of drevik's copies timed as if another program (A/A) shows how far
# apart the method puts programs that do not differ at all.
fixed_env() {  # fixed_env COUNT: the variables, one a line
  echo "PATH=$work/noop/bin:/usr/bin:/bin"
  echo "HOME=$work"
  echo "LANG=C.UTF-8"
  local i
  for i in $(seq 4 "$1"); do
    if [ "$1" -le 50 ]; then
      printf 'BENCH_VARIABLE_%02d=value-%d\n' "$i" "$i"
    else
      printf 'RUNNER_VARIABLE_%03d=%0*d\n' "$i" 40 "$i"
    fi
  done
}
copies() {  # copies LABEL PROGRAM ARGS...: three fresh copies, as rounds arguments
  local label=$1 program=$2 c
  shift 2
  for c in 1 2 3; do
    printf '%s\0' -- "$label:$(fresh "$program" "${label}_$c")" "$@"
  done
}
tracer=$PWD/$build/bench/trace_run
list=$(sed -n 's/^DREVIK_RUN_ORDER_USED:INTERNAL=//p' "$build/CMakeCache.txt")
promised=$([ -z "$list" ] || sed -n '1s|^/\* windows: \([0-9][0-9]*\).*|\1|p' "$list")
. scripts/traced-runs.sh
for vars in 50 300; do
  mapfile -t environment < <(fixed_env "$vars")
  args=()
  mapfile -d '' -t -O 0 args < <(copies drevik "$drevik"; copies aa "$drevik"; \
    copies least "$least" "${protoc_line[@]}"; \
    [ -z "${DREVIK_BASELINE:-}" ] || copies baseline "$DREVIK_BASELINE")
  env -i "${environment[@]}" "$build/bench/rounds" "$rounds_n" "$work/noop/dir" "${args[@]}" \
    >"$work/rounds$vars.txt"
  field() { awk -v k="$1" -v a="$2" -v b="${3:-}" '$1 == k && $2 == a && (b == "" || $3 == b) {
    print (k == "time") ? $3 " " $5 : (k == "ratio") ? $4 : $3 }' "$work/rounds$vars.txt"; }
  read -r dt df < <(field time drevik)
  read -r lt lf < <(field time least)
  row "$vars vars: drevik ($rounds_n rounds, 3 copies)" "$(awk -v t="$dt" 'BEGIN { printf "%.3f ms", t }')" "" ""
  row "$vars vars: least wrapper" "$(awk -v t="$lt" 'BEGIN { printf "%.3f ms", t }')" "" ""
  r=$(field ratio drevik least)
  row "$vars vars: drevik / least wrapper" \
    "$(awk -v a="$dt" -v b="$lt" 'BEGIN { printf "%+.0f us", (a - b) * 1000 }')" "$r" \
    "$(verdict "$r" 1.0) (<= 1.00)"
  row "$vars vars: drevik / a copy of itself (A/A)" "" "$(field ratio drevik aa)" ""
  if [ -n "${DREVIK_BASELINE:-}" ]; then
    read -r bt bf < <(field time baseline)
    row "$vars vars: baseline / least wrapper" \
      "$(awk -v a="$bt" -v b="$lt" 'BEGIN { printf "%+.0f us", (a - b) * 1000 }')" \
      "$(field ratio least baseline | awk '{ printf "%.4f", 1 / $1 }')" ""
    row "$vars vars: drevik / baseline" "" "$(field ratio drevik baseline)" ""
  fi
  row "$vars vars: minor faults a run, drevik" "$df" "" \
    "$(verdict "$df" "$lf") (< least)"
  row "$vars vars: minor faults a run, least wrapper" "$lf" "" ""
  [ -z "${DREVIK_BASELINE:-}" ] || row "$vars vars: minor faults a run, baseline" "$bf" "" ""
  # The windows of 64 KiB of each program's code a run touches, counted
  # one instruction at a time (see scripts/run-order.sh).
  for who in drevik least baseline; do
    case $who in
      drevik) cmd=("$drevik") ;;
      least) cmd=("$least" "${protoc_line[@]}") ;;
      baseline) [ -n "${DREVIK_BASELINE:-}" ] || continue; cmd=("$DREVIK_BASELINE") ;;
    esac
    # drevik as this CPU picks glibc's string functions and as each older
    # CPU would (scripts/traced-runs.sh); the others as this CPU picks.
    for m in "${!masks[@]}"; do
      mask=${masks[m]}
      [ "$who" = drevik ] || [ -z "$mask" ] || continue
      rc=0
      traced=$(cd "$work/noop/dir" && env -i "${environment[@]}" ${mask:+GLIBC_TUNABLES=glibc.cpu.hwcaps=$mask} \
        "$tracer" -- "${cmd[@]}" 2>&1) || rc=$?
      [ "$rc" -eq 0 ] || traced=$([ "$rc" -eq 77 ] && echo "ptrace refused" || echo "trace failed")
      windows=$(awk '$3 == "windows" { print $4 }' <<<"$traced")
      instructions=$(awk '$1 == "instructions" { print $2 }' <<<"$traced")
      if [ "$who" = drevik ] && [ -n "$windows" ] && [ -n "$promised" ]; then
        row "$vars vars: code windows, drevik, ${mask_names[m]}" "$windows" "" \
          "$(verdict "$windows" "$promised") (<= $promised, the list)"
      else
        row "$vars vars: code windows, $who, ${mask_names[m]}" "${windows:-$traced}" "" ""
      fi
      [ -n "$mask" ] || row "$vars vars: instructions (traced), $who" "${instructions:-}" "" ""
    done
  done
done

# System calls of one run on the do-nothing protoc: the new process's
# before its execve, and the whole run's but protoc's own.
# drevik's are held to the bounds the test syscalls.count holds them to.
read -r child_bound run_bound < <(sed -n 's/.*noop_protoc_static> \([0-9]*\) \([0-9]*\))$/\1 \2/p' \
  tests/CMakeLists.txt)
syscalls() {  # syscalls LABEL WRAPPER [ARGS...]
  local label=$1 counts
  shift
  counts=$(tests/syscalls/count.sh "$1" "$noop" "" "" "${@:2}")
  row "system calls: $label, child before execve" "$(awk '{ print $2 }' <<<"$counts")" "" \
    "$([ "$label" = drevik ] && verdict "$(awk '{ print $2 }' <<<"$counts")" "$child_bound") $([ "$label" = drevik ] && echo "(<= $child_bound)")"
  row "system calls: $label, whole run" "$(awk '{ print $4 }' <<<"$counts")" "" \
    "$([ "$label" = drevik ] && verdict "$(awk '{ print $4 }' <<<"$counts")" "$run_bound") $([ "$label" = drevik ] && echo "(<= $run_bound)")"
}
syscalls drevik "$drevik"
syscalls "least wrapper" "$least" "${protoc_line[@]}"
[ -z "${DREVIK_BASELINE:-}" ] || syscalls baseline "$DREVIK_BASELINE"

# Why the command is linked statically: the same code linked dynamically,
# and with only libstdc++ and libgcc static, on the do-nothing protoc.
for variant in dynamic static_libstdcxx; do
  read -r a b ratio < <(PATH="$work/noop/bin:$PATH" "$build/bench/pairs" "$runs" "$work/noop/dir" -- \
    "$(fresh "$build/bench/drevik_$variant")" -- "$drevik")
  row "do-nothing protoc: drevik $variant / static" "$(ms "$(awk -v a="$a" 'BEGIN { print a / 1000 }')") ms" \
    "$ratio" ""
done

count() {  # count PROGRAM: instructions of that process alone, under callgrind
  (cd "$work/noop/dir" && PATH="$PWD/../bin:$PATH" valgrind --tool=callgrind \
    --callgrind-out-file=/dev/null "$1" 2>&1 | sed -n 's/.*Collected : //p')
}
own=$(count "$drevik")
empty=$(count "$PWD/$build/empty_static")
row "callgrind: drevik's own process" "$own instr" "" "$(verdict "$own" 100000) (<= 100000)"
dynamic=$(count "$work/programs/drevik_dynamic")
row "callgrind: drevik linked dynamically" "$dynamic instr" \
  "$(awk -v a="$dynamic" -v b="$own" 'BEGIN { printf "%.1f", a / b }')" ""
row "callgrind: empty static C program" "$empty instr" \
  "$(awk -v a="$own" -v b="$empty" 'BEGIN { printf "%.2f", a / b }')" ""

"$build/bench/collapse_bench" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null >"$work/collapse.csv"
c=()
for n in 1000 10000 100000; do
  c+=("$(grep "^\"collapse/${n}_min\"" "$work/collapse.csv" | cut -d, -f4)")
done
for n in 50 300; do
  t=$(grep "^\"check/${n}_min\"" "$work/collapse.csv" | cut -d, -f4)
  row "check of $n entries, none repeated (fastest of 9)" "$(awk -v t="$t" 'BEGIN { printf "%.2f us", t }')" "" ""
done
for i in 0 1 2; do
  row "collapse $(( 10 ** (i + 3) )) entries (fastest of 9)" "$(awk -v t="${c[$i]}" 'BEGIN { printf "%.1f us", t }')" "" ""
done
for i in 0 1; do
  step=$(awk -v a="${c[$((i + 1))]}" -v b="${c[$i]}" 'BEGIN { printf "%.1f", a / b }')
  row "collapse: tenfold step $(( 10 ** (i + 3) )) -> $(( 10 ** (i + 4) ))" "" "$step" "$(verdict "$step" 20) (at most 20)"
done

printf '%s on %s, %s\n\n' "$(date -u +%Y-%m-%d)" "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)" \
  "$(nproc) cores"
printf '| %-46s | %12s | %8s | %-9s |\n' "what" "median/count" "ratio" "target"
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..48})" "$(printf -- '-%.0s' {1..14})" \
  "$(printf -- '-%.0s' {1..10})" "$(printf -- '-%.0s' {1..11})"
printf '%s\n' "${rows[@]}"
