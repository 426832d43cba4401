#!/usr/bin/env bash
# Builds the Debian package and tries it on a bare Debian 12: installs it with apt-get in a
# minimal chroot (so its dependencies must resolve from the archive), then runs corvane-patch
# --version, a 3DS apply of the demo kit, and the window under Xvfb from where it is installed.
# Runs as root (debootstrap, chroot, mounts), through sudo when started by another user, and
# needs the Debian mirror ($MIRROR, default deb.debian.org). The bare system is cached in
# build/check-deb/ between runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mirror=${MIRROR:-http://deb.debian.org/debian}
jobs=${JOBS:-$(nproc)}
build=$root/build/deb
work=$root/build/check-deb
chroot_dir=$work/root
cache=$work/bookworm-minbase.tar.gz

source "$root/scripts/chroot_common.sh"
become_root "$0" "$@"
"$root/scripts/install-deps.sh"
trap 'unmount_all "$chroot_dir"' EXIT
mkdir -p "$work"

echo "== Building the package"
rm -f "$build"/corvane-patcher_*.deb
{
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
        cmake --build "$build" -j "$jobs" &&
        (cd "$build" && cpack -G DEB)
} > "$work/build.log" 2>&1 || { tail -30 "$work/build.log"; exit 1; }
deb=$(ls "$build"/corvane-patcher_*.deb)
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
dpkg-deb -I "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Section\|Maintainer\|Installed-Size\|Depends\|Recommends\):/\1:/p'

# The installed tree, as software centres read it: the AppStream data, its menu entry and icon.
unpacked=$work/unpacked
rm -rf "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
appstreamcli validate-tree --no-net "$unpacked"
desktop-file-validate "$unpacked"/usr/share/applications/*.desktop && echo "desktop entry valid"
rm -rf "$unpacked"

# A helper that closes a window as a window manager would, for the window's check below.
cc -O2 -Wall -o "$work/close_window" "$root/packaging/close_window.c" -lX11

echo "== Bare Debian 12"
make_chroot bookworm "$chroot_dir" "$cache" "$mirror"
cat > "$chroot_dir/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
in_chroot() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }

echo "== Installing $(basename "$deb") with apt-get"
cp "$deb" "$chroot_dir/tmp/"
in_chroot apt-get update -qq
# The package with only what it depends on; the databases a desktop builds from its menu entry
# and file type; Xvfb and xdotool for the window's check.
in_chroot env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "/tmp/$(basename "$deb")" shared-mime-info desktop-file-utils xvfb xdotool \
    > "$work/apt.log" 2>&1 || { tail -30 "$work/apt.log"; exit 1; }
echo "$(grep -c '^Setting up' "$work/apt.log" || true) packages set up"
in_chroot sh -c 'dpkg -L corvane-patcher | while read -r f; do [ -f "$f" ] && echo "  $f"; done' |
    grep -v '/resources/'
echo "  and $(in_chroot sh -c 'dpkg -L corvane-patcher | grep -c /resources/.') entries under resources/"

echo "== The file type and the menu entry, as the desktop databases hold them"
# A double-click on a .qzpatch file opens what mimeinfo.cache names for its type.
in_chroot grep -H 'x-corvane-patch' /usr/share/mime/globs2 /usr/share/applications/mimeinfo.cache
in_chroot test -f /usr/share/mime/application/x-corvane-patch.xml

echo "== corvane-patch --version"
in_chroot corvane-patch --version
in_chroot corvane-patcher --version

echo "== 3DS apply of the demo kit"
demo=$chroot_dir/tmp/demo
mkdir -p "$demo"
cp "$build"/demo/3ds/*.cia "$build"/demo/3ds/demo_3ds.qzpatch "$build"/demo/release.ini "$demo/"
in_chroot sh -c 'cd /tmp/demo && mkdir -p /tmp/out && corvane-patch apply demo_3ds.qzpatch --game original_game.cia --output /tmp/out --settings release.ini'
# The settings that ship with the package hold the demo's key: an apply without --settings finds
# them from the program's installed location.
in_chroot sh -c 'cd / && mkdir -p /tmp/out2 && corvane-patch apply /tmp/demo/demo_3ds.qzpatch --game /tmp/demo/original_game.cia --output /tmp/out2'
for out in out out2; do
    patched=("$chroot_dir/tmp/$out"/*.cia)
    if [[ ${#patched[@]} -ne 1 ]] || ! cmp "${patched[0]}" "$demo/translated_game.cia"; then
        echo "FAIL: /tmp/$out does not hold the translated game alone: ${patched[*]}"
        exit 1
    fi
    echo "/tmp/$out/$(basename "${patched[0]}") is translated_game.cia ($(stat -c %s "${patched[0]}") bytes)"
done

echo "== The window under Xvfb"
cp "$work/close_window" "$chroot_dir/tmp/close_window"
cat > "$chroot_dir/tmp/window_check.sh" <<'EOF'
#!/bin/bash
# Starts the installed window on a fresh Xvfb, waits for it, closes it and checks that it ends.
set -u
rm -f /tmp/display
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> /tmp/display 2> /tmp/xvfb.log &
xvfb=$!
patcher=
trap 'kill $patcher $xvfb 2> /dev/null; wait 2> /dev/null' EXIT
for _ in $(seq 100); do [ -s /tmp/display ] && break; sleep 0.1; done
[ -s /tmp/display ] || { echo "FAIL: Xvfb did not start"; cat /tmp/xvfb.log; exit 1; }
export DISPLAY=:$(head -1 /tmp/display)
# As a desktop session sets it.
export XDG_RUNTIME_DIR=/tmp/runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
cd /
SDL_AUDIODRIVER=dummy corvane-patcher > /tmp/patcher.out 2> /tmp/patcher.err &
patcher=$!
window=
for _ in $(seq 300); do
    window=$(xdotool search --onlyvisible --name '^Corvane Patcher' 2> /dev/null | head -1)
    [ -n "$window" ] && break
    kill -0 $patcher 2> /dev/null || break
    sleep 0.1
done
[ -n "$window" ] || { echo "FAIL: no window appeared"; cat /tmp/patcher.err; exit 1; }
echo "window $window \"$(xdotool getwindowname "$window")\", $(xdotool getwindowgeometry "$window" | tail -1 | tr -s ' ')"
/tmp/close_window "$window" || exit 1
for _ in $(seq 100); do kill -0 $patcher 2> /dev/null || break; sleep 0.1; done
if kill -0 $patcher 2> /dev/null; then
    echo "FAIL: the window was asked to close and the program is still running"
    exit 1
fi
status=0
wait $patcher || status=$?
patcher=
echo "closed; corvane-patcher ended with status $status"
[ -s /tmp/patcher.err ] && { echo "its standard error:"; cat /tmp/patcher.err; }
exit $status
EOF
chmod +x "$chroot_dir/tmp/window_check.sh"
in_chroot /tmp/window_check.sh

remove_chroot "$chroot_dir"
echo "== All checks passed"
