#!/bin/sh
# The real program under Xvfb against the fake site: "Биржа Cr" shows the chart and "Обновить"
# reloads it ten times, each reload reaching the site, and all the while the program starts no
# process and maps no Qt WebEngine, though the browser module is at hand.
# Runs only in a build whose site host is under .localhost with a port (the fake site serves it);
# otherwise it reports itself skipped (77), so no test ever asks the real site for anything.
# Usage: chart_no_engine.sh KORVEX X_CLOSE_WINDOW KORVEX_FAKE_SITE SITE_HOST BROWSER_MODULE
set -eu
. "$(dirname "$0")/../lib/x_session.sh"
korvex=$1
close_window=$2
fake_site=$3
host=$4
module=$5

local_site_port "$host"

scratch_work
home_in "$work"
# What the program needs to start the engine, had it any reason to.
export QTWEBENGINE_DISABLE_SANDBOX=1 KORVEX_BROWSER_MODULE="$module"

[ -f "$module" ] || fail "no browser module at $module"

"$fake_site" --port "$port" --log-requests >"$work/requests" 2>&1 &
track $!
own_display "$work" || fail "Xvfb did not start"

fetched() { [ "$(grep -c '^/birjacr/mini1\.png$' "$work/requests")" -ge "$1" ]; }

start_main "$korvex" "$work/out.txt"
# Button8 at 376,136 (75x25) in the client area, below the menu bar.
menu=$(($(xdotool getwindowgeometry --shell "$main" | sed -n 's/^HEIGHT=//p') - 441))
xdotool mousemove --window "$main" $((376 + 37)) $((menu + 136 + 12)) click 1
within 30 found 'биржи кредитов' || fail "no chart window"
within 20 fetched 1 || fail "the chart was not asked for"
echo "ok the chart is fetched on showing"

# Button1 at 168,248 (177x25). A click while the last reload still runs starts none, so a click that
# brought no request is made again. The window is found anew each time: putting a browser in it
# would make its native window again.
n=1
while [ $n -le 10 ]; do
    tries=0
    until fetched $((n + 1)); do
        tries=$((tries + 1))
        [ $tries -le 10 ] || fail "reload $n did not reach the site"
        found 'биржи кредитов' && xdotool mousemove --window "$window" 256 260 click 1 || true
        within 3 fetched $((n + 1)) && break
    done
    n=$((n + 1))
done
echo "ok ten reloads reached the site"

# children: each child's pid and command line, read from /proc (no ps on a bare machine).
children() {
    for stat in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null <"$stat" || continue
        set -- ${line##*) } # the state, then the parent's pid
        if [ "$2" = "$pid" ]; then
            child=${stat#/proc/}
            child=${child%/stat}
            echo "$child $(tr '\0' ' ' <"/proc/$child/cmdline" 2>/dev/null)"
        fi
    done
}
children=$(children)
[ -z "$children" ] || fail "the program has child processes: $children"
echo "ok no child process"
! grep -Ei 'webengine|korvex-browser' "/proc/$pid/maps" || fail "the browser is loaded"
echo "ok neither Qt WebEngine nor the browser module is loaded"

stop_main "$close_window" "$work/out.txt"
