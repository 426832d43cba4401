#!/usr/bin/env bash
# Steam apply of an installation of 1 GiB in 2,000 files with one small file patched, beside
# `cp -a` of the same tree, page cache warm: wall seconds and peak memory of each whole process,
# the median of five runs, and the ratio.
#
#   bench/steam_apply_bench.sh <build folder>            every core
#   taskset -c 0,1 bench/steam_apply_bench.sh <build>    a two-core machine
#
# The installation and its patch are made once into ${TMPDIR:-/tmp}/corvane-steam-bench.
set -euo pipefail
build=$(cd "$1" && pwd)
tool=$build/tools/corvane_patch/corvane-patch
work=${TMPDIR:-/tmp}/corvane-steam-bench
runs=5

if [ ! -e "$work/ready" ]; then
    rm -rf "$work"
    mkdir -p "$work/Veldr/nativeDX11x64" "$work/translated"
    for i in $(seq 0 1999); do
        folder=$work/Veldr/nativeDX11x64/d$((i % 40))
        mkdir -p "$folder"
        head -c 536870 /dev/urandom >"$folder/f$i.bin"
    done
    echo "texte original" >"$work/Veldr/nativeDX11x64/dialogues.txt"
    cp -a "$work/Veldr/." "$work/translated/"
    echo "texte traduit, un peu plus long" >"$work/translated/nativeDX11x64/dialogues.txt"
    "$tool" makesteam --original "$work/Veldr" --translated "$work/translated" --output "$work/patch.qzpatch" >/dev/null
    rm -rf "$work/translated"
    touch "$work/ready"
fi
du -sh "$work/Veldr" | sed 's/^/installation: /'
cat "$work"/Veldr/nativeDX11x64/*/* >/dev/null  # page cache warm

# One timed run: "seconds peak-KiB".
timed() {
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
    cat "$work/time"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$work/ours"
: >"$work/cp"
for _ in $(seq "$runs"); do
    rm -rf "$work/VELDRFRPATCH"
    timed "$tool" apply "$work/patch.qzpatch" --steam "$work/Veldr" --quiet >>"$work/ours"
    rm -rf "$work/copy"
    timed cp -a "$work/Veldr" "$work/copy" >>"$work/cp"
done
cmp -s "$work/VELDRFRPATCH/nativeDX11x64/d7/f7.bin" "$work/Veldr/nativeDX11x64/d7/f7.bin"
grep -q traduit "$work/VELDRFRPATCH/nativeDX11x64/dialogues.txt"
ours=$(cut -d' ' -f1 "$work/ours" | median)
theirs=$(cut -d' ' -f1 "$work/cp" | median)
ours_mem=$(cut -d' ' -f2 "$work/ours" | median)
theirs_mem=$(cut -d' ' -f2 "$work/cp" | median)
printf '%-34s %8s %12s\n' "" "wall s" "peak MiB"
printf '%-34s %8.2f %12.1f\n' "corvane-patch apply --steam" "$ours" "$(echo "$ours_mem / 1024" | bc -l)"
printf '%-34s %8.2f %12.1f\n' "cp -a" "$theirs" "$(echo "$theirs_mem / 1024" | bc -l)"
printf 'cp -a / corvane-patch: %.2fx (the patched copy checked)\n' "$(echo "$theirs / $ours" | bc -l)"
rm -rf "$work/VELDRFRPATCH" "$work/copy"
