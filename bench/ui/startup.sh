#!/usr/bin/env bash
# Start-up time to the main window's first expose and peak memory at rest, korvex against a minimal
# Qt Widgets program, alternating runs under one Xvfb.
# Usage: startup.sh korvex minimal [runs [members seed | history-file]]
# With members and seed (the demo seed tool), each korvex run starts with the same history file of that
# many members on the watch list, never checked yet, so its first round is due at once.
# With a history file, a copy of it is kept for all the runs: a warm-up run does its first open (an
# upgrade, if any) to the end, and each run also prints when the watch list reached the window.
set -euo pipefail
korvex=$1 minimal=$2 runs=${3:-7} members=${4:-0} seed=${5:-} history=
if [[ ! $members =~ ^[0-9]+$ ]]; then history=$members members=0; fi

work=$(mktemp -d)
xvfb=
cleanup() { [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
# -noreset: a client connecting while the server resets after its last one left would be refused.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(cat "$work/display")
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data KORVEX_BENCH_EXPOSE_STAMP=1
mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
unset QT_QPA_PLATFORM

# The history file is made once, in a data folder of its own, and laid down afresh before each run.
if [ "$members" -gt 0 ]; then
    [ -x "$seed" ] || { echo "startup.sh: members need the seed tool" >&2; exit 64; }
    nicks=()
    for i in $(seq "$members"); do nicks+=("member$i"); done
    XDG_DATA_HOME=$work/seeded "$seed" 5 "${nicks[@]}" >/dev/null
fi
if [ -n "$history" ]; then
    [ -f "$history" ] || { echo "startup.sh: no history file $history" >&2; exit 64; }
    mkdir -m 700 -p "$XDG_DATA_HOME" "$XDG_DATA_HOME/korvex"
    cp "$history" "$XDG_DATA_HOME/korvex/history.sqlite3"
fi
fresh_data() {
    [ -n "$history" ] && return
    rm -rf "$XDG_DATA_HOME"
    if [ "$members" -gt 0 ]; then cp -a "$work/seeded" "$XDG_DATA_HOME"; fi
}

# One run: prints "<ms to first expose> <VmHWM kB after a second at rest> <ms from expose to list>"
# (the last only with a history file; -1 when it never came). With wait_list set, the run waits up to
# ten minutes for the list, for a warm-up whose first open upgrades the file.
measure() {
    local exe=$1 log=$work/run.log start pid stamp hwm listed=-1 tries=1000
    : >"$log"
    fresh_data
    start=$(date +%s%3N)
    "$exe" >"$log" 2>/dev/null &
    pid=$!
    for _ in $(seq 400); do grep -q '^exposed ' "$log" && break; sleep 0.01; done
    stamp=$(awk '/^exposed / {print $2; exit}' "$log")
    if [ -n "$history" ] && [ "$exe" = "$korvex" ]; then
        [ -n "${wait_list:-}" ] && tries=60000
        for _ in $(seq "$tries"); do grep -q '^listed ' "$log" && break; sleep 0.01; done
        listed=$(awk -v e="$stamp" '/^listed / {print $2 - e; exit}' "$log")
        listed=${listed:--1}
    fi
    sleep 1 # at rest: the window shown and idle
    hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    echo "$((stamp - start)) $hwm $listed"
}

median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

: >"$work/korvex" && : >"$work/minimal"
measure "$minimal" >/dev/null # warm the file cache for both
wait_list=1 measure "$korvex" >/dev/null
for i in $(seq "$runs"); do
    measure "$korvex" >>"$work/korvex"
    measure "$minimal" >>"$work/minimal"
done

k_ms=$(cut -d' ' -f1 "$work/korvex" | median)
m_ms=$(cut -d' ' -f1 "$work/minimal" | median)
k_kb=$(cut -d' ' -f2 "$work/korvex" | median)
m_kb=$(cut -d' ' -f2 "$work/minimal" | median)
k_list=$(cut -d' ' -f3 "$work/korvex" | median)
awk -v runs="$runs" -v members="$members" -v history="$history" -v kl="$k_list" -v km="$k_ms" -v mm="$m_ms" -v kk="$k_kb" -v mk="$m_kb" 'BEGIN {
    printf "runs: %d each, medians; history file: %s\n", runs,
           (history != "" ? history : members > 0 ? members " members" : "none")
    printf "%-28s %10s %12s\n", "", "start (ms)", "peak (MiB)"
    printf "%-28s %10d %12.1f\n", "korvex", km, kk / 1024
    printf "%-28s %10d %12.1f\n", "minimal Qt Widgets program", mm, mk / 1024
    printf "ratio start %.2f, ratio peak memory %.2f (target at most 1.3 each)\n", km / mm, kk / mk
    if (history != "")
        printf "watch list shown %d ms after the main window (target at most 500)\n", kl
}'
