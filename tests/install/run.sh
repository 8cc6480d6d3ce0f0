#!/usr/bin/env bash
# Installation from a build folder, one case per call:
#   run.sh BUILD_DIR VERSION FAKE_PROTOC CASE
set -euo pipefail

build=$1
version=$2
fake_protoc=$3
case_name=$4
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

install_into() {  # install_into DESTDIR
  DESTDIR=$1 cmake --install "$build" --prefix /usr/local >/dev/null
}

case "$case_name" in
  layout)
    install_into "$tmp/root"
    prefix=$tmp/root/usr/local
    for f in bin/drevik include/drevik.h lib/libdrevik.a lib/cmake/drevik/drevikConfig.cmake \
        lib/cmake/drevik/drevikConfigVersion.cmake share/man/man1/drevik.1; do
      [ -f "$prefix/$f" ] || fail "$f was not installed"
    done
    [ -x "$prefix/bin/drevik" ] || fail "bin/drevik is not executable"
    [ ! -e "$prefix/include/runner.h" ] || fail "the internal header was installed"
    grep -q "PACKAGE_VERSION \"$version\"" "$prefix/lib/cmake/drevik/drevikConfigVersion.cmake" ||
      fail "the config version file does not say $version"
    grep -q "^\.TH DREVIK 1 .*\"drevik $version\"" "$prefix/share/man/man1/drevik.1" ||
      fail "the man page does not say $version"
    ;;
  consumer)
    install_into "$tmp/root"
    cmake -S "$here/../../examples/library" -B "$tmp/consumer" -G Ninja \
      -DCMAKE_PREFIX_PATH="$tmp/root/usr/local" >/dev/null || fail "find_package(drevik) failed"
    cmake --build "$tmp/consumer" >/dev/null || fail "the example program did not build"
    app=$tmp/consumer/generate
    mkdir -p "$tmp/bin" "$tmp/empty" "$tmp/work"
    ln -s "$fake_protoc" "$tmp/bin/protoc"
    got=$(PATH="$tmp/bin" FAKE_PROTOC_RECORD=record "$app" "$tmp/work" 2>&1) || fail "generate: $got"
    [ "$got" = generated ] || fail "generate printed: $got"
    [ -f "$tmp/work/record" ] || fail "protoc did not run in the folder given"
    got=$(PATH="$tmp/empty" "$app" "$tmp/work" 2>&1) && fail "generate succeeded without protoc"
    [ "$got" = "lookup failed: protoc: not found in PATH
protoc comes with the Protocol Buffers compiler: on Debian, apt-get install protobuf-compiler" ] ||
      fail "generate printed: $got"
    got=$(PATH="$tmp/bin" FAKE_PROTOC_STDERR=$'service.proto:1:1: oops\n' FAKE_PROTOC_EXIT=1 \
      "$app" "$tmp/work" 2>&1) && fail "generate succeeded when protoc failed"
    [ "$got" = $'service.proto:1:1: oops\nexit failed: protoc exited with status 1' ] ||
      fail "generate printed: $got"
    ;;
  man)
    page=$build/drevik.1
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff failed"
    [ -z "$warnings" ] || fail "groff warnings: $warnings"
    warnings=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null) || fail "man -l failed"
    [ -z "$warnings" ] || fail "man -l warnings: $warnings"
    text=$(MANWIDTH=80 man -l "$page" | col -b)
    for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT "EXIT STATUS" DIAGNOSTICS NOTES EXAMPLES; do
      grep -q "^$section" <<<"$text" || fail "no $section section"
    done
    grep -qF "protoc -I '.:\${GOPATH}/src' --go_out=. --go-grpc_out=. service.proto" <<<"$text" ||
      fail "the command line is not shown verbatim"
    # The examples are the ones the toolchain tests run.
    rule=$(grep -A1 '^[^#].*&:' "$here/../../examples/make/Makefile")
    grep -qF "$(head -n 1 <<<"$rule")" <<<"$text" || fail "the make rule differs from examples/make"
    grep -qF "$(sed -n 's/^\t//p' <<<"$rule")" <<<"$text" || fail "the make recipe differs from examples/make"
    grep -qF "$(grep '^//go:generate' "$here/../../examples/go/api/generate.go")" <<<"$text" ||
      fail "the go:generate line differs from examples/go"
    ;;
  deb)
    (cd "$build" && cpack -G DEB -B "$tmp/pkg" >/dev/null) || fail "cpack failed"
    deb=$tmp/pkg/drevik_${version}_amd64.deb
    [ -f "$deb" ] || fail "no $(basename "$deb"); made: $(ls "$tmp/pkg")"
    [ "$(dpkg-deb -f "$deb" Package)" = drevik ] || fail "Package field"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version field: $(dpkg-deb -f "$deb" Version)"
    depends=$(dpkg-deb -f "$deb" Depends)
    grep -qw protobuf-compiler <<<"$depends" || fail "Depends lacks protobuf-compiler: $depends"
    recommends=$(dpkg-deb -f "$deb" Recommends)
    for p in protoc-gen-go protoc-gen-go-grpc; do
      grep -Eq "(^|[ ,])$p(\$|[ ,(])" <<<"$recommends" || fail "Recommends lacks $p: $recommends"
    done
    contents=$(dpkg-deb -c "$deb")
    for f in ./usr/bin/drevik ./usr/include/drevik.h ./usr/lib/libdrevik.a \
        ./usr/lib/cmake/drevik/drevikConfig.cmake ./usr/share/man/man1/drevik.1; do
      grep -qF " $f" <<<"$contents" || fail "$f is not in the package"
    done
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
echo "ok: $case_name"
