#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, makes a Release build of its own in
# build-package/ and runs CPack's DEB generator, then the source tarball. Arguments go to cmake,
# e.g. -DKORVEX_PACKAGE_MAINTAINER="Name <address>". The last line of output is the .deb's path.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
umask 022 # the packaged files and folders: 644 and 755
build=build-package
# The hardening and reproducibility flags of Debian's own package builds, with every hardening;
# given on the command line, as CMake reads CXXFLAGS and LDFLAGS only at a build folder's first run.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
# Times inside the archives follow the commit, not the moment of the build.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
    -DKORVEX_BUILD_TESTS=OFF -DKORVEX_BUILD_BENCH=OFF -DKORVEX_BUILD_FUZZ=OFF "$@"
cmake --build "$build" --parallel "$(nproc)"
rm -f "$build"/korvex_*.deb
(cd "$build" && cpack -G DEB && cpack --config CPackSourceConfig.cmake)
deb=$(ls "$build"/korvex_*.deb)
echo "$(pwd)/$deb"
