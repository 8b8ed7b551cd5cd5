#!/bin/sh
# Runs the chart-window benchmark three times each way, under offscreen and under Xvfb.
# Usage: bench/viewers/run.sh BUILD_DIR
set -eu
build=${1:?build folder}
bench="$build/bench/viewers/bench_chart_window"
export QTWEBENGINE_DISABLE_SANDBOX=1 # needed when run as root
export KORVEX_BROWSER_MODULE="$build/src/ui/korvex-browser.so"

runs() {
    for mode in "" --share-at-start; do
        for i in 1 2 3; do
            echo "--- run $i $mode"
            "$bench" $mode
        done
    done
}

echo "=== offscreen"
QT_QPA_PLATFORM=offscreen runs

display=:$((90 + $$ % 100))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null' EXIT
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
echo "=== Xvfb"
DISPLAY=$display QT_QPA_PLATFORM=xcb runs
