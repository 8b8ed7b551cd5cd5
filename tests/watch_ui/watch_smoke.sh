#!/bin/sh
# The real program under Xvfb with a private session bus and a stand-in notification service:
# "Наблюдение" from the main menu opens the watch window, a nick typed there and added is checked at
# once, the fake site putting that member on-line and off-line again gives the two notifications
# (the second with the window closed), and after a restart the first round announces nothing.
# Runs only in a build whose site host is under .localhost with a port; otherwise skipped (77).
# Usage: watch_smoke.sh KORVEX X_CLOSE_WINDOW WATCH_FAKE_SITE NOTIFICATION_STANDIN SITE_HOST
set -eu
korvex=$1
close_window=$2
fake_site=$3
standin=$4
host=$5

case "$host" in
*.localhost:[0-9]*) port=${host##*:} ;;
*) echo "site host $host is not a local one: skipped"; exit 77 ;;
esac
for tool in Xvfb xdotool dbus-daemon sqlite3; do
    command -v "$tool" >/dev/null || { echo "skip: $tool missing"; exit 77; }
done

work=$(mktemp -d)
pids=
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
# A step of the interval box is a second against the local site.
export KORVEX_WATCH_STEP_SECONDS=1
history="$XDG_DATA_HOME/korvex/history.sqlite3"

fail() { echo "FAIL $*"; exit 1; }
ok() { echo "ok - $*"; }
# within SECONDS COMMAND...: polls COMMAND until it succeeds or the time is up.
within() {
    limit=$(($(date +%s) + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$limit" ] || return 1
        sleep 0.1
    done
}

# The fake site, told through a pipe who is on-line.
mkfifo "$work/site-commands"
"$fake_site" "$port" 170 <"$work/site-commands" >"$work/site.log" 2>&1 &
pids="$pids $!"
exec 4>"$work/site-commands"
site() { echo "$*" >&4; }
site offline tester

# A session bus of the test's own, with nothing it could start by itself.
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=$work</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
dbus-daemon --nofork --config-file="$work/bus.conf" --print-address=3 3>"$work/bus" 2>/dev/null &
pids="$pids $!"
within 20 test -s "$work/bus" || fail "dbus-daemon did not start"
export DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
"$standin" 170 >"$work/notifications" 2>&1 &
pids="$pids $!"
within 20 grep -q '^ready$' "$work/notifications" || fail "no stand-in service: $(cat "$work/notifications")"

. "$(dirname "$0")/../viewers/own_display.sh"
own_display "$work" || fail "Xvfb did not start"
pids="$pids $xvfb"

found() { window=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) && [ -n "$window" ]; }
ended() { ! kill -0 "$pid" 2>/dev/null; }
# The last stored state of tester. An ASCII nick, because xdotool types other letters by remapping
# a key on the fly, which a loaded X client may read before the new mapping.
state_is() {
    [ "$(sqlite3 "$history" "SELECT state FROM history WHERE nick = X'746573746572' ORDER BY time DESC, rowid DESC LIMIT 1")" = "$1" ]
}
notified() { grep -qx "$1" "$work/notifications"; }
notifications() { grep -vc '^ready$' "$work/notifications" || true; }

start() {
    "$korvex" >"$work/out.txt" 2>&1 &
    pid=$!
    within 20 found '^Korvex\. ' || fail "no main window: $(cat "$work/out.txt")"
    main=$window
}
stop() {
    "$close_window" "$main"
    within 20 ended || fail "korvex did not end on close"
    wait "$pid" || fail "korvex failed: $(cat "$work/out.txt")"
}

start
# The menu bar by keyboard: Alt, then right past "Справка", "О программе", "Очистить" and "Быстрые ссылки".
xdotool mousemove --window "$main" 300 200 click 1
xdotool key --window "$main" alt Right Right Right Right Return
within 20 found '^Наблюдение$' || fail "\"Наблюдение\" does not open the watch window"
watch=$window
ok "\"Наблюдение\" in the main menu opens the watch window"

# Edit1 at 96,10 (137x21), "Добавить" at 240,8 (75x25).
xdotool mousemove --window "$watch" 160 20 click 1
xdotool type --delay 50 'tester'
xdotool mousemove --window "$watch" 277 20 click 1
within 30 state_is offline || fail "the added member was not checked: $(cat "$work/out.txt")"
ok "a nick added in the window is checked at once (stored: offline)"

site online tester Пишет новую заметку
within 30 notified 'tester в сети	Пишет новую заметку' || fail "no notification of coming on-line: $(cat "$work/notifications")"
ok "coming on-line is notified with the activity"

"$close_window" "$watch"
within 20 sh -c "! xdotool search --onlyvisible --name '^Наблюдение\$'" || fail "the watch window does not close"
site offline tester
within 30 notified 'tester не в сети	' || fail "no notification of going off-line: $(cat "$work/notifications")"
ok "going off-line is notified with the watch window closed"

stop
before=$(notifications)
site online tester Играет в викторину
start
within 30 state_is online || fail "watching does not resume after a restart"
# One more round at least (a second a step, five steps by default) with nothing said.
sleep_rounds=$(($(date +%s) + 7))
while [ "$(date +%s)" -lt "$sleep_rounds" ]; do sleep 0.2; done
[ "$(notifications)" = "$before" ] || fail "the first round after a start announced: $(cat "$work/notifications")"
ok "watching resumes at start, and its first round announces nothing"
stop
