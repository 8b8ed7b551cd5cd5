#!/bin/bash
# The bash completion of korvex-cli: what it offers after each typed line.
# Usage: completion_test.sh COMPLETION_FILE
set -u
source "$1"
failed=0

# expect LINE OFFERED: LINE is what was typed ("|" marks an empty word being completed at the end),
# OFFERED the words the completion must offer, in order, or "" for none.
expect() {
    local line=$1 offered=$2
    read -r -a COMP_WORDS <<<"${line%|}"
    [[ $line == *"|" ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _korvex_cli
    if [[ "${COMPREPLY[*]}" != "$offered" ]]; then
        echo "FAIL '$line': offered '${COMPREPLY[*]}', expected '$offered'"
        failed=1
    fi
}

expect "korvex-cli |" "status id nick watch history --help --version"
expect "korvex-cli st" "status"
expect "korvex-cli h" "history"
expect "korvex-cli --" "--help --version"
expect "korvex-cli --site-host |" ""
expect "korvex-cli --site-host korvex.localhost:18631 w" "watch"
expect "korvex-cli status --" "--json --help --version"
expect "korvex-cli status --j" "--json"
expect "korvex-cli status |" ""
expect "korvex-cli status Иван |" ""
expect "korvex-cli watch --" "--every --rounds --help --version"
expect "korvex-cli watch --every |" ""
expect "korvex-cli watch --every 60 --r" "--rounds"
expect "korvex-cli watch --rounds 2 --every 60 --" "--every --rounds --help --version"
expect "korvex-cli history --" "--periods --usual --help --version"
expect "korvex-cli history --p" "--periods"
expect "korvex-cli history --u" "--usual"
expect "korvex-cli --v" "--version"
expect "korvex-cli id --j" ""
expect "korvex-cli --site-host h status --j" "--json"

[ $failed -eq 0 ] && echo "ok the completion offers the commands and each command's options"
exit $failed
