#!/usr/bin/env bash
# Checks a built korvex .deb: lintian with no errors, its control fields, every file owned by root,
# no maintainer scripts (so removing it leaves nothing behind), and the tree unpacked with dpkg -x,
# checked by tests/package/check_installed.sh (files, launcher, AppStream data, manual pages,
# --help and --version of both programs, and korvex opening its graph window with the browser
# module from its place).
# With --system it also installs the package with apt, checks the installed places and
# `man korvex-cli`, removes it and checks that none of its files is left (needs root; for CI).
# Usage: check-package.sh [--system] [DEB]    (DEB: by default the one scripts/package.sh built)
set -euo pipefail
cd "$(dirname "$0")/.."

system=0
if [ "${1:-}" = --system ]; then
    system=1
    shift
fi
deb=$(realpath "${1:-$(ls build-package/korvex_*.deb)}")
bash scripts/install-deps.sh >/dev/null
failed=0
fail() {
    echo "FAIL $*"
    failed=1
}

# Errors fail the check; the rest is shown.
lintian --fail-on error --display-info "$deb" 2>&1 | grep -v 'root privileges' ||
    [ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian reports errors"

field() { dpkg-deb --field "$deb" "$1"; }
version=$(sed -n 's/^project(korvex VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
[ "$(field Package)" = korvex ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), the project's is $version"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
for library in libc6 libstdc++6 libqt6widgets6 libqt6webenginewidgets6; do
    field Depends | grep -q "\\b$library (>= " || fail "Depends lacks $library: $(field Depends)"
done
for name in Maintainer Homepage Description; do
    [ -n "$(field $name)" ] || fail "no $name"
done
owners=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv --numeric-owner | awk '$2 != "0/0"')
[ -z "$owners" ] || fail "not owned by root: $owners"
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
[ "$control" = "control md5sums " ] || fail "control archive holds: $control"

# The probe preloaded into the installed korvex, built on its own (the package build has no tests).
cmake -S tests/package/probe -B build-package/probe -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-package/probe >/dev/null
probe=$(realpath build-package/probe/korvex_window_probe.so)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg -x "$deb" "$scratch"
sh tests/package/check_installed.sh "$scratch" /usr "lib/$multiarch" "$probe" || fail "the unpacked package"

if [ $system -eq 1 ]; then
    if dpkg-query -W -f='${Status}' korvex 2>/dev/null | grep -q installed; then
        echo "korvex is installed on this system already; not touching it" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y "$deb" >/dev/null
    [ "$(command -v korvex-cli)" = /usr/bin/korvex-cli ] || fail "korvex-cli is $(command -v korvex-cli)"
    [ "$(man -w korvex-cli)" = /usr/share/man/man1/korvex-cli.1.gz ] || fail "man -w korvex-cli: $(man -w korvex-cli)"
    MANPAGER=cat man korvex-cli 2>&1 | grep -q '^EXIT STATUS' || fail "man korvex-cli shows no exit status"
    sh tests/package/check_installed.sh "" /usr "lib/$multiarch" "$probe" || fail "the installed package"
    files=$(dpkg -L korvex)
    apt-get remove -y korvex >/dev/null
    for path in $files; do
        # Folders the package shares with others stay; its own files and folders must not.
        if [ -f "$path" ] || { [ -d "$path" ] && [ "$(basename "$path")" = korvex ]; }; then
            fail "left behind after removal: $path"
        fi
    done
    dpkg-query -W -f='${Status}' korvex 2>/dev/null | grep -q 'config-files' && fail "configuration left behind"
    echo "ok installed with apt, run from /usr and removed without a trace"
fi

[ $failed -eq 0 ] && echo "ok the package $deb"
exit $failed
