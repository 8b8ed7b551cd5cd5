#!/usr/bin/env bash
# The real binary under its own Xvfb: start-up, single instance per file name, the guard freed by a
# killed instance, the tray icon docking late, minimise to tray and back, and a clean close.
# Usage: smoke.sh path/to/korvex
set -euo pipefail

exe=$1
caption='^Korvex\. Зарфель 1\.02$'
for tool in Xvfb xdotool xwininfo; do
    command -v "$tool" >/dev/null || { echo "skip: $tool missing"; exit 77; }
done

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config HOME=$work/home
mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$HOME"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
settings=$XDG_CONFIG_HOME/HacTPOUKU.ini

fail() { echo "not ok - $*"; exit 1; }
ok() { echo "ok - $*"; }

# Polls a command until it succeeds or the deadline (seconds) passes.
until_true() {
    local deadline=$(( $(date +%s%N) + $1 * 1000000000 )); shift
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s%N)" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}
# Checks that a process keeps running for the given seconds (an ended instance quits at once).
stays_alive() {
    local pid=$1 i
    for i in $(seq $(( $2 * 10 ))); do kill -0 "$pid" 2>/dev/null || return 1; sleep 0.1; done
}
visible_windows() { xdotool search --onlyvisible --name "$caption" 2>/dev/null | wc -l; }
windows_are() { [ "$(visible_windows)" -eq "$1" ]; }
is_gone() { ! kill -0 "$1" 2>/dev/null; }

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
until_true 10 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(cat "$work/display")

have_wm=0
if command -v openbox >/dev/null; then
    openbox --sm-disable >/dev/null 2>&1 &
    pids+=($!)
    until_true 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window' && have_wm=1
    # The manager announces itself before it manages windows, and a window mapped in between can be
    # lost (left unmapped). Wait until a fresh probe window gets a frame, retrying with a new probe.
    framed() { xdotool search --onlyvisible --name '^wm-probe$' | head -n1 | xargs -r -I{} xprop -id {} _NET_FRAME_EXTENTS | grep -q '='; }
    if [ "$have_wm" = 1 ]; then
        have_wm=0
        for _ in 1 2 3 4 5; do
            xmessage -name wm-probe -title wm-probe ready >/dev/null 2>&1 &
            probe=$!
            until_true 3 framed && have_wm=1
            kill "$probe" 2>/dev/null || true
            wait "$probe" 2>/dev/null || true
            [ "$have_wm" = 1 ] && break
        done
    fi
fi

"$exe" >"$work/first.log" 2>&1 &
first=$!
pids+=($first)
until_true 15 windows_are 1 || { cat "$work/first.log"; xwininfo -root -tree | grep -i korvex; fail "start-up shows the main window"; }
ok "start-up shows a window captioned Korvex. Зарфель 1.02"

"$exe" >"$work/second.log" 2>&1 &
second=$!
pids+=($second)
until_true 15 is_gone "$second" || fail "a second copy of the same file name ends by itself"
wait "$second" || fail "the second copy ended with status $?"
kill -0 "$first" 2>/dev/null || fail "the first copy still runs"
[ ! -e "$settings" ] || fail "the second copy wrote the settings file"
ok "a second copy of the same file name ends by itself and writes nothing"

mkdir -p "$work/bin"
cp "$exe" "$work/bin/korvex-copy"
"$work/bin/korvex-copy" >"$work/copy.log" 2>&1 &
copy=$!
pids+=($copy)
until_true 15 windows_are 2 || fail "a copy under another file name shows its window"
stays_alive "$copy" 1 || fail "a copy under another file name keeps running"
kill "$copy"
ok "a copy under another file name runs alongside"

kill -9 "$first"
wait "$first" 2>/dev/null || true
until_true 10 windows_are 0 || fail "the killed copy's window goes"
"$exe" >"$work/third.log" 2>&1 &
third=$!
pids+=($third)
until_true 15 windows_are 1 || fail "a copy started after a kill shows its window"
stays_alive "$third" 1 || fail "a copy started after a kill keeps running"
ok "a killed first copy frees the guard"

if [ "$have_wm" -eq 0 ] || ! command -v trayer >/dev/null; then
    echo "skip: no window manager or trayer for the tray checks"
    exit 0
fi

start_tray() {
    trayer --edge top --align right --widthtype pixel --width 100 --height 24 >/dev/null 2>&1 &
    tray=$!
    pids+=($tray)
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
until_true 15 tray_icon || fail "the tray icon docks into a tray that appears later"
ok "the tray icon docks into a tray that appears later"

kill "$tray"
wait "$tray" 2>/dev/null || true
until_true 10 sh -c '! xwininfo -root -tree | grep -q "\"panel\": (\"panel\" \"trayer\")"' || fail "the tray goes"
start_tray
until_true 15 tray_icon || fail "the tray icon comes back with a new tray"
icon=$(tray_icon)
ok "the tray icon comes back when the tray is started again"

main=$(xdotool search --onlyvisible --name "$caption" | head -1)
xdotool windowminimize "$main"
until_true 10 windows_are 0 || fail "minimising hides the main window"
xdotool mousemove --window "$((icon))" 8 8 click 1
until_true 10 windows_are 1 || fail "a left click on the tray icon shows the main window"
until_true 10 sh -c "[ \"\$(xdotool getactivewindow)\" = \"$main\" ]" || fail "the main window comes to the front"
ok "minimise hides to the tray, a left click on the icon brings the window back in front"

xdotool windowactivate --sync "$main" key --clearmodifiers alt+F4
until_true 10 is_gone "$third" || fail "closing the main window ends the program"
wait "$third" || fail "the program ended with status $?"
[ "$(od -An -tx1 "$settings" | tr -d ' \n')" = "19000000" ] || fail "closing writes the slider position"
ok "closing by the window manager writes the settings file and ends the program"
