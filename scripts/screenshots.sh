#!/usr/bin/env bash
# Takes the README's screenshots of the patcher under Xvfb: the window before a patch is chosen,
# in 3DS mode, in Steam mode, an error pop-up, the patch dialog, and the pop-up of a Steam copy
# that exists already, on a long Steam path; with the build's demo kit, long paths in the entries,
# the success pop-up, the advice for a patch of another release, and the progress bar of a Steam
# copy of a few GiB. The dialogs are driven with xdotool.
# Usage: scripts/screenshots.sh [build folder]   (default: build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
program=$build/app/corvane-patcher
[[ -x $program ]] || { echo "no program at $program: build it first" >&2; exit 1; }

# A short, familiar folder for the patch files, since the window shows their path.
patchs=/tmp/Téléchargements
[[ -e $patchs ]] && { echo "$patchs exists already" >&2; exit 1; }
# A Steam library as users have it, its game folder patched once already.
steam_home=/tmp/lea
[[ -e $steam_home ]] && { echo "$steam_home exists already" >&2; exit 1; }
work=$(mktemp -d)
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset > /dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work" "$patchs" "$steam_home"' EXIT
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$work/display")
export SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work

# Patch files with nothing but their header: enough for the window to pick its mode.
mkdir -p "$patchs"
printf 'QZP\0\0\001' > "$patchs/corvane-3ds.qzpatch"
printf 'QZP\0\0S' > "$patchs/corvane-steam.qzpatch"
printf 'pas un patch' > "$patchs/notes.qzpatch"
game="$steam_home/.local/share/Steam/steamapps/common/Veldr Chronicles/VELDR"
mkdir -p "$game/nativeDX11x64" "$(dirname "$game")/VELDRFRPATCH"

title=$(sed -n 's/.*"patchtitle": *"\([^"]*\)".*/\1/p' "$root/resources/UI/msg.json")

wait_window() {  # name
    local id
    id=$(timeout 20 xdotool search --sync --onlyvisible --name "^$1\$" 2> /dev/null | head -n1) || true
    [[ -n $id ]] || { echo "no window named '$1'" >&2; exit 1; }
    echo "$id"
}

start() {  # [patch file]
    (cd "$root/resources" && exec "$program" "$@") &
    pid=$!
    window=$(wait_window "$title")
    sleep 0.5
}

stop() {
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
}

# Presses the patch row's "Parcourir" and answers the dialog with `file`.
choose_patch() {  # file
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove $((X + 355)) $((Y + 285)) click 1
    dialog=$(wait_window 'Sélectionnez le patch \(.qzpatch\)')
    sleep 0.5
    eval "$(xdotool getwindowgeometry --shell "$dialog")"
    answer "$dialog" "$1"
}

# Types `path` into the name field of `dialog` and presses Return.
answer() {  # dialog path
    eval "$(xdotool getwindowgeometry --shell "$1")"
    # Without a window manager the keyboard follows the pointer.
    xdotool mousemove $((X + WIDTH / 2)) $((Y + 20))
    # Slowly: typed fast, an accented letter is sometimes lost under Xvfb.
    xdotool type --delay 80 "$2"
    xdotool key Return
    sleep 1
}

# `answer`, then Return again while the dialog titled `title` (a pattern) is still open: its
# completion list may have taken the first one.
answer_until_closed() {  # dialog title path
    answer "$1" "$3"
    for i in $(seq 12); do
        xdotool search --onlyvisible --name "^$2\$" > /dev/null 2>&1 || return 0
        (( i % 4 == 0 )) && xdotool key Return
        sleep 0.5
    done
}

# No window manager draws a frame here: a thin border sets a pop-up or a dialog apart.
shoot_framed() {  # window file
    import -window "$1" "$work/framed.png"
    convert "$work/framed.png" -bordercolor '#8a8a8a' -border 1 "$2"
}

start
import -window "$window" "$root/docs/window_start.png"
stop

start
choose_patch "$patchs/corvane-3ds.qzpatch"
import -window "$window" "$root/docs/window_3ds.png"
stop

start
choose_patch "$patchs/corvane-steam.qzpatch"
import -window "$window" "$root/docs/window_steam.png"
stop

start
choose_patch "$patchs/notes.qzpatch"
popup=$(wait_window Erreur)
sleep 0.5
shoot_framed "$popup" "$root/docs/error_popup.png"
stop

# The patch dialog, in the patch folder: the toolkit's own words are French too.
start
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove $((X + 355)) $((Y + 285)) click 1
dialog=$(wait_window 'Sélectionnez le patch \(.qzpatch\)')
sleep 0.5
answer "$dialog" "$patchs/"
# A click on the list's empty part closes the name field's completion list.
eval "$(xdotool getwindowgeometry --shell "$dialog")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
xdotool mousemove 0 0
sleep 1
shoot_framed "$dialog" "$root/docs/file_dialog.png"
stop

# The Steam patch named on the command line, the game folder chosen, "Appliquer" pressed: the copy
# is there already.
start "$patchs/corvane-steam.qzpatch"
sleep 1
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove $((X + 355)) $((Y + 350)) click 1
chooser=$(wait_window "Sélectionnez le dossier d'installation du jeu")
sleep 0.5
answer "$chooser" "$game"
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove $((X + 140)) $((Y + 520)) click 1
popup=$(wait_window Erreur)
sleep 0.5
shoot_framed "$popup" "$root/docs/folder_exists_popup.png"
stop
# 3DS mode: the base game's "Parcourir" answered with `rom`, the output row's with `folder`.
choose_3ds_inputs() {  # rom folder
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove $((X + 355)) $((Y + 350)) click 1
    dialog=$(wait_window 'Sélectionnez la rom du jeu de base \(.cia\)')
    sleep 0.5
    answer_until_closed "$dialog" 'Sélectionnez la rom du jeu de base \(.cia\)' "$1"
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove $((X + 355)) $((Y + 480)) click 1
    chooser=$(wait_window 'Sélectionnez le dossier où se trouveront vos roms patchées')
    sleep 0.5
    answer_until_closed "$chooser" 'Sélectionnez le dossier où se trouveront vos roms patchées' "$2"
}

# The demo kit's 3DS patch applied through the window: the rom's path shows its end, and the
# success pop-up names the file made.
demo=$build/demo
tool=$build/tools/corvane_patch/corvane-patch
if [[ -f $demo/3ds/demo_3ds.qzpatch && -x $tool ]]; then
    # Long folders, as a user's downloads have them: the entries show the end of each path.
    roms="$steam_home/Téléchargements/Corvane traduction française"
    mkdir -p "$roms/sortie"
    cp "$demo/3ds/demo_3ds.qzpatch" "$demo/3ds/original_game.cia" "$roms/"
    start "$roms/demo_3ds.qzpatch"
    sleep 1
    choose_3ds_inputs "$roms/original_game.cia" "$roms/sortie"
    xdotool mousemove 0 0
    sleep 0.5
    import -window "$window" "$root/docs/window_long_paths.png"
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove $((X + 140)) $((Y + 520)) click 1
    popup=$(wait_window 'Patch réussi!')
    sleep 0.5
    shoot_framed "$popup" "$root/docs/success_popup.png"
    stop

    # A patch made with other release settings: the advice says that it belongs to another release.
    "$tool" make3ds --original-game "$demo/3ds/original_game.cia" --translated-game "$demo/3ds/translated_game.cia" \
        --settings "$work/autre.ini" --output "$roms/autre_version.qzpatch" --quiet \
        --chat-link https://chat.example.org/invitation --forum-link https://forum.example.org/ > /dev/null
    rm -f "$roms/sortie/"*
    start "$roms/autre_version.qzpatch"
    sleep 1
    choose_3ds_inputs "$roms/original_game.cia" "$roms/sortie"
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove $((X + 140)) $((Y + 520)) click 1
    popup=$(wait_window Erreur)
    sleep 0.5
    shoot_framed "$popup" "$root/docs/foreign_patch_popup.png"
    stop

    # A Steam installation of a few GiB being copied: the bar under the logo, the buttons disabled.
    big="$steam_home/Jeux/VELDR"
    mkdir -p "$big/nativeDX11x64"
    cp -r "$demo/steam/installation/." "$big/"
    for i in 1 2 3; do head -c 1G /dev/urandom > "$big/data$i.pak"; done
    sync
    echo 3 > /proc/sys/vm/drop_caches 2> /dev/null || true
    start "$demo/steam/demo_steam.qzpatch"
    sleep 1
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove $((X + 355)) $((Y + 350)) click 1
    chooser=$(wait_window "Sélectionnez le dossier d'installation du jeu")
    sleep 0.5
    answer_until_closed "$chooser" "Sélectionnez le dossier d'installation du jeu" "$big"
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove $((X + 140)) $((Y + 520)) click 1
    sleep 1.2
    import -window "$window" "$root/docs/window_working.png"
    wait_window 'Patch réussi!' > /dev/null
    stop
fi

echo "screenshots in $root/docs"
