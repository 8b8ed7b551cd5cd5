#!/usr/bin/env bash
# Builds the layers without Qt (core, store, CLI, system) with clang and warnings as errors, twice:
# under ASan+UBSan, running all of their tests, and under TSan, running the threaded ones (the HTTP
# client, the store between processes and threads, the CLI's watch).
# Usage: scripts/sanitize.sh [address|thread]...   (default both). Build folders: build-address, build-thread.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${KORVEX_JOBS:-$(nproc)}"
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)

# Any finding fails its test; the stacks say where.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

for kind in "${kinds[@]}"; do
  build="$root/build-$kind"
  case "$kind" in
    address) targets=(all) tests='.' ;;
    thread) targets=(core_http_test core_soak_test history_store_test cli_test)
            tests='^(Http|Store|CliWatchTest)' ;;
    *) echo "sanitize.sh: unknown kind '$kind' (address or thread)" >&2; exit 64 ;;
  esac
  echo "== $kind: clang, -Werror, KORVEX_SANITIZE=$kind"
  started=$SECONDS
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_SITE_HOST=korvex.localhost:18733 \
    -DKORVEX_BUILD_UI=OFF -DKORVEX_BUILD_BENCH=OFF -DKORVEX_WERROR=ON -DKORVEX_SANITIZE="$kind" >/dev/null
  cmake --build "$build" --parallel "$jobs" --target "${targets[@]}"
  ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600 -R "$tests"
  echo "== $kind: built and tested in $((SECONDS - started)) s"
done
