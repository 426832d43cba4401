#!/usr/bin/env bash
# Checks the bash completion against the program itself: the commands that "corvane-patch --help"
# lists, and for each command the options that "corvane-patch <command> --help" lists, are exactly
# what the completion offers; an option's value is completed with the right kind of file.
# Usage: completion_check.sh <corvane-patch> <completion script>
set -euo pipefail
program=$1
source "$2"

failures=0
# Completion offered for the words given, the cursor on the last one.
complete_words()
{
    COMP_WORDS=(corvane-patch "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _corvane_patch
    printf '%s\n' "${COMPREPLY[@]}" | sort
}
expect()
{
    local what=$1 expected=$2 got=$3
    if [[ "$expected" != "$got" ]]; then
        echo "FAIL: $what"
        diff <(echo "$expected") <(echo "$got") || true
        failures=$((failures + 1))
    fi
}

commands=$("$program" --help | sed -n '/^Commands:/,/^$/p' | awk '/^  [a-z0-9]/ {print $1}' | sort)
[[ -n "$commands" ]] || { echo "FAIL: no commands in $program --help"; exit 1; }
expect "commands" "$(printf '%s\n' $commands --help --version help | sort)" "$(complete_words '')"
expect "commands after help" "$commands" "$(complete_words help '')"

for command in $commands; do
    options=$("$program" "$command" --help | awk '/^  --[a-z]/ {print $1}' | sort)
    [[ -n "$options" ]] || { echo "FAIL: no options in $program $command --help"; failures=$((failures + 1)); }
    expect "options of $command" "$(printf '%s\n' $options --help | sort)" "$(complete_words "$command" --)"
    # An option that --help shows with a VALUE has its value completed, never another option; one
    # shown bare (a flag) is followed by the next option.
    while read -r option value; do
        if [[ -n "$value" ]]; then
            expect "$command $option takes a value" "" "$(complete_words "$command" "$option" --)"
        else
            expect "$command $option is a flag" "$(printf '%s\n' $options --help | sort)" \
                "$(complete_words "$command" "$option" --)"
        fi
    done < <("$program" "$command" --help | awk '/^  --[a-z]/ {print $1, ($2 ~ /^[A-Z]+$/ ? $2 : "")}')
done

# Values: files of the right kind, and folders to walk into.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir dossier
touch jeu.cia release.ini msg.json patch.qzpatch notes.txt
expect "apply --game" "$(printf '%s\n' dossier jeu.cia)" "$(complete_words apply x --game '')"
expect "make3ds --settings" "$(printf '%s\n' dossier release.ini)" "$(complete_words make3ds --settings '')"
expect "apply --catalogue" "$(printf '%s\n' dossier msg.json)" "$(complete_words apply x --catalogue '')"
expect "make3ds --output" "$(printf '%s\n' dossier patch.qzpatch)" "$(complete_words make3ds --output '')"
expect "apply --output" "dossier" "$(complete_words apply x --output '')"
expect "makesteam --original" "dossier" "$(complete_words makesteam --original '')"
expect "inspect patch" "$(printf '%s\n' dossier patch.qzpatch)" "$(complete_words inspect '')"
expect "makesteam --threads" "" "$(complete_words makesteam --threads '')"
expect "apply after --quiet" "$(printf '%s\n' dossier patch.qzpatch)" "$(complete_words apply --quiet '')"

if ((failures > 0)); then
    echo "$failures completion check(s) failed"
    exit 1
fi
echo "completion matches the commands and options of $program"
