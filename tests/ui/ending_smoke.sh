#!/usr/bin/env bash
# The real program ended from outside under its own Xvfb: SIGTERM (a logout), SIGHUP (a closed
# terminal), SIGINT (Ctrl+C) and the display going away each end it as "Выход" does: exit 0, the
# settings file written, the history file closed with no marker of an open file left, so the next
# start finds a clean end. With a local site host, a SIGTERM during a status check on a site that
# never answers ends the program as soon.
# Usage: ending_smoke.sh path/to/korvex [SITE_HOST]
set -uo pipefail
. "$(dirname "$0")/../lib/x_session.sh"

exe=$1
host=${2:-}
need_tools Xvfb xdpyinfo xdotool sqlite3 dbus-daemon python3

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

# A status check started by hand in the main window: Edit6 at 112,376 and Button5 at 256,368 in
# the client area, below the menu bar.
check_status() {
    local main menu
    main=$(xdotool search --onlyvisible --name '^Korvex\. ' | head -n 1)
    [ -n "$main" ] || return 1
    menu=$(($(xdotool getwindowgeometry --shell "$main" | sed -n 's/^HEIGHT=//p') - 441))
    xdotool mousemove --window "$main" $((112 + 60)) $((menu + 376 + 10)) click 1 type tester
    xdotool mousemove --window "$main" $((256 + 37)) $((menu + 368 + 12)) click 1
}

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
    if [ -n "${during:-}" ]; then
        check_status || fail "no main window to start a status check in"
        within 20 test -s "$during" || fail "$how: the status check reached no site"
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

case "$host" in
*.localhost:[0-9]*) port=${host##*:} ;;
*)
    echo "skip: site host '$host' is not a local one; no status check during a signal"
    exit 0
    ;;
esac
# The site: connections taken and never answered, for at most two minutes.
during=$work/accepted
timeout 120 python3 - "$port" "$during" <<'PY' &
import socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    listener.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(3)
listener.listen(8)
held = []
while True:
    connection, _ = listener.accept()
    held.append(connection)
    with open(sys.argv[2], "a") as log:
        log.write("accepted\n")
PY
site=$!
track "$site"
# A probe's connection, once it is counted, shows the site is up; the count starts again after it.
within 5 sh -c "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", $port), 1)'" &&
    within 5 test -s "$during" && kill -0 "$site" 2>/dev/null && rm -f "$during" || {
    echo "skip: nothing listens on port $port (taken?); no status check during a signal"
    exit 0
}
end_by TERM
ok "a status check on a site that never answers does not hold the ending"
