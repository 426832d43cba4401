#!/usr/bin/env bash
# Builds everything, warnings as errors and the benchmarks included, and runs every test: once as
# is, once under AddressSanitizer and UndefinedBehaviorSanitizer; then the tests of the threaded
# code under ThreadSanitizer. A Release build of everything is made too, for its warnings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
export QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy
jobs=$(nproc)

cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON -DCORVANE_BENCH=ON
cmake --build "$root/build/test" -j "$jobs"
ctest --test-dir "$root/build/test" --output-on-failure -j "$jobs"

# The Release build of the README's install steps, warnings as errors too: its optimiser warns
# where the others do not. Built only; its tests are those above.
cmake -S "$root" -B "$root/build/release-check" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWERROR=ON \
    -DCORVANE_BENCH=ON
cmake --build "$root/build/release-check" -j "$jobs"

cmake -S "$root" -B "$root/build/sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DWERROR=ON \
    -DCORVANE_BENCH=ON
cmake --build "$root/build/sanitize" -j "$jobs"
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$root/build/sanitize" --output-on-failure -j "$jobs"

cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSAN=ON
# Every test that starts a thread, its own or the window's worker; the tests that run the programs
# run them as built here, under ThreadSanitizer too.
tsan_tests=(buffer_ring_test thread_count_test worker_pool_test md5_test bz2_reader_test bsdiff_test bsdiff_encode_test
    copy_tree_test copy_tree_clone_test steam_test rebuild_test flow_test fault_injection_test corvane_patch_test
    patch_making_test apply_test drop_test window_test)
cmake --build "$root/build/tsan" -j "$jobs" --target "${tsan_tests[@]}"
export TSAN_OPTIONS="halt_on_error=1 allocator_may_return_null=1 suppressions=$root/scripts/tsan.supp"
printf '%s\n' "${tsan_tests[@]}" | xargs -P "$jobs" -I{} env "$root/build/tsan/tests/{}"
