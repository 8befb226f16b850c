# shellcheck shell=bash
# Sourced by the checks that run the Windows build under wine: the wine to
# run, the skip that CI turns into a failure, and a scratch directory,
# $work, whose wine prefix is waited for before the directory goes at exit.
# shellcheck disable=SC2034 # for the scripts that source this
wine=${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
# Without what a check needs it says so and exits with 77, which CTest
# counts as skipped; with ORVANTIS_WINDOWS_CHECK_REQUIRED set, as in CI,
# that is a failure instead.
skip() {
    if [ -n "${ORVANTIS_WINDOWS_CHECK_REQUIRED:-}" ]; then
        echo "cannot run: $*"
        exit 1
    fi
    echo "skipped: $*"
    exit 77
}
work=$(mktemp -d)
# The wine server of the prefix outlives the last program by a few seconds
# and writes into the prefix until it ends: it is waited for first.
remove_work() {
    if [ -d "$work/prefix" ]; then
        WINEPREFIX=$work/prefix "$(command -v wineserver || echo /usr/lib/wine/wineserver64)" -w || true
    fi
    rm -rf "$work"
}
trap remove_work EXIT
export WINEDEBUG=-all WINEPREFIX=$work/prefix
