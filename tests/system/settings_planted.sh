#!/bin/sh
# The real program under Xvfb with something other than a file where its settings file belongs: a
# link to a private file of the test's own, a FIFO, a folder. The program starts (the read at its
# first showing neither follows the link nor waits on the FIFO), and closing the main window refuses
# the write with the error box; what was planted, and what the link leads to, stay as they were.
# Usage: settings_planted.sh KORVEX X_CLOSE_WINDOW
set -eu
. "$(dirname "$0")/../lib/x_session.sh"
korvex=$1
close_window=$2

scratch_work
home_in "$work"
settings="$XDG_CONFIG_HOME/HacTPOUKU.ini"
own_display "$work" || fail "Xvfb did not start"

# state: what stands at the settings file's place and in the test's own folder: kinds, modes, inodes,
# sizes, link targets, and the private file's bytes.
state() {
    find "$XDG_CONFIG_HOME" "$work/own" -printf '%p %y %m %i %s %l\n' | sort
    [ ! -f "$work/own/real.ini" ] || od -An -tu1 -v "$work/own/real.ini"
}

# refused NAME: starts the program, closes its main window, closes the error box that follows; the
# program must end well and leave everything as it found it.
refused() {
    before=$(state)
    started=$(date +%s%N)
    "$korvex" >"$work/out.txt" 2>&1 &
    pid=$!
    track "$pid"
    within 20 found '^Korvex\. ' || fail "$1: no main window: $(cat "$work/out.txt")"
    main=$window
    echo "# $1: main window shown after $((($(date +%s%N) - started) / 1000000)) ms"
    ! found '^[Kk]orvex$' || fail "$1: an error box before closing"
    "$close_window" "$main"
    within 20 found '^[Kk]orvex$' || fail "$1: closing showed no error box"
    "$close_window" "$window"
    within 20 is_gone "$pid" || fail "$1: korvex did not end after the error box"
    wait "$pid" || fail "$1: korvex failed: $(cat "$work/out.txt")"
    after=$(state)
    [ "$after" = "$before" ] || fail "$1: changed from
$before
to
$after"
    ok "$1"
}

fresh() {
    rm -rf "$settings" "$work/own"
    mkdir -m 700 "$work/own"
}

fresh
printf '\014\000\000\000' >"$work/own/real.ini"
chmod 600 "$work/own/real.ini"
ln -s "$work/own/real.ini" "$settings"
refused "a link to a private file of the test's own"

fresh
mkfifo -m 600 "$settings"
refused "a FIFO"

fresh
mkdir "$settings"
: >"$settings/inside"
refused "a folder"
