#!/bin/sh
# The real program under Xvfb, driven by hand: "Биржа Cr" opens the chart window against the fake
# site, the settings panel is opened and the slider moved with the keyboard; the opacity follows,
# and after closing the main window and starting again the position is still the one chosen.
# Runs only in a build whose site host is under .localhost with a port (the fake site serves it);
# otherwise it reports itself skipped (77), so no test ever asks the real site for anything.
# Usage: slider_gui.sh KORVEX X_CLOSE_WINDOW KORVEX_FAKE_SITE SITE_HOST
set -eu
. "$(dirname "$0")/../lib/x_session.sh"
korvex=$1
close_window=$2
fake_site=$3
host=$4

local_site_port "$host"

scratch_work
home_in "$work"
export QTWEBENGINE_DISABLE_SANDBOX=1 # Qt WebEngine refuses to run as root without it
settings="$XDG_CONFIG_HOME/HacTPOUKU.ini"

"$fake_site" --port "$port" >/dev/null 2>&1 &
track $!
own_display "$work" || fail "Xvfb did not start"

opacity_is() { xprop -id "$chart" _NET_WM_WINDOW_OPACITY 2>/dev/null | grep -q "= $1\$"; }
start() { start_main "$korvex" "$work/out.txt"; }
stop() { stop_main "$close_window" "$work/out.txt"; }

start
# Button8 at 376,136 (75x25) in the client area, below the menu bar.
menu=$(($(xdotool getwindowgeometry --shell "$main" | sed -n 's/^HEIGHT=//p') - 441))
xdotool mousemove --window "$main" $((376 + 37)) $((menu + 136 + 12)) click 1
within 30 found 'биржи кредитов' || fail "no chart window"
# The window would be made anew were a browser put in it: find it again before each use. CheckBox1
# lies at 0,256 (Panel1 at 0,248 plus 0,8); the settings panel makes the client 409 high.
panel_open() {
    found 'биржи кредитов' && chart=$window &&
        [ "$(xdotool getwindowgeometry --shell "$chart" 2>/dev/null | sed -n 's/^HEIGHT=//p')" = 409 ]
}
tries=0
until panel_open; do
    tries=$((tries + 1))
    [ $tries -le 5 ] || fail "the settings panel does not open"
    found 'биржи кредитов' && xdotool mousemove --window "$window" 10 264 click 1
    within 2 panel_open && break
done
# The slider: focus it on its handle, Home = 7, five steps = 12.
xdotool mousemove --window "$chart" 320 $((280 + 80 + 12)) click 1
xdotool key --window "$chart" Home Right Right Right Right Right
# 120 of 255 as X's 32-bit opacity: 120 * 0xffffffff / 255.
within 10 opacity_is 2021161080 || fail "opacity not 120/255: $(xprop -id "$chart" _NET_WM_WINDOW_OPACITY)"
echo "ok the slider moved by hand sets the opacity"
stop
[ "$(od -An -tu1 "$settings" | tr -s ' ' | sed 's/^ //; s/ $//')" = "12 0 0 0" ] || fail "stored $(od -An -tu1 "$settings")"
echo "ok closing stores the position 12"

start
stop
[ "$(od -An -tu1 "$settings" | tr -s ' ' | sed 's/^ //; s/ $//')" = "12 0 0 0" ] || fail "after restart $(od -An -tu1 "$settings")"
echo "ok the position survives a restart"
