#!/usr/bin/env bash
# The real program ended from outside under its own Xvfb: SIGTERM (a logout), SIGHUP (a closed
# terminal), SIGINT (Ctrl+C) and the display going away each end it as "Выход" does: exit 0, the
# settings file written, the history file closed with no marker of an open file left, so the next
# start finds a clean end.
# Usage: ending_smoke.sh path/to/korvex
set -uo pipefail
. "$(dirname "$0")/../lib/x_session.sh"

exe=$1
need_tools Xvfb xdpyinfo sqlite3 dbus-daemon

scratch_work
home_in "$work"
export XDG_DATA_HOME=$work/data
unset WAYLAND_DISPLAY
private_bus "$work" || fail "dbus-daemon did not start"
own_display "$work" || fail "Xvfb did not start"
settings=$XDG_CONFIG_HOME/HacTPOUKU.ini
history=$XDG_DATA_HOME/korvex/history.sqlite3
mkdir -m 700 -p "$(dirname "$history")"
# A file with no members: the program opens it once its window is shown, and asks no site.
sqlite3 "$history" "CREATE TABLE watch_settings(key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL);"

markers() { (cd "$(dirname "$history")" && ls -1 history.sqlite3.open-* 2>/dev/null); }

# The signal dispositions of a process as a hex mask (SigIgn, SigCgt) has bit N-1 for signal N.
has_signal() { [ $(( 0x$(awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status") >> ($3 - 1) & 1 )) -eq 1 ]; }

# end_by HOW [LAUNCHER...]: starts the program (through LAUNCHER), checks that it found no other
# program's marker (the previous ending was clean), ends it by HOW (a signal's name, or "display")
# and checks the ending.
end_by() {
    local how=$1 pid status
    shift
    rm -f "$settings"
    # With job control, so a background job keeps SIGINT as it would have it in a terminal.
    set -m
    "$@" "$exe" >"$work/$how.log" 2>&1 &
    pid=$!
    set +m
    track "$pid"
    within 20 sh -c "[ -n \"\$(cd '$(dirname "$history")' && ls history.sqlite3.open-$pid-* 2>/dev/null)\" ]" ||
        fail "$how: the history file is not opened: $(cat "$work/$how.log")"
    [ "$(markers)" = "$(cd "$(dirname "$history")" && ls -1 history.sqlite3.open-"$pid"-*)" ] ||
        fail "$how: a marker of an earlier run is left: $(markers)"
    if [ "$#" -gt 0 ]; then
        has_signal "$pid" SigIgn 1 && has_signal "$pid" SigCgt 15 ||
            fail "started by $*, SIGHUP is not left ignored or SIGTERM not caught: $(grep '^Sig' "/proc/$pid/status")"
        ok "started by $*, korvex leaves SIGHUP ignored"
    fi
    if [ "$how" = display ]; then
        kill "$xvfb"
    else
        kill -s "$how" "$pid"
    fi
    within 15 is_gone "$pid" || fail "$how: korvex does not end"
    wait "$pid"
    status=$?
    [ "$status" -eq 0 ] || fail "$how: korvex ended with status $status: $(cat "$work/$how.log")"
    [ "$(od -An -tx1 "$settings" 2>/dev/null | tr -d ' \n')" = "19000000" ] ||
        fail "$how: the settings file is not written"
    [ -z "$(markers)" ] || fail "$how: the marker of an open history file is left: $(markers)"
    ok "$how ends korvex with exit 0, the settings file written and the history file closed"
}

for signal in TERM HUP INT; do
    end_by "$signal"
done
end_by TERM nohup
end_by display
own_display "$work" || fail "a second Xvfb did not start"
# The start after the display went finds a clean end too.
end_by TERM
