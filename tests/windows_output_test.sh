#!/usr/bin/env bash
# What the Windows output backend reports (tests/windows_facts.cpp), then
# the Windows output table (tests/windows_output_table.py), run under wine
# in the prefix of tests/support/wine.sh:
#
#   tests/windows_output_test.sh [--replacing] build/mingw build/tests/liborvantis_refuse_calls.so [row...]
#
# With --replacing the directory is the test build that replaces files
# under wine as on Windows (cmake --workflow --preset mingw-replacing), and
# the table holds its rows to what a replacement promises.
#
# The first argument is the directory of the MinGW build, with orvantis.exe,
# orvantis_wb_reference.exe, orvantis_holder.exe and
# orvantis_windows_facts.exe, the second the preload
# library that refuses calls. Without them or without
# wine it says so and exits with 77, which CTest counts as skipped; with
# ORVANTIS_WINDOWS_CHECK_REQUIRED set, as in CI, that is a failure instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=support/wine.sh
. "$root/tests/support/wine.sh"
replacing=()
preset=mingw
if [ "${1:-}" = --replacing ]; then
    replacing=(--replacing)
    preset=mingw-replacing
    shift
fi
programs=$1
refuse_calls=$2
shift 2
for program in orvantis orvantis_wb_reference orvantis_holder orvantis_windows_facts; do
    [ -f "$programs/$program.exe" ] ||
        skip "no $programs/$program.exe (cmake --workflow --preset $preset makes it)"
done
[ -x "$wine" ] || skip "wine is not installed ($wine)"
[ -f "$refuse_calls" ] || skip "no preload library at $refuse_calls"
command -v python3 >/dev/null || skip "python3 is not installed"
# One wine server for the whole check, from the prefix's first run.
set_up_prefix "$programs/orvantis.exe"
# What the backend reports, before the table that shows what follows.
if ! (($#)); then
    mkdir "$work/facts"
    echo "an earlier image" >"$work/facts/target.tga"
    ln -s target.tga "$work/facts/link.tga"
    "$wine" "$programs/orvantis_windows_facts.exe" "Z:${work//\//\\}\\facts"
fi
# The rows that start a wine server of their own start this one.
export ORVANTIS_WINESERVER=$wineserver
table=(python3 "$root/tests/windows_output_table.py" "${replacing[@]}" "$wine" "$(realpath "$programs")"
    "$(realpath "$refuse_calls")" "$work")
status=0
if ! (($#)); then
    "${table[@]}" || status=$?
    exit "$status"
fi
# Rows chosen by name: a name the table does not have would leave a row
# fewer, and none at all would pass, so each name must have run a row.
"${table[@]}" "$@" | tee "$work/rows.log" || status=$?
ran=$(sed -n 's/^\([0-9]*\) rows, [0-9]* failed$/\1/p' "$work/rows.log")
if [ "$ran" != "$#" ]; then
    echo "${ran:-no} rows ran for the $# named: $*" >&2
    exit 1
fi
exit "$status"
