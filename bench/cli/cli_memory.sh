#!/bin/sh
# Peak memory of "korvex-cli status NICK" reading a 4 MiB on-line list, next to the bare process.
# Usage: cli_memory.sh KORVEX_CLI KORVEX_FAKE_SITE [RUNS]
set -eu
cli=$1
site=$2
runs=${3:-5}
list_size=$((4 * 1024 * 1024))
nick=tester # the last row of the list

out=$(mktemp)
"$site" --port 0 --list-size "$list_size" >"$out" &
site_pid=$!
trap 'kill "$site_pid" 2>/dev/null; wait "$site_pid" 2>/dev/null; rm -f "$out"' EXIT INT TERM

for _ in $(seq 1 100); do
    grep -q '^listening on ' "$out" && break
    sleep 0.05
done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
[ -n "$port" ] || { echo "fake site did not start" >&2; exit 1; }
host=korvex.localhost:$port

page=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port/index.php?cf=html-usersonline")
answer=$("$cli" --site-host "$host" status "$nick")

# Median of the runs' max RSS in KiB.
median_rss() {
    for _ in $(seq 1 "$runs"); do
        /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1
    done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

bare=$(median_rss "$cli" --help)
peak=$(median_rss "$cli" --site-host "$host" status "$nick")

echo "answer:              $answer"
echo "on-line list page:   $page bytes"
echo "bare process:        $bare KiB max RSS (korvex-cli --help, median of $runs)"
echo "status check:        $peak KiB max RSS (korvex-cli status $nick, median of $runs)"
awk -v peak="$peak" -v bare="$bare" -v page="$page" \
    'BEGIN { printf "(peak - bare) / page: %.2f (target: at most 3)\n", (peak - bare) * 1024 / page }'
