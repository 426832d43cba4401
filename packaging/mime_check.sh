#!/usr/bin/env bash
# Builds a MIME database from the file type's description with update-mime-database, as a desktop
# does on installing it, and checks what the database holds: the extension, and a magic rule that
# every given patch file starts with.
# Usage: mime_check.sh <update-mime-database> <description .xml> <patch file>...
set -euo pipefail
update=$1
description=$2
shift 2
type=application/x-corvane-patch

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/mime/packages"
cp "$description" "$work/mime/packages/"
# update-mime-database only warns about a description it cannot read; a warning fails here.
if XDG_DATA_HOME="$work" XDG_DATA_DIRS="$work" "$update" "$work/mime" 2>&1 | grep .; then
    echo "FAIL: update-mime-database complained about $description"
    exit 1
fi

grep -qx "[0-9]*:$type:\*\.qzpatch" "$work/mime/globs2" ||
    { echo "FAIL: no *.qzpatch glob for $type"; cat "$work/mime/globs2"; exit 1; }

# The magic file: a "[priority:type]" line, then ">offset=" with a big-endian 2-byte length and
# the bytes to match.
rule=$(LC_ALL=C grep -a -A1 "^\[[0-9]*:$type\]$" "$work/mime/magic" | tail -n +2 | od -An -tx1 | tr -d ' \n')
[[ "$rule" == 3e303d0004515a50000a ]] ||
    { echo "FAIL: the magic rule of $type is not \"QZP\\0\" at offset 0 (got $rule)"; exit 1; }

for patch in "$@"; do
    head=$(head -c 4 "$patch" | od -An -tx1 | tr -d ' \n')
    [[ "$head" == 515a5000 ]] || { echo "FAIL: $patch starts with $head, which the rule misses"; exit 1; }
done
echo "$type: *.qzpatch and \"QZP\\0\" at offset 0, matching $# patch file(s)"
