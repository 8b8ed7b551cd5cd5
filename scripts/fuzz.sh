#!/usr/bin/env bash
# Builds the fuzzers (response reader; cookie store and dates; on-line list and wall cuts) with clang
# in build-fuzz and runs each for a bounded time.
# Usage: scripts/fuzz.sh [SECONDS]   (default 30, for each target). Exits non-zero when a fuzzer finds a crash.
set -euo pipefail

seconds="${1:-30}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEX_BUILD_FUZZ=ON -DKORVEX_BUILD_UI=OFF -DKORVEX_BUILD_TESTS=OFF -DKORVEX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_response_parser fuzz_cookies fuzz_page_cuts -- -j2

# Findings go to a working corpus in the build folder; the checked-in seeds stay as they are.
mkdir -p "$build/artifacts"
for target in response_parser cookies page_cuts; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  dict=() # a target's dictionary, when it has one, steers the fuzzer to its attributes and edge values
  if [ -f "$root/fuzz/$target.dict" ]; then dict=("-dict=$root/fuzz/$target.dict"); fi
  "$build/fuzz/fuzz_$target" "$corpus" "$root/fuzz/corpus/$target" \
    -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
    "${dict[@]}" \
    -artifact_prefix="$build/artifacts/$target-"
done
