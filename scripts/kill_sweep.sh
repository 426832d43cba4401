#!/bin/bash
# Kills `corvane-patch apply` with SIGKILL at random moments, many times over, on a 3DS patch and
# on a Steam patch large enough that one run takes about a second, and checks what every kill left:
#   - the files under their final names are the old ones or the complete new ones;
#   - the next apply succeeds;
#   - once it has run, no temporary file or folder is left.
# Builds nothing: it takes a build folder (a Release one for realistic timings) holding
# corvane-patch and the benchmark programs (configured with -DCORVANE_BENCH=ON), which make the
# inputs.
#
#   scripts/kill_sweep.sh BUILD_FOLDER [RUNS] [WORK_FOLDER]
#       RUNS: kills per patch kind (default 50); WORK_FOLDER: default a fresh one under /tmp,
#       removed at the end. STEAM_MIB (default 1200) sets the size of the installation's
#       unlisted files, in files of 1 MiB.
set -euo pipefail

build=${1:?usage: kill_sweep.sh BUILD_FOLDER [RUNS] [WORK_FOLDER]}
build=$(cd "$build" && pwd)
runs=${2:-50}
cli=$build/tools/corvane_patch/corvane-patch
generator=$build/bench/rebuild_bench
for program in "$cli" "$generator"; do
    [ -x "$program" ] || { echo "kill_sweep: $program is missing; configure the build with -DCORVANE_BENCH=ON and build it" >&2; exit 2; }
done
if [ -n "${3:-}" ]; then
    work=$3
    mkdir -p "$work"
    keep_work=1
else
    work=$(mktemp -d /tmp/corvane-kill-sweep-XXXXXX)
    keep_work=0
fi
cleanup() { [ "$keep_work" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT
steam_mib=${STEAM_MIB:-1200}

# Milliseconds since the epoch.
now_ms() { date +%s%3N; }

# Runs the command in the background, kills it with SIGKILL after `delay_ms`; gives "killed" when it
# was still running then, "finished" when it had ended by itself.
run_killed() {
    local delay_ms=$1
    shift
    "$@" >/dev/null 2>&1 &
    local pid=$!
    sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
    if kill -KILL "$pid" 2>/dev/null; then
        wait "$pid" 2>/dev/null || true
        echo killed
    else
        wait "$pid" 2>/dev/null || true
        echo finished
    fi
}

# A random delay in [0, limit_ms].
random_delay() { echo $(((RANDOM * 32768 + RANDOM) % ($1 + 1))); }

# ---- inputs -----------------------------------------------------------------------------------

echo "work folder: $work"
echo "making the inputs..."
mkdir -p "$work/3ds"
"$generator" --generate "$work/3ds" 100 >/dev/null
read -r old_size _new_size _patch_size _delta_size _head_size _foot_size ds_expected < "$work/3ds/case.txt"
# The benchmark's CIA: 0x2040 + 0xA00 + 0x380 + 0xB40 + 512 bytes before the RomFS.
romfs_at=$((0x2040 + 0xA00 + 0x380 + 0xB40 + 512))
romfs_md5=$(tail -c +$((romfs_at + 1)) "$work/3ds/jeu.cia" | head -c "$old_size" | md5sum | cut -d' ' -f1)
cat > "$work/3ds/release.ini" <<EOF
patch_key = 2b7e151628aed2a6abf7158809cf4f3c
patch_iv = 000102030405060708090a0b0c0d0e0f
gameromfshash = $romfs_md5
dlcromfshash = 00000000000000000000000000000000
chat_link = https://chat.example.org/
forum_link = https://forum.example.org/
EOF

steam=$work/steam
mkdir -p "$steam/original/nativeDX11x64/données" "$steam/original/movies" "$steam/translated"
for i in 1 2 3 4; do
    head -c $((2 * 1024 * 1024 + i * 4096)) /dev/urandom > "$steam/original/nativeDX11x64/données/part$i.arc"
done
head -c 1048576 /dev/urandom > "$steam/original/nativeDX11x64/scripts.dat"
# Many files in many folders, as an installation has: the copy then passes through many states.
for i in $(seq 1 "$steam_mib"); do
    folder="$steam/original/movies/lot$((i % 25))"
    mkdir -p "$folder"
    head -c 1048576 /dev/urandom > "$folder/film$i.bik"
done
echo "lisez-moi" > "$steam/original/lisez-moi.txt"
cp -a "$steam/original/nativeDX11x64" "$steam/original/lisez-moi.txt" "$steam/translated/"
cp -al "$steam/original/movies" "$steam/translated/"  # the same bytes; only nativeDX11x64 changes
for f in "$steam"/translated/nativeDX11x64/données/part*.arc "$steam/translated/nativeDX11x64/scripts.dat"; do
    for at in 1000 300000 900000; do
        printf 'texte traduit %s' "$at" | dd of="$f" bs=1 seek="$at" conv=notrunc status=none
    done
    printf 'fin ajoutée' >> "$f"
done
"$cli" makesteam --original "$steam/original" --translated "$steam/translated" \
    --output "$steam/patch.qzpatch" >/dev/null
manifest() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum); }
steam_expected=$(manifest "$steam/translated")
games=$steam/games
mkdir -p "$games"
cp -a "$steam/original" "$games/Jeu"
output=$games/VELDRFRPATCH

ds_out=$work/3ds/sortie
mkdir -p "$ds_out"
ds_apply=("$cli" apply "$work/3ds/correctif.qzpatch" --game "$work/3ds/jeu.cia" --output "$ds_out"
          --settings "$work/3ds/release.ini")
steam_apply=("$cli" apply "$steam/patch.qzpatch" --steam "$games/Jeu")

# One run of each, uncut, for the output's name and the duration that the kills spread over.
start=$(now_ms)
"${ds_apply[@]}" >/dev/null 2>&1 || { echo "kill_sweep: the 3DS apply fails even uncut" >&2; exit 1; }
ds_ms=$(($(now_ms) - start))
ds_name=$(ls "$ds_out")
[ "$(md5sum < "$ds_out/$ds_name" | cut -d' ' -f1)" = "$ds_expected" ] ||
    { echo "kill_sweep: the uncut 3DS output is not the expected one" >&2; exit 1; }
rm -f "$ds_out/$ds_name"
# The quickest of three: the copy's time varies with what the page cache holds.
steam_ms=
for round in 1 2 3; do
    start=$(now_ms)
    "${steam_apply[@]}" >/dev/null 2>&1 || { echo "kill_sweep: the Steam apply fails even uncut" >&2; exit 1; }
    took=$(($(now_ms) - start))
    if [ -z "$steam_ms" ] || [ "$took" -lt "$steam_ms" ]; then steam_ms=$took; fi
    [ "$(manifest "$output")" = "$steam_expected" ] ||
        { echo "kill_sweep: the uncut Steam output is not the expected one" >&2; exit 1; }
    rm -rf "$output"
done
echo "uncut runs: 3DS ${ds_ms} ms, Steam ${steam_ms} ms"

# Temporary entries: atomic outputs' ".<name>.<...>.part" files and hidden copies, anywhere under
# the given folders.
count_temporaries() { find "$@" -name '.*.part' 2>/dev/null | wc -l; }

# ---- 3DS ----------------------------------------------------------------------------------------

ds_killed=0 ds_finished=0 ds_old=0 ds_new=0 ds_absent=0 ds_bad=0 ds_left_after_kill=0
ds_next_ok=0 ds_next_failed=0 ds_left_after_next=0
old_bytes="ancienne sortie"
old_md5=$(printf '%s' "$old_bytes" | md5sum | cut -d' ' -f1)
ds_names_bad=0
for run in $(seq 1 "$runs"); do
    rm -f "$ds_out/$ds_name"
    if [ $((run % 2)) = 0 ]; then printf '%s' "$old_bytes" > "$ds_out/$ds_name"; fi
    case $(run_killed "$(random_delay $((ds_ms * 11 / 10)))" "${ds_apply[@]}") in
    killed) ds_killed=$((ds_killed + 1)) ;;
    *) ds_finished=$((ds_finished + 1)) ;;
    esac
    digest=$( [ -e "$ds_out/$ds_name" ] && md5sum < "$ds_out/$ds_name" | cut -d' ' -f1 || echo none)
    if [ "$digest" = none ] && [ $((run % 2)) = 1 ]; then
        ds_absent=$((ds_absent + 1))
    elif [ "$digest" = "$old_md5" ] && [ $((run % 2)) = 0 ]; then
        ds_old=$((ds_old + 1))
    elif [ "$digest" = "$ds_expected" ]; then
        ds_new=$((ds_new + 1))
    else
        ds_bad=$((ds_bad + 1))
        echo "  3DS run $run: the output is neither the old file nor the complete new one" >&2
    fi
    ds_left_after_kill=$((ds_left_after_kill + $(count_temporaries "$ds_out")))
    if "${ds_apply[@]}" >/dev/null 2>&1 &&
        [ "$(md5sum < "$ds_out/$ds_name" | cut -d' ' -f1)" = "$ds_expected" ]; then
        ds_next_ok=$((ds_next_ok + 1))
    else
        ds_next_failed=$((ds_next_failed + 1))
        echo "  3DS run $run: the next apply failed" >&2
    fi
    ds_left_after_next=$((ds_left_after_next + $(count_temporaries "$ds_out")))
    if [ "$(ls -A "$ds_out")" != "$ds_name" ]; then
        ds_names_bad=$((ds_names_bad + 1))
        echo "  3DS run $run: unexpected names: $(ls -A "$ds_out")" >&2
    fi
done

# ---- Steam --------------------------------------------------------------------------------------

st_killed=0 st_finished=0 st_absent=0 st_whole=0 st_bad=0 st_left_after_kill=0
st_next_ok=0 st_next_failed=0 st_left_after_next=0 st_names_bad=0
for run in $(seq 1 "$runs"); do
    rm -rf "$output"
    case $(run_killed "$(random_delay $((steam_ms * 11 / 10)))" "${steam_apply[@]}") in
    killed) st_killed=$((st_killed + 1)) ;;
    *) st_finished=$((st_finished + 1)) ;;
    esac
    if [ ! -e "$output" ] && [ ! -L "$output" ]; then
        st_absent=$((st_absent + 1))
    elif [ "$(manifest "$output")" = "$steam_expected" ]; then
        st_whole=$((st_whole + 1))
        rm -rf "$output"  # a whole copy is the result; the next apply would rightly refuse
    else
        st_bad=$((st_bad + 1))
        echo "  Steam run $run: VELDRFRPATCH exists but is not the complete copy" >&2
        rm -rf "$output"
    fi
    st_left_after_kill=$((st_left_after_kill + $(count_temporaries "$games")))
    if "${steam_apply[@]}" >/dev/null 2>&1 && [ "$(manifest "$output")" = "$steam_expected" ]; then
        st_next_ok=$((st_next_ok + 1))
    else
        st_next_failed=$((st_next_failed + 1))
        echo "  Steam run $run: the next apply failed" >&2
    fi
    st_left_after_next=$((st_left_after_next + $(count_temporaries "$games")))
    names=$(ls -A "$games" | tr '\n' ' ')
    if [ "$names" != "Jeu VELDRFRPATCH " ]; then
        st_names_bad=$((st_names_bad + 1))
        echo "  Steam run $run: unexpected names: $names" >&2
    fi
done
rm -rf "$output"

# ---- summary ------------------------------------------------------------------------------------

echo "kill sweep: $runs runs per kind, SIGKILL after a random delay within 1.1 x the uncut run"
echo "3DS (${ds_ms} ms uncut, 100 MiB RomFS): killed $ds_killed, finished before the kill $ds_finished;" \
     "output afterwards: old $ds_old, absent (none before) $ds_absent, complete new $ds_new, other $ds_bad;" \
     "temporaries left by the kills $ds_left_after_kill, after the next apply $ds_left_after_next" \
     "(runs with other names beside the output: $ds_names_bad);" \
     "next applies succeeded $ds_next_ok/$runs"
echo "Steam (${steam_ms} ms uncut, ${steam_mib} MiB installation): killed $st_killed, finished before the kill $st_finished;" \
     "VELDRFRPATCH afterwards: absent $st_absent, complete $st_whole, other $st_bad;" \
     "temporary entries left by the kills $st_left_after_kill, after the next apply $st_left_after_next" \
     "(runs with other names beside the installation: $st_names_bad);" \
     "next applies succeeded $st_next_ok/$runs"
if [ $ds_bad = 0 ] && [ $st_bad = 0 ] && [ $ds_left_after_next = 0 ] && [ $st_left_after_next = 0 ] &&
    [ $ds_names_bad = 0 ] && [ $st_names_bad = 0 ] &&
    [ $ds_next_ok = "$runs" ] && [ $st_next_ok = "$runs" ]; then
    echo "result: PASS"
else
    echo "result: FAIL"
    exit 1
fi
