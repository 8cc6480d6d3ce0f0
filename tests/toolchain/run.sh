#!/usr/bin/env bash
# drevik against the real protoc and Go plug-ins, one case per call:
#   run.sh DREVIK CASE
# Each case works in a fresh temporary folder and fails loudly, naming the
# Debian package, when a program it needs is missing.
set -euo pipefail

drevik=$1
case_name=$2
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

need() {  # need PROGRAM PACKAGE
  command -v "$1" >/dev/null || fail "$1 not found: install the Debian package $2"
}

need_dir() {  # need_dir DIR PACKAGE
  [ -d "$1" ] || fail "$1 missing: install the Debian package $2"
}

need_toolchain() {
  need protoc protobuf-compiler
  need protoc-gen-go protoc-gen-go
  need protoc-gen-go-grpc protoc-gen-go-grpc
  [ -f /usr/include/google/protobuf/timestamp.proto ] ||
    fail "google/protobuf/timestamp.proto missing: install the Debian package libprotobuf-dev"
}

# Runs drevik in folder $1; sets out, err and status.
run_drevik() {
  status=0
  (cd "$1" && "$drevik" >"$tmp/out" 2>"$tmp/err") || status=$?
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
}

expect_silent_success() {
  [ "$status" -eq 0 ] || fail "exit status $status, stderr: $err"
  [ -z "$out" ] || fail "unexpected standard output: $out"
  [ -z "$err" ] || fail "unexpected standard error: $err"
}

# Generates into GOPATH-style $tmp/gopath/src, where go_package puts the code.
generate() {
  need_toolchain
  src=$tmp/gopath/src
  mkdir -p "$src"
  cp "$here/service.proto" "$src/"
  run_drevik "$src"
  expect_silent_success
  pkg=$src/example.com/chat/chatv1
  for f in service.pb.go service_grpc.pb.go; do
    [ -s "$pkg/$f" ] || fail "$pkg/$f was not generated"
  done
  grep -q 'ChatClient' "$pkg/service_grpc.pb.go" || fail "no gRPC client in service_grpc.pb.go"
  grep -q 'Chat_FollowClient' "$pkg/service_grpc.pb.go" || fail "no streaming call in service_grpc.pb.go"
}

case "$case_name" in
  generate)
    generate
    ;;
  vet)
    generate
    need go golang-go
    need_dir /usr/share/gocode/src/google.golang.org/protobuf golang-google-protobuf-dev
    need_dir /usr/share/gocode/src/google.golang.org/grpc golang-google-grpc-dev
    (cd "$pkg" &&
      GO111MODULE=off GOPATH="$tmp/gopath:/usr/share/gocode" GOCACHE="$tmp/gocache" \
        GOPROXY=off GOFLAGS= go vet .) || fail "go vet rejected the generated code"
    ;;
  syntax-error)
    need_toolchain
    printf 'syntax = "proto3";\n\nmessage Broken {\n  string name = 1\n}\n' >"$tmp/service.proto"
    run_drevik "$tmp"
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    [ -z "$out" ] || fail "unexpected standard output: $out"
    grep -Eq '^service\.proto:[0-9]+:[0-9]+: ' <<<"$err" || fail "no protoc diagnostic in: $err"
    [ "$(tail -n 1 <<<"$err")" = "drevik: protoc exited with status 1" ] || fail "last line: $err"
    [ -z "$(find "$tmp" -name '*.go')" ] || fail "Go files were written"
    ;;
  missing-schema)
    need_toolchain
    run_drevik "$tmp"
    [ "$status" -ne 0 ] || fail "exit status 0 without service.proto"
    grep -q 'service\.proto' <<<"$(head -n -1 <<<"$err")" || fail "protoc did not name service.proto: $err"
    ;;
  valgrind)
    need_toolchain
    need valgrind valgrind
    cp "$here/service.proto" "$tmp/"
    (cd "$tmp" && valgrind --quiet --error-exitcode=99 --leak-check=full \
      --errors-for-leak-kinds=definite,indirect "$drevik") || fail "valgrind reported errors (status $?)"
    [ -n "$(find "$tmp" -name '*.go')" ] || fail "nothing was generated under valgrind"
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
echo "ok: $case_name"
