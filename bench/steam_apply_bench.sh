#!/usr/bin/env bash
# Steam apply of an installation of 1 GiB in 2,000 files with one small file patched, beside
# `cp -a` followed by `sync` (the same durability: the apply's copy is on disk when it ends) and
# plain `cp -a`, page cache warm. Each command runs on every core, on two (taskset -c 0,1) and on
# one (taskset -c 0), in two disk states: nothing pending (synced before the run), and behind
# another writer's backlog (a 1 GiB copy left dirty just before the run, as when a download or
# another copy has just ended). Wall seconds and peak memory of each whole process, the median of
# three runs, and the ratios.
#
#   bench/steam_apply_bench.sh <build folder> [runs]
#
# The installation and its patch are made once into ${TMPDIR:-/tmp}/corvane-steam-bench.
set -euo pipefail
build=$(cd "$1" && pwd)
runs=${2:-3}
tool=$build/tools/corvane_patch/corvane-patch
work=${TMPDIR:-/tmp}/corvane-steam-bench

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
all=$(taskset -pc $$ | sed 's/.*: //')

# One timed run of "$@" on the cpus $1 after the disk state $2 is made: "seconds peak-KiB".
timed() {
    local cpus=$1 state=$2
    shift 2
    rm -rf "$work/VELDRFRPATCH" "$work/copy" "$work/backlog"
    sync
    if [ "$state" = backlog ]; then
        cp -a "$work/Veldr" "$work/backlog"  # left dirty
    fi
    taskset -c "$cpus" /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
    cat "$work/time"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
secs() { cut -d' ' -f1 "$1" | median; }
mib() { echo "$(cut -d' ' -f2 "$1" | median) / 1024" | bc -l; }

printf '%-14s %-10s %-32s %8s %10s\n' "cpus" "disk" "command" "wall s" "peak MiB"
for cpus in "$all" 0,1 0; do
    for state in idle backlog; do
        : >"$work/ours"
        : >"$work/cpsync"
        : >"$work/cp"
        for _ in $(seq "$runs"); do
            timed "$cpus" "$state" "$tool" apply "$work/patch.qzpatch" --steam "$work/Veldr" --quiet >>"$work/ours"
            cmp -s "$work/VELDRFRPATCH/nativeDX11x64/d7/f7.bin" "$work/Veldr/nativeDX11x64/d7/f7.bin"
            grep -q traduit "$work/VELDRFRPATCH/nativeDX11x64/dialogues.txt"
            timed "$cpus" "$state" sh -c "cp -a '$work/Veldr' '$work/copy' && sync" >>"$work/cpsync"
            timed "$cpus" "$state" cp -a "$work/Veldr" "$work/copy" >>"$work/cp"
        done
        ours=$(secs "$work/ours")
        cpsync=$(secs "$work/cpsync")
        cp=$(secs "$work/cp")
        printf '%-14s %-10s %-32s %8.2f %10.1f\n' "$cpus" "$state" "corvane-patch apply --steam" "$ours" "$(mib "$work/ours")"
        printf '%-14s %-10s %-32s %8.2f %10.1f\n' "$cpus" "$state" "cp -a && sync" "$cpsync" "$(mib "$work/cpsync")"
        printf '%-14s %-10s %-32s %8.2f %10.1f\n' "$cpus" "$state" "cp -a (not synced)" "$cp" "$(mib "$work/cp")"
        printf '%-14s %-10s (cp -a && sync) / corvane-patch: %.2fx; cp -a / corvane-patch: %.2fx\n' "$cpus" "$state" \
            "$(echo "$cpsync / $ours" | bc -l)" "$(echo "$cp / $ours" | bc -l)"
    done
done
rm -rf "$work/VELDRFRPATCH" "$work/copy" "$work/backlog"
