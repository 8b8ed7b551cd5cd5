#!/bin/sh
# The real program under Xvfb with a private session bus and a stand-in notification service:
# "Наблюдение" from the main menu opens the watch window, a nick typed there and added is checked at
# once, the fake site putting that member on-line and off-line again gives the two notifications
# (the second with the window closed), and after a restart the first round announces nothing.
# Runs only in a build whose site host is under .localhost with a port; otherwise skipped (77).
# Usage: watch_smoke.sh KORVEX X_CLOSE_WINDOW WATCH_FAKE_SITE NOTIFICATION_STANDIN SITE_HOST
set -eu
. "$(dirname "$0")/../lib/x_session.sh"
korvex=$1
close_window=$2
fake_site=$3
standin=$4
host=$5

local_site_port "$host"
need_tools Xvfb xdotool dbus-daemon sqlite3

scratch_work
home_in "$work"
export XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_DATA_HOME"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
# A step of the interval box is a second against the local site.
export KORVEX_WATCH_STEP_SECONDS=1
history="$XDG_DATA_HOME/korvex/history.sqlite3"

# The fake site, told through a pipe who is on-line.
mkfifo "$work/site-commands"
"$fake_site" "$port" 170 <"$work/site-commands" >"$work/site.log" 2>&1 &
track $!
exec 4>"$work/site-commands"
site() { echo "$*" >&4; }
site offline tester

private_bus "$work" || fail "dbus-daemon did not start"
"$standin" 170 >"$work/notifications" 2>&1 &
track $!
within 20 grep -q '^ready$' "$work/notifications" || fail "no stand-in service: $(cat "$work/notifications")"

own_display "$work" || fail "Xvfb did not start"

# The last stored state of tester. An ASCII nick, because xdotool types other letters by remapping
# a key on the fly, which a loaded X client may read before the new mapping.
state_is() {
    [ "$(sqlite3 "$history" "SELECT state FROM history WHERE nick = X'746573746572' ORDER BY time DESC, rowid DESC LIMIT 1")" = "$1" ]
}
notified() { grep -qx "$1" "$work/notifications"; }
notifications() { grep -vc '^ready$' "$work/notifications" || true; }

start() { start_main "$korvex" "$work/out.txt"; }
stop() { stop_main "$close_window" "$work/out.txt"; }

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
within 30 notified 'tester в сети	[0-2][0-9]:[0-5][0-9] · Пишет новую заметку' || fail "no notification of coming on-line: $(cat "$work/notifications")"
ok "coming on-line is notified with the round's time and the activity"

# A member added in the window is told of its comings only; both directions, as chosen in the file.
sqlite3 "$history" "UPDATE member_notify SET choice = 'in_and_out' WHERE nick = X'746573746572'"

"$close_window" "$watch"
within 20 sh -c "! xdotool search --onlyvisible --name '^Наблюдение\$'" || fail "the watch window does not close"
site offline tester
within 30 notified 'tester не в сети	[0-2][0-9]:[0-5][0-9]' || fail "no notification of going off-line: $(cat "$work/notifications")"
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
