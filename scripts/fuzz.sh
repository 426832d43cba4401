#!/usr/bin/env bash
# Builds every libFuzzer target with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# (build/fuzz, -DFUZZ=ON) and runs each for the given seconds (default 60) from a copy of its seed
# corpus (fuzz/corpus/<target>/), then prints each target's executions and final coverage.
# Exits non-zero when any target crashed, leaked, hung or failed a check.
#
#   scripts/fuzz.sh [seconds]
#
# Settings through the environment:
#   FUZZ_WORKERS   processes per target (libFuzzer -fork), default half the cores
#   FUZZ_PARALLEL  targets run at the same time, default 1
#   FUZZ_TARGETS   the targets to run, default all of them
#   FUZZ_KEEP=1    keep the grown corpora of the last run (build/fuzz/run/<target>/corpus)
#
# Needs clang and its libFuzzer runtime: on Debian 12 the packages clang-14 and libclang-rt-14-dev
# (the test command does not fuzz, so install-deps.sh does not install them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
cores=$(nproc)
workers=${FUZZ_WORKERS:-$(( cores / 2 > 0 ? cores / 2 : 1 ))}
parallel=${FUZZ_PARALLEL:-1}
all_targets="bz2_diff_fuzz bz2_decode_fuzz delta_fuzz delta_struct_fuzz cia_fuzz ds_payload_fuzz ds_rebuild_fuzz patch_kind_fuzz
release_settings_fuzz steam_fuzz steam_table_fuzz steam_table_reader_fuzz catalogue_fuzz"
targets=${FUZZ_TARGETS:-$all_targets}
build="$root/build/fuzz"
run="$build/run"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DFUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(( cores < 8 ? cores : 8 ))" --target fuzz_all

# One target: a fresh copy of its seeds, -fork workers, artifacts beside the log.
run_target() {
    local name=$1 dir="$run/$1"
    rm -rf "$dir"
    mkdir -p "$dir/corpus" "$dir/artifacts"
    cp "$root/fuzz/corpus/$name/"* "$dir/corpus/"
    local rc=0
    # ASan reports leaks at exit; UBSan findings abort at once (no recovery) so they count as crashes.
    ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1} \
        "$build/fuzz/$name" -fork="$workers" -max_total_time="$seconds" -timeout=25 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
        "$dir/corpus" >"$dir/log" 2>&1 || rc=$?
    echo "$rc" >"$dir/rc"
}

running=0
for name in $targets; do
    echo "fuzzing $name for ${seconds}s on $workers workers"
    run_target "$name" &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

status=0
printf '\n%-24s %14s %8s %8s %10s %12s  %s\n' target executions cov ft 'exec/s' 'per worker' result
for name in $targets; do
    dir="$run/$name"
    # The last status line: "#<runs>: cov: <c> ft: <f> corp: ... exec/s: <e> ..." in fork mode.
    line=$(grep -E '^#[0-9]+:? +(cov|DONE|pulse|NEW|REDUCE|INITED)' "$dir/log" | grep 'cov:' | tail -n 1 || true)
    execs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$line")
    cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$line")
    ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$line")
    eps=?
    per=?
    if [ -n "$execs" ]; then
        eps=$(( execs / (seconds > 0 ? seconds : 1) ))
        per=$(( eps / workers ))
    fi
    rc=$(cat "$dir/rc")
    result=ok
    if [ "$rc" != 0 ] || ls "$dir/artifacts/"* >/dev/null 2>&1; then
        result="FAILED (exit $rc; log $dir/log; inputs in $dir/artifacts)"
        status=1
    fi
    printf '%-24s %14s %8s %8s %10s %12s  %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${eps:-?}" "$per" "$result"
    if [ "${FUZZ_KEEP:-0}" != 1 ] && [ "$result" = ok ]; then
        rm -rf "$dir/corpus"
    fi
done
exit "$status"
