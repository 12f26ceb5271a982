# bash completion for kq7ctl: options, then PORT (serial devices and kq7d sockets first, then
# files), then commands and, at each operand, its values or its name and range.
#
# The commands and their operands are read from `kq7ctl --help` of the kq7ctl being completed,
# so that this file never lists them itself.

# The ports most likely meant: serial devices, then the daemon's sockets.
_kq7_ports() {
    local cur=$1 p
    for p in /dev/ttyAMA* /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/serial* /dev/serial/by-id/* \
             /run/kq7/*.sock "${XDG_RUNTIME_DIR:-/nonexistent}"/kq7-*.sock; do
        [[ -e $p && $p == "$cur"* ]] && printf '%s\n' "$p"
    done
}

# Fills COMPREPLY with the likely ports first, then the files and folders matching cur.
_kq7_complete_port() {
    local cur=$1 IFS=$'\n' p
    local -A seen=()
    COMPREPLY=()
    for p in $(_kq7_ports "$cur") $(compgen -f -- "$cur"); do
        [[ -n ${seen[$p]-} ]] && continue
        seen[$p]=1
        COMPREPLY+=("$p")
    done
    compopt -o filenames -o nosort 2>/dev/null
}

# What one operand may be: its values when there are few (0..7, 1, 2, 4 or 8), else its name and
# range as two words, which bash lists without putting either on the line.
_kq7ctl_operand() {
    local name=$1 range=$2 cur=$3 lo hi
    if [[ $range =~ ^(-?[0-9]+)\.\.(-?[0-9]+)$ ]]; then
        lo=${BASH_REMATCH[1]} hi=${BASH_REMATCH[2]}
        if ((hi - lo < 16)); then
            COMPREPLY=($(compgen -W "$(seq "$lo" "$hi")" -- "$cur"))
            return
        fi
    elif [[ $range =~ ^[0-9]+(,\ [0-9]+)*\ or\ [0-9]+$ ]]; then
        COMPREPLY=($(compgen -W "${range//[,or]/ }" -- "$cur"))
        return
    fi
    [[ -z $cur ]] && COMPREPLY=("$name" "${range:-number}")
}

_kq7ctl() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local program=${COMP_WORDS[0]} help line i

    help=$("${program/#\~/$HOME}" --help 2>/dev/null) || return
    # The options: the help's lines that begin with a dash, their first column.
    local -a options=() takes_value=()
    while IFS= read -r line; do
        [[ $line =~ ^\ +((-[a-zA-Z]),\ )?(--[a-z0-9-]+)(\ ([A-Z_=]+))? ]] || continue
        options+=(${BASH_REMATCH[2]} "${BASH_REMATCH[3]}")
        [[ -n ${BASH_REMATCH[5]} ]] && takes_value+=(${BASH_REMATCH[2]} "${BASH_REMATCH[3]}")
    done <<<"$help"
    # The commands: "  name OPERAND..." under "Commands:", then each operand's range.
    local -A operands=() ranges=()
    local in_commands= name ops word
    while IFS= read -r line; do
        [[ $line == Commands:* ]] && { in_commands=1; continue; }
        [[ -n $in_commands && $line =~ ^\ \ ([a-z][a-z0-9]*)((\ \[?[A-Z]+\]?)*) ]] || continue
        name=${BASH_REMATCH[1]} ops=${BASH_REMATCH[2]# }
        operands[$name]=$ops
        for word in $ops; do
            word=${word//[\[\]]/}
            [[ $line =~ [\ ,]$word\ (-?[0-9]+\.\.-?[0-9]+|[0-9]+(,\ [0-9]+)*\ or\ [0-9]+) ]] &&
                ranges[$name.$word]=${BASH_REMATCH[1]}
        done
    done <<<"$help"

    # Walk the words before the cursor: options, PORT, then commands with their operands.
    local port_seen= command= ops_left=() optional=
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -z $port_seen ]]; then
            if [[ $word == -* ]]; then
                [[ " ${takes_value[*]} " == *" $word "* ]] && ((i++))
                [[ $word == -h || $word == --help ]] && return
            else
                port_seen=1
            fi
            continue
        fi
        if ((${#ops_left[@]} > 0)); then
            # An optional operand ([ARG]) is taken when a number stands there.
            if [[ ${ops_left[0]} == \[* && ! $word =~ ^-?(0x)?[0-9a-fA-F]+$ ]]; then
                ops_left=()
            else
                ops_left=("${ops_left[@]:1}")
                continue
            fi
        fi
        # An unknown word makes the rest of the line a guess: offer nothing.
        [[ -n ${operands[$word]+known} ]] || return
        command=$word
        read -ra ops_left <<<"${operands[$word]}"
    done

    if [[ -z $port_seen ]]; then
        if [[ " ${takes_value[*]} " == *" $prev "* ]]; then
            COMPREPLY=()
        elif [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "${options[*]}" -- "$cur"))
        else
            _kq7_complete_port "$cur"
        fi
        return
    fi
    if ((${#ops_left[@]} > 0)); then
        local next=${ops_left[0]//[\[\]]/}
        _kq7ctl_operand "$next" "${ranges[$command.$next]-}" "$cur"
        # After an optional operand's place, a new command may stand there too.
        [[ ${ops_left[0]} == \[* && ${#COMPREPLY[@]} -eq 0 ]] &&
            COMPREPLY=($(compgen -W "${!operands[*]}" -- "$cur"))
        return
    fi
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$(printf '%s\n' "${!operands[@]}" | sort)" -- "$cur"))
}
complete -F _kq7ctl kq7ctl
