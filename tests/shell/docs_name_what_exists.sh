#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README and the guides (doc/*.md) name only what exists: every file and folder of the tree
# they mention, every link and its anchor, every man page, every make target, every -DKQ7_...
# option, and, with --programs, every option of a kq7 program shown in a code block (against the
# program's --help) and every kq7ctl command line shown (run by kq7ctl itself on a port that does
# not exist: it checks the whole line before it opens the port, exit status 2 for a fault).
#   docs_name_what_exists.sh SOURCE_DIR [--programs BIN_DIR [EMULATOR...]]
set -uo pipefail
root=$1
shift
bin=
emulator=()
if [[ ${1:-} == --programs ]]; then
    bin=$(cd "$2" && pwd) || exit 2
    shift 2
    emulator=("$@")
fi
cd "$root" || exit 2
shopt -s nullglob
docs=(README.md doc/*.md)
shopt -u nullglob
problems=0
declare -A checked=() # how many of each kind were checked: none of a kind means a broken check
problem() { # problem FILE LINE MESSAGE
    echo "$1:$2: $3"
    problems=$((problems + 1))
}

# The docs as records, one a line, fields separated by tabs: B FILE LINE LANG TEXT for a line of
# a fenced code block (LANG - for none), I FILE LINE SPAN for an inline code span, L FILE LINE
# TARGET for a link, H FILE LINE TEXT for a heading, T FILE LINE TEXT for any other line.
# An inline span may go on over a line break; it is recorded at the line where it ends.
records=$(awk '
    FNR == 1 { fence = ""; carry = "" }
    fence == "" && /^ *```/ {
        fence = "```"; lang = $0; sub(/^ *```/, "", lang); if (lang == "") lang = "-"; carry = ""; next
    }
    fence != "" && /^ *```/ { fence = ""; next }
    fence != "" { printf "B\t%s\t%d\t%s\t%s\n", FILENAME, FNR, lang, $0; next }
    /^[[:space:]]*$/ { carry = "" }
    {
        if ($0 ~ /^#+ /) { h = $0; sub(/^#+ +/, "", h); printf "H\t%s\t%d\t%s\n", FILENAME, FNR, h }
        printf "T\t%s\t%d\t%s\n", FILENAME, FNR, $0
        rest = (carry == "" ? "" : carry " ") $0
        carry = ""
        while (match(rest, /`[^`]+`/)) {
            printf "I\t%s\t%d\t%s\n", FILENAME, FNR, substr(rest, RSTART + 1, RLENGTH - 2)
            rest = substr(rest, RSTART + RLENGTH)
        }
        if (index(rest, "`")) carry = substr(rest, index(rest, "`"))
        plain = $0
        gsub(/`[^`]*`/, "", plain)
        while (match(plain, /\]\([^) ]+\)/)) {
            printf "L\t%s\t%d\t%s\n", FILENAME, FNR, substr(plain, RSTART + 2, RLENGTH - 3)
            plain = substr(plain, RSTART + RLENGTH)
        }
    }' "${docs[@]}")

# GitHub's anchor for a heading: lower case, no punctuation but - and _, spaces made -.
slug() { tr 'A-Z' 'a-z' <<<"$1" | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'; }
declare -A anchors=()
while IFS=$'\t' read -r kind file line text; do
    [[ $kind == H ]] && anchors["$file#$(slug "$text")"]=1
done <<<"$records"

# The tree's own top-level entries: a path that starts with one of them names a file of the tree.
declare -A tops=()
for entry in * .[!.]*; do
    [[ -e $entry && $entry != .git && $entry != build* && $entry != out ]] && tops[$entry]=1
done

# A path of the tree that a word names, checked to exist (globs matching something).
check_path() { # check_path FILE LINE WORD
    local word=${3#./} first
    [[ $word == */* && $word != /* && $word != *['$%~']* ]] || return 0
    [[ $word =~ ^[A-Za-z0-9_.][A-Za-z0-9_.@+*-]*(/[A-Za-z0-9_.@+*-]+)*/?$ ]] || return 0
    first=${word%%/*}
    if [[ -z ${tops[$first]:-} ]]; then
        # Not under a folder of the tree: only what looks like a source file is its concern.
        [[ $first != build* && $word =~ \.(cpp|c|h|hpp|py|md|scd|cmake|sh|in|bash|gtkw)$ ]] || return 0
    fi
    checked[paths]=$((${checked[paths]:-0} + 1))
    compgen -G "$word" >/dev/null && return 0
    # A placeholder such as doc/NAME.SECTION.scd or BUILD/bin/ names no file.
    [[ $word =~ (^|/)[A-Z][A-Z_]+(\.[A-Z_]+)*(\.[a-z]+)?(/|$) ]] && return 0
    problem "$1" "$2" "'$word' is not in the tree"
}

# Where a line may name a path: its words, split at quotes and shell punctuation too.
path_words() {
    sed -E 's/(^|[[:space:]])#.*$//; s/[][()<>,;=:{}|&`"'\'']+/ /g' <<<"$1"
}

while IFS=$'\t' read -r kind file line a b; do
    case $kind in
        B) [[ $a == text ]] && continue; text=$b ;;
        I) text=$a ;;
        *) continue ;;
    esac
    [[ $text == */* ]] || continue
    read -ra words <<<"$(path_words "$text")"
    for word in "${words[@]}"; do
        check_path "$file" "$line" "$word"
    done
done <<<"$records"

# Links: a file relative to the page, and an anchor that one of its headings makes.
while IFS=$'\t' read -r kind file line target; do
    [[ $kind == L ]] || continue
    [[ $target == http://* || $target == https://* || $target == mailto:* ]] && continue
    checked[links]=$((${checked[links]:-0} + 1))
    path=${target%%#*}
    anchor=
    [[ $target == *#* ]] && anchor=${target#*#}
    if [[ -z $path ]]; then
        linked=$file
    else
        linked=$(dirname "$file")/$path
        linked=$(realpath -m --relative-to=. "$linked")
        [[ -e $linked ]] || { problem "$file" "$line" "the link '$target' leads to no file"; continue; }
    fi
    if [[ -n $anchor && $linked == *.md && -z ${anchors["$linked#$anchor"]:-} ]]; then
        problem "$file" "$line" "the link '$target': $linked has no heading '#$anchor'"
    fi
done <<<"$records"

# Man pages named as NAME(SECTION), NAME a page of doc/ or a program (not a C call such as
# kq7high(8)): the page's source is doc/NAME.SECTION.scd.
while IFS=$'\t' read -r kind file line text; do
    [[ $kind == T && $text =~ kq7[a-z]*\([0-9]\) ]] || continue
    for page in $(grep -oE '\bkq7[a-z]*\([0-9]\)' <<<"$text"); do
        name=${page%%(*}
        section=${page#*(}
        section=${section%)}
        compgen -G "doc/$name.*.scd" >/dev/null || [[ " kq7ctl kq7sim kq7d kq7hwtest kq7pwm " == *" $name "* ]] ||
            continue
        checked[man pages]=$((${checked[man pages]:-0} + 1))
        [[ -f doc/$name.$section.scd ]] || problem "$file" "$line" "there is no man page $page"
    done
done <<<"$records"

# make targets, in code blocks and inline code: the words after "make" that are not VAR=value.
targets=" $(sed -nE 's/^([A-Za-z0-9_.-]+):.*/\1/p' Makefile | grep -v '^\.' | tr '\n' ' ') "
# CMake variables: named in some CMakeLists.txt or cmake/*.cmake of the tree. The programs'
# environment variables (getenv, setenv in their sources) are KQ7_ names too, and no CMake's.
cmake_text=$(cat CMakeLists.txt ./*/CMakeLists.txt ./*/*/CMakeLists.txt ./*/*/*/CMakeLists.txt \
    cmake/*.cmake 2>/dev/null)
environment_names=" $(cat ./*/*.cpp ./*/*/*.cpp 2>/dev/null |
    grep -oE '\b(getenv|setenv)\("KQ7_[A-Z0-9_]+"' | sed -E 's/.*"(.*)"/\1/' | sort -u | tr '\n' ' ') "
while IFS=$'\t' read -r kind file line a b; do
    case $kind in
        B) [[ $a == text ]] && continue; text=$b ;;
        I) text=$a ;;
        *) continue ;;
    esac
    [[ $text == *make* || $text == *KQ7_* ]] || continue
    text=$(sed -E 's/(^|[[:space:]])#.*$//' <<<"$text")
    read -ra w <<<"$text"
    for ((i = 0; i < ${#w[@]}; i++)); do
        [[ ${w[i]} == make ]] || continue
        ((i == 0)) || [[ ${w[i - 1]} =~ ^(sudo|\$|.*;|&&|\|\|)$ ]] || continue
        for ((j = i + 1; j < ${#w[@]}; j++)); do
            [[ ${w[j]} =~ ^(\;|&&|\|\||\|)$ ]] && break
            [[ ${w[j]} == *=* || ${w[j]} == -* ]] && continue
            checked[make targets]=$((${checked[make targets]:-0} + 1))
            [[ $targets == *" ${w[j]%;} "* ]] || problem "$file" "$line" "make has no target '${w[j]%;}'"
            [[ ${w[j]} == *\; ]] && break
        done
    done
    for name in $(grep -oE '(^|-D)KQ7_[A-Z0-9_]+' <<<"$text" | sed 's/^-D//'); do
        [[ $environment_names == *" $name "* ]] && continue
        checked[CMake variables]=$((${checked[CMake variables]:-0} + 1))
        grep -qw -- "$name" <<<"$cmake_text" ||
            problem "$file" "$line" "no CMake file of the tree knows $name"
    done
done <<<"$records"

# The programs' options, from their help: "--trace FILE" takes a value, "-h, --help" does not.
programs=" kq7ctl kq7sim kq7d kq7hwtest kq7pwm "
declare -A option=() takes_value=()
if [[ -n $bin ]]; then
    for p in kq7ctl kq7sim kq7d kq7hwtest; do
        help=$("${emulator[@]}" "$bin/$p" --help 2>&1) || { echo "cannot run $bin/$p --help"; exit 2; }
        while IFS=, read -ra parts; do
            for part in "${parts[@]}"; do
                part=${part# }
                option[$p:${part%% *}]=1
                [[ $part == *" "* ]] && takes_value[$p:${part%% *}]=1
            done
        done < <(grep -E '^ {1,8}-' <<<"$help" | sed -E 's/^ +//; s/  .*//')
    done
    # kq7ctl's scripts: -f FILE, anywhere on its line.
    option[kq7ctl:-f]=1
    takes_value[kq7ctl:-f]=1
    # The words that begin a list of commands rather than name a port: its commands, and -f.
    kq7ctl_commands="-f $("${emulator[@]}" "$bin/kq7ctl" --help 2>&1 |
        awk '/^Commands:/{on = 1; next} on && /^  [a-z]/{print $1}' | tr '\n' ' ')"
fi
fake_port=/nonexistent/kq7-docs-check-port

# The options of PROGRAM in WORDS (its arguments as shown), checked against its help; sets
# consumed to how many words are its own (kq7sim's end at --, where its command begins, and
# kq7ctl's options at its port).
consumed=0
check_options() { # check_options FILE LINE PROGRAM WORD...
    local file=$1 line=$2 p=$3
    shift 3
    local args=("$@") n=0 positional=0 a
    while ((n < ${#args[@]})); do
        a=${args[n]}
        if [[ $a == -- ]]; then
            break
        elif [[ $a == -?* && ! $a =~ ^-[0-9] ]]; then
            checked[program options]=$((${checked[program options]:-0} + 1))
            if [[ -z ${option[$p:${a%%=*}]:-} ]]; then
                problem "$file" "$line" "$p has no option '${a%%=*}'"
            elif [[ -n ${takes_value[$p:${a%%=*}]:-} && $a != *=* ]]; then
                n=$((n + 1))
            fi
        elif [[ $p == kq7ctl ]]; then
            break
        else
            positional=$((positional + 1))
            if [[ $p == kq7sim ]]; then
                problem "$file" "$line" "kq7sim takes no word '$a' (a command goes after --)"
            elif ((positional > 1)); then
                problem "$file" "$line" "$p takes one port, not also '$a'"
            fi
        fi
        n=$((n + 1))
    done
    consumed=$n
}

# kq7ctl's command line as shown, run on a port that is not there: the line must pass its checks
# (status 1, the port not opened), not be refused (status 2). Its scripts become /dev/null. The
# first word after the options is its port, unless it is find (whose paths all become that port,
# so that no real port is ever tried) or a command (the port then comes from KQ7_PORT).
check_kq7ctl_line() { # check_kq7ctl_line FILE LINE OPTION_COUNT WORD...
    local file=$1 line=$2 options=$3
    shift 3
    local args=("${@:1:options}") env=() a out status
    shift "$options"
    (($# > 0)) || return 0 # no port: --help and the like
    if [[ $1 == find ]]; then
        args+=(find "$fake_port")
        set --
    elif [[ " $kq7ctl_commands " == *" $1 "* ]]; then
        env=("KQ7_PORT=$fake_port")
    else
        args+=("$fake_port")
        shift
    fi
    while (($# > 0)); do
        a=$1
        shift
        if [[ $a == -f && $# -gt 0 ]]; then
            [[ $1 == - ]] && args+=(-f -) || args+=(-f /dev/null)
            shift
        else
            args+=("$a")
        fi
    done
    checked[kq7ctl lines]=$((${checked[kq7ctl lines]:-0} + 1))
    out=$(env "${env[@]}" timeout 20 "${emulator[@]}" "$bin/kq7ctl" "${args[@]}" </dev/null 2>&1)
    status=$?
    if ((status != 1)) || [[ $out != *"$fake_port"* ]]; then
        problem "$file" "$line" "kq7ctl ${args[*]}: status $status: $(head -n 1 <<<"$out")"
    fi
}

# The code blocks' shell lines (a console block's after "$ "; an ini block's too, for ExecStart=),
# each cut into simple commands: quotes, comments and redirections away.
if [[ -n $bin ]]; then
    while IFS=$'\t' read -r kind file line lang text; do
        [[ $kind == B ]] || continue
        case $lang in
            - | sh | bash | shell | ini) ;;
            console) [[ $text == '$ '* ]] || continue; text=${text#'$ '} ;;
            *) continue ;;
        esac
        commands=$(sed -E 's/(^|[[:space:]])#.*$//; s/["'\'']//g; s/\$\(|[()]/ /g
            s/[0-9]*(>>?|<)[[:space:]]*[^[:space:]]+//g; s/\|\||&&|[|;&]/\n/g' <<<"$text")
        while read -ra w; do
            for ((i = 0; i < ${#w[@]}; i++)); do
                # VAR=VALUE sets a variable in a shell (KQ7SIM=build/bin/kq7sim), but in an
                # ini block (ExecStart=/usr/bin/kq7d ...) VALUE is the command.
                if [[ ${w[i]} =~ ^[A-Za-z_][A-Za-z0-9_]*=(.*) ]]; then
                    [[ $lang == ini ]] || continue
                    w[i]=${BASH_REMATCH[1]}
                fi
                p=${w[i]##*/}
                [[ $programs == *" $p "* ]] || continue
                rest=("${w[@]:i+1}")
                ((${#rest[@]} > 0)) || continue # named, not run: man kq7ctl
                [[ " ${rest[*]}" == *" ["* ]] && continue # a synopsis
                if [[ $p == kq7pwm ]]; then
                    ((${#rest[@]} == 1)) || problem "$file" "$line" "kq7pwm takes one port"
                    break
                fi
                check_options "$file" "$line" "$p" "${rest[@]}"
                if [[ $p == kq7ctl ]]; then
                    check_kq7ctl_line "$file" "$line" "$consumed" "${rest[@]}"
                    break
                fi
                # kq7sim's command after -- is looked at in turn; the others end the command.
                [[ $p == kq7sim ]] && i=$((i + consumed + 1)) || break
            done
        done <<<"$commands"
    done <<<"$records"
fi

kinds=(paths links "man pages" "make targets" "CMake variables")
[[ -n $bin ]] && kinds+=("program options" "kq7ctl lines")
summary=
for kind in "${kinds[@]}"; do
    ((${checked[$kind]:-0} > 0)) || problem "${docs[0]}" 0 "no $kind found to check: is the check broken?"
    summary+="${summary:+, }${checked[$kind]:-0} $kind"
done
if ((problems > 0)); then
    echo "docs_name_what_exists: $problems problems in ${docs[*]}"
    exit 1
fi
echo "docs_name_what_exists: ${docs[*]}: all exist ($summary)"
