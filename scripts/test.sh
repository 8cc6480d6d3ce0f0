#!/usr/bin/env bash
# Installs what the tests need, then: the whole ctest suite (the real
# protoc and Go toolchain included), clang-tidy, the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzzer for a
# bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" "${PROTOC_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
# npm fetches the protoc releases the toolchain tests run. Another package
# (nodejs, on some machines) may provide it and conflict with Debian's.
command -v npm >/dev/null || need_packages npm

step() { printf '\n== %s\n' "$*"; }

step "debug build and tests"
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug

step "clang-tidy"
# Every source of the library and the command, wherever it lives; their
# headers through HeaderFilterRegex in .clang-tidy. Only findings are
# shown: the counts of warnings it suppressed in system headers ("65279
# warnings generated.") are not findings.
mapfile -t sources < <(git ls-files '*.cpp' ':!tests' ':!fuzz' ':!bench' ':!examples')
tidy_status=0
# GCC's -Wno-restrict, from the compile commands, is unknown to clang.
tidy_out=$(clang-tidy --quiet --extra-arg=-Wno-unknown-warning-option -p build/debug \
  "${sources[@]}" 2>&1) || tidy_status=$?
findings=$(printf '%s\n' "$tidy_out" | grep -Ev '^[0-9]+ warnings? generated\.$' || true)
if [ -n "$findings" ]; then
  printf '%s\n' "$findings"
fi
[ "$tidy_status" -eq 0 ] || { echo "clang-tidy: findings above"; exit 1; }
echo "clang-tidy: no findings"

step "sanitizer build and tests"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize
ctest --preset sanitize

step "fuzzing"
CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDREVIK_FUZZ=ON -DDREVIK_TESTS=OFF -DDREVIK_WERROR=ON >/dev/null
cmake --build build/fuzz --target capture_fuzz environment_fuzz path_search_fuzz
for target in capture environment path_search; do
  work=$(mktemp -d)
  build/fuzz/fuzz/${target}_fuzz -max_total_time="${FUZZ_SECONDS:-30}" -print_final_stats=0 \
    -artifact_prefix="$work/" "$work" "fuzz/corpus/$target" 2>"$work/log" ||
    { tail -n 40 "$work/log"; echo "fuzzer $target failed"; exit 1; }
  grep -E '^Done ' "$work/log"
  rm -rf "$work"
done
echo "fuzzing: 3 passed, 0 failed"
