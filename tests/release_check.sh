#!/usr/bin/env bash
# Checks the release files that cmake --workflow --preset release left in
# dist/, against the native build:
# - SHA256SUMS holds the sums of exactly the Debian package, the Linux archive
#   and the Windows zip, and they match;
# - the zip holds orvantis.exe and README.txt, LICENSE.txt and CHANGELOG.txt:
#   the README, the licence and the changelog with CR LF line ends after a
#   UTF-8 byte-order mark, and nothing else;
# - the Debian package's program uses the shared C library, the archive's is a
#   static PIE, and both convert the bundled example into the native image;
# - orvantis.exe, run under wine, converts it into the same bytes, and says
#   the same, with the bundled palette in its working directory;
# - CHANGELOG.md's newest section is the version built.
#
#   tests/release_check.sh dist build/orvantis <version> <cmake>
#
# Without the release files or wine it says so and exits with 77, which
# CTest counts as skipped; with ORVANTIS_WINDOWS_CHECK_REQUIRED set, as in
# CI, that is a failure instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist=$1
native=$(realpath "$2")
version=$3
cmake=$4
# shellcheck source=support/wine.sh
. "$root/tests/support/wine.sh"
fail() {
    echo "$*"
    exit 1
}
# A release says what it is: the changelog's newest section is the version
# built, with its date, and no [Unreleased] section stands above it.
newest=$(grep -m1 '^## ' "$root/CHANGELOG.md" || true)
[[ $newest =~ ^'## ['"$version"'] - '[0-9]{4}-[0-9]{2}-[0-9]{2}$ ]] ||
    fail "CHANGELOG.md's newest section is '$newest', not version $version with its date" \
        "(docs/releasing.md)"
[ -f "$dist/SHA256SUMS" ] ||
    skip "no release files in $dist (cmake --workflow --preset release makes them, with MinGW-w64)"
dist=$(cd "$dist" && pwd)

cd "$dist"
deb=$(ls orvantis_"$version"_*.deb)
tgz=orvantis-$version-Linux.tar.gz
zip=orvantis-$version-win64.zip
[ "$(printf '%s\n' * | sort)" = "$(printf '%s\n' SHA256SUMS "$deb" "$tgz" "$zip" | sort)" ] ||
    fail "dist/ holds other files than the release's:" ./*
[ "$(cut -d' ' -f3 SHA256SUMS)" = "$(printf '%s\n' "$deb" "$tgz" "$zip" | sort)" ] ||
    fail "SHA256SUMS lists other files:" "$(cat SHA256SUMS)"
sha256sum --check --strict --quiet SHA256SUMS || fail "a sum in SHA256SUMS does not match"

# unpack <archive> <directory>
unpack() {
    mkdir -p "$2"
    (cd "$2" && "$cmake" -E tar xf "$dist/$1")
}
unpack "$zip" "$work/zip"
top=orvantis-$version-win64
members=$(cd "$work/zip" && find . -type f | sort)
[ "$members" = "$(printf "./$top/%s\n" CHANGELOG.txt LICENSE.txt README.txt orvantis.exe)" ] ||
    fail "the zip holds:" "$members"
for pair in README.md:README.txt LICENSE:LICENSE.txt CHANGELOG.md:CHANGELOG.txt; do
    { printf '\357\273\277' && sed 's/$/\r/' "$root/${pair%:*}"; } >"$work/expected"
    cmp "$work/expected" "$work/zip/$top/${pair#*:}" ||
        fail "${pair#*:} is not ${pair%:*} as Windows text (dist/ may be older than the tree)"
done

# convert <directory> <command...>: converts the bundled example, with the
# bundled palette in the working directory, into <directory>/tile.tga, with
# the status and what it printed beside it.
convert() {
    local dir=$1 status=0
    shift
    mkdir -p "$dir"
    cp "$root/examples/tile.wal" "$root/examples/q2.pal" "$dir/"
    (cd "$dir" && "$@" tile.wal tile.tga >out 2>err) || status=$?
    echo "$status" >"$dir/status"
    tr -d '\r' <"$dir/out" >"$dir/out.lf"
    tr -d '\r' <"$dir/err" >"$dir/err.lf"
}
# same <name> <directory>: it did what the native build did.
same() {
    cmp -s "$work/native/status" "$2/status" && cmp -s "$work/native/out" "$2/out.lf" &&
        cmp -s "$work/native/err" "$2/err.lf" && cmp -s "$work/native/tile.tga" "$2/tile.tga" ||
        fail "$1 converts the example otherwise than $native (status $(cat "$2/status"))"
    echo "same as the native build: $1"
}
convert "$work/native" "$native"
[ "$(cat "$work/native/status")" = 0 ] || fail "$native fails on the example"

unpack "$deb" "$work/deb"
mkdir "$work/deb/data"
(cd "$work/deb/data" && "$cmake" -E tar xf "$work/deb"/data.tar.*)
program=$work/deb/data/usr/bin/orvantis
headers=$(readelf -lW "$program")
needed=$(readelf -dW "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v '^ld-linux' || true)
[[ $headers == *"Requesting program interpreter"* ]] && [ "$needed" = libc.so.6 ] ||
    fail "the Debian package's program does not link the C library, and it alone, shared:" "$needed"
convert "$work/deb-run" "$program"
same "$deb" "$work/deb-run"

unpack "$tgz" "$work/tgz"
program=$work/tgz/orvantis-$version-Linux/bin/orvantis
headers=$(readelf -hlW "$program")
[[ $headers =~ Type:\ +DYN ]] && [[ $headers != *INTERP* ]] &&
    [[ $(readelf -dW "$program") != *NEEDED* ]] ||
    fail "the archive's program is not a static PIE"
convert "$work/tgz-run" "$program"
same "$tgz" "$work/tgz-run"

[ -x "$wine" ] || skip "wine is not installed ($wine)"
# One wine server for the whole check, from the prefix's first run.
set_up_prefix "$work/zip/$top/orvantis.exe"
convert "$work/windows" "$wine" "$work/zip/$top/orvantis.exe"
same "$zip" "$work/windows"
