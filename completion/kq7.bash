# SPDX-License-Identifier: MIT
# bash completion for kq7's programs. One file, installed under each program's name (where
# bash-completion looks for a command's completion), registering all of them:
#   kq7ctl     options, then PORT (or find, then ports; or a command, the port in KQ7_PORT),
#              then commands and, at each operand, its values or its name and range; a file
#              after -f; after watch its readings, then PERIOD's range, then watch again;
#   kq7sim     options, files for those that take one, and after -- a command line of its own;
#   kq7d, kq7hwtest, kq7pwm
#              options, files for those that take a path, readings for those that take
#              READING=PERIOD (kq7d's --poll), then PORT.
# PORT offers the serial devices and the sockets of the kq7d's that listen first (not one a
# kq7d left behind when it died), then the files and folders here.
# Options, commands and operands are read from the --help of the program being completed, so
# that this file never lists them itself.

# The Unix sockets a program listens on, from /proc/net/unix (flags 00010000): each as it was
# bound, which is a bare name for a socket bound inside its folder, as kq7d binds its own.
_kq7_listening() {
    local num refs protocol flags type state inode path
    while IFS=$' \t' read -r num refs protocol flags type state inode path; do
        [[ $flags == 00010000 && -n $path && $path != @* ]] && printf '%s\n' "$path"
    done </proc/net/unix 2>/dev/null
}

# The ports most likely meant: serial devices, then the daemon's sockets that a kq7d listens on.
# A socket file whose kq7d has died stays behind until the next kq7d replaces it: it is passed
# over. Without /proc/net/unix, every socket file is offered.
_kq7_ports() {
    local cur=$1 p
    local -A live=()
    local listening=
    if [[ -r /proc/net/unix ]]; then
        listening=1
        while IFS= read -r p; do live[$p]=1; done < <(_kq7_listening)
    fi
    for p in /dev/ttyAMA* /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/serial* /dev/serial/by-id/*; do
        [[ -e $p && $p == "$cur"* ]] || continue
        # The kernel makes a ttyS node for every UART its driver might find: type 0 has none.
        [[ $p == /dev/ttyS* && $(cat "/sys/class/tty/${p#/dev/}/type" 2>/dev/null) == 0 ]] &&
            continue
        printf '%s\n' "$p"
    done
    for p in /run/kq7/*.sock "${XDG_RUNTIME_DIR:-/nonexistent}"/kq7-*.sock; do
        [[ -S $p && $p == "$cur"* ]] || continue
        [[ -z $listening || -n ${live[$p]-} || -n ${live[${p##*/}]-} ]] && printf '%s\n' "$p"
    done
}

# The readings a program's help names ("READING pins, pin/N, a2d/CHANNEL or counter", "--poll
# READING=PERIOD ... a2d/CHANNEL, pins or counter") that begin with cur: a numbered one as its
# name and slash (a2d/), waiting for its number, and once numbered as typed; each followed by
# suffix (= for READING=PERIOD). Fills COMPREPLY.
_kq7_readings() {
    local help=$1 cur=$2 suffix=${3-} line list item
    local -a found=()
    local word='[a-z0-9]+(/[A-Z]+)?'
    while IFS= read -r line; do
        [[ $line == *READING* && $line =~ ($word,\ )+$word\ or\ $word ]] || continue
        list=${BASH_REMATCH[0]}
        [[ $list == */* ]] || continue
        list=${list//,/}
        for item in ${list// or / }; do
            if [[ $item == */* ]]; then
                item=${item%%/*}/
                [[ $cur =~ ^${item}[0-9]+$ ]] && item=$cur
            fi
            [[ $item == */ ]] || item+=$suffix
            [[ $item == "$cur"* ]] && found+=("$item")
        done
        break
    done <<<"$help"
    COMPREPLY=("${found[@]}")
    # Only a finished word takes a space after it.
    [[ ${#found[@]} -eq 1 && ${found[0]} != */ && -z $suffix ]] || compopt -o nospace 2>/dev/null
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

# The options in a program's help: the lines that begin with a dash, their first column.
# Sets _kq7_options (every name), _kq7_takes_value and, of those, _kq7_takes_file (FILE or PATH)
# and _kq7_takes_reading (READING=PERIOD): the caller's locals of those names, by bash's dynamic
# scope.
_kq7_read_options() {
    local help=$1 line
    _kq7_options=() _kq7_takes_value=() _kq7_takes_file=() _kq7_takes_reading=()
    while IFS= read -r line; do
        [[ $line =~ ^\ +((-[a-zA-Z]),\ )?(--[a-z0-9-]+)(\ ([A-Z_=]+))? ]] || continue
        _kq7_options+=(${BASH_REMATCH[2]} "${BASH_REMATCH[3]}")
        [[ -n ${BASH_REMATCH[5]} ]] && _kq7_takes_value+=(${BASH_REMATCH[2]} "${BASH_REMATCH[3]}")
        [[ ${BASH_REMATCH[5]} == READING=PERIOD ]] &&
            _kq7_takes_reading+=(${BASH_REMATCH[2]} "${BASH_REMATCH[3]}")
        [[ ${BASH_REMATCH[5]} == FILE || ${BASH_REMATCH[5]} == PATH ]] &&
            _kq7_takes_file+=(${BASH_REMATCH[2]} "${BASH_REMATCH[3]}")
    done <<<"$help"
}

# Whether word is one of the rest.
_kq7_in() {
    local word=$1 w
    shift
    for w; do [[ $w == "$word" ]] && return 0; done
    return 1
}

# Completes an option's value when prev takes one: true when it did.
_kq7_complete_value() {
    local prev=$1 cur=$2 IFS=$'\n'
    if _kq7_in "$prev" "${_kq7_takes_file[@]}"; then
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null # outside a completion (a test) there is none to set
    elif _kq7_in "$prev" "${_kq7_takes_value[@]}"; then
        COMPREPLY=()
    else
        return 1
    fi
    return 0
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
    local program=${COMP_WORDS[0]} help line i word
    local -a _kq7_options _kq7_takes_value _kq7_takes_file _kq7_takes_reading

    help=$("${program/#\~/$HOME}" --help 2>/dev/null) || return
    _kq7_read_options "$help"
    # The commands: "  name OPERAND..." under "Commands:", then each operand's range.
    local -A operands=() ranges=()
    local in_commands= name ops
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

    # Walk the words before the cursor: options, PORT, then commands with their operands. find
    # in PORT's place takes ports after it; a command there begins the commands (no PORT). A
    # list that begins with watch is watches alone: watch READING PERIOD, again and again.
    local port_seen= command= ops_left=() begun= watch_left=-1
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -z $port_seen ]]; then
            if [[ $word == -f ]]; then
                # A script among the options: its commands come first, so no watch after.
                ((i++))
                begun=1
                continue
            elif [[ $word == watch || -n ${operands[$word]+known} ]]; then
                port_seen=1 # and on to the command below
            elif [[ $word == -* ]]; then
                _kq7_in "$word" "${_kq7_takes_value[@]}" && ((i++))
                [[ $word == -h || $word == --help ]] && return
                continue
            elif [[ $word == find ]]; then
                _kq7_complete_port "$cur"
                return
            else
                port_seen=1
                continue
            fi
        fi
        if ((watch_left > 0)); then
            ((watch_left--))
            continue
        fi
        if [[ $word == watch && (-z $begun || $watch_left -eq 0) ]]; then
            begun=1 watch_left=2
            continue
        fi
        ((watch_left == 0)) && return # only watches follow a watch
        begun=1
        # A script among the commands: -f FILE.
        if [[ $word == -f ]]; then
            ((i++))
            ops_left=()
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
        if [[ $prev == -f ]]; then
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2>/dev/null
            return
        fi
        _kq7_complete_value "$prev" "$cur" && return
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "${_kq7_options[*]}" -- "$cur"))
        else
            _kq7_complete_port "$cur"
            [[ -n $cur && find == "$cur"* ]] && COMPREPLY=(find "${COMPREPLY[@]}")
        fi
        return
    fi
    if ((watch_left == 2)); then
        _kq7_readings "$help" "$cur"
        return
    elif ((watch_left == 1)); then
        [[ -z $cur && $help =~ PERIOD\ \(([0-9]+[a-z]+\.\.[0-9]+[a-z]+) ]] &&
            COMPREPLY=(PERIOD "${BASH_REMATCH[1]}")
        return
    elif ((watch_left == 0)); then
        COMPREPLY=($(compgen -W watch -- "$cur"))
        return
    fi
    if [[ $prev == -f ]]; then
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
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
    # The list's first word may be watch too, when the help names it.
    local first=
    [[ -z $begun && $help == *" watch READING PERIOD"* ]] && first=watch
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$(printf '%s\n' "${!operands[@]}" $first | sort)" -- "$cur"))
}

_kq7sim() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local program=${COMP_WORDS[0]} i
    local -a _kq7_options _kq7_takes_value _kq7_takes_file _kq7_takes_reading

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
    _kq7_read_options "$("${program/#\~/$HOME}" --help 2>/dev/null)"
    _kq7_complete_value "$prev" "$cur" && return
    COMPREPLY=($(compgen -W "${_kq7_options[*]} --" -- "$cur"))
}

# Programs of options and one PORT. kq7pwm has no options: it would take --help for its port.
_kq7_port_program() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local program=${COMP_WORDS[0]} i ports=0
    local -a _kq7_options=() _kq7_takes_value=() _kq7_takes_file=() _kq7_takes_reading=()
    local help=
    [[ ${program##*/} == kq7pwm ]] || help=$("${program/#\~/$HOME}" --help 2>/dev/null)
    _kq7_read_options "$help"
    if _kq7_in "$prev" "${_kq7_takes_reading[@]}"; then
        _kq7_readings "$help" "$cur" =
        return
    fi
    _kq7_complete_value "$prev" "$cur" && return
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "${_kq7_options[*]}" -- "$cur"))
        return
    fi
    for ((i = 1; i < COMP_CWORD; i++)); do
        if _kq7_in "${COMP_WORDS[i]}" "${_kq7_takes_value[@]}"; then
            ((i++))
        elif [[ ${COMP_WORDS[i]} != -* ]]; then
            ((ports++))
        fi
    done
    ((ports == 0)) && _kq7_complete_port "$cur"
}

complete -F _kq7ctl kq7ctl
complete -F _kq7sim kq7sim
complete -F _kq7_port_program kq7pwm kq7d kq7hwtest
