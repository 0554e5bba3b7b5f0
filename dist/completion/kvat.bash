# bash completion for kvat: commands, options, port names from `kvat ports` and file names
# where a command takes a file.

_kvat_ports() {
    # The listing opens no port, so it is safe to run on every completion.
    local json
    json=$("${1:-kvat}" $2 --json ports 2>/dev/null) || return
    grep -o '"name": *"[^"]*"' <<<"$json" | sed 's/^"name": *"//; s/"$//'
}

_kvat() {
    local cur prev words cword
    _init_completion || return

    local global_with_value='-p --port --wait -b --baud --connect-baud --retries --record'
    local global_flags='--no-restore --loop --sim-ports --json -q --quiet -v --verbose --trace -h --help --version'
    local commands='ports info config target read write verify erase option-bytes project
        offline broadcast firmware job demo log'

    # Find the command and its subcommand among the global options, which may come on both sides.
    local i=1 command='' sub='' word
    while [[ $i -lt $cword ]]; do
        word=${words[i]}
        if [[ " $global_with_value " == *" $word "* && ! ($command == offline && $word == --wait) ]]; then
            ((i++))
        elif [[ -z $command && $word != -* ]]; then
            command=$word
        elif [[ -z $sub && $word != -* ]]; then
            sub=$word
            break
        fi
        ((i++))
    done

    case $prev in
    -p | --port)
        # Simulated writers only when the line asks for them, as kvat itself lists them.
        local sim=''
        [[ " ${words[*]} " == *" --sim-ports "* ]] && sim=--sim-ports
        COMPREPLY=($(compgen -W "auto all $(_kvat_ports "${words[0]}" $sim)" -- "$cur"))
        return
        ;;
    -o | --output | --file | --record | --db)
        _filedir
        return
        ;;
    -b | --baud | --connect-baud)
        COMPREPLY=($(compgen -W '9600 19200 38400 57600 115200 230400 460800 921600' -- "$cur"))
        return
        ;;
    --wait)
        # The global --wait takes seconds; offline start's --wait takes nothing.
        [[ $command == offline && $sub == start ]] || return
        ;;
    --format)
        COMPREPLY=($(compgen -W 'csv jsonl' -- "$cur"))
        return
        ;;
    --retries | --timeout | --address | --name | --byte | --word | --reply-timeout | --by | \
        --since | --until | --station | --recipe | --limit)
        return
        ;;
    esac

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$global_with_value $global_flags" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local subs='' options="$global_with_value $global_flags" files=''
    case $command in
    config) subs='get set' ;;
    target)
        subs='connect id'
        [[ $sub == connect ]] && options+=' --timeout'
        ;;
    option-bytes)
        subs='read write'
        [[ $sub == write ]] && options+=' --vendor --user'
        ;;
    project)
        subs='load info'
        [[ $sub == load ]] && options+=' --name' && files=1
        ;;
    offline)
        subs='start status'
        [[ $sub == start ]] && options+=' --timeout'
        ;;
    firmware) subs='run' ;;
    job)
        subs='check run'
        [[ $sub == check || $sub == run ]] && files=1
        [[ $sub == run ]] && options+=' --cycle --db --no-db --serve --serve-token-file --serve-cert --serve-key --shifts'
        ;;
    read) options+=' -o --output' ;;
    write)
        options+=' --address --no-erase --no-verify'
        files=1
        ;;
    verify)
        options+=' --address'
        files=1
        ;;
    broadcast) options+=' --file --byte --word --reply-timeout' ;;
    log)
        subs='yield serial chip failures export'
        options+=' --db'
        case $sub in
        yield) options+=' --by --since --until --station --recipe' ;;
        failures) options+=' --limit --since --until --station --recipe' ;;
        export) options+=' --format -o --output --since --until --station --recipe' ;;
        esac
        ;;
    esac

    if [[ -n $subs && -z $sub && $cur != -* ]]; then
        COMPREPLY=($(compgen -W "$subs" -- "$cur"))
    elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ -n $files ]]; then
        _filedir
    fi
}
complete -F _kvat kvat
