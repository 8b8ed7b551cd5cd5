#!/bin/bash
# Instructions of a round (the list read and the round written, 30 changes) at 100, 1,000 and 10,000
# watched members, counted by callgrind over the measured rounds of bench_history: unlike CPU time,
# the count does not move with the machine's load, and it leaves out the kernel's share (the WAL's
# writes). Usage: bench/watch/round_instructions.sh [build folder]
set -euo pipefail
build=${1:-build}
bench=$build/bench/watch/bench_history
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
declare -A count
for members in 100 1000 10000; do
    valgrind --tool=callgrind --callgrind-out-file="$out/$members" '--toggle-collect=*measuredRound*' \
        "$bench" --round-of "$members" >/dev/null 2>"$out/$members.log"
    count[$members]=$(sed -n 's/^summary: //p' "$out/$members")
    printf '%6d members: %d instructions a round (%d rounds)\n' "$members" $((count[$members] / 21)) 21
done
awk -v a="${count[100]}" -v b="${count[1000]}" -v c="${count[10000]}" 'BEGIN {
    printf "10,000 against 1,000 members: %.2f x (target <= 3); 1,000 against 100: %.2f x (target <= 1.2)\n", c / b, b / a }'
