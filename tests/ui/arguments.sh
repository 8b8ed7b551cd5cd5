#!/usr/bin/env bash
# The window program's arguments answered in the terminal: --help and --version print and end
# without a display, without the instance guard and without telling a running copy anything;
# a wrong argument is a usage error.
# Usage: arguments.sh path/to/korvex VERSION
set -uo pipefail

exe=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# No display at all: a program that tried to open a window would fail instead of answering.
unset DISPLAY WAYLAND_DISPLAY
# English texts unless a case asks for Russian.
export LC_ALL=C
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
failed=0
fail() { echo "not ok - $*"; failed=1; }

# run ARG...: sets out, err and rc.
run() {
    timeout 30 "$exe" "$@" >"$work/out" 2>"$work/err"
    rc=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
}

run --version
[ "$rc" -eq 0 ] && [ "$out" = "korvex $version" ] && [ -z "$err" ] ||
    fail "--version: exit $rc, out '$out', err '$err'"

run --help
[ "$rc" -eq 0 ] && [ -z "$err" ] || fail "--help: exit $rc, err '$err'"
[ "$(echo "$out" | head -n1)" = "Usage: korvex [options]" ] || fail "--help opens with the usage line: '$out'"
for option in --minimized --help --version; do
    echo "$out" | grep -q -- "^ *$option " || fail "--help lists $option: '$out'"
done
usage=$out

# Neither left a lock or a socket behind: the guard was never taken.
[ -z "$(ls -A "$XDG_RUNTIME_DIR")" ] || fail "--help and --version touch the runtime folder: $(ls -A "$XDG_RUNTIME_DIR")"
[ ! -e "$XDG_CONFIG_HOME" ] && [ ! -e "$XDG_DATA_HOME" ] || fail "--help and --version write settings or history"

# Qt's own options, in the forms Qt reads, pass our parser (and reach QApplication) in any place.
for args in "-style fusion" "-style=fusion" "--style fusion" "--style=fusion" "-stylesheet a.qss" \
    "-stylesheet=a.qss" "-platform offscreen" "--platform offscreen" "-platformpluginpath nowhere" \
    "-platformtheme qt6ct" "-plugin evdevtouch" "-qwindowgeometry 640x480+0+0" "--qwindowgeometry 1x1" \
    "-qwindowtitle T" "-qwindowicon i.png" "-geometry 1x1" "-title T" "-icon i.png" "-reverse" "--reverse" \
    "-session s1" "-widgetcount" "-testability" "-qmljsdebugger=port:1" "-display :9" "-name n" \
    "-visual 33" "-ncols 16" "-cmap" "-im x" "-inputstyle root" "-sync" "-nograb" "-dograb" \
    "--minimized -reverse -style fusion" "-style --bogus"; do
    # shellcheck disable=SC2086
    run $args --version
    [ "$rc" -eq 0 ] && [ "$out" = "korvex $version" ] || fail "'$args --version': exit $rc, out '$out', err '$err'"
done
run -platform offscreen --help
[ "$rc" -eq 0 ] && [ "$out" = "$usage" ] || fail "'-platform offscreen --help': exit $rc, err '$err'"

# Wrong arguments: one line naming the fault, then the usage, all on stderr; exit 64.
# Qt's options are refused in forms Qt does not read, or without their value.
for args in "--bogus" "--minimized --bogus" "stray" "--version=2" "-style" "--version -platform" \
    "-platform=offscreen" "-reversed" "-qmljsdebugger" "-style fusion stray"; do
    # shellcheck disable=SC2086
    run $args
    [ "$rc" -eq 64 ] && [ -z "$out" ] || fail "'$args': exit $rc, out '$out'"
    first=$(echo "$err" | head -n1)
    case $first in
    "korvex: "*) ;;
    *) fail "'$args': the first line names the program: '$first'" ;;
    esac
    [ "$(echo "$err" | tail -n +2)" = "$usage" ] || fail "'$args': the usage follows the error: '$err'"
done

# A Qt option in a form Qt does not read is named, with the form it does read.
run -platform=xcb
[ "$(echo "$err" | head -n1)" = "korvex: option '-platform=xcb': Qt takes its value after a space, as '-platform xcb'." ] ||
    fail "'-platform=xcb' names the option: '$err'"
run -reverse=1
[ "$(echo "$err" | head -n1)" = "korvex: option '-reverse' takes no value." ] || fail "'-reverse=1': '$err'"
run -reversed
[ "$(echo "$err" | head -n1)" = "korvex: unknown option '-reversed'." ] || fail "'-reversed': '$err'"

# Under a Russian locale (LC_ALL, else LC_MESSAGES, else LANG) the help and the errors are Russian.
for locale in "LC_ALL= LC_MESSAGES= LANG=ru_RU.UTF-8" "LC_ALL= LC_MESSAGES=ru_RU.UTF-8 LANG=C" "LC_ALL=ru_RU.UTF-8"; do
    # shellcheck disable=SC2086
    out=$(env $locale "$exe" --help 2>"$work/err")
    [ "$(echo "$out" | head -n1)" = "Использование: korvex [параметры]" ] || fail "$locale --help: '$out'"
    for option in --minimized --help --version; do
        echo "$out" | grep -q -- "^ *$option " || fail "$locale --help lists $option: '$out'"
    done
    echo "$out" | grep -q "Options\|Show this" && fail "$locale --help has English left: '$out'"
done
russian=$(LC_ALL= LC_MESSAGES= LANG=ru_RU.UTF-8 "$exe" --help)
LC_ALL= LC_MESSAGES= LANG=ru_RU.UTF-8 timeout 30 "$exe" -platform=xcb >"$work/out" 2>"$work/err"
rc=$?
[ "$rc" -eq 64 ] && [ "$(head -n1 "$work/err")" = "korvex: параметр «-platform=xcb»: Qt принимает значение через пробел: «-platform xcb»." ] &&
    [ "$(tail -n +2 "$work/err")" = "$russian" ] || fail "Russian '-platform=xcb': exit $rc, '$(cat "$work/err")'"
LC_ALL= LC_MESSAGES=en_US.UTF-8 LANG=ru_RU.UTF-8 timeout 30 "$exe" --help >"$work/out"
[ "$(cat "$work/out")" = "$usage" ] || fail "LC_MESSAGES=en_US before LANG=ru_RU: '$(cat "$work/out")'"

[ $failed -eq 0 ] && echo "ok --help, --version and wrong arguments answer in the terminal"
exit $failed
