#!/usr/bin/env bash
# Installs what is missing, builds the program against the bundled demo site and starts both.
# The demo site listens on 127.0.0.1:18631 and stops when the program ends.
set -euo pipefail
cd "$(dirname "$0")/.."

port=${KORVEX_DEMO_PORT:-18631}
bash scripts/install-deps.sh
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEX_SITE_HOST="korvex.localhost:${port}" -DKORVEX_BUILD_TESTS=ON -DKORVEX_BUILD_BENCH=OFF
cmake --build build-demo --parallel "$(nproc)" --target korvex korvex-cli korvex-fake-site

./build-demo/tests/site/korvex-fake-site --port "$port" &
site=$!
trap 'kill "$site" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/${port}") 2>/dev/null; then break; fi
  sleep 0.1
done

echo "Demo site on 127.0.0.1:${port}. What the command-line front end says of its members:"
for nick in Иван Мария Злодей Гость Никто; do
  printf '  %-8s -> ' "$nick"
  ./build-demo/src/cli/korvex-cli status "$nick" || true
done

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: set DISPLAY (or run under xvfb-run) to see the main window." >&2
  exit 0
fi
echo "Starting the main window; try the nicks above. Close it to stop the demo."
# Chromium's sandbox refuses to run as root; an ordinary user keeps it.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
./build-demo/src/ui/korvex
