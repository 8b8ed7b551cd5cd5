#!/bin/sh
# Every command and option that a program's --help lists has its place in the manual page and,
# when the program has one, in the bash completion, so neither falls behind the program.
# Usage: help_documented.sh PROGRAM MANUAL_PAGE [COMPLETION_FILE]
set -eu
program=$(basename "$1")
help=$(LC_ALL=C "$1" --help)
# The Russian help: the same commands and options, in the same order.
russian=$(LC_ALL=ru_RU.UTF-8 "$1" --help)
manual=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man -l "$2" 2>/dev/null)
completion=$(if [ $# -ge 3 ]; then cat "$3"; fi)
# Commands: the words opening the lines under "Commands:"; options: every --word in the text.
commands=$(echo "$help" | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p' | awk '!seen[$0]++')
options=$(echo "$help" | grep -o -- '--[a-z][a-z-]*' | sort -u)
[ -n "$options" ] || { echo "FAIL no options found in: $help"; exit 1; }
failed=0
[ "$russian" != "$help" ] || { echo "FAIL the help is the same under a Russian locale"; failed=1; }
russian_commands=$(echo "$russian" | sed -n '/^Команды:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p' | awk '!seen[$0]++')
russian_options=$(echo "$russian" | grep -o -- '--[a-z][a-z-]*' | sort -u)
[ "$russian_commands" = "$commands" ] || { echo "FAIL the Russian help's commands:" $russian_commands; failed=1; }
[ "$russian_options" = "$options" ] || { echo "FAIL the Russian help's options:" $russian_options; failed=1; }
for word in $commands $options; do
    case $word in
    --*) pattern="$word" ;;
    *) pattern="$program $word" ;;
    esac
    echo "$manual" | grep -qF -- "$pattern" || { echo "FAIL the manual page has no '$pattern'"; failed=1; }
    if [ $# -ge 3 ]; then
        echo "$completion" | grep -qw -- "$word" || { echo "FAIL the completion has no '$word'"; failed=1; }
    fi
done
[ $failed -eq 0 ] && echo "ok documented:" $commands $options
exit $failed
