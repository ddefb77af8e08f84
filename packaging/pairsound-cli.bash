# bash completion for pairsound-cli. A new command adds one line to each table.

# The options of each command (every command also takes -h and --help).
declare -gA _pairsound_cli_options=(
    [compare]="--step --tolerance --no-byte-compare --no-robust --json"
    [info]="--json"
    [waveform]="-o --output --width --height"
    [index]="--db --prune --compact --threads --json"
    [find]="--db --same-speed --json"
    [duplicates]="--db --json"
)
# The options that take a value: what to offer for it ("file", or nothing for a number).
declare -gA _pairsound_cli_values=(
    [--step]="" [--tolerance]=""
    [-o]="file" [--output]="file" [--width]="" [--height]=""
    [--db]="file" [--threads]=""
)
# The tool's own options, before the command.
_pairsound_cli_tool_options="-h --help --version"

_pairsound_cli()
{
    local cur prev words cword
    _init_completion -s || return

    local command="" i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} != -* ]]; then
            command=${words[i]}
            break
        fi
    done
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "${!_pairsound_cli_options[*]} $_pairsound_cli_tool_options" -- "$cur"))
        return
    fi

    # The value of an option, also after "=" (--step=32): _init_completion -s splits it off.
    if [[ -v "_pairsound_cli_values[$prev]" ]]; then
        [[ ${_pairsound_cli_values[$prev]} == file ]] && _filedir
        return
    fi
    if [[ $cur == -* && ${_pairsound_cli_options[$command]+set} ]]; then
        COMPREPLY=($(compgen -W "${_pairsound_cli_options[$command]} -h --help" -- "$cur"))
        return
    fi
    _filedir
}
complete -F _pairsound_cli pairsound-cli
