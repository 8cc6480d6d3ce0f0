#!/usr/bin/env bash
# Builds drevik and runs it on examples/service.proto in a scratch copy,
# then lists what protoc and its Go plug-ins generated.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" "${PROTOC_PACKAGES[@]}"

# Of the configure step's output, its own "drevik:" lines, such as the one
# that says the command's code is laid out only in part; all of it if it
# fails.
configured=$(cmake --preset release -B build/tool -DDREVIK_TESTS=OFF 2>&1) ||
  { printf '%s\n' "$configured" >&2; exit 1; }
sed -n 's/^-- \(drevik: .*\)$/\1/p' <<<"$configured"
cmake --build build/tool --target drevik-tool >/dev/null

out=build/example
rm -rf "$out" && mkdir -p "$out" && cp examples/service.proto "$out"/
(cd "$out" && ../tool/drevik) && status=0 || status=$?
echo "drevik exited with status $status; generated in $out:"
find "$out" -name '*.go' | sort
echo "the command is built in $PWD/build/tool/drevik; README.md says how to install it"
exit "$status"
