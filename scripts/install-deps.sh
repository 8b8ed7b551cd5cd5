#!/usr/bin/env bash
# Brings every Debian 12 package that the build, the tests, the benchmarks and the demo need.
# Idempotent: when everything is there it installs nothing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # Qt 6 Widgets and the embedded browser
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-webengine-dev qt6-webengine-dev-tools
  libgl1-mesa-dri libegl1
  # public suffixes for cookie domains
  libpsl-dev publicsuffix
  # watch history store; the shell lets tests and users look into the file
  libsqlite3-dev sqlite3
  # tests
  libgtest-dev googletest xvfb xauth xdotool x11-utils trayer openbox
  # local hours across clock changes in other zones
  tzdata
  # a private session bus for the notification tests
  dbus-daemon
  # the Wayland smoke test: a headless compositor and Qt's Wayland platform
  weston qt6-wayland
  # pictures, fonts, benchmarks
  imagemagick fonts-dejavu-core fonts-liberation2 curl time
  # the Debian package and its checks
  dpkg-dev file lintian desktop-file-utils appstream man-db groff-base
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
