#!/usr/bin/env bash
# The real binary under its own Xvfb: start-up, single instance per file name, the guard freed by a
# killed instance; with a window manager and no tray, minimise and a second start bring the window
# back; with a tray, the icon docking late, the whole program to the tray and back in order, a second
# start bringing it back, and a clean close; --minimized starting in the tray, or iconified without one.
# Usage: smoke.sh path/to/korvex
set -euo pipefail
. "$(dirname "$0")/../lib/x_session.sh"

exe=$1
caption='^Korvex\. Зарфель 1\.02$'
need_tools Xvfb xdotool xwininfo

scratch_work

export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config HOME=$work/home
mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$HOME"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
settings=$XDG_CONFIG_HOME/HacTPOUKU.ini

# Checks that a process keeps running for the given seconds (an ended instance quits at once).
stays_alive() {
    local pid=$1 i
    for i in $(seq $(( $2 * 10 ))); do kill -0 "$pid" 2>/dev/null || return 1; sleep 0.1; done
}
visible_windows() { xdotool search --onlyvisible --name "${2:-$caption}" 2>/dev/null | wc -l; }
windows_are() { [ "$(visible_windows "" "${2:-}")" -eq "$1" ]; }
# The ICCCM state the window manager keeps for a window: Normal, Iconic, or nothing once withdrawn.
wm_state() { xprop -id "$1" WM_STATE 2>/dev/null | awk '/window state:/ {print $3}'; }
is_iconic() { [ "$(wm_state "$1")" = Iconic ]; }
is_shown() { [ "$(wm_state "$1")" = Normal ] && xwininfo -id "$1" | grep -q IsViewable; }
is_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
# Place of a window in the window manager's stacking list, bottom first.
stack_place() {
    xprop -root _NET_CLIENT_LIST_STACKING | grep -o '0x[0-9a-f]*' | grep -n -x "$(printf '0x%x' "$1")" | cut -d: -f1
}
# Starts a later copy, waits for it to end by itself, then gives the first copy 2 s to come back.
second_start_brings_back() {
    local later
    "$exe" >"$work/later.log" 2>&1 &
    later=$!
    track "$later"
    within 15 is_gone "$later" || { echo "# the later start did not end: $(tail -n 5 "$work/later.log")"; return 1; }
    wait "$later" || { echo "# the later start ended with status $?"; return 1; }
    # The running copy shows its window after the later one has ended, which a busy machine delays.
    within 10 is_shown "$1" || {
        echo "# the window is not shown again (state $(wm_state "$1"))"
        local w
        for w in $(xdotool search --name "$caption" 2>/dev/null); do
            echo "# window $w: state $(wm_state "$w"), $(xwininfo -id "$w" | grep -o 'Map State: .*')"
        done
        echo "# the later copy said: $(tail -n 5 "$work/later.log")"
        echo "# running copy: $(tail -n 20 "$work/stay.log" 2>/dev/null)"
        return 1
    }
    within 10 is_active "$1" || { echo "# the window came back without the focus"; return 1; }
}

own_display "$work" || fail "Xvfb did not start"

have_wm=0
if command -v openbox >/dev/null; then
    openbox --sm-disable >/dev/null 2>&1 &
    track $!
    within 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window' && have_wm=1
    # The manager announces itself before it manages windows, and a window mapped in between can be
    # lost (left unmapped). Wait until a fresh probe window gets a frame, retrying with a new probe.
    framed() { xdotool search --onlyvisible --name '^wm-probe$' | head -n1 | xargs -r -I{} xprop -id {} _NET_FRAME_EXTENTS | grep -q '='; }
    if [ "$have_wm" = 1 ]; then
        have_wm=0
        for _ in 1 2 3 4 5; do
            xmessage -name wm-probe -title wm-probe ready >/dev/null 2>&1 &
            probe=$!
            within 3 framed && have_wm=1
            kill "$probe" 2>/dev/null || true
            wait "$probe" 2>/dev/null || true
            [ "$have_wm" = 1 ] && break
        done
    fi
fi

"$exe" >"$work/first.log" 2>&1 &
first=$!
track "$first"
within 15 windows_are 1 || { cat "$work/first.log"; xwininfo -root -tree | grep -i korvex; fail "start-up shows the main window"; }
ok "start-up shows a window captioned Korvex. Зарфель 1.02"

"$exe" >"$work/second.log" 2>&1 &
second=$!
track "$second"
within 15 is_gone "$second" || fail "a second copy of the same file name ends by itself"
wait "$second" || fail "the second copy ended with status $?"
kill -0 "$first" 2>/dev/null || fail "the first copy still runs"
[ ! -e "$settings" ] || fail "the second copy wrote the settings file"
ok "a second copy of the same file name ends by itself and writes nothing"

mkdir -p "$work/bin"
cp "$exe" "$work/bin/korvex-copy"
"$work/bin/korvex-copy" >"$work/copy.log" 2>&1 &
copy=$!
track "$copy"
within 15 windows_are 2 || fail "a copy under another file name shows its window"
stays_alive "$copy" 1 || fail "a copy under another file name keeps running"
kill "$copy"
within 10 is_gone "$copy" || fail "a copy under another file name ends on SIGTERM"
wait "$copy" || fail "the copy ended on SIGTERM with status $?"
# It ended as "Выход" does; the checks below are of the copies after it.
rm -f "$settings"
ok "a copy under another file name runs alongside"

kill -9 "$first"
wait "$first" 2>/dev/null || true
within 10 windows_are 0 || fail "the killed copy's window goes"
"$exe" >"$work/third.log" 2>&1 &
third=$!
track "$third"
within 15 windows_are 1 || fail "a copy started after a kill shows its window"
stays_alive "$third" 1 || fail "a copy started after a kill keeps running"
ok "a killed first copy frees the guard"

if [ "$have_wm" -eq 0 ]; then
    echo "skip: no window manager for the minimise and tray checks"
    exit 0
fi

# No tray yet: minimising leaves the window to the window manager, which can bring it back.
main=$(xdotool search --onlyvisible --name "$caption" | head -1)
xdotool windowminimize "$main"
within 10 is_iconic "$main" || fail "without a tray, minimising iconifies the window (state $(wm_state "$main"))"
stays_alive "$third" 1 || fail "the program keeps running while minimised"
is_iconic "$main" || fail "without a tray, the minimised window is not withdrawn (state $(wm_state "$main"))"
xdotool windowactivate "$main"
within 10 is_shown "$main" || fail "the window manager's activate brings the minimised window back"
ok "without a tray, minimising iconifies the window and the window manager's activate restores it"

xdotool windowminimize "$main"
within 10 is_iconic "$main" || fail "minimising again"
second_start_brings_back "$main" || fail "without a tray, a second start brings the minimised window back in front"
[ ! -e "$settings" ] || fail "the second copy wrote the settings file"
ok "without a tray, a second start brings the minimised window back in front"

if ! command -v trayer >/dev/null; then
    echo "skip: no trayer for the tray checks"
    exit 0
fi

start_tray() {
    trayer --edge top --align right --widthtype pixel --width 100 --height 24 >/dev/null 2>&1 &
    tray=$!
    track "$tray"
}
# The tray appears after the program started: the icon docks into it then.
start_tray
tray_icon() {
    # The program's own small window docked inside the tray's panel.
    local panel
    panel=$(xwininfo -root -tree | awk '!found && /"panel": \("panel" "trayer"\)/ {print $1; found = 1}')
    [ -n "$panel" ] || return 1
    xwininfo -id "$panel" -tree | awk '!found && /"korvex": \("korvex" "korvex"\)/ {print $1; found = 1}' | grep .
}
within 15 tray_icon || fail "the tray icon docks into a tray that appears later"
ok "the tray icon docks into a tray that appears later"

kill "$tray"
wait "$tray" 2>/dev/null || true
within 10 sh -c '! xwininfo -root -tree | grep -q "\"panel\": (\"panel\" \"trayer\")"' || fail "the tray goes"
start_tray
within 15 tray_icon || fail "the tray icon comes back with a new tray"
icon=$(tray_icon)
ok "the tray icon comes back when the tray is started again"

xdotool windowminimize "$main"
within 10 windows_are 0 || fail "minimising hides the main window"
xdotool mousemove --window "$((icon))" 8 8 click 1
within 10 windows_are 1 || fail "a left click on the tray icon shows the main window"
within 10 sh -c "[ \"\$(xdotool getactivewindow)\" = \"$main\" ]" || fail "the main window comes to the front"
ok "minimise hides to the tray, a left click on the icon brings the window back in front"

# Help (F1), then About (F2) in front of it: the whole program goes to the tray and comes back so.
xdotool windowactivate --sync "$main" key F1
within 10 windows_are 1 '^Справка$' || fail "F1 shows the help window"
xdotool windowactivate --sync "$main" key F2
within 10 windows_are 1 '^О программе$' || fail "F2 shows the About window"
help=$(xdotool search --onlyvisible --name '^Справка$' | head -1)
about=$(xdotool search --onlyvisible --name '^О программе$' | head -1)
within 10 is_active "$about" || fail "About comes to the front with the focus"
xdotool windowminimize "$main"
within 10 sh -c '! xwininfo -id '"$main"' | grep -q IsViewable && ! xwininfo -id '"$about"' | grep -q IsViewable && ! xwininfo -id '"$help"' | grep -q IsViewable' ||
    fail "minimising the main window takes About and help to the tray with it"
# Away from the first click's place, or the two clicks could count as one double click.
xdotool mousemove --window "$((icon))" 18 18 click 1
within 10 is_shown "$main" && within 10 is_shown "$about" && within 10 is_shown "$help" ||
    fail "a left click on the tray icon brings all three windows back (states $(wm_state "$main") $(wm_state "$about") $(wm_state "$help"))"
within 10 is_active "$main" || fail "the main window comes back in front with the focus"
[ "$(stack_place "$help")" -lt "$(stack_place "$about")" ] && [ "$(stack_place "$about")" -lt "$(stack_place "$main")" ] ||
    fail "the windows come back in their order: help, About, the main window on top ($(stack_place "$help") $(stack_place "$about") $(stack_place "$main"))"
ok "the whole program goes to the tray and comes back in its stacking order, the main window in front"

xdotool windowminimize "$main"
within 10 windows_are 0 || fail "minimising to the tray again"
second_start_brings_back "$main" || fail "with a tray, a second start brings the window back from the tray in front"
is_shown "$about" || fail "About comes back with it"
ok "with a tray, a second start brings the program back from the tray in front"

xdotool windowactivate --sync "$main" key --clearmodifiers alt+F4
within 10 is_gone "$third" || fail "closing the main window ends the program"
wait "$third" || fail "the program ended with status $?"
[ "$(od -An -tx1 "$settings" | tr -d ' \n')" = "19000000" ] || fail "closing writes the slider position"
ok "closing by the window manager writes the settings file and ends the program"

# By the user's choice (kept with the watch settings) the close box leaves the program in the tray,
# and a later start brings the window back.
history=$HOME/.local/share/korvex/history.sqlite3
mkdir -m 700 -p "$(dirname "$history")"
sqlite3 "$history" "CREATE TABLE watch_settings(key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL);
                    INSERT INTO watch_settings VALUES ('stay_in_tray', 1);"
"$exe" >"$work/stay.log" 2>&1 &
stay=$!
track "$stay"
within 15 windows_are 1 || fail "a copy with the choice on shows its window"
main=$(xdotool search --onlyvisible --name "$caption" | head -1)
# The watch settings are read once the window is on the screen: the file is upgraded then.
within 15 sh -c "[ \"\$(sqlite3 '$history' 'PRAGMA user_version')\" -gt 0 ]" || fail "the history file is not opened"
stays_alive "$stay" 1 || fail "a copy with the choice on keeps running"
xdotool windowactivate --sync "$main" key --clearmodifiers alt+F4
within 10 windows_are 0 || fail "with the choice on, the close box takes the window away"
stays_alive "$stay" 2 || fail "with the choice on, the close box leaves the program running"
tray_icon >/dev/null || fail "with the choice on, the tray icon stays after the close box"
second_start_brings_back "$main" || fail "with the choice on, a later start brings the window back from the tray"
ok "by choice the close box leaves the program in the tray, and a later start brings it back"
kill "$stay"
wait "$stay" 2>/dev/null || true
rm -f "$history" "$history"-*

# Started minimised: with a tray, only the icon is shown until a click on it brings the window.
"$exe" --minimized >"$work/fourth.log" 2>&1 &
fourth=$!
track "$fourth"
within 15 tray_icon || fail "started minimised, the tray icon docks"
stays_alive "$fourth" 1 || fail "started minimised, the program keeps running"
windows_are 0 || fail "started minimised with a tray, no window is shown"
icon=$(tray_icon)
xdotool mousemove --window "$((icon))" 8 8 click 1
within 10 windows_are 1 || fail "a click on the tray icon shows the window started in the tray"
ok "started with --minimized and a tray, the window waits in the tray"
kill "$fourth"
wait "$fourth" 2>/dev/null || true

# Without a tray it starts iconified, and the window manager brings it back.
kill "$tray"
wait "$tray" 2>/dev/null || true
within 10 sh -c '! xwininfo -root -tree | grep -q "\"panel\": (\"panel\" \"trayer\")"' || fail "the tray goes"
"$exe" --minimized >"$work/fifth.log" 2>&1 &
fifth=$!
track "$fifth"
within 15 sh -c "xdotool search --name '$caption' | grep -q ." || fail "started minimised without a tray, the window exists"
main=$(xdotool search --name "$caption" | head -1)
within 10 is_iconic "$main" || fail "started minimised without a tray, the window is iconified (state $(wm_state "$main"))"
xdotool windowactivate "$main"
within 10 is_shown "$main" || fail "the window manager's activate brings the window started minimised back"
ok "started with --minimized and no tray, the window starts iconified and the window manager restores it"
