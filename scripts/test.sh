#!/usr/bin/env bash
# The test command: doc/contributing.md ("The test command") says what
# it runs and prints. Exits 0 only if nothing failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
started=$SECONDS

# step NAME COMMAND...: runs COMMAND in a subshell with errexit, prints
# how long it took, and records whether it passed in $verdict and for the
# summary.
step() {
  local begin=$SECONDS status
  current_step=$1
  shift
  printf '\n== %s\n' "$current_step"
  set +e
  (set -e; "$@")
  status=$?
  set -e
  verdict=passed
  if [ "$status" -ne 0 ]; then
    verdict=FAILED
    # A step that failed counts one failure at least, even before it could
    # count anything.
    local p=0 f=0 s=0
    [ ! -s "$results/counts.$current_step" ] || read -r p f s <"$results/counts.$current_step"
    [ "$f" -gt 0 ] || count "$p" 1 "$s"
  fi
  printf '== %s: %s in %s\n' "$current_step" "$verdict" "$(seconds $((SECONDS - begin)))"
  printf '%s\t%s\t%s\n' "$current_step" "$verdict" $((SECONDS - begin)) >>"$results/steps"
}

seconds() {  # seconds N: "N s", or "M min S s" from a minute on
  if [ "$1" -lt 60 ]; then echo "$1 s"; else echo "$(($1 / 60)) min $(($1 % 60)) s"; fi
}

# count PASSED FAILED SKIPPED: what the current step ran, for the summary.
count() { echo "$1 $2 $3" >"$results/counts.$current_step"; }

# Runs a command with its output in LOG, shown only if it fails.
quietly() {  # quietly LOG COMMAND...
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { tail -n 60 "$log"; echo "failed: $*"; return 1; }
}

# suite PRESET: configures and builds PRESET, then runs its tests.
suite() {
  local preset=$1 dir
  dir=$root/build/$preset
  quietly "$results/$preset.configure" cmake --preset "$preset"
  quietly "$results/$preset.build" cmake --build --preset "$preset"
  echo "built $preset; testing with $jobs jobs"
  local status=0
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$results/$preset.ctest" || status=1
  tally "$preset" "$dir/Testing/Temporary/LastTest.log"
  return "$status"
}

# Counts ctest's results from its output, and lists each skipped test
# with the reason it gave: its first line starting "SKIP: ", or the
# message of GoogleTest's GTEST_SKIP.
tally() {  # tally PRESET LASTTEST_LOG
  local preset=$1 log=$2 passed failed skipped test reason
  passed=$(grep -Ec '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$results/$preset.ctest" || true)
  skipped=$(grep -Ec '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped ' "$results/$preset.ctest" || true)
  failed=$(($(grep -Ec '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$results/$preset.ctest" || true) - passed - skipped))
  count "$passed" "$failed" "$skipped"
  grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$results/$preset.ctest" |
    grep -Ev ' Passed +[0-9.]+ sec$|\*\*\*Skipped ' |
    sed "s/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) [ .]*\(.*\)/$preset: \1: \2/" >>"$results/failed" || true
  sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped .*/\1/p' "$results/$preset.ctest" |
    while read -r test; do
      reason=$(awk -v t="$test" '
        $0 ~ /^[0-9]+\/[0-9]+ Test: / { current = substr($0, index($0, ": ") + 2) }
        current != t { next }
        /^SKIP: / { print substr($0, 7); exit }
        gtest && NF { print; exit }
        /: Skipped$/ { gtest = 1 }
      ' "$log")
      printf '%s: %s: %s\n' "$preset" "$test" "${reason:-no reason given}"
    done >>"$results/skipped"
}

tidy() {
  # Every source of the library and the command that the debug build
  # compiles, wherever it lives; their headers through HeaderFilterRegex
  # in .clang-tidy. From the compile commands, so that no list of the
  # clone's files (git) is needed.
  local db=build/debug/compile_commands.json sources
  [ -f "$db" ] || { echo "clang-tidy: no $db: the debug build was not configured"; return 1; }
  mapfile -t sources < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$db" | sort -u |
    grep -Ev "^$root/(tests|fuzz|bench|examples|build)/")
  [ "${#sources[@]}" -gt 0 ] || { echo "clang-tidy: no sources of the library found in $db"; return 1; }
  echo "${#sources[@]} files, $jobs at a time"
  mkdir -p "$results/tidy"
  # One process per file, its output kept apart; GCC's -Wno-restrict,
  # from the compile commands, is unknown to clang.
  # shellcheck disable=SC2016 # expanded by the sh that xargs starts
  printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} sh -c '
    out=$2/$(echo "$1" | tr / _).out
    clang-tidy --quiet --extra-arg=-Wno-unknown-warning-option -p build/debug "$1" >"$out" 2>&1 ||
      echo "$1" >>"$2/failed"' sh {} "$results/tidy"
  # Only findings are shown: the counts of warnings it suppressed in
  # system headers ("65279 warnings generated.") are not findings.
  cat "$results"/tidy/*.out | grep -Ev '^[0-9]+ warnings? generated\.$' || true
  if [ -f "$results/tidy/failed" ]; then
    echo "clang-tidy: findings above, in $(wc -l <"$results/tidy/failed") of ${#sources[@]} files"
    count 0 1 0
    return 1
  fi
  echo "clang-tidy: no findings"
  count 1 0 0
}

fuzz() {
  local targets=() target passed=0 failed=0
  for target in fuzz/process/*_fuzz.cpp; do
    target=$(basename "$target" .cpp)
    targets+=("$target")
  done
  CXX=clang++ quietly "$results/fuzz.configure" cmake -S . -B build/fuzz -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDREVIK_FUZZ=ON -DDREVIK_TESTS=OFF -DDREVIK_WERROR=ON
  quietly "$results/fuzz.build" cmake --build build/fuzz --target "${targets[@]}"
  echo "${#targets[@]} fuzzers, ${FUZZ_SECONDS:-30} s each, at once"
  for target in "${targets[@]}"; do
    mkdir -p "$results/$target"
    "build/fuzz/fuzz/$target" -max_total_time="${FUZZ_SECONDS:-30}" -print_final_stats=0 \
      -artifact_prefix="$results/$target/" "$results/$target" "fuzz/corpus/${target%_fuzz}" \
      >"$results/$target.log" 2>&1 && echo 0 >"$results/$target.status" ||
      echo $? >"$results/$target.status" &
  done
  wait
  for target in "${targets[@]}"; do
    if [ "$(cat "$results/$target.status")" -eq 0 ]; then
      echo "$target: passed: $(grep -E '^Done ' "$results/$target.log")"
      passed=$((passed + 1))
    else
      tail -n 40 "$results/$target.log"
      echo "$target: FAILED (exit status $(cat "$results/$target.status")); its findings are above"
      failed=$((failed + 1))
    fi
  done
  count "$passed" "$failed" 0
  [ "$failed" -eq 0 ]
}

summary() {
  local name verdict took counts p f s total_passed=0 total_failed=0 total_skipped=0
  printf '\n== summary\n'
  while IFS=$'\t' read -r name verdict took; do
    counts=
    if [ -f "$results/counts.$name" ]; then
      read -r p f s <"$results/counts.$name"
      counts=" ($p passed, $f failed, $s skipped)"
      total_passed=$((total_passed + p)) total_failed=$((total_failed + f))
      total_skipped=$((total_skipped + s))
    fi
    printf '%-34s %-7s %10s%s\n' "$name" "$verdict" "$(seconds "$took")" "$counts"
  done <"$results/steps"
  if [ -s "$results/failed" ]; then
    echo "failed:"
    sed 's/^/  /' "$results/failed"
  fi
  if [ -s "$results/skipped" ]; then
    echo "skipped:"
    sed 's/^/  /' "$results/skipped"
  fi
  echo "total time: $(seconds $((SECONDS - started))), $jobs jobs at a time"
  echo "$total_passed passed, $total_failed failed, $total_skipped skipped"
  [ "$total_failed" -eq 0 ]
}

. scripts/deps.sh
step "packages" need_test_packages
if [ "$verdict" != passed ]; then
  summary || true
  echo "the packages the tests need could not be installed, so nothing was tested"
  exit 1
fi
step "debug build and tests" suite debug
step "release build and tests" suite release-tests
step "clang-tidy" tidy
step "sanitizer build and tests" suite sanitize
step "thread sanitizer build and tests" suite tsan
step "fuzzing" fuzz
summary
