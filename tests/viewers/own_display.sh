# Sourced by the scripts beside it: an Xvfb of the script's own, with DISPLAY pointing at it.
# The server picks a free display itself (-displayfd), so tests running side by side never share
# one. It never resets (-noreset): by default it resets whenever its last client leaves, and a
# client connecting during the reset is refused ("could not connect to display"). The probe below
# is such a last client, and so is each program a script starts and ends in turn.
# own_display WORK_DIR: sets xvfb to the server's pid; fails when it does not answer within 20 s.
own_display() {
    Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$1/display" >/dev/null 2>&1 &
    xvfb=$!
    own_display_limit=$(($(date +%s) + 20))
    until [ -s "$1/display" ] && DISPLAY=":$(cat "$1/display")" xdpyinfo >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$own_display_limit" ] || return 1
        sleep 0.1
    done
    DISPLAY=":$(cat "$1/display")"
    QT_QPA_PLATFORM=xcb
    export DISPLAY QT_QPA_PLATFORM
}
