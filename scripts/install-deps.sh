#!/usr/bin/env bash
# Brings every Debian 12 or 13 package that the build, the tests, the benchmarks and the demo need.
# Idempotent: when everything is there it installs nothing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-dev
  # Qt 6 Widgets and the embedded browser
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-webengine-dev qt6-webengine-dev-tools
  libgl1-mesa-dri libegl1
  # Qt's own texts in Russian (qtbase_ru.qm), loaded at start
  qt6-translations-l10n
  # public suffixes for cookie domains
  libpsl-dev publicsuffix
  # the main window's background, decoded by libjpeg itself
  libjpeg-dev
  # watch history store; the shell lets tests and users look into the file
  libsqlite3-dev sqlite3
  # tests
  libgtest-dev googletest xvfb xauth xdotool x11-utils trayer openbox
  # a clock set back or ahead for the watch tests
  faketime
  # local hours across clock changes in other zones
  tzdata
  # a private session bus for the notification tests; the accessibility bus and a reader of it
  dbus-daemon at-spi2-core python3-pyatspi
  # the Wayland smoke test: a headless compositor and Qt's Wayland platform
  weston qt6-wayland
  # pictures, fonts, benchmarks
  imagemagick fonts-dejavu-core fonts-liberation2 curl time
  # the Debian package and its checks
  dpkg-dev file lintian desktop-file-utils appstream man-db groff-base
)

# A name that an installed package provides is there too: libqt6opengl6-dev is a package of its own on
# Debian 12 and part of qt6-base-dev on Debian 13.
installed=$(dpkg-query -W -f='${db:Status-Abbrev}|${Package}, ${Provides}\n' |
  awk -F'|' '$1 ~ /^ii/ { print $2 }' | tr ',' '\n' | sed 's/(.*)//; s/:.*//; s/ //g' | sort -u)
missing=()
for p in "${packages[@]}"; do
  if ! grep -qxF -- "$p" <<<"$installed"; then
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
