#!/usr/bin/env bash
# Builds the benchmarks (build/bench, optimised) and prints every figure of the large-file work,
# each beside what a player or a patch author would use instead, on 1 core, 2 cores and every core
# this run may use (each row pinned with taskset), with the peak memory of each whole process:
#
#   delta       delta apply of a 512 MiB RomFS-like pair against bspatch, xdelta3 and zstd (their
#               own patches of the same pair, made once), each output synced; the main thread's
#               share of the apply's CPU, and that CPU beside libbz2's and lbzip2's decoding of the
#               delta's three streams alone
#   delta-huge  the same at 2.5 GiB (bspatch cannot), time per GiB
#   rebuild     corvane-patch apply (3DS, output synced) against openssl + bspatch + cat + sync, and
#               against the same RomFS pair shipped as an xdelta3 or a zstd patch (+ sync); 2.5 GiB
#   digest      the digest check of a CIA file against md5sum of the same bytes
#   refusal     a CIA file that fails its digest check, refused, beside md5sum (bench/refusal_bench)
#   steam       the Steam apply beside cp -a && sync (bench/steam_apply_bench.sh)
#   encoder     make3ds's encoder at 512 MiB and 4 GiB (tools/corvane_patch/bsdiff_encode_bench;
#               the 4 GiB pair needs some 16 GiB of memory and minutes)
#
#   bench/run_benches.sh [SECTIONS...]          every section (default), on the cores of this shell
#   taskset -c 4-7 bench/run_benches.sh ...     on cores 4 to 7: the 1- and 2-core rows take 4 and 4,5
#   BENCH_RUNS=5 bench/run_benches.sh delta     median of 5 runs per figure (default 3)
#   ENCODER_MIB=512 bench/run_benches.sh encoder the encoder at 512 MiB only (default: 512 4096)
#
# Inputs are made once into ${TMPDIR:-/tmp}/corvane-bench and the other benches' own folders (about
# 14 GB) and kept for later runs; remove those folders to get the space back.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON >/dev/null
# Every bench program of bench/, the command line and the encoder's bench; not the window or tests.
targets=(corvane-patch bsdiff_encode_bench)
for source in "$root"/bench/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
cmake --build "$build" -j 6 --target "${targets[@]}" >/dev/null

sections=("$@")
[ ${#sections[@]} -gt 0 ] || sections=(delta delta-huge rebuild digest refusal steam encoder)
wants() {
    local s
    for s in "${sections[@]}"; do [ "$s" = "$1" ] && return 0; done
    return 1
}

# The cores of this shell, as taskset lists: the first, the first two, all of them.
mask=$(taskset -cp $$ | sed 's/.*: //')
cpus=()
for part in ${mask//,/ }; do
    if [[ $part == *-* ]]; then
        for ((c = ${part%-*}; c <= ${part#*-}; c++)); do cpus+=("$c"); done
    else
        cpus+=("$part")
    fi
done
core_sets=("${cpus[0]}")
core_counts=(1)
if [ ${#cpus[@]} -ge 2 ]; then
    core_sets+=("${cpus[0]},${cpus[1]}")
    core_counts+=(2)
fi
if [ ${#cpus[@]} -gt 2 ]; then
    core_sets+=("$mask")
    core_counts+=("${#cpus[@]}")
fi
echo "$(nproc --all) cores on this machine, ${#cpus[@]} usable by this run ($mask); load average $(cut -d' ' -f1 /proc/loadavg)"

mine=()
for s in delta delta-huge rebuild digest; do
    if wants "$s"; then mine+=("$s"); fi
done
if [ ${#mine[@]} -gt 0 ]; then
    "$build/bench/patch_bench" "${mine[@]}"
fi

if wants refusal; then
    echo
    if [ -x "$build/bench/refusal_bench" ]; then
        "$build/bench/refusal_bench"
    else
        echo "== digest refusal: bench/refusal_bench is not built in this tree =="
    fi
fi

if wants steam; then
    for i in "${!core_sets[@]}"; do
        echo
        echo "== Steam apply beside cp -a && sync, ${core_counts[$i]} core(s): taskset -c ${core_sets[$i]} =="
        taskset -c "${core_sets[$i]}" "$root/bench/steam_apply_bench.sh" "$build"
    done
fi

if wants encoder; then
    encoder=$build/tools/corvane_patch/bsdiff_encode_bench
    for mib in ${ENCODER_MIB:-512 4096}; do
        for i in "${!core_sets[@]}"; do
            echo
            echo "== encoder, ${mib} MiB pair, ${core_counts[$i]} thread(s): taskset -c ${core_sets[$i]} =="
            taskset -c "${core_sets[$i]}" "$encoder" --mib "$mib" --threads "${core_counts[$i]}" ||
                echo "(the encoder bench failed or was stopped at ${mib} MiB)"
        done
    done
fi
