#!/usr/bin/env bash
# Runs the Windows build under wine beside the native build, on every seed
# palette with every seed texture, into a new file, over it and over the
# texture itself, and checks that both give the same status, message, image
# bytes and files left in the directory. The Windows program writes its
# streams in text mode, CR LF at each line's end, redirected too: not compared.
#
#   tests/windows_check.sh build/mingw/orvantis.exe build/orvantis
#
# Without the Windows build or wine it says so and exits with 77, which CTest
# counts as skipped; with ORVANTIS_WINDOWS_CHECK_REQUIRED set, as in CI, that
# is a failure instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=support/wine.sh
. "$root/tests/support/wine.sh"
[ -f "$1" ] || skip "no Windows build at $1 (cmake --workflow --preset mingw makes it)"
[ -x "$wine" ] || skip "wine is not installed ($wine)"
windows=$(realpath "$1")
native=$(realpath "$2")

# same <dir> <native status> <windows status> <output>: status, message,
# image and the files left beside it agree.
same() {
    [ "$2" = "$3" ] || return 1
    tr -d '\r' <"$1/windows/err" >"$1/windows/err.lf"
    cmp -s "$1/native/err" "$1/windows/err.lf" || return 1
    if [ -e "$1/native/$4" ] || [ -e "$1/windows/$4" ]; then
        cmp -s "$1/native/$4" "$1/windows/$4" || return 1
    fi
    # shellcheck disable=SC2010 # the names are the ones the check made
    [ "$(cd "$1/native" && ls -A | grep -v '^err')" = "$(cd "$1/windows" && ls -A | grep -v '^err')" ]
}

# convert <dir> <output>: both builds convert in.wal into output; fails and
# says so where they differ.
convert() {
    local status_native=0 status_windows=0
    (cd "$1/native" && "$native" in.wal "$2" >/dev/null 2>err) || status_native=$?
    (cd "$1/windows" && "$wine" "$windows" in.wal "$2" >/dev/null 2>err) || status_windows=$?
    runs=$((runs + 1))
    if ! same "$1" "$status_native" "$status_windows" "$2"; then
        echo "differs: palette $(basename "$palette"), texture $(basename "$texture")," \
            "output $2 (status $status_native and $status_windows)"
        failures=$((failures + 1))
    fi
}

# One wine server for the whole check, from the prefix's first run.
set_up_prefix "$windows"

runs=0
failures=0
for palette in "$root"/fuzz/corpus/palette/*; do
    for texture in "$root"/examples/tile.wal "$root"/fuzz/corpus/texture/*; do
        dir=$work/run
        rm -rf "$dir"
        mkdir -p "$dir/native" "$dir/windows"
        for side in native windows; do
            cp "$palette" "$dir/$side/q2.pal"
            cp "$texture" "$dir/$side/in.wal"
        done
        # A new file, then the same name again, replacing it, then in place
        # over the texture.
        convert "$dir" out.tga
        convert "$dir" out.tga
        convert "$dir" in.wal
    done
done
echo "$runs runs, $failures differ"
[ "$failures" = 0 ]
