#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing the patcher need,
# skipping those already present. Uses apt-get as root, sudo otherwise.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-qpa-plugins qt6-translations-l10n libgl-dev fonts-dejavu-core
    libsdl2-dev libsdl2-mixer-dev libasound2-dev
    libssl-dev openssl libbz2-dev libcli11-dev
    libgtest-dev googletest
    bsdiff time xvfb xauth xdotool x11-utils openbox imagemagick libx11-dev
    desktop-file-utils appstream shared-mime-info help2man dpkg-dev debootstrap lintian
    patchelf qt6-wayland libzstd-dev zstd weston
    btrfs-progs
    xdelta3 zstd lbzip2 bzip2
)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
    apt=(apt-get)
else
    apt=(sudo apt-get)
fi
echo "Installing: ${missing[*]}"
"${apt[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
