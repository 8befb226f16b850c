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
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
work=$(mktemp -d)
# Wine runs at addresses of its own choice: with the layout randomised, a
# start now and then finds them taken and fails with status 1 ("failed to
# map the shared user data"). Every program of a check, the server among
# them, is run with the layout fixed, so that each start is the same.
if [ -x "$wine" ]; then
    # shellcheck disable=SC2016 # expanded by the wrapper as it runs
    printf '#!/bin/sh\nexec setarch "$(uname -m)" -R "%s" "$@"\n' "$wine" >"$work/wine"
    chmod +x "$work/wine"
    wine=$work/wine
fi
# set_up_prefix <program>: makes the prefix with a first run of the program,
# which talks about it on standard error, then keeps one server for the
# prefix until the check ends. Wine's server otherwise goes a moment after
# its last program ends, and the next program, connecting to it just then,
# fails with status 1 and "recvmsg: Connection reset by peer".
set_up_prefix() {
    "$wine" "$1" >/dev/null 2>&1 || true
    "$wineserver" -w
    setarch "$(uname -m)" -R "$wineserver" -p
}
# The server writes into the prefix until it ends: it is stopped and waited
# for before the directory goes.
remove_work() {
    if [ -d "$work/prefix" ]; then
        WINEPREFIX=$work/prefix "$wineserver" -k 2>/dev/null || true
        WINEPREFIX=$work/prefix "$wineserver" -w || true
    fi
    rm -rf "$work"
}
trap remove_work EXIT
export WINEDEBUG=-all WINEPREFIX=$work/prefix
