#!/usr/bin/env bash
# Installation from a build folder, and the packages built from the
# source, one case per call:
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

source=$(cd "$here/../.." && pwd)
arch=$(gcc -dumpmachine)
libdir=lib/$arch

# Runs the library example PROGRAM against the stand-in protoc and
# checks what it prints.
check_example() {  # check_example PROGRAM
  local app=$1 got
  mkdir -p "$tmp/bin" "$tmp/empty" "$tmp/work"
  ln -sf "$fake_protoc" "$tmp/bin/protoc"
  rm -f "$tmp/work/record"
  got=$(PATH="$tmp/bin" FAKE_PROTOC_RECORD=record "$app" "$tmp/work" 2>&1) || fail "$app: $got"
  [ "$got" = generated ] || fail "$app printed: $got"
  [ -f "$tmp/work/record" ] || fail "protoc did not run in the folder given"
  got=$(PATH="$tmp/empty" "$app" "$tmp/work" 2>&1) && fail "$app succeeded without protoc"
  [ "$got" = "lookup failed: protoc: not found in PATH
protoc comes with the Protocol Buffers compiler: on Debian, apt-get install protobuf-compiler" ] ||
    fail "$app printed: $got"
  got=$(PATH="$tmp/bin" FAKE_PROTOC_STDERR=$'service.proto:1:1: oops\n' FAKE_PROTOC_EXIT=1 \
    "$app" "$tmp/work" 2>&1) && fail "$app succeeded when protoc failed"
  [ "$got" = $'service.proto:1:1: oops\nexit failed: protoc exited with status 1' ] ||
    fail "$app printed: $got"
}

# Builds examples/library against the installed library, with CMake's
# find_package and with pkg-config; PREFIX empty for the system's.
build_example() {  # build_example PREFIX
  local prefix=$1 pcpath=
  cmake -S "$source/examples/library" -B "$tmp/consumer" -G Ninja ${prefix:+-DCMAKE_PREFIX_PATH="$prefix"} \
    >/dev/null || fail "find_package(drevik) failed"
  cmake --build "$tmp/consumer" >/dev/null || fail "the example program did not build with CMake"
  check_example "$tmp/consumer/generate"
  [ -z "$prefix" ] || pcpath=$prefix/$libdir/pkgconfig
  # shellcheck disable=SC2046
  PKG_CONFIG_PATH=$pcpath g++ -std=c++20 "$source/examples/library/main.cpp" \
    $(PKG_CONFIG_PATH=$pcpath pkg-config --cflags --libs drevik) -o "$tmp/generate-pc" ||
    fail "the example program did not build with pkg-config"
  check_example "$tmp/generate-pc"
  rm -rf "$tmp/consumer" "$tmp/generate-pc"
}

install_into() {  # install_into DESTDIR
  DESTDIR=$1 cmake --install "$build" --prefix /usr/local >/dev/null
}

case "$case_name" in
  layout)
    install_into "$tmp/root"
    prefix=$tmp/root/usr/local
    for f in bin/drevik include/drevik.h $libdir/libdrevik.a $libdir/cmake/drevik/drevikConfig.cmake \
        $libdir/cmake/drevik/drevikConfigVersion.cmake $libdir/pkgconfig/drevik.pc \
        share/man/man1/drevik.1.gz; do
      [ -f "$prefix/$f" ] || fail "$f was not installed"
    done
    [ -x "$prefix/bin/drevik" ] || fail "bin/drevik is not executable"
    [ ! -e "$prefix/include/runner.h" ] || fail "the internal header was installed"
    grep -q "PACKAGE_VERSION \"$version\"" "$prefix/$libdir/cmake/drevik/drevikConfigVersion.cmake" ||
      fail "the config version file does not say $version"
    [ "$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --modversion drevik)" = "$version" ] ||
      fail "drevik.pc does not say $version"
    zcat "$prefix/share/man/man1/drevik.1.gz" | grep -q "^\.TH DREVIK 1 .*\"drevik $version\"" ||
      fail "the man page does not say $version"
    ;;
  consumer)
    install_into "$tmp/root"
    build_example "$tmp/root/usr/local"
    ;;
  changelog)
    newest=$(sed -n 's/^## \([0-9.]*\) - .*/\1/p' "$source/CHANGELOG.md" | head -n 1)
    [ "$newest" = "$version" ] || fail "CHANGELOG.md's newest entry is $newest, project() says $version"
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
  packages)
    # Both Debian packages and the tarball, from a release build of the
    # source, as the README has it; lintian; then the packages installed.
    [ "$(id -u)" -eq 0 ] || fail "this case installs packages with apt-get: run it as root"
    command -v lintian >/dev/null || fail "lintian not found: install the Debian package lintian"
    (cd "$source" && cmake --preset release -B "$tmp/release" >/dev/null &&
      cmake --build "$tmp/release" >/dev/null) || fail "the release build failed"
    (cd "$tmp/release" && cpack -G DEB -B "$tmp/pkg" >/dev/null && cpack -G TGZ -B "$tmp/pkg" >/dev/null) ||
      fail "cpack failed"
    tool=$tmp/pkg/drevik_${version}_amd64.deb
    dev=$tmp/pkg/libdrevik-dev_${version}_amd64.deb
    tarball=$tmp/pkg/drevik-${version}-linux-x86_64.tar.gz
    for f in "$tool" "$dev" "$tarball"; do
      [ -f "$f" ] || fail "no $(basename "$f"); made: $(ls "$tmp/pkg")"
    done
    [ "$(dpkg-deb -f "$tool" Version)" = "$version" ] || fail "Version field: $(dpkg-deb -f "$tool" Version)"
    grep -qw protobuf-compiler <<<"$(dpkg-deb -f "$tool" Depends)" || fail "drevik does not depend on protoc"
    recommends=$(dpkg-deb -f "$tool" Recommends)
    for p in protoc-gen-go protoc-gen-go-grpc libprotobuf-dev; do
      grep -Eq "(^|[ ,])$p(\$|[ ,(])" <<<"$recommends" || fail "Recommends lacks $p: $recommends"
    done
    for field in Breaks Replaces; do
      [ "$(dpkg-deb -f "$dev" $field)" = "drevik (<< 2.0.0)" ] || fail "libdrevik-dev's $field field"
    done
    tool_files=$(dpkg-deb -c "$tool" | awk '{print $6}')
    dev_files=$(dpkg-deb -c "$dev" | awk '{print $6}')
    for f in ./usr/bin/drevik ./usr/share/man/man1/drevik.1.gz ./usr/share/doc/drevik/copyright \
        ./usr/share/doc/drevik/changelog.gz; do
      grep -qxF "$f" <<<"$tool_files" || fail "$f is not in drevik"
    done
    for f in ./usr/include/drevik.h ./usr/$libdir/libdrevik.a ./usr/$libdir/cmake/drevik/drevikConfig.cmake \
        ./usr/$libdir/pkgconfig/drevik.pc ./usr/share/doc/libdrevik-dev/copyright; do
      grep -qxF "$f" <<<"$dev_files" || fail "$f is not in libdrevik-dev"
    done
    ! grep -q 'include\|\.a$' <<<"$tool_files" || fail "drevik holds development files"
    # As root lintian says it should not run so; that notice is no finding.
    lintian --fail-on error,warning "$tool" "$dev" >"$tmp/lintian" 2>&1 ||
      { cat "$tmp/lintian"; fail "lintian found errors or warnings"; }

    # The tarball's command, with a stand-in protoc.
    tar -xzf "$tarball" -C "$tmp"
    top=$tmp/drevik-${version}-linux-x86_64
    for f in bin/drevik share/man/man1/drevik.1.gz LICENSE; do
      [ -f "$top/$f" ] || fail "$f is not in the tarball"
    done
    file "$top/bin/drevik" | grep -q 'statically linked' || fail "the tarball's command is not static"
    mkdir -p "$tmp/stand-in" "$tmp/tarwork"
    ln -s "$fake_protoc" "$tmp/stand-in/protoc"
    (cd "$tmp/tarwork" && PATH="$tmp/stand-in" FAKE_PROTOC_RECORD=record "$top/bin/drevik") ||
      fail "the tarball's drevik failed"
    [ -f "$tmp/tarwork/record" ] || fail "the tarball's drevik did not run protoc"

    # Installed, the packages serve the library example both ways.
    trap 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq drevik libdrevik-dev >/dev/null 2>&1; rm -rf "$tmp"' EXIT
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$tool" "$dev" >/dev/null ||
      fail "apt-get could not install the packages"
    rm -f "$tmp/tarwork/record"
    (cd "$tmp/tarwork" && PATH="$tmp/stand-in" FAKE_PROTOC_RECORD=record /usr/bin/drevik) ||
      fail "the installed drevik failed"
    [ -f "$tmp/tarwork/record" ] || fail "the installed drevik did not run protoc"
    build_example ""
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
echo "ok: $case_name"
