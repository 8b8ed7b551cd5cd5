#!/usr/bin/env bash
# Builds the response-reader fuzzer with clang in build-fuzz and runs it for a bounded time.
# Usage: scripts/fuzz.sh [SECONDS]   (default 30). Exits non-zero when the fuzzer finds a crash.
set -euo pipefail

seconds="${1:-30}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEX_BUILD_FUZZ=ON -DKORVEX_BUILD_UI=OFF -DKORVEX_BUILD_TESTS=OFF -DKORVEX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_response_parser -- -j2

# Findings go to a working corpus in the build folder; the checked-in seeds stay as they are.
corpus="$build/corpus/response_parser"
mkdir -p "$corpus" "$build/artifacts"
"$build/fuzz/fuzz_response_parser" "$corpus" "$root/fuzz/corpus/response_parser" \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/"
