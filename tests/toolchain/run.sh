#!/usr/bin/env bash
# drevik against the real protoc and Go plug-ins, one case per call:
#   run.sh DREVIK CASE HINT_PROBE
# Each case works in a fresh temporary folder and fails loudly, naming the
# Debian package, when a program it needs is missing.
set -euo pipefail

drevik=$1
case_name=$2
probe=${3:-}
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

# Runs drevik, then the library through the probe, in folder DIR with the
# environment ENV... alone, and checks that the hint of each is EXPECTED.
expect_hint() {  # expect_hint WHAT DIR EXPECTED ENV...
  local what=$1 dir=$2 expected=$3 got
  shift 3
  status=0
  (cd "$dir" && env -i "$@" "$drevik" >"$tmp/out" 2>"$tmp/err") || status=$?
  [ "$status" -ne 0 ] || fail "$what: drevik exited 0"
  got=$(sed -n 's/^drevik: hint: //p' "$tmp/err")
  [ "$got" = "$expected" ] || fail "$what: drevik hinted
$got
instead of
$expected
(standard error: $(cat "$tmp/err"))"
  got=$(env -i "$@" "$probe" "$dir") && fail "$what: the library succeeded"
  [ "$got" = "$expected" ] || fail "$what: Error::hint was
$got"
}

# One schema a case, in a folder of its own.
schema() {  # schema NAME BODY: makes $tmp/NAME/service.proto, prints the folder
  mkdir -p "$tmp/$1"
  printf 'syntax = "proto3";\npackage x;\n%s\nmessage A {}\n' "$2" >"$tmp/$1/service.proto"
  echo "$tmp/$1"
}

hints() {
  need_toolchain
  [ -n "$probe" ] || fail "no hint probe given"
  local gp ok bin
  gp='option go_package = "./;x";'
  ok=$(schema ok "$gp")
  # PATH folders: protoc alone; protoc with a plug-in that cannot run.
  mkdir -p "$tmp/empty" "$tmp/only" "$tmp/broken" "$tmp/home/go/bin" "$tmp/gobin"
  ln -s "$(command -v protoc)" "$tmp/only/protoc"
  ln -s "$(command -v protoc)" "$tmp/broken/protoc"
  printf '#!/nonexistent/interpreter\n' >"$tmp/broken/protoc-gen-go"
  chmod +x "$tmp/broken/protoc-gen-go"
  ln -s "$(command -v protoc-gen-go-grpc)" "$tmp/broken/protoc-gen-go-grpc"
  ln -s "$(command -v protoc-gen-go-grpc)" "$tmp/home/go/bin/protoc-gen-go-grpc"
  ln -s "$(command -v protoc-gen-go)" "$tmp/gobin/protoc-gen-go"
  bin=$(dirname "$(command -v protoc)")

  expect_hint "no protoc" "$ok" \
    "protoc comes with the Protocol Buffers compiler: on Debian, apt-get install protobuf-compiler" \
    PATH="$tmp/empty"
  expect_hint "no plug-in anywhere" "$ok" \
    'protoc-gen-go and protoc-gen-go-grpc are not installed: on Debian, apt-get install protoc-gen-go protoc-gen-go-grpc; with Go, go install google.golang.org/protobuf/cmd/protoc-gen-go@latest and go install google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest, then export PATH="$PATH:$(go env GOPATH)/bin"' \
    PATH="$tmp/only" HOME="$tmp/nohome"
  expect_hint "one in GOBIN, one nowhere" "$ok" \
    "protoc-gen-go is in $tmp/gobin, which is not on PATH: export PATH=\"\$PATH:$tmp/gobin\"
"'protoc-gen-go-grpc is not installed: on Debian, apt-get install protoc-gen-go-grpc; with Go, go install google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest, then export PATH="$PATH:$(go env GOPATH)/bin"' \
    PATH="$tmp/only" GOBIN="$tmp/gobin" HOME="$tmp/nohome"
  expect_hint "one on PATH, one in ~/go/bin" "$ok" \
    "protoc-gen-go-grpc is in $tmp/home/go/bin, which is not on PATH: export PATH=\"\$PATH:$tmp/home/go/bin\"" \
    PATH="$tmp/only:$tmp/gobin" HOME="$tmp/home"
  expect_hint "in a GOPATH entry's bin" "$ok" \
    "protoc-gen-go-grpc is in $tmp/home/go/bin, which is not on PATH: export PATH=\"\$PATH:$tmp/home/go/bin\"" \
    PATH="$tmp/only:$tmp/gobin" GOPATH="$tmp/elsewhere:$tmp/home/go" HOME="$tmp/nohome"
  expect_hint "a plug-in that cannot run" "$ok" \
    "protoc-gen-go is on PATH as $tmp/broken/protoc-gen-go, but protoc could not run it" \
    PATH="$tmp/broken"
  mkdir -p "$tmp/none"
  expect_hint "no schema" "$tmp/none" \
    "there is no service.proto in $tmp/none: run drevik in the folder that holds it" PATH="$bin"
  expect_hint "no go_package" "$(schema nogp '')" \
    'add option go_package = "./;<package>"; to service.proto to put the Go files in this folder, as package <package>' \
    PATH="$bin"
  expect_hint "a well-known type missing" \
    "$(schema wkt "$gp import \"google/protobuf/missing.proto\";")" \
    "google/protobuf/missing.proto is one of the well-known types, which come with protoc's include files: on Debian, apt-get install libprotobuf-dev" \
    PATH="$bin"
  expect_hint "an import of one's own missing" \
    "$(schema own "$gp import \"types/other.proto\";")" \
    "types/other.proto was not found: imports are looked up below $tmp/own, never above it, and \${GOPATH} is not expanded; it was looked for as $tmp/own/types/other.proto" \
    PATH="$bin"
  expect_hint "an import above the folder" \
    "$(schema above "$gp import \"../other.proto\";")" \
    "../other.proto was not found: imports are looked up below $tmp/above, never above it, and \${GOPATH} is not expanded" \
    PATH="$bin"
}

# A protoc that writes part of a file and fails, as on a full disk: make
# must not take the part for a finished file.
make_partial() {
  need make make
  cp -R "$examples/make" "$tmp/project"
  mkdir -p "$tmp/failing"
  printf '#!/bin/sh\necho "package api // cut short" >service.pb.go\necho "service.pb.go: No space left on device" >&2\nexit 1\n' \
    >"$tmp/failing/protoc"
  chmod +x "$tmp/failing/protoc"
  ln -s "$drevik" "$tmp/failing/drevik"
  PATH="$tmp/failing:$PATH" make -C "$tmp/project" >/dev/null 2>&1 && fail "make succeeded with a failing protoc"
  [ ! -e "$tmp/project/api/service.pb.go" ] || fail "make kept the partial service.pb.go"
}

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
    # In module mode, as the README has it: go generate needs nothing
    # fetched; the build after it needs go mod tidy online, which cannot
    # run here.
    cp -R "$examples/go" "$tmp/module"
    (cd "$tmp/module" && GOPROXY=off GOFLAGS=-mod=mod GOCACHE="$tmp/gocache" go generate ./...) ||
      fail "go generate failed in module mode"
    expect_generated "$tmp/module/api"
    requires=$(cd "$tmp/module" && go mod edit -json | tr -d '[:space:]')
    for pkg in grpc protobuf; do
      version=$(dpkg-query -W -f='${Version}' "golang-google-$pkg-dev" | cut -d- -f1)
      grep -qF "\"Path\":\"google.golang.org/$pkg\",\"Version\":\"v$version\"" <<<"$requires" ||
        fail "go.mod does not require google.golang.org/$pkg v$version, the version Debian ships"
    done
    rm -f "$tmp/runs"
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
    # The whole of it: protoc's line, drevik's, and no hint.
    [ "$err" = $'service.proto:5:1: Expected ";".\ndrevik: protoc exited with status 1' ] ||
      fail "standard error: $err"
    [ -z "$(find "$tmp" -name '*.go')" ] || fail "Go files were written"
    hint=$("$probe" "$tmp") && fail "the library succeeded on a syntax error"
    [ -z "$hint" ] || fail "Error::hint for a syntax error: $hint"
    ;;
  missing-schema)
    need_toolchain
    run_drevik "$tmp"
    [ "$status" -eq 1 ] || fail "exit status $status without service.proto"
    [ "$err" = "Could not make proto path relative: service.proto: No such file or directory
drevik: protoc exited with status 1
drevik: hint: there is no service.proto in $tmp: run drevik in the folder that holds it" ] ||
      fail "standard error: $err"
    ;;
  hints)
    hints
    ;;
  make-partial)
    make_partial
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
