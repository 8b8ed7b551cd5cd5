#!/usr/bin/env bash
# Installs what is missing, builds the program against the bundled demo site and starts both.
# The demo site listens on 127.0.0.1:18631 and stops when the program ends. On it, Мария comes
# on-line for a minute every two minutes, so the watch list has something to tell.
# The program keeps its settings and history under build-demo/demo-home, never in the user's own
# folders.
set -euo pipefail
cd "$(dirname "$0")/.."

port=${KORVEX_DEMO_PORT:-18631}
bash scripts/install-deps.sh
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEX_SITE_HOST="korvex.localhost:${port}" -DKORVEX_BUILD_TESTS=ON -DKORVEX_BUILD_BENCH=OFF
cmake --build build-demo --parallel "$(nproc)" --target korvex korvex-cli korvex-fake-site korvex-demo-seed

# Settings, autostart entry and history of the demo's own.
home=$PWD/build-demo/demo-home
export XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
# One step of the interval box is 5 seconds against the local site; the demo history starts with
# Мария on the watch list and one step.
export KORVEX_WATCH_STEP_SECONDS=5
./build-demo/tests/site/korvex-demo-seed 1 Мария >/dev/null

./build-demo/tests/site/korvex-fake-site --port "$port" --cycle Мария --cycle-offline 60 --cycle-online 60 &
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
echo "Мария is on the watch list: a notification tells when she comes on-line (in about a minute,"
echo "then every two minutes) and when she leaves; \"Наблюдение\" in the menu shows her week strip."
echo "The demo keeps its settings and history in ${home#"$PWD"/}."
# Chromium's sandbox refuses to run as root; an ordinary user keeps it.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
./build-demo/src/ui/korvex
