#!/bin/sh
# The chart window drawing its picture, the same window showing an HTML page in the embedded
# browser, and the least Qt WebEngine program, side by side: three runs of each, offscreen and under
# an Xvfb of its own; medians, and the ratio of the first chart shown to the minimal program's load.
# Usage: bench/viewers/run.sh BUILD_DIR
set -eu
build=${1:?build folder}
chart="$build/bench/viewers/bench_chart_window"
minimal="$build/bench/viewers/bench_minimal_webengine"
export QTWEBENGINE_DISABLE_SANDBOX=1 # needed when run as root
export KORVEX_BROWSER_MODULE="$build/src/ui/korvex-browser.so"
work=$(mktemp -d)
xvfb=
trap '[ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT

# median NAME FILE: the median of NAME=value over the "figures" lines of FILE.
median() {
    sed -n "s/^figures.* $1=\([-0-9.]*\).*/\1/p" "$2" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

runs() {
    for kind in picture page minimal; do
        : >"$work/$kind"
    done
    for i in 1 2 3; do
        "$chart" 2>/dev/null | tee -a "$work/picture" | grep -v '^figures' || true
        "$chart" --page 2>/dev/null | tee -a "$work/page" | grep -v '^figures' || true
        "$minimal" 2>/dev/null | tee -a "$work/minimal" | grep -v '^figures' || true
    done
    echo "medians of 3 (ms, MiB):"
    printf '%-32s %8s %8s %8s %8s %9s\n' "" first second rest shown reloaded
    for kind in picture page minimal; do
        printf '%-32s %8s %8s %8s %8s %9s\n' "$kind" "$(median first "$work/$kind")" \
            "$(median second "$work/$kind")" "$(median rest "$work/$kind")" "$(median shown "$work/$kind")" \
            "$(median reloaded "$work/$kind")"
    done
    for kind in picture page; do
        awk -v k="$kind" -v a="$(median first "$work/$kind")" -v b="$(median first "$work/minimal")" \
            'BEGIN { printf "first chart shown, %s / minimal Qt WebEngine: %.3f (target: at most 1.2)\n", k, a / b }'
    done
}

echo "=== offscreen"
QT_QPA_PLATFORM=offscreen runs

. "$(dirname "$0")/../../tests/lib/x_session.sh"
own_display "$work" || { echo "Xvfb did not start"; exit 1; }
echo "=== Xvfb"
runs
