#!/usr/bin/env bash
# Builds the benchmarks (build/bench, optimised) and runs the large-file bench: delta apply at
# 512 MiB and 2.5 GiB beside bspatch, the 3DS rebuild beside openssl + bspatch + cat, and the
# digest check beside md5sum, each at 1 thread, 2 threads and one per usable core.
#
#   bench/run_benches.sh [SECTIONS...]          every core of the machine
#   taskset -c 0,1 bench/run_benches.sh ...     a two-core machine
#
# Inputs are made once into ${TMPDIR:-/tmp}/corvane-bench (about 12 GB) and kept for later runs;
# remove that folder to get the space back.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON >/dev/null
cmake --build "$root/build/bench" -j 8 --target patch_bench delta_apply_bench corvane-patch >/dev/null
exec "$root/build/bench/bench/patch_bench" "$@"
