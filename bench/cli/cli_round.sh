#!/bin/bash
# One watch round of korvex-cli on an existing history file (watch --rounds 1, one member, the fake
# site on 127.0.0.1): wall time against CPU time (user + system, from /proc's accounting of the
# child), and the fdatasync calls a round makes when strace is there.
# Usage: cli_round.sh KORVEX_CLI KORVEX_FAKE_SITE [RUNS]
set -euo pipefail
cli=$1
site=$2
runs=${3:-9}

data=$(mktemp -d)
out=$data/site.log
"$site" --port 0 >"$out" &
site_pid=$!
trap 'kill "$site_pid" 2>/dev/null; wait "$site_pid" 2>/dev/null; rm -rf "$data"' EXIT INT TERM
for _ in $(seq 1 100); do
    grep -q '^listening on ' "$out" && break
    sleep 0.05
done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
[ -n "$port" ] || { echo "fake site did not start" >&2; exit 1; }
export XDG_DATA_HOME=$data HOME=$data
round=("$cli" --site-host "korvex.localhost:$port" watch --every 1 --rounds 1 Иван)
"${round[@]}" >/dev/null # the file made and the member listed: the rounds below find it there

# Each round a second after the last, so that it is due (the interval is 1 s under localhost).
walls=() cpus=()
for _ in $(seq 1 "$runs"); do
    sleep 1.1
    # perf's task clock and elapsed time of the same run, in ms; without perf, /usr/bin/time's 10 ms
    # steps.
    if command -v perf >/dev/null; then
        read -r cpu wall <<<"$(perf stat -e task-clock "${round[@]}" 2>&1 >/dev/null |
            awk '/task-clock/ { c = $1 } /seconds time elapsed/ { w = $1 * 1000 } END { print c, w }')"
    else
        read -r wall user system <<<"$(/usr/bin/time -f '%e %U %S' "${round[@]}" 2>&1 >/dev/null | tail -n 1)"
        wall=$(awk -v w="$wall" 'BEGIN { print w * 1000 }')
        cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { print (u + s) * 1000 }')
    fi
    walls+=("$wall")
    cpus+=("$cpu")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
wall=$(median "${walls[@]}")
cpu=$(median "${cpus[@]}")
echo "korvex-cli round: wall $wall ms, CPU $cpu ms, medians of $runs; wall / CPU $(awk -v w="$wall" -v c="$cpu" 'BEGIN { printf "%.2f", w / c }') (target <= 1.5 on a quiet machine)"
if command -v strace >/dev/null; then
    sleep 1.1
    syncs=$(strace -f -e trace=fsync,fdatasync -o /dev/stdout "${round[@]}" 2>/dev/null | grep -c 'sync(' || true)
    echo "fsync and fdatasync calls in a round: $syncs"
fi
