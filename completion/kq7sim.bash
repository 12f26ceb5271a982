# bash completion for kq7sim: its options (read from `kq7sim --help` of the kq7sim being
# completed), files for those that take one, and after -- a command line of its own.

_kq7sim() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local program=${COMP_WORDS[0]} line i

    # After "--" the rest is a command, completed as that command would be.
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            if declare -F _command_offset >/dev/null; then
                _command_offset $((i + 1))
            elif ((COMP_CWORD == i + 1)); then
                COMPREPLY=($(compgen -c -- "$cur"))
            else
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            return
        fi
    done

    local -a options=() takes_value=() takes_file=()
    while IFS= read -r line; do
        [[ $line =~ ^\ +((-[a-zA-Z]),\ )?(--[a-z0-9-]+)(\ ([A-Z_=]+))? ]] || continue
        options+=(${BASH_REMATCH[2]} "${BASH_REMATCH[3]}")
        [[ -n ${BASH_REMATCH[5]} ]] && takes_value+=(${BASH_REMATCH[2]} "${BASH_REMATCH[3]}")
        [[ ${BASH_REMATCH[5]} == FILE ]] && takes_file+=(${BASH_REMATCH[2]} "${BASH_REMATCH[3]}")
    done < <("${program/#\~/$HOME}" --help 2>/dev/null)

    if [[ " ${takes_file[*]} " == *" $prev "* ]]; then
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
    elif [[ " ${takes_value[*]} " == *" $prev "* ]]; then
        COMPREPLY=()
    else
        COMPREPLY=($(compgen -W "${options[*]} --" -- "$cur"))
    fi
}
complete -F _kq7sim kq7sim
