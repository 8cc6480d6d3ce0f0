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
  mkdir -p "$tmp/home/.local/bin"
  ln -sf "$fake_protoc" "$tmp/home/.local/bin/protoc"
  got=$(PATH="$tmp/empty" HOME="$tmp/home" "$app" "$tmp/work" 2>&1) &&
    fail "$app succeeded without protoc"
  [ "$got" = "lookup failed: protoc: not found in PATH
protoc is in $tmp/home/.local/bin, which is not on PATH: export PATH=\"$tmp/home/.local/bin:\$PATH\"" ] ||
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

# The consumer project in $tmp/consumer-src, with hidden.h failing the
# build for each header of the library but drevik.h that it can see: by
# its path relative to the include folder, or by its name alone, where a
# system header of the same name (<spawn.h>) may be seen instead, so the
# header is included and its guard looked for.
consumer_source() {
  local header rel form guard
  rm -rf "$tmp/consumer-src"
  cp -R "$here/consumer" "$tmp/consumer-src"
  {
    echo "// Each header of drevik's but drevik.h, as a consumer might name it."
    (cd "$source" && find . -name '*.h' ! -name drevik.h ! -path './tests/*' ! -path './build*' \
      ! -path './bench/*' ! -path './fuzz/*' ! -path './examples/*' | sed 's|^\./||') |
      while read -r rel; do
        header=$(basename "$rel")
        guard=$(sed -n 's/^#ifndef \(DREVIK_[A-Z_]*_H\)$/\1/p' "$source/$rel" | head -n 1)
        [ -n "$guard" ] || fail "$rel has no include guard"
        for form in "$header" "../$header" "../../$header"; do
          printf '#if __has_include(<%s>)\n#include <%s>\n#endif\n' "$form" "$form"
        done
        printf '#ifdef %s\n#error "%s is visible"\n#endif\n' "$guard" "$rel"
        for form in "$rel" "../$rel" "../../$rel"; do
          printf '#if __has_include(<%s>) || __has_include("%s")\n#error "%s is visible"\n#endif\n' \
            "$form" "$form" "$form"
        done
      done
  } >"$tmp/consumer-src/hidden.h"
  grep -q 'error "process/child.h is visible"' "$tmp/consumer-src/hidden.h" ||
    fail "hidden.h names no header of the library"
}

# Runs a consumer against the stand-in protoc; it names the standard it
# was built in.
run_consumer() {  # run_consumer PROGRAM STANDARD
  local got
  mkdir -p "$tmp/bin" "$tmp/work"
  ln -sf "$fake_protoc" "$tmp/bin/protoc"
  got=$(PATH="$tmp/bin" FAKE_PROTOC_RECORD=record "$1" "$tmp/work" 2>&1) || fail "$1: $got"
  [ "$got" = "generated in C++$2" ] || fail "$1 printed: $got, not built in C++$2"
}

# find_package and pkg-config, with g++ and clang, in C++17 and C++20.
consumers_of_installed() {  # consumers_of_installed PREFIX
  local prefix=$1 cxx std flags
  consumer_source
  for cxx in g++ clang++; do
    # g++ 12 defaults to C++17; clang 14 to C++14, too old for the header.
    for std in default 17 20; do
      [ "$cxx" = clang++ ] && [ "$std" = default ] && continue
      flags=()
      [ "$std" = default ] || flags=(-DCMAKE_CXX_STANDARD="$std")
      rm -rf "$tmp/consumer-build"
      CXX=$cxx cmake -S "$tmp/consumer-src" -B "$tmp/consumer-build" -G Ninja -DDREVIK_VIA=package \
        -DCMAKE_PREFIX_PATH="$prefix" "${flags[@]}" >/dev/null || fail "$cxx, C++$std: find_package failed"
      cmake --build "$tmp/consumer-build" >"$tmp/log" 2>&1 ||
        { cat "$tmp/log"; fail "$cxx, C++$std: the consumer did not build with find_package"; }
      run_consumer "$tmp/consumer-build/consumer" "$([ "$std" = default ] && echo 17 || echo "$std")"
    done
    for std in 17 20; do
      # shellcheck disable=SC2046
      "$cxx" -std=c++$std -I"$tmp/consumer-src" "$tmp/consumer-src/main.cpp" \
        $(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags --libs drevik) \
        -o "$tmp/consumer-pc" 2>"$tmp/log" ||
        { cat "$tmp/log"; fail "$cxx -std=c++$std: the consumer did not build with pkg-config"; }
      run_consumer "$tmp/consumer-pc" "$std"
    done
  done
}

# A consumer built in C++14 (clang 14's default) gets one error, which
# names the standard the header needs.
too_old_a_standard() {  # too_old_a_standard PREFIX
  local cxx errors
  printf '#include <drevik.h>\nint main() { return 0; }\n' >"$tmp/old.cpp"
  for cxx in g++ clang++; do
    "$cxx" -std=c++14 -I"$1/include" -c "$tmp/old.cpp" -o "$tmp/old.o" 2>"$tmp/log" &&
      fail "$cxx -std=c++14: the header compiled"
    errors=$(grep -E '(^|: )(fatal )?error' "$tmp/log" || true)
    if [ "$(wc -l <<<"$errors")" -ne 1 ] || ! grep -q 'error: .*drevik.h needs C++17' <<<"$errors"; then
      fail "$cxx -std=c++14: not the one error naming C++17:
$(cat "$tmp/log")"
    fi
  done
}

# add_subdirectory in a C++17 project: the library alone, nothing built
# or installed but what the project asks for.
consumers_from_source() {
  local cxx
  consumer_source
  for cxx in g++ clang++; do
    rm -rf "$tmp/consumer-build" "$tmp/consumer-installed"
    CXX=$cxx cmake -S "$tmp/consumer-src" -B "$tmp/consumer-build" -G Ninja -DDREVIK_VIA=subdirectory \
      -DDREVIK_SOURCE="$source" -DCMAKE_CXX_STANDARD=17 >/dev/null || fail "$cxx: add_subdirectory failed"
    cmake --build "$tmp/consumer-build" >"$tmp/log" 2>&1 ||
      { cat "$tmp/log"; fail "$cxx: the consumer did not build with add_subdirectory"; }
    run_consumer "$tmp/consumer-build/consumer" 17
    ! find "$tmp/consumer-build" -name drevik -type f | grep -q . || fail "$cxx: the drevik tool was built"
    [ ! -e "$tmp/consumer-build/drevik/tests" ] || fail "$cxx: drevik's tests were configured"
    cmake --install "$tmp/consumer-build" --prefix "$tmp/consumer-installed" >/dev/null ||
      fail "$cxx: cmake --install failed"
    installed=$(cd "$tmp/consumer-installed" && find . -type f | sort)
    [ "$installed" = "./bin/consumer" ] || fail "$cxx: cmake --install installed more than the consumer:
$installed"
  done
}

case "$case_name" in
  layout)
    install_into "$tmp/root"
    prefix=$tmp/root/usr/local
    # These files and no other: Debian's copyright, changelog and lintian
    # override belong to its packages alone.
    expected=$(printf '%s\n' bin/drevik include/drevik.h "$libdir/libdrevik.a" \
      "$libdir/cmake/drevik/drevikConfig.cmake" "$libdir/cmake/drevik/drevikConfigVersion.cmake" \
      "$libdir/cmake/drevik/drevikTargets.cmake" "$libdir/cmake/drevik/drevikTargets-BUILD_TYPE.cmake" \
      "$libdir/pkgconfig/drevik.pc" share/doc/drevik/LICENSE share/doc/drevik/library.md \
      share/man/man1/drevik.1.gz | sort)
    installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||; s|Targets-[a-z]*\.cmake$|Targets-BUILD_TYPE.cmake|' |
      sort)
    [ "$installed" = "$expected" ] || fail "cmake --install laid, against what was expected:
$(diff <(echo "$expected") <(echo "$installed") | grep '^[<>]')"
    [ "$(cd "$tmp/root" && find . -mindepth 1 -maxdepth 1)" = ./usr ] || fail "files outside the prefix"
    [ -x "$prefix/bin/drevik" ] || fail "bin/drevik is not executable"
    [ "$(ls -A "$prefix/include")" = drevik.h ] ||
      fail "include/ holds more than drevik.h: $(ls -A "$prefix/include")"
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
    consumers_of_installed "$tmp/root/usr/local"
    too_old_a_standard "$tmp/root/usr/local"
    ;;
  subdirectory)
    consumers_from_source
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
    (cd "$tmp/release" && cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" &&
      cpack -G TGZ -B "$tmp/pkg" >>"$tmp/cpack.log") || { cat "$tmp/cpack.log"; fail "cpack failed"; }
    # Each package has a Depends of its own, so cpack says none lacks one.
    ! grep 'no dependencies' "$tmp/cpack.log" || fail "cpack said a package has no dependencies"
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
    # What links it: the glibc it was built with or a later one, and the
    # C++ standard library of the GCC that built it or any other.
    glibc=$(getconf GNU_LIBC_VERSION)
    gcc_major=$(c++ -dumpversion | cut -d. -f1)
    [ "$(dpkg-deb -f "$dev" Depends)" = \
      "libc6-dev (>= ${glibc#glibc }), libstdc++-$gcc_major-dev | libstdc++-dev" ] ||
      fail "libdrevik-dev does not depend on what links it, the glibc it was built with (${glibc#glibc }) and libstdc++: $(dpkg-deb -f "$dev" Depends)"
    tool_files=$(dpkg-deb -c "$tool" | awk '{print $6}')
    dev_files=$(dpkg-deb -c "$dev" | awk '{print $6}')
    for f in ./usr/bin/drevik ./usr/share/man/man1/drevik.1.gz ./usr/share/doc/drevik/copyright \
        ./usr/share/doc/drevik/changelog.gz; do
      grep -qxF "$f" <<<"$tool_files" || fail "$f is not in drevik"
    done
    for f in ./usr/include/drevik.h ./usr/$libdir/libdrevik.a ./usr/$libdir/cmake/drevik/drevikConfig.cmake \
        ./usr/$libdir/pkgconfig/drevik.pc ./usr/share/doc/libdrevik-dev/copyright \
        ./usr/share/doc/libdrevik-dev/library.md; do
      grep -qxF "$f" <<<"$dev_files" || fail "$f is not in libdrevik-dev"
    done
    ! grep -q 'include\|\.a$' <<<"$tool_files" || fail "drevik holds development files"
    grep -qxF ./usr/share/lintian/overrides/drevik <<<"$tool_files" || fail "drevik lacks its lintian override"
    ! grep -q LICENSE <<<"$tool_files$dev_files" || fail "a package holds LICENSE beside its copyright file"
    ! grep -q '^\./usr/share/doc/drevik/' <<<"$dev_files" || fail "libdrevik-dev lays files in drevik's doc folder"
    # As root lintian says it should not run so; that notice is no finding.
    lintian --fail-on error,warning "$tool" "$dev" >"$tmp/lintian" 2>&1 ||
      { cat "$tmp/lintian"; fail "lintian found errors or warnings"; }

    # The tarball's command, with a stand-in protoc.
    tar -xzf "$tarball" -C "$tmp"
    top=$tmp/drevik-${version}-linux-x86_64
    laid=$(cd "$top" && find . ! -type d | sed 's|^\./||' | sort)
    [ "$laid" = "$(printf '%s\n' bin/drevik share/doc/drevik/LICENSE share/man/man1/drevik.1.gz)" ] ||
      fail "the tarball holds: $laid"
    file "$top/bin/drevik" | grep -q 'statically linked' || fail "the tarball's command is not static"
    mkdir -p "$tmp/stand-in" "$tmp/tarwork"
    ln -s "$fake_protoc" "$tmp/stand-in/protoc"
    (cd "$tmp/tarwork" && PATH="$tmp/stand-in" FAKE_PROTOC_RECORD=record "$top/bin/drevik") ||
      fail "the tarball's drevik failed"
    [ -f "$tmp/tarwork/record" ] || fail "the tarball's drevik did not run protoc"

    # Installed, the packages serve the library example both ways. Another
    # run on the machine may have removed them first: that is no failure.
    trap 'DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 remove -y -qq drevik libdrevik-dev >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "$tool" "$dev" >/dev/null ||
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
