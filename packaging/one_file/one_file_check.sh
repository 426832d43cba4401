#!/usr/bin/env bash
# Checks the one-file package's packer and launcher on a small tree whose two programs are
# scripts that print what they were given: which program a start runs, the unpacked tree, the
# single unpacking, the cache folder, and damaged packages.
# one_file_check.sh PACK LAUNCHER WORK_FOLDER
set -euo pipefail
pack=$1 launcher=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The tree: both programs, files of several sizes and modes (one larger than the buffers), an
# empty file, a nested folder with an accent in its name, and a link.
mkdir -p tree/bin tree/share/corvane-patcher/resources/UI/été tree/lib
for program in corvane-patcher corvane-patch; do
    cat > "tree/bin/$program" <<EOF
#!/bin/sh
echo "$program \$#:\$*"
echo "QT_PLUGIN_PATH=\${QT_PLUGIN_PATH-unset} FONTCONFIG_FILE=\${FONTCONFIG_FILE-unset} LD_LIBRARY_PATH=\${LD_LIBRARY_PATH-unset}"
EOF
    chmod 755 "tree/bin/$program"
done
head -c 3000000 /dev/urandom > tree/lib/big.so
chmod 644 tree/lib/big.so
echo '{"patchtitle": "x"}' > "tree/share/corvane-patcher/resources/UI/été/msg.json"
chmod 600 "tree/share/corvane-patcher/resources/UI/été/msg.json"
: > tree/share/empty
ln -s big.so tree/lib/big.so.1
# Fallback libraries: one that every system has (left to the system) and one that none has.
mkdir -p tree/lib/fallback/libc.so.6 tree/lib/fallback/libnowhere-corvane.so.1
: > tree/lib/fallback/libc.so.6/libc.so.6
: > tree/lib/fallback/libnowhere-corvane.so.1/libnowhere-corvane.so.1

"$pack" "$launcher" tree package
chmod 755 package
export XDG_CACHE_HOME=$work/cache
unset QT_QPA_PLATFORM_PLUGIN_PATH

# Which program a start runs, with which arguments, in which environment.
ln -s package corvane-patch
while IFS='|' read -r command expected; do
    got=$(QT_PLUGIN_PATH=/elsewhere sh -c "$command" < /dev/null | sed -n 1p)
    [[ "$got" == "$expected" ]] || fail "$command gave \"$got\", not \"$expected\""
done <<'EOF'
./package|corvane-patcher 0:
./package jeu.qzpatch|corvane-patcher 1:jeu.qzpatch
./package corvane-patch apply --quiet x|corvane-patch 3:apply --quiet x
./package apply corvane-patch|corvane-patcher 2:apply corvane-patch
./corvane-patch inspect 'a b'|corvane-patch 2:inspect a b
EOF
trees=("$work"/cache/corvane-patcher/*)
[[ ${#trees[@]} -eq 1 ]] || fail "the cache holds ${trees[*]}, not one tree"
tree=${trees[0]}
env_line=$(QT_PLUGIN_PATH=/elsewhere LD_LIBRARY_PATH=/mine ./package | tail -1)
[[ "$env_line" == "QT_PLUGIN_PATH=unset FONTCONFIG_FILE=$tree/etc/fonts/fonts.conf LD_LIBRARY_PATH=$tree/lib/fallback/libnowhere-corvane.so.1:/mine" ]] ||
    fail "environment: $env_line"
[[ $(basename "$tree") == [0-9]*.[0-9]*-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]* ]] || fail "tree named $tree"

# The unpacked tree is the packed one: bytes, permission bits, the link.
diff -r tree "$tree" > /dev/null || fail "the unpacked tree differs from the packed one"
for f in bin/corvane-patch lib/big.so "share/corvane-patcher/resources/UI/été/msg.json" share/empty; do
    [[ $(stat -c %a "tree/$f") == $(stat -c %a "$tree/$f") ]] || fail "$f has mode $(stat -c %a "$tree/$f")"
done
[[ $(readlink "$tree/lib/big.so.1") == big.so ]] || fail "the link points to $(readlink "$tree/lib/big.so.1")"

# A later start uses the tree as it is: nothing is unpacked again.
rm "$tree/share/empty"
./package > /dev/null
[[ ! -e "$tree/share/empty" ]] || fail "a second start unpacked again"

# Two first starts at once agree on one tree and leave no temporary folder.
rm -rf cache
./package > one.out &
./package > two.out &
wait
[[ $(sed -n 1p one.out) == "corvane-patcher 0:" && $(sed -n 1p two.out) == "corvane-patcher 0:" ]] ||
    fail "two starts at once: $(cat one.out two.out)"
[[ $(ls -A cache/corvane-patcher | wc -l) -eq 1 ]] || fail "two starts left $(ls -A cache/corvane-patcher)"

# Another package's contents get their own tree; without XDG_CACHE_HOME the cache is ~/.cache.
echo changed > tree/share/empty
"$pack" "$launcher" tree package2
chmod 755 package2
./package2 > /dev/null
[[ $(ls cache/corvane-patcher | wc -l) -eq 2 ]] || fail "a changed package reused the tree"
mkdir home
(unset XDG_CACHE_HOME && HOME=$work/home ./package > /dev/null)
[[ -x $(echo home/.cache/corvane-patcher/*/bin/corvane-patcher) ]] || fail "no tree under HOME/.cache"

# Damaged packages end with a message and leave no tree or temporary folder behind: a tree cut
# short, damaged bytes, no tree at all, and trees whose records name a path outside the folder.
read -r _ offset size key < <(tail -c 127 package)
trailer() { printf '%-127s\n' "$(printf '\nCORVANE-TREE %s %s %s' "$1" "$2" "$3")"; }
{ head -c "$((offset + size / 2))" package; trailer "$offset" "$((size / 2))" "$key"; } > cut
cp package flipped
printf '\xff\xff\xff\xff' | dd of=flipped bs=1 seek=$((offset + 1000)) conv=notrunc status=none
cp "$launcher" bare
# A record: type, mode (u32 LE), path length (u32 LE), path, size (u64 LE) and no contents.
record() { printf "$1"'\xa4\x01\x00\x00'"\\x$(printf %02x ${#2})"'\x00\x00\x00%s\x00\x00\x00\x00\x00\x00\x00\x00' "$2"; }
for bad in ../outside /absolute a/../../outside; do
    letters=${bad//[^a-z]/}
    name=escape${letters:0:3}
    { record d a; record f "$bad"; record e ""; } | zstd -q -c > "$name.zst"
    { cat "$launcher" "$name.zst"; trailer "$(stat -c %s "$launcher")" "$(stat -c %s "$name.zst")" "$key"; } > "$name"
done
chmod 755 cut flipped bare escape*
while IFS='|' read -r file message; do
    rm -rf cache
    if ./$file > out 2> err; then
        fail "$file started"
    fi
    grep -qF "$message" err || fail "$file: $(cat err)"
    [[ -z "$(ls -A cache/corvane-patcher 2> /dev/null)" ]] || fail "$file left $(ls -A cache/corvane-patcher)"
done <<'EOF'
cut|the package is damaged: its tree ends early
flipped|the package is damaged
bare|the package is damaged
escapeout|the package is damaged: a path leaves its folder
escapeabs|the package is damaged: a path leaves its folder
escapeaou|the package is damaged: a path leaves its folder
EOF
[[ ! -e "$work/outside" && ! -e /absolute && ! -e "$work/cache/outside" ]] || fail "a record wrote outside its folder"

[[ $failures -eq 0 ]] && echo "one-file package: all checks passed"
exit $((failures > 0))
