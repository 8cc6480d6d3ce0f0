#!/usr/bin/env bash
# Unpacks Debian 11's protoc, its protoc-gen-go and the old API's
# protoc-gen-go, as ./debian11 lists them, into folders of DEST:
#   debian.sh DEST
# The packages come from the Debian mirror this machine's apt sources name
# (or $DREVIK_DEBIAN_MIRROR; the sources are read below $DREVIK_APT_ROOT
# where that is set), with suite bullseye, once, and are kept in
# ${XDG_CACHE_HOME:-$HOME/.cache}/drevik/debian, outside the clone. Each
# .deb must have the SHA-256 pinned in ./debian11 before it is unpacked
# with dpkg-deb -x; nothing is installed. Exits 77 (a skip, for ctest) with
# one line saying what failed when the mirror cannot be reached.
set -euo pipefail

dest=$1
here=$(cd "$(dirname "$0")" && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/drevik/debian

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit 77; }

# The first archive of the main suite (one without "-security" or
# "-updates") in the apt sources under ROOT, in either format.
mirror_of_sources() {  # mirror_of_sources ROOT
  local f
  for f in "$1"/etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822: stanzas of "Field: value" lines, blank lines between.
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = uris = suites = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) types = $i
          if ($i ~ /^URIs:/) uris = $i
          if ($i ~ /^Suites:/) suites = $i
        }
        sub(/^Types:[ \t]*/, "", types); sub(/^URIs:[ \t]*/, "", uris)
        sub(/^Suites:[ \t]*/, "", suites)
        if (types ~ /(^| )deb( |$)/ && uris != "") {
          n = split(suites, s, /[ \t]+/)
          for (j = 1; j <= n; j++) if (s[j] != "" && s[j] !~ /-/) { split(uris, u, /[ \t]+/); print u[1]; exit }
        }
      }' "$f"
  done
  if [ -f "$1/etc/apt/sources.list" ]; then
    # One-line format: deb [options] URI SUITE COMPONENT...
    sed -E 's/\[[^]]*\]//' "$1/etc/apt/sources.list" |
      awk '$1 == "deb" && $3 !~ /-/ { print $2 }'
  fi
}

mirror() {
  local m=${DREVIK_DEBIAN_MIRROR:-$(mirror_of_sources "${DREVIK_APT_ROOT:-}" | head -n 1)}
  echo "${m%/}"
}

# debian.sh --mirror prints the mirror alone, for the tests of the above.
if [ "$dest" = --mirror ]; then
  mirror
  exit 0
fi

command -v dpkg-deb >/dev/null || fail "dpkg-deb not found: install the Debian package dpkg"

mkdir -p "$cache"
# One fetch at a time, for tests run in parallel.
exec 9>"$cache/.lock"
flock 9
while read -r folder package version pool sha256; do
  case "$folder" in "#"* | "") continue ;; esac
  deb=$cache/$(basename "$pool")
  if [ ! -f "$deb" ] || [ "$(sha256sum "$deb" | cut -d' ' -f1)" != "$sha256" ]; then
    if [ -z "${mirror:-}" ]; then
      mirror=$(mirror)
      [ -n "$mirror" ] ||
        skip "Debian 11's packages not fetched: no Debian archive in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list"
      command -v curl >/dev/null || skip "Debian 11's packages not fetched: curl is not installed"
    fi
    if ! curl -sS -f --connect-timeout 20 --max-time 300 --retry 2 -o "$deb.part" \
      "$mirror/$pool" 2>"$cache/curl.log"; then
      rm -f "$deb.part"
      skip "Debian 11's $package $version not fetched from $mirror: $(head -n 1 "$cache/curl.log")"
    fi
    got=$(sha256sum "$deb.part" | cut -d' ' -f1)
    if [ "$got" != "$sha256" ]; then
      rm -f "$deb.part"
      fail "$(basename "$pool") from $mirror has SHA-256 $got, not the pinned $sha256"
    fi
    mv "$deb.part" "$deb"
  fi
  mkdir -p "$dest/$folder"
  dpkg-deb -x "$deb" "$dest/$folder"
done <"$here/debian11"
flock -u 9
