#!/usr/bin/env bash
# Builds the one-file package build/package/corvane-patcher-<version>-x86_64: the window and
# corvane-patch, their settings and resources, and every library they need except the C library
# and the graphics driver (libGL, libEGL), taken from this Debian system's packages, behind a small
# launcher that unpacks them once into the user's cache folder (packaging/one_file/).
#   ./scripts/make-package.sh            (BUILD=<folder> for another build folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/package}
jobs=${JOBS:-$(nproc)}
"$root/scripts/install-deps.sh"

work=$build/one_file
tree=$work/tree
qt_plugins=/usr/lib/x86_64-linux-gnu/qt6/plugins

echo "== Building the programs"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DWERROR=ON > /dev/null
cmake --build "$build" -j "$jobs"
rm -rf "$work"
mkdir -p "$work"
# The installed programs with their settings and resources (bin/, share/corvane-patcher/); the
# desktop's files (menu entry, icons, manual page) belong to an installation, not to the package.
cmake --install "$build" --prefix "$tree" --strip > "$work/install.log"
rm -rf "$tree"/share/{applications,metainfo,mime,icons,man,bash-completion}
version=$("$tree/bin/corvane-patch" --version | awk '{print $2}')
package=$build/corvane-patcher-$version-x86_64

echo "== Qt's plugins, translation and the font"
# The platforms of X11 and Wayland desktops with what they load; offscreen for headless use.
# No platform theme: the window keeps Qt's own French file dialogs everywhere.
mkdir -p "$tree/lib/qt6/plugins"
for dir in platforms xcbglintegrations platforminputcontexts wayland-decoration-client \
    wayland-graphics-integration-client wayland-shell-integration; do
    cp -r "$qt_plugins/$dir" "$tree/lib/qt6/plugins/"
done
rm -f "$tree"/lib/qt6/plugins/platforms/{libqeglfs,libqlinuxfb,libqminimal,libqminimalegl,libqvkkhrdisplay,libqvnc}.so
# The keyboard descriptions that a Wayland session needs, for systems without them.
mkdir -p "$tree/share/X11"
cp -rL /usr/share/X11/xkb "$tree/share/X11/"
mkdir -p "$tree/share/qt6/translations"
cp /usr/share/qt6/translations/qtbase_fr.qm "$tree/share/qt6/translations/"
cat > "$tree/bin/qt.conf" <<'EOF'
[Paths]
Prefix=..
Plugins=lib/qt6/plugins
Translations=share/qt6/translations
EOF
mkdir -p "$tree/share/corvane-patcher/fonts"
cp /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf \
    "$tree/share/corvane-patcher/fonts/"
# Fontconfig's settings: the system's where it has them (fonts for characters the package's font
# lacks), its cache in the user's cache folder, and the rendering that the window was designed
# with (Debian's defaults: greyscale antialiasing, slight hinting).
mkdir -p "$tree/etc/fonts"
cat > "$tree/etc/fonts/fonts.conf" <<'EOF'
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <cachedir prefix="xdg">fontconfig</cachedir>
  <match target="font">
    <edit name="antialias" mode="assign"><bool>true</bool></edit>
    <edit name="hinting" mode="assign"><bool>true</bool></edit>
    <edit name="hintstyle" mode="assign"><const>hintslight</const></edit>
    <edit name="autohint" mode="assign"><bool>false</bool></edit>
    <edit name="rgba" mode="assign"><const>none</const></edit>
    <edit name="lcdfilter" mode="assign"><const>lcddefault</const></edit>
  </match>
</fontconfig>
EOF

echo "== Libraries"
# Left to the system: the C library, and the graphics driver with its dispatch libraries.
# (libOpenGL, the dispatch of OpenGL without GLX, is not always there with them: it is bundled.)
system_library='^(ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6|libmvec\.so\.1|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|libresolv\.so\.2|libutil\.so\.1|libanl\.so\.1|libGL\.so\.1|libEGL\.so\.1|libGLX\.so\.0|libGLdispatch\.so\.0)$'
# Used only where the system has none (or an older C++ runtime): the launcher chooses.
fallback_library='^(libgbm\.so\.1|libdrm\.so\.2|libwayland-(client|cursor|egl|server)\.so\.[0-9]+)$'
mkdir -p "$tree/lib/fallback/cxx"
elf_files() { find "$tree" -type f \( -name '*.so*' -o -perm -u+x \) -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print; }
declare -A taken=()
changed=1
while [[ $changed -eq 1 ]]; do
    changed=0
    while read -r name path; do
        [[ -n "${taken[$name]:-}" || "$name" =~ $system_library ]] && continue
        [[ "$path" == /* ]] || { echo "make-package.sh: $name not found on this system" >&2; exit 1; }
        case $name in
            libstdc++.so.6 | libgcc_s.so.1) cp -L "$path" "$tree/lib/fallback/cxx/$name" ;;
            *)
                if [[ "$name" =~ $fallback_library ]]; then
                    mkdir -p "$tree/lib/fallback/$name"
                    cp -L "$path" "$tree/lib/fallback/$name/$name"
                else
                    cp -L "$path" "$tree/lib/$name"
                fi
                ;;
        esac
        taken[$name]=$path
        changed=1
    done < <(elf_files | xargs -r ldd 2>/dev/null | awk '$2 == "=>" {print $1, $3}' | sort -u)
done
# SDL2_mixer's decoders, which it opens by name when a sound needs them.
for lib in $(strings "${taken[libSDL2_mixer-2.0.so.0]}" | grep -E '^lib[A-Za-z0-9_+-]+\.so\.[0-9]+$' | sort -u); do
    [[ -n "${taken[$lib]:-}" || "$lib" =~ $system_library ]] && continue
    path=$(ldconfig -p | awk -v n="$lib" '$1 == n && /x86-64/ {print $NF; exit}')
    [[ -n "$path" ]] && cp -L "$path" "$tree/lib/$lib" && taken[$lib]=$path && echo "  decoder $lib"
done
echo "${#taken[@]} libraries"

# Every file finds the libraries of the package first, from where it lies.
while read -r file; do
    case ${file#"$tree"/} in
        bin/*) runpath='$ORIGIN/../lib' ;;
        lib/qt6/plugins/*) runpath='$ORIGIN/../../..' ;;
        lib/fallback/*) runpath='$ORIGIN/../..' ;;
        lib/*) runpath='$ORIGIN' ;;
        *) continue ;;
    esac
    chmod u+w "$file"
    patchelf --set-rpath "$runpath" "$file"
done < <(elf_files)

# The licences of what is bundled, from the Debian packages it comes from.
mkdir -p "$tree/share/doc"
for path in "${taken[@]}" /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf /usr/share/X11/xkb/rules/evdev "$qt_plugins/platforms/libqxcb.so" \
    "$qt_plugins/platforms/libqwayland-generic.so"; do
    dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path"
done | cut -d: -f1 | sort -u | while read -r pkg; do
    mkdir -p "$tree/share/doc/$pkg"
    cp "/usr/share/doc/$pkg/copyright" "$tree/share/doc/$pkg/" 2>/dev/null || true
done
cp "$root/packaging/debian_copyright" "$tree/share/doc/corvane-patcher.copyright"

echo "== The package"
glibc=$(elf_files | xargs objdump -T 2>/dev/null | grep -o 'GLIBC_2\.[0-9]*' | sort -t. -k2 -n -u | tail -1)
strip -o "$work/launcher" "$build/packaging/one_file/one_file_launcher"
"$build/packaging/one_file/one_file_pack" "$work/launcher" "$tree" "$package.part"
chmod 755 "$package.part"
mv "$package.part" "$package"
echo "$package: $(stat -c %s "$package") bytes ($(du -sb "$tree" | cut -f1) bytes unpacked; needs $glibc or later)"
