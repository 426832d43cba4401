#!/usr/bin/env bash
# Tries the one-file package (scripts/make-package.sh) on bare Debian 12 and Debian 13: minimal
# chroots with nothing added but the graphics driver (libgl1, libegl1), into which only the package
# file is copied (and the demo kit's inputs). In each: every bundled file's libraries resolve inside
# the package or to the C library and graphics driver; corvane-patch applies the 3DS and Steam
# demo patches with the expected bytes; the window starts on an Xvfb display that runs outside
# (its socket bound in), looks the same as the window of the build tree, and closes when asked,
# and it starts on the Wayland platform of a headless compositor (weston) too;
# then the same as a user who is not root, from a read-only folder; and nothing is written
# outside the user's cache folder and the outputs asked for. A second start unpacks nothing.
# Runs as root (debootstrap, chroot, mounts), through sudo when started by another user, and
# needs the Debian mirror ($MIRROR, default deb.debian.org). The bare systems are cached in
# build/check-package/ between runs.
#   ./scripts/check-package.sh                 (SUITES="trixie" for one of them)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mirror=${MIRROR:-http://deb.debian.org/debian}
suites=${SUITES:-bookworm trixie}
build=${BUILD:-$root/build/package}
work=$root/build/check-package
chroot_dir=$work/root

source "$root/scripts/chroot_common.sh"
become_root "$0" "$@"
mkdir -p "$work"

echo "== Building the package"
BUILD=$build "$root/scripts/make-package.sh" > "$work/make-package.log" 2>&1 ||
    { tail -30 "$work/make-package.log"; exit 1; }
tail -1 "$work/make-package.log"
package=$(ls "$build"/corvane-patcher-*-x86_64)
name=$(basename "$package")
cmake --build "$build" --target corvane_demo_files > "$work/demo.log" 2>&1 || { tail "$work/demo.log"; exit 1; }
demo=$build/demo
cc -O2 -Wall -o "$work/close_window" "$root/packaging/close_window.c" -lX11

# One X server for every window: the build tree's, and the package's inside each chroot.
rm -f "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
xvfb=$!
# And a Wayland compositor without a screen, for the Wayland platform.
wayland_runtime=$work/wayland
rm -rf "$wayland_runtime"
mkdir -m 700 "$wayland_runtime"
XDG_RUNTIME_DIR=$wayland_runtime weston --backend=headless-backend.so --use-pixman --debug \
    --socket=wayland-check --width=1024 --height=768 --idle-time=0 > "$work/weston.log" 2>&1 &
weston=$!
cleanup()
{
    unmount_all "$chroot_dir"
    kill "$xvfb" "$weston" 2> /dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
display=:$(head -1 "$work/display")

# wait_window PID: the id of the visible window "Corvane Patcher..." of that process, once shown.
wait_window()
{
    local window=
    for _ in $(seq 300); do
        window=$(DISPLAY=$display xdotool search --onlyvisible --name '^Corvane Patcher' 2> /dev/null | head -1)
        [[ -n "$window" ]] && break
        kill -0 "$1" 2> /dev/null || break
        sleep 0.05
    done
    echo "$window"
}
# close_window PID WINDOW: asks the window to close, as a window manager does; fails unless the
# program then ends with status 0.
close_window()
{
    DISPLAY=$display "$work/close_window" "$2"
    for _ in $(seq 100); do kill -0 "$1" 2> /dev/null || break; sleep 0.1; done
    if kill -0 "$1" 2> /dev/null; then
        echo "FAIL: the window was asked to close and the program is still running"
        kill "$1"
        return 1
    fi
    wait "$1"
}
screenshot() { DISPLAY=$display import -window "$1" "$2"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.2f", b - a}'; }

echo "== The build tree's window, for comparison"
start=$(now)
(cd "$root/resources" && exec env DISPLAY=$display SDL_AUDIODRIVER=dummy "$build/app/corvane-patcher") &
pid=$!
window=$(wait_window $pid)
[[ -n "$window" ]] || { echo "FAIL: the build tree's window did not show"; exit 1; }
echo "the build tree's window shown $(since "$start") s after the start"
sleep 0.5
screenshot "$window" "$work/window_build.png"
close_window $pid "$window"
echo "window_build.png: $(identify -format '%wx%h' "$work/window_build.png")"

# in_chroot [USER] COMMAND...: runs in the chroot with a plain environment, as root or as "player".
in_chroot()
{
    local as=(env HOME=/root)
    [[ $1 == player ]] && as=(setpriv --reuid=1000 --regid=1000 --clear-groups env HOME=/home/player)
    shift
    chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
        DISPLAY="$display" XDG_RUNTIME_DIR=/tmp/runtime SDL_AUDIODRIVER=dummy "${as[@]}" "$@"
}

# check_window USER PACKAGE_PATH TAG: starts the package's window in the chroot, takes its
# screenshot and compares it with the build tree's, then closes it. Prints the start-up time.
check_window()
{
    local start shown pid window
    start=$(now)
    in_chroot "$1" "$2" > "$work/patcher-$3.out" 2> "$work/patcher-$3.err" &
    pid=$!
    window=$(wait_window $pid)
    shown=$(since "$start")
    [[ -n "$window" ]] || { echo "FAIL: no window appeared"; cat "$work/patcher-$3.err"; return 1; }
    echo "window \"$(DISPLAY=$display xdotool getwindowname "$window")\" shown $shown s after the start"
    # The library path that the launcher chose, for check_libraries.
    tr '\0' '\n' < "/proc/$(DISPLAY=$display xdotool getwindowpid "$window")/environ" |
        sed -n 's/^LD_LIBRARY_PATH=//p' > "$work/library-path"
    sleep 0.5
    screenshot "$window" "$work/window_$3.png"
    local differing
    differing=$(compare -metric AE "$work/window_build.png" "$work/window_$3.png" "$work/window_$3_diff.png" 2>&1 || true)
    echo "screenshot window_$3.png: $differing pixels differ from the build tree's window"
    [[ "$differing" == 0 ]] || { echo "FAIL: the window looks different (see $work/window_$3_diff.png)"; return 1; }
    close_window $pid "$window"
    echo "closed; status 0"
    if [[ -s "$work/patcher-$3.err" ]]; then
        echo "its standard error:"
        cat "$work/patcher-$3.err"
    fi
}

# check_libraries TREE LD_LIBRARY_PATH: every ELF file of the unpacked tree finds its libraries
# inside the tree, with the library path that the launcher gave the window, or among the C
# library's and the graphics driver's; a fallback library that the launcher left to the system
# (lib/fallback/) may come from the system, with what it loads.
check_libraries()
{
    local tree=$1 path=$2
    chroot "$chroot_dir" /bin/sh -c "
        cd '$tree' && find . -type f | while read -r f; do
            head -c 4 \"\$f\" | grep -q ELF || continue
            LD_LIBRARY_PATH='$path' ldd \"\$f\" | sed \"s|^|\$f |\"
        done" > "$work/ldd.txt"
    local allowed='ld-linux-x86-64.so.2 libc.so.6 libm.so.6 libmvec.so.1 libpthread.so.0 libdl.so.2 librt.so.1 libresolv.so.2 libutil.so.1 libGL.so.1 libEGL.so.1 libGLX.so.0 libGLdispatch.so.0'
    local group lib system
    for group in "$chroot_dir$tree"/lib/fallback/*; do
        [[ ":$path:" == *":$tree/lib/fallback/$(basename "$group"):"* ]] && continue
        for lib in "$group"/*; do
            system=$(chroot "$chroot_dir" sh -c "ldconfig -p | awk '\$1 == \"$(basename "$lib")\" && /x86-64/ {print \$NF; exit}'")
            allowed+=" $(basename "$lib") $(chroot "$chroot_dir" ldd "$system" | awk '$2 == "=>" {print $1}' | tr '\n' ' ')"
        done
        echo "the launcher left $(basename "$group") to the system: $(ls "$group" | tr '\n' ' ')"
    done
    local files outside
    files=$(cut -d' ' -f1 "$work/ldd.txt" | sort -u | wc -l)
    outside=$(awk -v tree="$tree" -v allowed=" $allowed " \
        '$3 == "=>" && index($4, tree "/") != 1 && index(allowed, " " $2 " ") == 0 {print $2 " => " $4}' \
        "$work/ldd.txt" | sort -u)
    if grep -q 'not found' "$work/ldd.txt" || [[ -n "$outside" ]]; then
        echo "FAIL: libraries not found, or from the system:"
        grep 'not found' "$work/ldd.txt" | sort -u -k2 || true
        echo "$outside"
        return 1
    fi
    echo "ldd of $files ELF files: every library inside the package, but" \
        "$(awk -v tree="$tree" '$3 == "=>" && index($4, tree "/") != 1 {print $2}' "$work/ldd.txt" | sort -u | tr '\n' ' ')"
}

for suite in $suites; do
    echo "== Bare $suite (minbase with libgl1 and libegl1)"
    make_chroot "$suite" "$chroot_dir" "$work/$suite-minbase-gl.tar.gz" "$mirror" libgl1,libegl1
    # The X server's socket, as a desktop session has it.
    mkdir -p "$chroot_dir/tmp/.X11-unix"
    mount --bind /tmp/.X11-unix "$chroot_dir/tmp/.X11-unix"
    mkdir -p -m 1777 "$chroot_dir/tmp/runtime"
    # (libbz2 and, on Debian 13, libcrypto are part of the base system; the package's own are the
    # ones loaded, as the library check below shows.)
    for lib in libQt6Core.so.6 libSDL2-2.0.so.0 libSDL2_mixer-2.0.so.0 libfontconfig.so.1 libfreetype.so.6; do
        if chroot "$chroot_dir" sh -c "ldconfig -p | grep -q $lib"; then
            echo "FAIL: $lib is on the bare system"
            exit 1
        fi
    done
    echo "no Qt, SDL, fontconfig or freetype library on the system;" \
        "$(chroot "$chroot_dir" sh -c 'ls /usr/share/fonts 2>/dev/null | wc -l') font folders"

    cp "$package" "$chroot_dir/tmp/$name"
    chmod 755 "$chroot_dir/tmp/$name"
    mkdir -p "$chroot_dir/tmp/demo"
    cp -r "$demo/3ds" "$demo/steam" "$chroot_dir/tmp/demo/"
    rm -rf "$chroot_dir/tmp/demo/steam/VELDRFRPATCH"
    # A user's own folder, and a read-only one that holds the package.
    mkdir -p "$chroot_dir/home/player" "$chroot_dir/opt/corvane"
    chown 1000:1000 "$chroot_dir/home/player" "$chroot_dir/tmp/demo" -R
    cp "$package" "$chroot_dir/opt/corvane/$name"
    mount --bind "$chroot_dir/opt/corvane" "$chroot_dir/opt/corvane"
    mount -o remount,bind,ro "$chroot_dir/opt/corvane"
    touch "$chroot_dir/tmp/before"
    sleep 1

    echo "-- first start (unpacks) and second start, as root"
    for run in first second; do
        start=$(now)
        in_chroot root "/tmp/$name" corvane-patch --version
        echo "$run start: $(since "$start") s"
    done
    [[ $(ls "$chroot_dir/root/.cache/corvane-patcher" | wc -l) -eq 1 ]] ||
        { echo "FAIL: more than one unpacked tree"; exit 1; }
    tree=/root/.cache/corvane-patcher/$(ls "$chroot_dir/root/.cache/corvane-patcher")
    echo "unpacked into $tree ($(du -sm "$chroot_dir$tree" | cut -f1) MiB)"

    echo "-- corvane-patch, 3DS and Steam demo patches, as root"
    in_chroot root sh -c "cd /tmp/demo/3ds && mkdir -p /tmp/out && /tmp/$name corvane-patch apply demo_3ds.qzpatch --game original_game.cia --dlc original_dlc.cia --output /tmp/out"
    # Under the name corvane-patch, through a link to the package.
    ln -sf "/tmp/$name" "$chroot_dir/tmp/corvane-patch"
    in_chroot root sh -c "cd / && /tmp/corvane-patch apply /tmp/demo/steam/demo_steam.qzpatch --steam /tmp/demo/steam/installation"
    # The output names are the catalogue's "gamename" and "dlcname".
    cmp "$chroot_dir/tmp/out/jeu_patche.cia" "$demo/3ds/translated_game.cia" && echo "jeu_patche.cia is translated_game.cia"
    cmp "$chroot_dir/tmp/out/dlc_patche.cia" "$demo/3ds/translated_dlc.cia" && echo "dlc_patche.cia is translated_dlc.cia"
    [[ $(ls "$chroot_dir/tmp/out" | wc -l) -eq 2 ]] || { echo "FAIL: /tmp/out holds $(ls "$chroot_dir/tmp/out")"; exit 1; }
    diff -r "$chroot_dir/tmp/demo/steam/VELDRFRPATCH" "$demo/steam/translated" && echo "VELDRFRPATCH is the translated installation"

    echo "-- the window, as root (unpacked already)"
    check_window root "/tmp/$name" "$suite-root"
    check_libraries "$tree" "$(cat "$work/library-path")"

    echo "-- the window on Wayland, as root"
    mkdir -p "$chroot_dir/tmp/wayland"
    mount --bind "$wayland_runtime" "$chroot_dir/tmp/wayland"
    chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 HOME=/root XDG_RUNTIME_DIR=/tmp/wayland \
        WAYLAND_DISPLAY=wayland-check QT_QPA_PLATFORM=wayland SDL_AUDIODRIVER=dummy "/tmp/$name" \
        > "$work/patcher-wayland.out" 2> "$work/patcher-wayland.err" &
    pid=$!
    # The window is up once the toolkit has loaded its Wayland platform and drawn a frame.
    for _ in $(seq 150); do
        grep -q 'platforms/libqwayland' "/proc/$pid/maps" 2> /dev/null && break
        kill -0 $pid 2> /dev/null || break
        sleep 0.1
    done
    grep -q "$tree/lib/qt6/plugins/platforms/libqwayland" "/proc/$pid/maps" 2> /dev/null ||
        { echo "FAIL: the package's Wayland platform did not load"; cat "$work/patcher-wayland.err"; exit 1; }
    sleep 2
    rm -f "$work"/wayland-screenshot-*.png
    (cd "$work" && XDG_RUNTIME_DIR=$wayland_runtime WAYLAND_DISPLAY=wayland-check weston-screenshooter)
    mv "$work"/wayland-screenshot-*.png "$work/window_$suite-wayland.png"
    kill -0 $pid 2> /dev/null || { echo "FAIL: the window ended"; cat "$work/patcher-wayland.err"; exit 1; }
    kill -TERM $pid
    wait $pid || true
    echo "the window ran on the package's Wayland platform (screenshot window_$suite-wayland.png)"
    if [[ -s "$work/patcher-wayland.err" ]]; then
        echo "its standard error:"
        cat "$work/patcher-wayland.err"
    fi
    umount "$chroot_dir/tmp/wayland"

    echo "-- as a user who is not root, the package in a read-only folder"
    if in_chroot player sh -c "touch /opt/corvane/x" 2> /dev/null; then
        echo "FAIL: /opt/corvane is writable"
        exit 1
    fi
    # The user's first start: the window, unpacking first.
    check_window player "/opt/corvane/$name" "$suite-player"
    rm -rf "$chroot_dir/tmp/demo/steam/VELDRFRPATCH"
    in_chroot player sh -c "mkdir -p /home/player/out && /opt/corvane/$name corvane-patch apply --quiet /tmp/demo/3ds/demo_3ds.qzpatch --game /tmp/demo/3ds/original_game.cia --output /home/player/out && /opt/corvane/$name corvane-patch apply --quiet /tmp/demo/steam/demo_steam.qzpatch --steam /tmp/demo/steam/installation"
    cmp "$chroot_dir"/home/player/out/*.cia "$demo/3ds/translated_game.cia" && echo "the user's 3DS output is translated_game.cia"
    diff -r "$chroot_dir/tmp/demo/steam/VELDRFRPATCH" "$demo/steam/translated" && echo "the user's VELDRFRPATCH is the translated installation"
    # Once cached, a start of corvane-patch costs this.
    start=$(now)
    in_chroot player "/opt/corvane/$name" corvane-patch --version > /dev/null
    echo "cached start of corvane-patch --version: $(since "$start") s"

    echo "-- what was written"
    written=$(chroot "$chroot_dir" find / -xdev -newer /tmp/before -not -path '/root/.cache/*' \
        -not -path '/home/player/.cache/*' -not -path '/tmp/out*' -not -path '/home/player/out*' \
        -not -path '/tmp/demo/steam/VELDRFRPATCH*' -not -path '/tmp/runtime*' -not -path '/tmp/corvane-patch' \
        -not -path /tmp/.X11-unix -not -path '/tmp/wayland*' \
        -not -path /root/.cache -not -path /home/player/.cache -not -path /tmp -not -path /tmp/demo/steam \
        -not -path /home/player -not -path /root | sort)
    if [[ -n "$written" ]]; then
        echo "FAIL: written outside the cache folder and the outputs:"
        echo "$written"
        exit 1
    fi
    echo "nothing outside the cache folders ($(ls "$chroot_dir/home/player/.cache")) and the outputs"

    remove_chroot "$chroot_dir"
done
echo "== All checks passed"
