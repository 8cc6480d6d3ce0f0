#!/usr/bin/env bash
# Installs what the tests need, builds with warnings as errors and runs
# the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}"

cmake -S . -B build/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDREVIK_WERROR=ON >/dev/null
cmake --build build/debug
ctest --test-dir build/debug --output-on-failure
