#!/usr/bin/env bash
# The real binary under a headless Weston, where Qt draws the title bar itself: the main window
# comes up with its caption and one fixed size and never asks to be maximised; "Наблюдение" from the
# tray menu opens the watch window; a second start ends by itself; started in the tray, a second
# start brings the running copy's main window back. The tray is a stand-in host on a private
# session bus, which also clicks its menu, as the compositor has no input devices.
# Skipped (77) where Weston cannot start or Qt has no Wayland platform.
# Usage: wayland_smoke.sh KORVEX TRAY_HOST_STANDIN
set -uo pipefail
. "$(dirname "$0")/../lib/x_session.sh"

exe=$1
standin=$2
caption='Korvex. Зарфель 1.02'
need_tools weston dbus-daemon

scratch_work

export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY
export QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=korvex-smoke
# The watch list must not reach for a site from this test.
export KORVEX_WATCH_STEP_SECONDS=3600

weston --backend=headless-backend.so --socket="$WAYLAND_DISPLAY" --width=1024 --height=768 --idle-time=0 \
    >"$work/weston.log" 2>&1 &
weston=$!
track "$weston"
# Its socket, or it gave up.
within 30 sh -c "test -S '$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY' || ! kill -0 $weston"
if ! test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"; then
    echo "skip: weston did not start:"
    tail -n 5 "$work/weston.log"
    exit 77
fi

# A session bus of the test's own, and the tray on it.
private_bus "$work" || fail "dbus-daemon did not start"

mkfifo "$work/tray-commands"
"$standin" 240 <"$work/tray-commands" >"$work/tray.log" 2>&1 &
track $!
exec 4>"$work/tray-commands"
within 20 grep -q '^ready$' "$work/tray.log" || fail "no tray stand-in: $(cat "$work/tray.log")"
# tray COMMAND EXPECTED: sends a command and waits for the stand-in's answer line.
tray() {
    local before
    before=$(wc -l <"$work/tray.log")
    echo "$1" >&4
    within 30 sh -c "tail -n +$((before + 1)) '$work/tray.log' | grep -qx -- '$2'" ||
        fail "tray '$1': expected '$2', got: $(tail -n +$((before + 1)) "$work/tray.log")"
}

# The program's side of the protocol (WAYLAND_DEBUG) tells what it asks of the compositor.
start_logged() {
    WAYLAND_DEBUG=client "$exe" "$@" >"$work/korvex.log" 2>&1 &
    first=$!
    track "$first"
}
# The log with objects named as libwayland before 1.23 wrote them (xdg_toplevel@16, not xdg_toplevel#16).
requests() { sed -E 's/\b([A-Za-z0-9_]+)#([0-9]+)/\1@\2/g' "$work/korvex.log"; }
# toplevel TITLE: the id of the newest xdg_toplevel given that title.
toplevel() {
    requests | grep -F -- "-> xdg_toplevel@" | grep -F -- ".set_title(\"$1\")" | tail -n 1 |
        sed 's/.*xdg_toplevel@\([0-9]*\)\..*/\1/' | grep .
}
# shown TITLE: that toplevel's surface was configured by the compositor and acknowledged.
shown() {
    local top surface
    top=$(toplevel "$1") || return 1
    surface=$(requests | grep -F -- "get_toplevel(new id xdg_toplevel@$top)" | tail -n 1 |
        sed 's/.*xdg_surface@\([0-9]*\)\..*/\1/')
    [ -n "$surface" ] && requests | grep -F -- "-> xdg_surface@$surface.ack_configure(" >/dev/null
}
titles() { grep -cF -- ".set_title(\"$1\")" "$work/korvex.log"; }

start_logged
if ! within 30 shown "$caption"; then
    if grep -q 'Could not find the Qt platform plugin "wayland"' "$work/korvex.log"; then
        echo "skip: Qt has no Wayland platform plugin (qt6-wayland)"
        exit 77
    fi
    tail -n 20 "$work/korvex.log"
    fail "the main window comes up under Weston"
fi
ok "the main window comes up under Weston, captioned $caption"

top=$(toplevel "$caption")
min=$(requests | grep -F -- "-> xdg_toplevel@$top.set_min_size(" | tail -n 1 | sed 's/.*set_min_size(\(.*\))/\1/')
max=$(requests | grep -F -- "-> xdg_toplevel@$top.set_max_size(" | tail -n 1 | sed 's/.*set_max_size(\(.*\))/\1/')
[ -n "$min" ] && [ "$min" = "$max" ] && [ "$min" != "0, 0" ] ||
    fail "the main window tells the compositor one fixed size (min '$min', max '$max')"
ok "the main window has one fixed size ($min), so nothing offers to maximise it"

within 30 grep -q '^registered ' "$work/tray.log" || fail "the tray icon registers with the tray"
tray "menu Наблюдение" "clicked Наблюдение"
within 30 shown "Наблюдение" || fail "\"Наблюдение\" from the tray menu opens the watch window"
ok "\"Наблюдение\" from the tray menu opens the watch window"

"$exe" >"$work/second.log" 2>&1 &
second=$!
track "$second"
within 30 is_gone "$second" || fail "a second copy ends by itself"
wait "$second" || fail "the second copy ended with status $?"
kill -0 "$first" 2>/dev/null || fail "the first copy still runs"
ok "a second copy ends by itself and the first runs on"

! grep -qF -- ".set_maximized()" "$work/korvex.log" || fail "the program never asks to be maximised"
ok "the program never asks to be maximised"

tray "menu Выход" "clicked Выход"
within 30 is_gone "$first" || fail "\"Выход\" from the tray menu ends the program"
wait "$first" || fail "the program ended with status $?"
ok "\"Выход\" from the tray menu ends the program"

# Started in the tray, the window waits there until a later start brings it back.
start_logged --minimized
within 30 sh -c "[ \$(grep -c '^registered ' '$work/tray.log') -ge 2 ]" || fail "started minimised, the tray icon registers"
[ "$(titles "$caption")" -eq 0 ] || fail "started in the tray, no main window is shown"
WAYLAND_DEBUG=client "$exe" >"$work/third.log" 2>&1 &
third=$!
track "$third"
# Its last Wayland requests say where a copy that hangs waits.
within 30 is_gone "$third" || fail "a later start ends by itself: $(tail -n 8 "$work/third.log")"
wait "$third" || fail "the later start ended with status $?"
within 30 shown "$caption" || fail "a later start brings the running copy's main window back"
ok "started in the tray, a later start brings the main window back"
