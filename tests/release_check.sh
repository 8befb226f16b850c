#!/usr/bin/env bash
# Checks the release files that cmake --workflow --preset release left in
# dist/, against the native build:
# - SHA256SUMS holds the sums of exactly the Debian package, the Linux archive
#   and the Windows zip, and they match;
# - the zip holds orvantis.exe, the documents with CR LF line ends after a
#   UTF-8 byte-order mark and their links led to the zip's names, the manual
#   page as that text, the README's pictures, and nothing else;
# - every relative link of each shipped README, and of each document it
#   leads to, leads to a file in the same package;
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
texts="README.md:README.txt LICENSE:LICENSE.txt CHANGELOG.md:CHANGELOG.txt
    CONTRIBUTING.md:CONTRIBUTING.txt docs/output.md:docs/output.txt
    docs/performance.md:docs/performance.txt docs/releasing.md:docs/releasing.txt"
pictures="docs/example.png docs/performance.svg"
members=$(cd "$work/zip" && find . -type f | sort)
# shellcheck disable=SC2086,SC2046 # the lists split into their members
expected=$(printf "./$top/%s\n" orvantis.exe docs/orvantis.txt $pictures \
    $(printf '%s\n' $texts | sed 's/.*://') | sort)
[ "$members" = "$expected" ] || fail "the zip holds:" "$members"
# windows_text <file>: the file as Windows text.
windows_text() { printf '\357\273\277' && sed 's/$/\r/' "$1"; }
for pair in $texts; do
    # Links to a Markdown file lead to its text, and to the licence and the
    # manual page to theirs.
    windows_text "$root/${pair%:*}" |
        sed -E 's/(\]\([^):#]*)\.md([)#])/\1.txt\2/g; s/\]\(LICENSE([)#])/](LICENSE.txt\1/g
                s/\]\(docs\/orvantis\.1([)#])/](docs\/orvantis.txt\1/g' >"$work/expected"
    cmp "$work/expected" "$work/zip/$top/${pair#*:}" ||
        fail "${pair#*:} is not ${pair%:*} as Windows text (dist/ may be older than the tree)"
done
for picture in $pictures; do
    cmp "$root/$picture" "$work/zip/$top/$picture" || fail "the zip's $picture is not the tree's"
done
if command -v groff >/dev/null; then
    groff -t -man -Tutf8 -P-cbou "$root/docs/orvantis.1" >"$work/page"
    windows_text "$work/page" | cmp - "$work/zip/$top/docs/orvantis.txt" ||
        fail "docs/orvantis.txt is not the manual page as text (dist/ may be older than the tree)"
fi

# follow <document>: each relative link of the document leads to a file, and
# those of a document it leads to in turn; the targets, without anchors,
# are taken from Markdown's "](target)".
followed=" "
follow() {
    local doc=$1 dir target
    dir=$(dirname "$doc")
    [[ $followed == *" $doc "* ]] && return 0
    followed+="$doc "
    while IFS= read -r target; do
        [ -e "$dir/$target" ] || fail "${doc#"$work"/}: its link to $target leads to no file"
        case $target in
        *.md | *.txt) follow "$(realpath -m "$dir/$target")" ;;
        esac
    done < <(tr -d '\r' <"$doc" | grep -o '](\([^)]*\))' | sed 's/^](//; s/)$//; s/#.*//' |
        grep -v -e '^$' -e '^[a-z]*:' | sort -u)
}
follow "$work/zip/$top/README.txt"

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
follow "$work/deb/data/usr/share/doc/orvantis/README.md"
headers=$(readelf -lW "$program")
needed=$(readelf -dW "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v '^ld-linux' || true)
[[ $headers == *"Requesting program interpreter"* ]] && [ "$needed" = libc.so.6 ] ||
    fail "the Debian package's program does not link the C library, and it alone, shared:" "$needed"
convert "$work/deb-run" "$program"
same "$deb" "$work/deb-run"

unpack "$tgz" "$work/tgz"
program=$work/tgz/orvantis-$version-Linux/bin/orvantis
follow "$work/tgz/orvantis-$version-Linux/share/doc/orvantis/README.md"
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
