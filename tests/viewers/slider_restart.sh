#!/bin/sh
# The real program under Xvfb: the chart slider's stored position is read at start, applied to the
# slider (brought into 7..25) and written back when the main window is closed by its close box,
# so it survives a restart. Nothing here navigates, so no page is ever asked for.
# Usage: slider_restart.sh KORVEX X_CLOSE_WINDOW
set -eu
. "$(dirname "$0")/../lib/x_session.sh"
korvex=$1
close_window=$2

scratch_work
home_in "$work"
settings="$XDG_CONFIG_HOME/HacTPOUKU.ini"

own_display "$work" || { echo "Xvfb did not start"; exit 1; }

# bytes FILE: the file's bytes as decimal numbers.
bytes() { od -An -tu1 -v "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }

# run: starts the program, closes its main window by the close box, waits for it to end.
run() {
    "$korvex" >"$work/out.txt" 2>&1 &
    pid=$!
    deadline=$(($(date +%s) + 20))
    while :; do
        window=$(xdotool search --onlyvisible --name '^Korvex\. ' 2>/dev/null | head -n 1 || true)
        [ -n "$window" ] && break
        kill -0 "$pid" 2>/dev/null || { echo "korvex ended early:"; cat "$work/out.txt"; exit 1; }
        [ "$(date +%s)" -lt "$deadline" ] || { echo "no main window"; kill "$pid"; exit 1; }
        sleep 0.1
    done
    "$close_window" "$window"
    deadline=$(($(date +%s) + 20))
    while kill -0 "$pid" 2>/dev/null; do
        [ "$(date +%s)" -lt "$deadline" ] || { echo "korvex did not end on close"; kill "$pid"; exit 1; }
        sleep 0.1
    done
    wait "$pid" || { echo "korvex failed:"; cat "$work/out.txt"; exit 1; }
}

expect() {
    actual=$(bytes "$settings")
    if [ "$actual" != "$1" ]; then
        echo "FAIL $2: stored bytes '$actual', expected '$1'"
        exit 1
    fi
    echo "ok $2"
}

run
expect "25 0 0 0" "first start without the file stores the slider's own 25"

printf '\014\000\000\000\143\143' >"$settings" # 12, then bytes the next write drops
run
expect "12 0 0 0" "a stored 12 is applied and written back alone"
run
expect "12 0 0 0" "the position survives another restart"

printf '\003\000\000\000' >"$settings"
run
expect "7 0 0 0" "a stored 3 is brought to the slider's 7"

printf '\100\000\000\000' >"$settings"
run
expect "25 0 0 0" "a stored 64 is brought to the slider's 25"
