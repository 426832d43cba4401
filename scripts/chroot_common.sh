# Bare Debian systems for the package checks (sourced by check-deb.sh and check-package.sh):
# a debootstrap minbase, kept as a tarball between runs, unpacked anew for every check.

# become_root "$0" "$@": goes on as root, through sudo when started as another user (debootstrap,
# chroot and mount need root). The settings of the environment named below go along.
become_root()
{
    [[ $(id -u) -eq 0 ]] && return 0
    if ! command -v sudo > /dev/null; then
        echo "$(basename "$1"): run it as root (debootstrap, chroot and mount need it)" >&2
        exit 1
    fi
    exec sudo --preserve-env=MIRROR,SUITES,BUILD,JOBS "$@"
}

# Every mount under a folder, innermost first.
mounts_under()
{
    awk -v dir="$1" '$2 == dir || index($2, dir "/") == 1 {print $2}' /proc/mounts | sort -r
}

unmount_all()
{
    local m
    for m in $(mounts_under "$1"); do
        umount "$m" 2>/dev/null || umount -l "$m"
    done
}

remove_chroot()
{
    unmount_all "$1"
    if [[ -n "$(mounts_under "$1")" ]]; then
        echo "$1 still has mounts; not removing it" >&2
        exit 1
    fi
    rm -rf --one-file-system "$1"
}

# make_chroot SUITE FOLDER CACHE_TARBALL MIRROR [PACKAGES]: a fresh minbase of SUITE in FOLDER,
# with PACKAGES (comma-separated) added by debootstrap, from the tarball when there is one.
make_chroot()
{
    local suite=$1 dir=$2 cache=$3 mirror=$4 include=${5:-}
    remove_chroot "$dir"
    if [[ ! -f "$cache" ]]; then
        debootstrap --variant=minbase ${include:+--include="$include"} "$suite" "$dir" "$mirror" \
            > "$cache.log" 2>&1 || { tail -20 "$cache.log"; exit 1; }
        tar -C "$dir" -czf "$cache.part" . && mv "$cache.part" "$cache"
        echo "made $(basename "$cache") from $mirror"
    else
        mkdir -p "$dir"
        tar -C "$dir" -xzf "$cache"
        echo "unpacked $(basename "$cache")"
    fi
    # No service starts inside the chroot.
    printf '#!/bin/sh\nexit 101\n' > "$dir/usr/sbin/policy-rc.d"
    chmod +x "$dir/usr/sbin/policy-rc.d"
    mount -t proc proc "$dir/proc"
    mount -t sysfs sysfs "$dir/sys"
    mount --bind /dev "$dir/dev"
}
