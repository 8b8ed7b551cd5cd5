#!/usr/bin/env bash
# korvex-cli status against curl on a padded on-line list: wall time, page faults and peak memory.
# Usage: status_list.sh KORVEX_CLI KORVEX_FAKE_SITE [runs [list bytes]]
# The fake site listens on a free 127.0.0.1 port for the run's length only. Runs alternate between the
# two, so both see the same load; each figure is the median of its runs.
set -euo pipefail
cli=$1 site=$2 runs=${3:-15} size=${4:-4194304}

work=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
"$site" --port 0 --list-size "$size" >"$work/site.log" 2>&1 &
server=$!
for _ in $(seq 400); do grep -q '^listening on ' "$work/site.log" && break; sleep 0.01; done
port=$(awk '/^listening on / {sub(/.*:/, "", $3); print $3; exit}' "$work/site.log")
[ -n "$port" ] || { echo "status_list.sh: the fake site did not start" >&2; exit 1; }
host=korvex.localhost:$port
list="http://www.$host/index.php?cf=html-usersonline"

# One run: "<wall µs> <minor faults> <peak KiB>".
# %e has only 10 ms steps, so the wall time is taken around it (the same fork of time for both).
measure() {
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f '%R %M' -o "$work/time" "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo "$(((end - start) / 1000)) $(cat "$work/time")"
}

"$cli" --site-host "$host" status tester | grep -q . || { echo "status_list.sh: no answer" >&2; exit 1; }
[ "$(curl -s -o /dev/null -w '%{size_download}' "$list")" -ge "$size" ] ||
    { echo "status_list.sh: the list is short" >&2; exit 1; }
: >"$work/ours" && : >"$work/curl"
for _ in $(seq "$runs"); do
    measure "$cli" --site-host "$host" status tester >>"$work/ours"
    measure curl -s -o /dev/null "$list" >>"$work/curl"
done

median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }
column() { awk -v c="$2" '{print $c}' "$work/$1" | median; }
printf 'list page: %s bytes, %s runs each (medians)\n' "$size" "$runs"
printf '%-34s %8s %8s %9s\n' "" "wall ms" "faults" "peak KiB"
row() { printf '%-34s %8s %8s %9s\n' "$1" "$(($(column "$2" 1) / 1000)).$(($(column "$2" 1) / 100 % 10))" "$(column "$2" 2)" "$(column "$2" 3)"; }
row "korvex-cli status tester" ours
row "curl -s -o /dev/null (list only)" curl
awk -v a="$(column ours 1)" -v b="$(column curl 1)" 'BEGIN {if (b > 0) printf "wall ratio ours/curl: %.2f\n", a / b}'
