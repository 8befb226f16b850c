#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds, all at once, from
# the seed corpus. New inputs collect in build/fuzzing/work/<target>, anything
# that fails in build/fuzzing/artifacts/. Fails if any target finds something.
#
#   fuzz/run.sh 30        # a short run, as CI does
#   fuzz/run.sh 600       # ten minutes each
set -euo pipefail
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzzing
mkdir -p "$build/artifacts"

pids=()
for target in palette texture conversion; do
    mkdir -p "$build/work/$target"
    "$build/fuzz/fuzz_$target" "$build/work/$target" "$root/fuzz/corpus/$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" \
        >"$build/$target.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!pids[@]}"; do
    target=$(echo palette texture conversion | cut -d' ' -f$((i + 1)))
    if wait "${pids[$i]}"; then
        echo "$target: clean; $(grep -E '^#[0-9]+.*DONE' "$build/$target.log" | tail -1)"
        grep -E 'stat::number_of_executed_units' "$build/$target.log" || true
    else
        echo "$target: FAILED, see $build/$target.log"
        tail -40 "$build/$target.log"
        status=1
    fi
done
exit $status
