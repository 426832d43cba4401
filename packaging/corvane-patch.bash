# Bash completion for corvane-patch: its commands, each command's options, and the kind of file or
# folder an option takes.

_corvane_patch_files()
{
    # Files whose name ends in $1, and folders to walk into.
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -X "!*$1" -- "$cur") $(compgen -d -- "$cur"))
    compopt -o filenames 2>/dev/null
}

_corvane_patch_folders()
{
    local IFS=$'\n'
    COMPREPLY=($(compgen -d -- "$cur"))
    compopt -o filenames 2>/dev/null
}

_corvane_patch()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="make3ds makesteam inspect apply"
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "$commands help --help --version" -- "$cur"))
        return
    fi

    local command=${COMP_WORDS[1]} options
    case $command in
        make3ds)
            options="--original-game --translated-game --original-dlc --translated-dlc --settings
                     --output --chat-link --forum-link --threads --force --quiet" ;;
        makesteam)
            options="--original --translated --output --threads --force --quiet" ;;
        inspect)
            options="--settings" ;;
        apply)
            options="--game --dlc --output --steam --settings --catalogue --threads --quiet" ;;
        help)
            ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            return ;;
        *)
            return ;;
    esac

    # The value of the option before the cursor.
    case $prev in
        --original-game | --translated-game | --original-dlc | --translated-dlc | --game | --dlc)
            _corvane_patch_files .cia
            return ;;
        --settings)
            _corvane_patch_files .ini
            return ;;
        --catalogue)
            _corvane_patch_files .json
            return ;;
        --output)
            # The patch that make3ds and makesteam write; the folder that apply writes into.
            if [[ $command == apply ]]; then
                _corvane_patch_folders
            else
                _corvane_patch_files .qzpatch
            fi
            return ;;
        --original | --translated | --steam)
            _corvane_patch_folders
            return ;;
        --chat-link | --forum-link | --threads)
            return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
    elif [[ $command == inspect || $command == apply ]]; then
        _corvane_patch_files .qzpatch
    fi
}

complete -F _corvane_patch corvane-patch
