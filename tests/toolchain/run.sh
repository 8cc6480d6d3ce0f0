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

# A PATH folder DIR with this protoc and the real Go plug-ins linked in
# but PLUGIN, which the case puts there itself.
unrunnable() {  # unrunnable DIR PLUGIN
  local p
  mkdir -p "$tmp/$1"
  ln -s "$protoc" "$tmp/$1/protoc"
  for p in protoc-gen-go protoc-gen-go-grpc; do
    [ "$p" = "$2" ] || ln -s "$(command -v "$p")" "$tmp/$1/$p"
  done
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
  expect_hint "a plug-in whose interpreter is missing" "$ok" \
    "protoc-gen-go is on PATH as $tmp/broken/protoc-gen-go, but its interpreter /nonexistent/interpreter is missing" \
    PATH="$tmp/broken"
  # Installed, but without its execute bit, as after chmod -x; then as
  # the hint says.
  unrunnable noexec protoc-gen-go-grpc
  cp "$(command -v protoc-gen-go-grpc)" "$tmp/noexec/protoc-gen-go-grpc"
  chmod a-x "$tmp/noexec/protoc-gen-go-grpc"
  expect_hint "a plug-in without its execute bit" "$ok" \
    "protoc-gen-go-grpc is on PATH as $tmp/noexec/protoc-gen-go-grpc, but it is not executable: chmod +x $tmp/noexec/protoc-gen-go-grpc" \
    PATH="$tmp/noexec"
  eval "${err##*but it is not executable: }" || fail "the hint's chmod failed"
  run_drevik_with "$ok" PATH="$tmp/noexec"
  expect_silent_success
  # A plug-in built for arm64, which execvp hands to /bin/sh.
  unrunnable foreign protoc-gen-go
  cp "$(command -v protoc-gen-go)" "$tmp/foreign/protoc-gen-go"
  printf '\267\000' | dd of="$tmp/foreign/protoc-gen-go" bs=1 seek=18 conv=notrunc 2>/dev/null
  expect_hint "a plug-in for another machine" "$ok" \
    "protoc-gen-go is on PATH as $tmp/foreign/protoc-gen-go, but it is not a program for this machine: it was built for arm64, and this one is x86-64" \
    PATH="$tmp/foreign"
  grep -q '^--go_out: protoc-gen-go: Plugin failed with status code ' <<<"$err" ||
    fail "not protoc's words for a plug-in that failed: $err"
  # A script with Windows line ends, mended as the hint says.
  unrunnable crlf protoc-gen-go
  printf '#!/bin/sh\r\nexec %s "$@"\r\n' "$(command -v protoc-gen-go)" >"$tmp/crlf/protoc-gen-go"
  chmod +x "$tmp/crlf/protoc-gen-go"
  expect_hint "a plug-in with Windows line ends" "$ok" \
    "protoc-gen-go is on PATH as $tmp/crlf/protoc-gen-go, but its first line ends in a carriage return, which the kernel takes for part of its interpreter's name: sed -i 's/\\r\$//' $tmp/crlf/protoc-gen-go" \
    PATH="$tmp/crlf"
  eval "${err##*interpreter\'s name: }" || fail "the hint's sed failed"
  run_drevik_with "$ok" PATH="$tmp/crlf"
  expect_silent_success
  # A script whose interpreter env does not find.
  unrunnable env protoc-gen-go
  printf '#!/usr/bin/env no-such-python\n' >"$tmp/env/protoc-gen-go"
  chmod +x "$tmp/env/protoc-gen-go"
  expect_hint "a plug-in whose interpreter env does not find" "$ok" \
    "protoc-gen-go is on PATH as $tmp/env/protoc-gen-go, but its interpreter no-such-python, which /usr/bin/env looks for on PATH, is not on PATH" \
    PATH="$tmp/env"
  # A program whose dynamic loader is missing, as one built for another
  # distribution's C library.
  unrunnable loader protoc-gen-go
  grep -q /lib64/ld-linux-x86-64.so.2 /bin/true || fail "/bin/true names no /lib64/ld-linux-x86-64.so.2"
  perl -pe 's|/lib64/ld-linux-x86-64\.so\.2|/nonexistent/ld-x86-64.so.2|' /bin/true \
    >"$tmp/loader/protoc-gen-go"
  chmod +x "$tmp/loader/protoc-gen-go"
  expect_hint "a plug-in whose dynamic loader is missing" "$ok" \
    "protoc-gen-go is on PATH as $tmp/loader/protoc-gen-go, but its dynamic loader /nonexistent/ld-x86-64.so.2 is missing: it was built for another system" \
    PATH="$tmp/loader"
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

# What the hints that name releases say of the versions at hand, and the
# way to a newer protoc.
all_versions="; protoc --version, protoc-gen-go --version and protoc-gen-go-grpc --version print the release at hand (Debian's protoc-gen-go-grpc package carries the version of gRPC-Go, not of the plug-in: Debian 12's 1.33.3 holds protoc-gen-go-grpc 1.0, Debian 13's 1.64.0 holds 1.3.0)"
newer_protoc='unpack a newer release'"'"'s archive (https://github.com/protocolbuffers/protobuf/releases) into $HOME/.local, then export PATH="$HOME/.local/bin:$PATH"'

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
  # Debian 11's protoc-gen-go comes first, Debian 12's gRPC plug-in after.
  local go_dir=$plugins
  [ "$release" != debian11 ] || go_dir=$debian11/protoc-gen-go/usr/bin
  local dirs=$plugins
  [ "$go_dir" = "$plugins" ] || dirs="$go_dir and $plugins"
  case "$release" in
    ""|25.*|debian11)
      expected="service.proto is written in edition 2023: $protoc is too old for it: protoc reads edition 2023 from release 27.0 on, protoc-gen-go from v1.34.0 and protoc-gen-go-grpc from v1.5.0$all_versions: for newer ones, $newer_protoc, and go install google.golang.org/protobuf/cmd/protoc-gen-go@latest and go install google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest, with \$(go env GOPATH)/bin before $dirs on PATH; or syntax = \"proto3\"$later" ;;
    *)
      # The first of the plug-ins that does not read it: protoc-gen-go
      # from v1.34.0 on does (Debian 13's), protoc-gen-go-grpc before
      # v1.5.0 does not (Debian's).
      local go_version
      go_version=$(protoc-gen-go --version | sed -n 's/^protoc-gen-go v//p')
      if dpkg --compare-versions "$go_version" lt 1.34.0; then
        expected="service.proto is written in edition 2023: $plugins/protoc-gen-go is too old for it: protoc-gen-go reads it from v1.34.0 on; protoc-gen-go --version prints the release at hand: go install google.golang.org/protobuf/cmd/protoc-gen-go@latest, with \$(go env GOPATH)/bin before $plugins on PATH; or syntax = \"proto3\""
      else
        expected="service.proto is written in edition 2023: $plugins/protoc-gen-go-grpc is too old for it: protoc-gen-go-grpc reads it from v1.5.0 on; protoc-gen-go-grpc --version prints the release at hand (Debian's protoc-gen-go-grpc package carries the version of gRPC-Go, not of the plug-in: Debian 12's 1.33.3 holds protoc-gen-go-grpc 1.0, Debian 13's 1.64.0 holds 1.3.0): go install google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest, with \$(go env GOPATH)/bin before $plugins on PATH; or syntax = \"proto3\""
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
      "service.proto has proto3 optional fields: $protoc is too old for them: protoc reads them from release 3.15.0 on (from 3.12.0 only with --experimental_allow_proto3_optional, which drevik does not pass); protoc --version prints the release at hand: $newer_protoc; or declare the fields without optional; PATH has another protoc after it, /usr/bin/protoc ($protoc_dir comes ahead of /usr/bin): if that one is newer, export PATH=\"/usr/bin:\$PATH\" runs it" \
      PATH="$tools"
    local old_api=$debian11/goprotobuf/usr/bin
    expect_hint "protoc 3.21 with the old API's protoc-gen-go 1.3.4" "$tmp/optional" \
      "service.proto has proto3 optional fields: $old_api/protoc-gen-go is too old for them: protoc-gen-go reads them from v1.22.0 on; protoc-gen-go --version prints the release at hand: go install google.golang.org/protobuf/cmd/protoc-gen-go@latest, with \$(go env GOPATH)/bin before $old_api on PATH; or declare the fields without optional" \
      PATH="$old_api:/usr/bin"
    # As the first hint says: the other protoc first.
    run_drevik_with "$tmp/optional" PATH="/usr/bin:$tools"
  else
    # A release ends the old API's refusal with a newline, 3.21 does not;
    # the old API's protoc-gen-go comes with Debian 11's downloads.
    local old_api=${downloads:+$downloads/debian11/goprotobuf/usr/bin}
    if [ -n "$release" ] && [ -n "$old_api" ] && [ -x "$old_api/protoc-gen-go" ]; then
      expect_hint "protoc $release with the old API's protoc-gen-go 1.3.4" "$tmp/optional" \
        "service.proto has proto3 optional fields: $old_api/protoc-gen-go is too old for them: protoc-gen-go reads them from v1.22.0 on; protoc-gen-go --version prints the release at hand: go install google.golang.org/protobuf/cmd/protoc-gen-go@latest, with \$(go env GOPATH)/bin before $old_api on PATH; or declare the fields without optional" \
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

# The hint's lines that follow "WORDS", up to "; then" or the line's end,
# as a command to run.
hinted() {  # hinted WORDS: from $err
  local line rest
  while IFS= read -r line; do
    case "$line" in
      "drevik: hint: "*"$1"*)
        rest=${line#*"$1"}
        echo "${rest%%; then *}"
        return
        ;;
    esac
  done <<<"$err"
  fail "no hint says \"$1\": $err"
}

# A Go module of two packages, example.com/shop, each folder with its
# service.proto and a //go:generate drevik line, where orders uses clock's
# messages. Each form of the import gets the one hint; each layout it
# proposes is then made, generated and built, and its program run. Go in
# GOPATH mode, as the module cannot be tidied offline.
packages() {
  need_toolchain
  need_go
  [ -n "$probe" ] || fail "no hint probe given"
  local gopath=$tmp/gopath shop=$tmp/gopath/src/example.com/shop got layouts
  mkdir -p "$shop/clock" "$shop/orders" "$tmp/drevik-bin"
  ln -s "$drevik" "$tmp/drevik-bin/drevik"
  printf 'module example.com/shop\n\ngo 1.19\n' >"$shop/go.mod"
  clock_schema() {  # clock_schema GO_PACKAGE
    printf 'syntax = "proto3";\npackage clock;\noption go_package = "%s";\nmessage NowRequest {}\nmessage NowReply { int64 unix = 1; }\nservice Clock { rpc Now(NowRequest) returns (NowReply); }\n' "$1"
  }
  orders_schema() {  # orders_schema IMPORT TIME_TYPE [MORE]
    printf 'syntax = "proto3";\npackage orders;\n%s\noption go_package = "./;orders";\nmessage Order { %s at = 1; }\nservice Orders { rpc Place(Order) returns (Order); }\n%s\n' \
      "$1" "$2" "${3:-}"
  }
  generate_line() {  # generate_line PACKAGE_FOLDER
    printf 'package %s\n\n//go:generate drevik\n' "$(basename "$1")" >"$1/generate.go"
  }
  program() {  # program NAME BODY IMPORT...: cmd/NAME/main.go
    local name=$1 body=$2
    shift 2
    mkdir -p "$shop/cmd/$name"
    {
      printf 'package main\n\nimport (\n\t"fmt"\n'
      printf '\t"example.com/shop/%s"\n' "$@"
      printf ')\n\nfunc main() { fmt.Println(%s) }\n' "$body"
    } >"$shop/cmd/$name/main.go"
  }
  in_shop() { (cd "$shop" && PATH="$tmp/drevik-bin:$tools" go_offline "$gopath" "$@"); }
  built() {  # built WHAT: go generate, go vet and go build of the whole module
    in_shop generate ./... || fail "$1: go generate failed"
    in_shop vet ./... || fail "$1: go vet failed"
    in_shop build ./... || fail "$1: go build failed"
  }
  runs() {  # runs WHAT NAME EXPECTED
    got=$(in_shop run "./cmd/$2" 2>&1) || fail "$1: cmd/$2 failed: $got"
    [ "$got" = "$3" ] || fail "$1: cmd/$2 printed: $got"
  }
  clock_schema './;clock' >"$shop/clock/service.proto"
  generate_line "$shop/clock"
  generate_line "$shop/orders"

  layouts="what works: the messages and services both use in one service.proto, whose Go package the other Go package imports; or the messages this one needs copied into this service.proto, in Go programs that link only one of the two packages (each registers its schema as service.proto, and protobuf-go stops a program that registers one file twice)"
  local facts="the schema of another folder: drevik compiles each folder's service.proto with only that folder on protoc's import path, and writes Go code for that file alone, so one drevik package cannot import another's schema"
  local command="protoc -I . --go_out=. --go_opt=paths=source_relative --go-grpc_out=. --go-grpc_opt=paths=source_relative"
  local sibling="$layouts
or give $shop/clock/service.proto option go_package = \"example.com/shop/clock\"; and make its Go code with protoc itself instead of drevik, in $shop: $command clock/service.proto; then import it as \"clock/service.proto\", with its folder linked in here: ln -s ../clock $shop/orders/clock"
  local import
  for import in clock/service.proto ../clock/service.proto; do
    orders_schema "import \"$import\";" clock.NowReply >"$shop/orders/service.proto"
    expect_hint "import \"$import\"" "$shop/orders" \
      "$import is $shop/clock/service.proto, $facts
$sibling" PATH="$tools"
    in_shop generate ./... 2>/dev/null && fail "go generate succeeded with import \"$import\""
  done
  # A copy of clock's schema below orders, with clock's go_package.
  mkdir -p "$shop/orders/clock"
  cp "$shop/clock/service.proto" "$shop/orders/clock/"
  orders_schema 'import "clock/service.proto";' clock.NowReply >"$shop/orders/service.proto"
  local nested="clock/service.proto is $shop/orders/clock/service.proto, $facts
$layouts
or give $shop/orders/clock/service.proto option go_package = \"example.com/shop/orders/clock\"; and make its Go code with protoc itself instead of drevik, in $shop/orders: $command clock/service.proto"
  expect_hint "a nested copy" "$shop/orders" "$nested" PATH="$tools"
  grep -q '^protoc-gen-go: Go package "./" has inconsistent names' <<<"$err" ||
    fail "not protoc-gen-go's words: $err"

  # The nested copy, as the hint says: its own package, made by protoc.
  clock_schema example.com/shop/orders/clock >"$shop/orders/clock/service.proto"
  local line
  line=$(hinted "in $shop/orders: ")
  (cd "$shop/orders" && PATH="$tools" eval "$line") ||
    fail "the hint's protoc command failed in orders"
  built "a nested copy made by protoc"
  program nested '(&orders.Order{At: &clock.NowReply{Unix: 3}}).GetAt().GetUnix()' orders orders/clock
  runs "a nested copy made by protoc" nested 3
  rm -rf "$shop/orders/clock" "$shop/cmd"

  # One schema: orders' holds clock's messages and service too; clock's
  # Go code imports orders'.
  rm -f "$shop/clock/service.proto" "$shop/clock"/*.go
  orders_schema '' NowReply 'message NowRequest {}
message NowReply { int64 unix = 1; }
service Clock { rpc Now(NowRequest) returns (NowReply); }' >"$shop/orders/service.proto"
  printf 'package clock\n\nimport "example.com/shop/orders"\n\n// Now is the time as the clock service answers it.\nfunc Now(unix int64) *orders.NowReply { return &orders.NowReply{Unix: unix} }\n' \
    >"$shop/clock/clock.go"
  built "one schema"
  program one '(&orders.Order{At: clock.Now(1)}).GetAt().GetUnix()' orders clock
  runs "one schema" one 1
  rm -rf "$shop/cmd"

  # Copies: each package a drevik package of its own. A program may link
  # either, and one that links both stops as the hint says.
  rm -f "$shop/clock/clock.go"
  clock_schema './;clock' >"$shop/clock/service.proto"
  generate_line "$shop/clock"
  orders_schema '' NowReply 'message NowReply { int64 unix = 1; }' >"$shop/orders/service.proto"
  built "copies"
  program orders '(&orders.Order{At: &orders.NowReply{Unix: 2}}).GetAt().GetUnix()' orders
  runs "copies" orders 2
  program both '(&orders.Order{}).GetAt(), (&clock.NowReply{}).GetUnix()' orders clock
  got=$(in_shop run ./cmd/both 2>&1) && fail "copies: a program that links both ran: $got"
  grep -q 'file "service.proto" is already registered' <<<"$got" ||
    fail "copies: the program that links both said: $got"
  rm -rf "$shop/cmd"

  # clock's code made by protoc itself, its folder linked into orders.
  rm -f "$shop/clock"/*.go
  printf 'package clock\n' >"$shop/clock/doc.go"
  orders_schema 'import "clock/service.proto";' clock.NowReply >"$shop/orders/service.proto"
  run_drevik_with "$shop/orders" PATH="$tools"
  [ "$status" -ne 0 ] || fail "drevik succeeded with clock in the folder above"
  clock_schema example.com/shop/clock >"$shop/clock/service.proto"
  line=$(hinted "in $shop: ")
  (cd "$shop" && PATH="$tools" eval "$line") ||
    fail "the hint's protoc command failed in $shop"
  eval "$(sed -n 's/^drevik: hint: .*with its folder linked in here: \(ln -s .*\)$/\1/p' <<<"$err")" ||
    fail "the hint's ln -s failed"
  [ -L "$shop/orders/clock" ] || fail "no link made from: $err"
  built "clock made by protoc"
  program both '(&orders.Order{At: &clock.NowReply{Unix: 4}}).GetAt().GetUnix()' orders clock
  runs "clock made by protoc" both 4
  rm -rf "$shop/cmd" "$shop/orders/clock"

  # Another file of the folder's own, with another package name beside
  # the same "./": the names, and the way to its own Go package.
  mkdir -p "$shop/orders/types"
  printf 'syntax = "proto3";\npackage types;\noption go_package = "./;types";\nmessage Money { int64 cents = 1; }\n' \
    >"$shop/orders/types/money.proto"
  orders_schema 'import "types/money.proto";' types.Money >"$shop/orders/service.proto"
  expect_hint "another name for ./" "$shop/orders" \
    "protoc-gen-go takes types/money.proto and service.proto for one Go package, \"./\", which types/money.proto names types and service.proto names orders: give types/money.proto the go_package of its own Go package, option go_package = \"example.com/shop/orders/types\";, and make its Go code with protoc itself, as drevik makes code for service.proto alone: in $shop/orders, $command types/money.proto" \
    PATH="$tools"
  sed -i 's|"./;types"|"example.com/shop/orders/types"|' "$shop/orders/types/money.proto"
  line=$(hinted "in $shop/orders, ")
  (cd "$shop/orders" && PATH="$tools" eval "$line") ||
    fail "the hint's protoc command failed for types/money.proto"
  built "a file of its own in its own package"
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
  packages)
    packages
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
