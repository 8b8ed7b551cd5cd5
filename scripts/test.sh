#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Arguments go to cmake's configure step (CI adds -DKORVEX_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The test build names a site under .localhost, so even the real binary under test can only ever
# reach the fake site on this machine.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_SITE_HOST=korvex.localhost:18733 "$@"
cmake --build build --parallel "$(nproc)"
ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 600
