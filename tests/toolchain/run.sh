#!/usr/bin/env bash
# drevik against the real protoc and Go plug-ins, one case per call:
#   run.sh DREVIK CASE HINT_PROBE [RELEASE]
# With RELEASE (25.9.0, say), the protoc is that release as its archive
# has it, fetched by ../releases/fetch.sh, with Debian's Go plug-ins; with
# debian11, Debian 11's protoc 3.12.4 and protoc-gen-go 1.25 (with
# Debian's protoc-gen-go-grpc, which Debian 11 lacks), fetched by
# ../releases/debian.sh; without, Debian's protoc. Where DREVIK_DOWNLOADS
# names the folder ../releases/downloads.sh filled for the whole run, they
# are taken from there, and a download that failed there skips the case
# at once. Each case works in a fresh temporary folder and fails loudly,
# naming the Debian package, when a program it needs is missing; it exits
# 77 (a skip) with one line saying why when a download failed.
set -euo pipefail

drevik=$1
case_name=$2
probe=${3:-}
release=${4:-}
downloads=${DREVIK_DOWNLOADS:-}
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

# What every environment a case makes holds: protoc 3.12's libraries.
base_env=()

# Sets fetched to the folder that holds download NAME, made by FETCHER.
fetched() {  # fetched NAME FETCHER ARGS...
  local name=$1 status=0
  shift
  if [ -n "$downloads" ] && [ -f "$downloads/$name.skip" ]; then
    echo "SKIP: $(cat "$downloads/$name.skip")"
    exit 77
  fi
  [ -z "$downloads" ] || [ ! -f "$downloads/$name.fail" ] || fail "$(cat "$downloads/$name.fail")"
  if [ -n "$downloads" ] && [ -d "$downloads/$name" ]; then
    fetched=$downloads/$name
    return
  fi
  "$@" "$tmp/$name" || status=$?
  [ "$status" -eq 0 ] || exit "$status"
  fetched=$tmp/$name
}

need_toolchain() {
  need protoc protobuf-compiler
  need protoc-gen-go protoc-gen-go
  need protoc-gen-go-grpc protoc-gen-go-grpc
  [ -f /usr/include/google/protobuf/timestamp.proto ] ||
    fail "google/protobuf/timestamp.proto missing: install the Debian package libprotobuf-dev"
  plugins=$(dirname "$(command -v protoc-gen-go)")
  local first=
  case "$release" in
    "")
      protoc=$(command -v protoc)
      release_include=/usr/include
      ;;
    debian11)
      fetched debian11 "$here/../releases/debian.sh"
      debian11=$fetched
      protoc=$debian11/protoc/usr/bin/protoc
      release_include=$debian11/protoc/usr/include
      export LD_LIBRARY_PATH=$debian11/protoc/usr/lib/x86_64-linux-gnu
      base_env=("LD_LIBRARY_PATH=$LD_LIBRARY_PATH")
      # Debian 11's protoc-gen-go ahead of Debian's own.
      first=$debian11/protoc-gen-go/usr/bin:
      export PATH="$(dirname "$protoc"):$first$PATH"
      ;;
    *)
      fetched "protoc-$release" "$here/../releases/fetch.sh" "$release"
      protoc=$fetched/bin/protoc
      release_include=$fetched/include
      export PATH="$fetched/bin:$PATH"
      ;;
  esac
  protoc_dir=$(dirname "$protoc")
  # This protoc first, then the Go plug-ins.
  tools="$protoc_dir:$first$plugins"
}

# Runs drevik in folder $1; sets out, err and status.
run_drevik() {
  status=0
  (cd "$1" && "$drevik" >"$tmp/out" 2>"$tmp/err") || status=$?
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
}

# The same with the environment ENV... alone.
run_drevik_with() {  # run_drevik_with DIR ENV...
  local dir=$1
  shift
  status=0
  (cd "$dir" && env -i "${base_env[@]}" "$@" "$drevik" >"$tmp/out" 2>"$tmp/err") || status=$?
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
  run_drevik_with "$dir" "$@"
  [ "$status" -ne 0 ] || fail "$what: drevik exited 0"
  got=$(sed -n 's/^drevik: hint: //p' <<<"$err")
  [ "$got" = "$expected" ] || fail "$what: drevik hinted
$got
instead of
$expected
(standard error: $err)"
  got=$(env -i "${base_env[@]}" "$@" "$probe" "$dir") && fail "$what: the library succeeded"
  [ "$got" = "$expected" ] || fail "$what: Error::hint was
$got"
}

# One schema a case, in a folder of its own.
schema() {  # schema NAME BODY: makes $tmp/NAME/service.proto, prints the folder
  mkdir -p "$tmp/$1"
  printf 'syntax = "proto3";\npackage x;\n%s\nmessage A {}\n' "$2" >"$tmp/$1/service.proto"
  echo "$tmp/$1"
}

# The install hint, or where this machine keeps a protoc outside PATH.
no_protoc_hint() {
  if [ -x /usr/local/bin/protoc ]; then
    echo 'protoc is in /usr/local/bin, which is not on PATH: export PATH="/usr/local/bin:$PATH"'
  else
    echo 'protoc comes with the Protocol Buffers compiler: on Debian, apt-get install protobuf-compiler
or unpack protoc'"'"'s release archive (https://github.com/protocolbuffers/protobuf/releases) into $HOME/.local, which puts bin/protoc beside include/, then export PATH="$HOME/.local/bin:$PATH", ahead of the rest of PATH, where Debian'"'"'s protoc may already be: its Go plug-ins bring it along'
  fi
}

hints() {
  need_toolchain
  [ -n "$probe" ] || fail "no hint probe given"
  local gp ok
  gp='option go_package = "./;x";'
  ok=$(schema ok "$gp")
  # PATH folders: protoc alone; protoc with a plug-in that cannot run.
  mkdir -p "$tmp/empty" "$tmp/only" "$tmp/broken" "$tmp/home/go/bin" "$tmp/gobin" \
    "$tmp/home/.local/bin"
  ln -s "$protoc" "$tmp/only/protoc"
  ln -s "$protoc" "$tmp/broken/protoc"
  printf '#!/nonexistent/interpreter\n' >"$tmp/broken/protoc-gen-go"
  chmod +x "$tmp/broken/protoc-gen-go"
  ln -s "$(command -v protoc-gen-go-grpc)" "$tmp/broken/protoc-gen-go-grpc"
  ln -s "$(command -v protoc-gen-go-grpc)" "$tmp/home/go/bin/protoc-gen-go-grpc"
  ln -s "$(command -v protoc-gen-go)" "$tmp/gobin/protoc-gen-go"

  expect_hint "no protoc" "$ok" "$(no_protoc_hint)" PATH="$tmp/empty" HOME="$tmp/nohome"
  # Unpacked into ~/.local as the hint says, but not on PATH yet.
  ln -s "$protoc" "$tmp/home/.local/bin/protoc"
  expect_hint "protoc in ~/.local/bin" "$ok" \
    "protoc is in $tmp/home/.local/bin, which is not on PATH: export PATH=\"$tmp/home/.local/bin:\$PATH\"" \
    PATH="$tmp/empty" HOME="$tmp/home"
  run_drevik_with "$ok" PATH="$tmp/home/.local/bin:$tmp/empty:$plugins" HOME="$tmp/home"
  expect_silent_success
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
    "there is no service.proto in $tmp/none: run drevik in the folder that holds it" PATH="$tools"
  expect_hint "no go_package" "$(schema nogp '')" \
    'add option go_package = "./;<package>"; to service.proto to put the Go files in this folder, as package <package>' \
    PATH="$tools"
  local imports
  imports=$(schema imports "$gp import \"other/empty.proto\";")
  mkdir -p "$imports/other"
  printf 'syntax = "proto3";\npackage other;\nmessage Empty {}\n' >"$imports/other/empty.proto"
  expect_hint "no go_package in an imported file" "$imports" \
    'other/empty.proto has no go_package option, which the Go plug-ins need in each file that service.proto imports: add option go_package = "<import path>"; to other/empty.proto, the Go import path of the package that holds its generated code; for a file you do not own, that code comes from its owner, and so does the option' \
    PATH="$tools"
  expect_hint "no such well-known type" \
    "$(schema wkt "$gp import \"google/protobuf/missing.proto\";")" \
    "google/protobuf/missing.proto is not among the well-known types in $release_include, the include folder of $protoc: check its name" \
    PATH="$tools"
  expect_hint "an import of one's own missing" \
    "$(schema own "$gp import \"types/other.proto\";")" \
    "types/other.proto was not found: imports are looked up below $tmp/own, never above it, and \${GOPATH} is not expanded; it was looked for as $tmp/own/types/other.proto" \
    PATH="$tools"
  expect_hint "an import above the folder" \
    "$(schema above "$gp import \"../other.proto\";")" \
    "../other.proto was not found: imports are looked up below $tmp/above, never above it, and \${GOPATH} is not expanded" \
    PATH="$tools"
}

# The public schema, generated by drevik and by this protoc called
# directly with the same arguments: the same files, byte for byte.
same_output() {
  need_toolchain
  mkdir -p "$tmp/by-drevik" "$tmp/by-protoc"
  cp "$here/service.proto" "$tmp/by-drevik/"
  cp "$here/service.proto" "$tmp/by-protoc/"
  run_drevik "$tmp/by-drevik"
  expect_silent_success
  (cd "$tmp/by-protoc" && "$protoc" -I '.:${GOPATH}/src' --go_out=. --go-grpc_out=. service.proto \
    2>/dev/null) || fail "$protoc itself failed"
  [ -s "$tmp/by-drevik/example.com/chat/chatv1/service.pb.go" ] || fail "drevik generated nothing"
  diff -r "$tmp/by-protoc" "$tmp/by-drevik" >&2 || fail "drevik's files differ from protoc's"
}

# The well-known types with the include files left behind, the binary
# copied out of its release, run directly and through a link; then the
# hint's command run as it stands where the release's include/ is, and a
# link into a whole release, which needs none.
well_known() {
  need_toolchain
  local wkt='syntax = "proto3";
package x;
option go_package = "./;x";
import "google/protobuf/timestamp.proto";
import "google/protobuf/duration.proto";
message A { google.protobuf.Timestamp at = 1; google.protobuf.Duration d = 2; }'
  mkdir -p "$tmp/wkt" "$tmp/copied/bin" "$tmp/linked-copy/bin" "$tmp/links" "$tmp/release-link"
  printf '%s\n' "$wkt" >"$tmp/wkt/service.proto"
  cp "$protoc" "$tmp/copied/bin/protoc"
  cp "$protoc" "$tmp/linked-copy/bin/protoc"
  ln -s "$tmp/linked-copy/bin/protoc" "$tmp/links/protoc"
  local case dir on_path
  for case in copied links; do
    dir=$tmp/copied on_path=$tmp/copied/bin
    [ "$case" = copied ] || dir=$tmp/linked-copy on_path=$tmp/links
    local cp="mkdir -p $dir/include && cp -r include/google $dir/include/"
    expect_hint "well-known types, $case" "$tmp/wkt" \
      "google/protobuf/timestamp.proto and google/protobuf/duration.proto are among the well-known types, which come with protoc's include files: $dir/bin/protoc looks for them in $dir/bin, $dir/bin/include and $dir/include, and none has them: in the folder the same protoc release was unpacked into, $cp" \
      PATH="$on_path:$plugins"
    (cd "$(dirname "$release_include")" && eval "$cp") || fail "$case: the hint's $cp failed"
    rm -f "$tmp/wkt"/*.go
    run_drevik_with "$tmp/wkt" PATH="$on_path:$plugins"
    expect_silent_success
    [ -s "$tmp/wkt/service.pb.go" ] || fail "$case: nothing generated after following the hint"
  done
  if [ -n "$release" ]; then
    ln -s "$protoc" "$tmp/release-link/protoc"
    rm -f "$tmp/wkt"/*.go
    run_drevik_with "$tmp/wkt" PATH="$tmp/release-link:$plugins"
    expect_silent_success
    [ -s "$tmp/wkt/service.pb.go" ] || fail "nothing generated through a link into the release"
  fi
}

# A schema in editions syntax, which none of the protoc and plug-in pairs
# here can read; a syntax error in a proto3 schema still gets no hint.
editions() {
  need_toolchain
  mkdir -p "$tmp/editions" "$tmp/error"
  printf '// Written for a newer protoc.\nedition = "2023";\npackage x;\noption go_package = "./;x";\nmessage A { string s = 1; }\n' \
    >"$tmp/editions/service.proto"
  local expected later=
  # Debian's protoc, further along PATH with the plug-ins, is named too.
  [ "$protoc_dir" = /usr/bin ] ||
    later="; PATH has another protoc after it, /usr/bin/protoc ($protoc_dir comes ahead of /usr/bin): if that one is newer, export PATH=\"/usr/bin:\$PATH\" runs it"
  case "$release" in
    ""|25.*|debian11)
      expected="service.proto is written in edition 2023: $protoc is too old for it: protoc reads edition 2023 from release 27.0 on, protoc-gen-go from v1.34.0 and protoc-gen-go-grpc from v1.5.0; use newer ones, or syntax = \"proto3\"$later" ;;
    *)
      # The first of the plug-ins that does not read it: protoc-gen-go
      # from v1.34.0 on does (Debian 13's), protoc-gen-go-grpc before
      # v1.5.0 does not (Debian's).
      local go_version
      go_version=$(protoc-gen-go --version | sed -n 's/^protoc-gen-go v//p')
      if dpkg --compare-versions "$go_version" lt 1.34.0; then
        expected="service.proto is written in edition 2023: $plugins/protoc-gen-go is too old for it: protoc-gen-go reads it from v1.34.0 on: go install google.golang.org/protobuf/cmd/protoc-gen-go@latest, with \$(go env GOPATH)/bin before $plugins on PATH; or syntax = \"proto3\""
      else
        expected="service.proto is written in edition 2023: $plugins/protoc-gen-go-grpc is too old for it: protoc-gen-go-grpc reads it from v1.5.0 on: go install google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest, with \$(go env GOPATH)/bin before $plugins on PATH; or syntax = \"proto3\""
      fi ;;
  esac
  expect_hint "editions" "$tmp/editions" "$expected" PATH="$tools"
  printf 'syntax = "proto3";\npackage x;\noption go_package = "./;x";\nmesage A {}\n' >"$tmp/error/service.proto"
  run_drevik_with "$tmp/error" PATH="$tools"
  [ "$status" -eq 1 ] || fail "a syntax error: exit status $status"
  grep -q 'Expected top-level statement' <<<"$err" || fail "protoc said: $err"
  ! grep -q 'drevik: hint:' <<<"$err" || fail "a hint for a syntax error: $err"
}

# A schema with proto3 optional fields: generated by a protoc and plug-ins
# that read them; hinted at where protoc 3.12 or the old API's
# protoc-gen-go cannot, and generated once the hint is followed.
optional() {
  need_toolchain
  mkdir -p "$tmp/optional"
  printf 'syntax = "proto3";\npackage x;\noption go_package = "./;x";\nmessage A { optional string s = 1; }\nservice S { rpc Get(A) returns (A); }\n' \
    >"$tmp/optional/service.proto"
  if [ "$release" = debian11 ]; then
    # Debian 12's protoc 3.21 comes after 3.12 on PATH, with the plug-ins.
    expect_hint "protoc 3.12.4" "$tmp/optional" \
      "service.proto has proto3 optional fields: $protoc is too old for them: protoc reads them from release 3.15.0 on (from 3.12.0 only with --experimental_allow_proto3_optional, which drevik does not pass): unpack a newer release's archive (https://github.com/protocolbuffers/protobuf/releases) into \$HOME/.local, then export PATH=\"\$HOME/.local/bin:\$PATH\"; or declare the fields without optional; PATH has another protoc after it, /usr/bin/protoc ($protoc_dir comes ahead of /usr/bin): if that one is newer, export PATH=\"/usr/bin:\$PATH\" runs it" \
      PATH="$tools"
    local old_api=$debian11/goprotobuf/usr/bin
    expect_hint "protoc 3.21 with the old API's protoc-gen-go 1.3.4" "$tmp/optional" \
      "service.proto has proto3 optional fields: $old_api/protoc-gen-go is too old for them: protoc-gen-go reads them from v1.22.0 on: go install google.golang.org/protobuf/cmd/protoc-gen-go@latest, with \$(go env GOPATH)/bin before $old_api on PATH; or declare the fields without optional" \
      PATH="$old_api:/usr/bin"
    # As the first hint says: the other protoc first.
    run_drevik_with "$tmp/optional" PATH="/usr/bin:$tools"
  else
    # A release ends the old API's refusal with a newline, 3.21 does not;
    # the old API's protoc-gen-go comes with Debian 11's downloads.
    local old_api=${downloads:+$downloads/debian11/goprotobuf/usr/bin}
    if [ -n "$release" ] && [ -n "$old_api" ] && [ -x "$old_api/protoc-gen-go" ]; then
      expect_hint "protoc $release with the old API's protoc-gen-go 1.3.4" "$tmp/optional" \
        "service.proto has proto3 optional fields: $old_api/protoc-gen-go is too old for them: protoc-gen-go reads them from v1.22.0 on: go install google.golang.org/protobuf/cmd/protoc-gen-go@latest, with \$(go env GOPATH)/bin before $old_api on PATH; or declare the fields without optional" \
        PATH="$protoc_dir:$old_api:$plugins"
      grep -q '^--go_out: $' "$tmp/err" || fail "protoc $release ran the refusal on: $(cat "$tmp/err")"
    fi
    run_drevik_with "$tmp/optional" PATH="$tools"
  fi
  expect_silent_success
  expect_generated "$tmp/optional"
  # Message A's field S is a *string, however gofmt lines the struct up.
  awk '/^type A struct \{$/ { in_a = 1; next } in_a && /^\}/ { exit }
    in_a && $1 == "S" && $2 == "*string" { found = 1 } END { exit !found }' \
    "$tmp/optional/service.pb.go" || fail "no optional field S *string in message A of service.pb.go"
}

# protoc-gen-go 1.25 only warns of a missing go_package; protoc-gen-go-grpc
# then fails, for service.proto or a file it imports.
go_package_from_grpc() {
  need_toolchain
  [ "$release" = debian11 ] || fail "go-package-grpc is a case for debian11"
  local gp='option go_package = "./;x";' imports
  expect_hint "service.proto" "$(schema nogp 'service S { rpc Get(A) returns (A); }')" \
    'add option go_package = "./;<package>"; to service.proto to put the Go files in this folder, as package <package>' \
    PATH="$tools"
  grep -q "^protoc-gen-go-grpc: unable to determine Go import path for \"service.proto\"" "$tmp/err" ||
    fail "not protoc-gen-go-grpc's words: $(cat "$tmp/err")"
  imports=$(schema imports "$gp import \"types.proto\"; service S { rpc Get(t.T) returns (A); }")
  printf 'syntax = "proto3";\npackage t;\nmessage T {}\n' >"$imports/types.proto"
  expect_hint "an imported file" "$imports" \
    'types.proto has no go_package option, which the Go plug-ins need in each file that service.proto imports: add option go_package = "<import path>"; to types.proto, the Go import path of the package that holds its generated code; for a file you do not own, that code comes from its owner, and so does the option' \
    PATH="$tools"
  grep -q "^protoc-gen-go-grpc: unable to determine Go import path for \"types.proto\"" "$tmp/err" ||
    fail "not protoc-gen-go-grpc's words: $(cat "$tmp/err")"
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
    # go.mod requires of each module at least the version Debian ships,
    # with which the build below builds the code its plug-ins generate; a
    # later version builds it too, as a module's v1 stays compatible.
    requires=$(cd "$tmp/module" && go mod edit -json | tr -d '[:space:]')
    for pkg in grpc protobuf; do
      required=$(grep -o "\"Path\":\"google.golang.org/$pkg\",\"Version\":\"v[^\"]*\"" <<<"$requires" |
        sed 's/.*"Version":"v\(.*\)"/\1/') || fail "go.mod does not require google.golang.org/$pkg"
      shipped=$(dpkg-query -W -f='${Version}' "golang-google-$pkg-dev" | sed 's/^[0-9]*://; s/-[^-]*$//')
      dpkg --compare-versions "$required" ge "$shipped" ||
        fail "go.mod requires google.golang.org/$pkg v$required, older than v$shipped, the version Debian ships"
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
  same-output)
    same_output
    ;;
  well-known)
    well_known
    ;;
  editions)
    editions
    ;;
  optional)
    optional
    ;;
  go-package-grpc)
    go_package_from_grpc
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
