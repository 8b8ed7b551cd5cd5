# Sourced by the shell tests that run the real program (sh or bash): reporting, polling, the
# processes a test starts, and a display and a session bus of the test's own. Uses local, which
# dash and bash have.

# fail MESSAGE: reports a failed check and ends the test (its EXIT trap cleans up).
fail() {
    echo "not ok - $*"
    exit 1
}
ok() { echo "ok - $*"; }

# within SECONDS COMMAND...: polls COMMAND, its output dropped, until it succeeds or the time is up.
# COMMAND runs in this shell, so the variables it sets stay set.
within() {
    local within_deadline
    within_deadline=$(($(date +%s%N) + $1 * 1000000000))
    shift
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s%N)" -lt "$within_deadline" ] || return 1
        sleep 0.05
    done
}

is_gone() { ! kill -0 "$1" 2>/dev/null; }

# need_tools TOOL...: ends the test as skipped (77) when one of the tools is missing.
need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || {
            echo "skip: $tool missing"
            exit 77
        }
    done
}

# track PID...: processes of the test's own, which stop_tracked ends.
tracked_pids=
track() { tracked_pids="$tracked_pids $*"; }

# Ends every tracked process, killed outright after 5 s, so no cleanup holds a test past its time-out.
stop_tracked() {
    local pid _
    for pid in $tracked_pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $tracked_pids; do
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
    done
    tracked_pids=
    wait 2>/dev/null || true
}

# scratch_work: sets work to a fresh folder, removed at exit once every tracked process has ended.
scratch_work() {
    work=$(mktemp -d)
    trap 'stop_tracked; rm -rf "$work"' EXIT
    # A helper that ended early (a fake site whose port was taken) closes the pipe the test writes
    # to: fail and clean up, rather than die of the signal and leave the program holding ctest.
    trap 'fail "a helper of the test ended early (the pipe to it closed)"' PIPE
}

# home_in FOLDER: HOME, XDG_CONFIG_HOME and a private XDG_RUNTIME_DIR in FOLDER, so the program
# touches nothing of the user's.
home_in() {
    export HOME="$1" XDG_CONFIG_HOME="$1/config" XDG_RUNTIME_DIR="$1/run"
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
}

# local_site_port HOST: sets port to HOST's port when the host is a local one (under .localhost);
# any other host ends the test as skipped (77), so no test ever asks a real site for anything.
local_site_port() {
    case "$1" in
    *.localhost:[0-9]*) port=${1##*:} ;;
    *)
        echo "site host $1 is not a local one: skipped"
        exit 77
        ;;
    esac
}

# own_display WORK_DIR [WIDTHxHEIGHT]: an Xvfb of the test's own (1024x768 unless given), tracked, with
# DISPLAY pointing at it and xvfb set to its pid; fails when it does not answer within 20 s.
# The server picks a free display itself (-displayfd), so tests running side by side never share
# one. It never resets (-noreset): by default it resets whenever its last client leaves, and a
# client connecting during the reset is refused ("could not connect to display"). The probe below
# is such a last client, and so is each program a test starts and ends in turn.
own_display() {
    Xvfb -displayfd 3 -noreset -screen 0 "${2:-1024x768}x24" -nolisten tcp 3>"$1/display" >/dev/null 2>&1 &
    xvfb=$!
    track "$xvfb"
    within 20 sh -c 'test -s "$1/display" && DISPLAY=":$(cat "$1/display")" xdpyinfo' own_display "$1" || return 1
    DISPLAY=":$(cat "$1/display")"
    QT_QPA_PLATFORM=xcb
    export DISPLAY QT_QPA_PLATFORM
}

# found TITLE: sets window to the first shown window whose title matches TITLE (a regular expression).
found() { window=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) && [ -n "$window" ]; }

# start_main PROGRAM LOG: starts the program, tracked, its output in LOG; sets pid, and main to its
# main window once that is shown.
start_main() {
    "$1" >"$2" 2>&1 &
    pid=$!
    track "$pid"
    within 20 found '^Korvex\. ' || fail "no main window: $(cat "$2")"
    main=$window
}
# stop_main X_CLOSE_WINDOW LOG: closes the main window by its close box; the program must end, and well.
stop_main() {
    "$1" "$main"
    within 20 is_gone "$pid" || fail "korvex did not end on close"
    wait "$pid" || fail "korvex failed: $(cat "$2")"
}

# private_bus WORK_DIR: a session bus of the test's own, with nothing it could start by itself,
# tracked and exported in DBUS_SESSION_BUS_ADDRESS; fails when it does not start within 20 s.
private_bus() {
    cat >"$1/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=$1</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
    dbus-daemon --nofork --config-file="$1/bus.conf" --print-address=3 3>"$1/bus" 2>/dev/null &
    track $!
    within 20 test -s "$1/bus" || return 1
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$1/bus")
    export DBUS_SESSION_BUS_ADDRESS
}
