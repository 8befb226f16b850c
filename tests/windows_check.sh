#!/usr/bin/env bash
# Runs the Windows build under wine beside the native build, on every seed
# palette with every seed texture, and checks that both give the same
# status, message and image bytes. Text on the Windows console ends its
# lines with CR LF; that is the console's doing and is not compared.
#
#   tests/windows_check.sh build/mingw/orvantis.exe build/orvantis
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
windows=$(realpath "$1")
native=$(realpath "$2")
wine=${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEDEBUG=-all WINEPREFIX=$work/prefix

# same <dir> <native status> <windows status>: status, message and image agree.
same() {
    [ "$2" = "$3" ] || return 1
    cmp -s "$1/native/err" "$1/windows/err.lf" || return 1
    if [ -e "$1/native/out.tga" ] || [ -e "$1/windows/out.tga" ]; then
        cmp -s "$1/native/out.tga" "$1/windows/out.tga" || return 1
    fi
}

# The first run sets up the wine prefix and talks about it on standard error.
"$wine" "$windows" >/dev/null 2>&1 || true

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
        status_native=0
        (cd "$dir/native" && "$native" in.wal out.tga >/dev/null 2>err) || status_native=$?
        status_windows=0
        (cd "$dir/windows" && "$wine" "$windows" in.wal out.tga >/dev/null 2>err) || status_windows=$?
        tr -d '\r' <"$dir/windows/err" >"$dir/windows/err.lf"
        runs=$((runs + 1))
        if ! same "$dir" "$status_native" "$status_windows"; then
            echo "differs: palette $(basename "$palette"), texture $(basename "$texture")" \
                "(status $status_native and $status_windows)"
            failures=$((failures + 1))
        fi
    done
done
echo "$runs runs, $failures differ"
[ "$failures" = 0 ]
