# SPDX-License-Identifier: GPL-3.0-or-later
# bash completion for keyfern-cli
_keyfern_cli_paths() {
    # Vault entries as the program lists them for scripts: "path<TAB>format", folders end in "/".
    local IFS=$'\n'
    COMPREPLY+=($(compgen -W "$(keyfern-cli "${_kf_global[@]}" ls 2>/dev/null | cut -f1)" -- "$cur"))
    compopt -o nospace 2>/dev/null
    local i
    for i in "${!COMPREPLY[@]}"; do
        [[ ${COMPREPLY[i]} == */ ]] || COMPREPLY[i]+=" "
    done
}

_keyfern_cli_contacts() {
    local IFS=$'\n'
    COMPREPLY+=($(compgen -W "$(keyfern-cli "${_kf_global[@]}" ls recipients 2>/dev/null | cut -f1 \
        | sed -n 's|^recipients/\(.*\)\.txt$|\1|p')" -- "$cur"))
}

_keyfern_cli() {
    local cur prev words cword
    _init_completion || return
    local commands="ls show insert generate edit rm mv cp find grep recipients share revoke contacts upgrade audit init otp import"
    local globals="--vault --identity --gnupg --passphrase-fd --help --version"

    # The command word and the global options given before it.
    local i cmd="" cmdat=0
    _kf_global=()
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --vault|--identity|--gnupg|--passphrase-fd) _kf_global+=("${words[i]}" "${words[i+1]}"); ((i++)) ;;
            -*) ;;
            *) cmd=${words[i]}; cmdat=$i; break ;;
        esac
    done

    case $prev in
        --vault|--gnupg) _filedir -d; return ;;
        --identity) _filedir; return ;;
        --passphrase-fd|--line|-n|--secret|--digits|--period|--counter) return ;;
        --algorithm) COMPREPLY=($(compgen -W "SHA1 SHA256 SHA512" -- "$cur")); return ;;
        --qr) [[ ${words[cmdat+1]} == add ]] && { _filedir '@(png|PNG|jpg|JPG|jpeg|JPEG)'; return; } ;;
        --format) COMPREPLY=($(compgen -W "kdbx keepass-xml keepassxc-csv bitwarden-json bitwarden-csv 1pux 1password-csv chrome-csv firefox-csv pass passage" -- "$cur")); return ;;
        --on-clash) COMPREPLY=($(compgen -W "skip rename replace" -- "$cur")); return ;;
        --key-file|--age-identity) _filedir; return ;;
        --into) _keyfern_cli_paths; return ;;
        --to) _keyfern_cli_contacts; return ;;
    esac

    if [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W "$commands $globals" -- "$cur"))
        return
    fi

    local opts=""
    case $cmd in
        ls) opts="--json" ;;
        show) opts="--line --clip" ;;
        insert) opts="--multiline --force" ;;
        generate) opts="--no-symbols --symbols --clip --in-place --force" ;;
        rm) opts="-r --recursive" ;;
        mv|cp) opts="--force" ;;
        grep) opts="-i --ignore-case -F --fixed-strings" ;;
        upgrade) opts="--all --force" ;;
        contacts) opts="add rm" ;;
        otp) case ${words[cmdat+1]} in
                 add) opts="--secret --digits --period --algorithm --counter --qr --force" ;;
                 uri) opts="--qr" ;;
                 *) opts="--clip" ;;
             esac ;;
        import) opts="--format --into --dry-run --yes --on-clash --to --key-file --no-password --age-identity --delete-source" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts $globals" -- "$cur"))
        return
    fi
    local n=$((cword - cmdat))
    case $cmd in
        ls|show|insert|generate|edit|rm|mv|cp|recipients|upgrade) _keyfern_cli_paths ;;
        share) ((n == 1)) && _keyfern_cli_paths || _keyfern_cli_contacts ;;
        revoke) ((n == 1)) && _keyfern_cli_contacts || _keyfern_cli_paths ;;
        contacts) ((n == 1)) && COMPREPLY=($(compgen -W "add rm" -- "$cur"))
                  [[ ${words[cmdat+1]} == rm && n == 2 ]] && _keyfern_cli_contacts ;;
        init|import) _filedir ;;
        otp) if ((n == 1)); then
                 COMPREPLY=($(compgen -W "add uri" -- "$cur"))
                 _keyfern_cli_paths
             elif [[ ${words[cmdat+1]} == add || ${words[cmdat+1]} == uri ]] && ((n == 2)); then
                 _keyfern_cli_paths
             fi ;;
    esac
}
complete -F _keyfern_cli keyfern-cli
