#!/usr/bin/env bash
# The real program under its own Xvfb, read by a screen reader's means: AT-SPI on an accessibility bus
# of the test's own (tests/ui/atspi_check.py says what is checked).
# Then the Qt-level accessibility test under X, where Qt's bridge is active and hands its events on.
# Usage: accessibility_smoke.sh path/to/korvex [path/to/accessibility_test]
set -uo pipefail
. "$(dirname "$0")/../lib/x_session.sh"

exe=$1
qt_test=${2:-}
launcher=/usr/libexec/at-spi-bus-launcher
need_tools Xvfb xdotool xwininfo dbus-daemon dbus-send
[ -x "$launcher" ] && /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || {
    echo "skip: at-spi2-core or python3-pyatspi missing"
    exit 77
}

scratch_work
home_in "$work"
export XDG_DATA_HOME=$work/data
unset WAYLAND_DISPLAY
own_display "$work" 1280x1024 || fail "Xvfb did not start"
private_bus "$work" || fail "dbus-daemon did not start"
# The accessibility bus and its registry, as a desktop session starts them.
"$launcher" --launch-immediately >"$work/launcher.log" 2>&1 &
track $!
within 20 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress ||
    fail "no accessibility bus: $(cat "$work/launcher.log")"
# Qt's bridge speaks whether or not it sees a screen reader running.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

check="$(dirname "$0")/atspi_check.py"
start_main "$exe" "$work/korvex.log"
timeout 120 /usr/bin/python3 "$check" || fail "korvex said: $(cat "$work/korvex.log")"
kill "$pid"
within 20 is_gone "$pid" || fail "korvex did not end on TERM"

# At twice the scale the screen has half the logical pixels: a 1280-pixel screen is 640 wide.
QT_SCALE_FACTOR=2 start_main "$exe" "$work/scaled.log"
timeout 120 /usr/bin/python3 "$check" fits || fail "korvex said: $(cat "$work/scaled.log")"
kill "$pid"
within 20 is_gone "$pid" || fail "korvex did not end on TERM"

if [ -n "$qt_test" ]; then
    QT_QPA_PLATFORM=xcb KORVEX_ACCESSIBILITY_EVENTS=1 TZ=UTC timeout 120 "$qt_test" >"$work/qt-test.log" 2>&1 ||
        fail "the accessibility test under X: $(grep -a -A3 'FAIL\|Totals' "$work/qt-test.log")"
    ok "the accessibility test under X, events heard: $(grep -a Totals "$work/qt-test.log")"
fi
