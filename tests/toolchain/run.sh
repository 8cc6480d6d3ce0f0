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

examples=$here/../../examples

# Puts drevik on PATH behind a protoc that counts its runs in $tmp/runs
# and then runs the real one.
count_protoc() {
  need_toolchain
  local real
  real=$(command -v protoc)
  mkdir -p "$tmp/counting"
  printf '#!/bin/sh\necho run >>"%s"\nexec "%s" "$@"\n' "$tmp/runs" "$real" >"$tmp/counting/protoc"
  chmod +x "$tmp/counting/protoc"
  ln -s "$drevik" "$tmp/counting/drevik"
  export PATH="$tmp/counting:$PATH"
}

expect_runs() {  # expect_runs N WHEN
  local got=0
  [ -f "$tmp/runs" ] && got=$(wc -l <"$tmp/runs")
  [ "$got" -eq "$1" ] || fail "$2: protoc ran $got times in all, expected $1"
}

expect_generated() {  # expect_generated DIR
  for f in service.pb.go service_grpc.pb.go; do
    [ -s "$1/$f" ] || fail "$1/$f was not generated"
  done
}

# Lets the next touch of a file land after the outputs made just now.
later() { sleep 1; }

need_go() {
  need go golang-go
  need_dir /usr/share/gocode/src/google.golang.org/protobuf golang-google-protobuf-dev
  need_dir /usr/share/gocode/src/google.golang.org/grpc golang-google-grpc-dev
}

# Go in GOPATH mode, with Debian's Go libraries and nothing fetched.
go_offline() {  # go_offline GOPATH ARGS...
  local gopath=$1
  shift
  GO111MODULE=off GOPATH="$gopath:/usr/share/gocode" GOCACHE="$tmp/gocache" GOPROXY=off GOFLAGS= \
    go "$@"
}

case "$case_name" in
  make)
    need make make
    count_protoc
    cp -R "$examples/make" "$tmp/project"
    make -C "$tmp/project" -j4 >/dev/null || fail "make -j4 failed"
    expect_generated "$tmp/project/api"
    expect_runs 1 "make -j4"
    make -C "$tmp/project" -j4 >/dev/null || fail "the second make failed"
    expect_runs 1 "a second make"
    later && touch "$tmp/project/api/service.proto"
    make -C "$tmp/project" -j4 >/dev/null || fail "make after a touch failed"
    expect_runs 2 "make after touching service.proto"
    ;;
  cmake)
    count_protoc
    cp -R "$examples/cmake" "$tmp/project"
    cmake -S "$tmp/project" -B "$tmp/build" -G Ninja >/dev/null || fail "cmake failed"
    cmake --build "$tmp/build" >/dev/null || fail "the first build failed"
    expect_generated "$tmp/project/api"
    expect_runs 1 "the first build"
    cmake --build "$tmp/build" >/dev/null || fail "the rebuild failed"
    expect_runs 1 "a rebuild"
    later && touch "$tmp/project/api/service.proto"
    cmake --build "$tmp/build" >/dev/null || fail "the build after a touch failed"
    expect_runs 2 "a build after touching service.proto"
    ;;
  go-generate)
    need_go
    count_protoc
    project=$tmp/gopath/src/example.com/todo
    mkdir -p "$(dirname "$project")"
    cp -R "$examples/go" "$project"
    (cd "$project" && go_offline "$tmp/gopath" generate ./...) || fail "go generate failed"
    expect_generated "$project/api"
    expect_runs 1 "go generate"
    (cd "$project" && go_offline "$tmp/gopath" vet ./...) || fail "go vet rejected the example"
    got=$(cd "$project" && go_offline "$tmp/gopath" run ./client) || fail "the client failed: $got"
    [ "$got" = "client ready: *api.todoClient" ] || fail "the client printed: $got"
    ;;
  generate)
    generate
    ;;
  vet)
    generate
    need_go
    (cd "$pkg" && go_offline "$tmp/gopath" vet .) || fail "go vet rejected the generated code"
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
