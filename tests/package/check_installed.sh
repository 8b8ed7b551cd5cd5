#!/bin/sh
# Checks an installed tree (a `cmake --install` prefix or an unpacked .deb): every file in its
# place, the launcher and the AppStream data valid together, the manual pages rendering without
# warnings, both installed programs answering --help as their manual pages tell and --version,
# and the installed korvex, offscreen, loading its browser module from its install place and
# opening the graph window with no error box.
# Usage: check_installed.sh ROOT PREFIX LIBDIR PROBE
#   ROOT   the folder the tree was installed or unpacked into ("" for the system itself)
#   PREFIX the install prefix inside it, e.g. /usr
#   LIBDIR the library folder under PREFIX, e.g. lib/x86_64-linux-gnu
#   PROBE  korvex_window_probe.so (tests/package/probe)
set -eu
root=$1
prefix=$2
libdir=$3
probe=$4
top=$root$prefix
id=ru.ucoz.zarfel.korvex
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "FAIL $*"
    failed=1
}

# Exactly these files, no more.
expected=$(
    for file in bin/korvex bin/korvex-cli "$libdir/korvex/korvex-browser.so" \
        share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
        share/icons/hicolor/16x16/apps/korvex.png share/icons/hicolor/32x32/apps/korvex.png \
        share/icons/hicolor/48x48/apps/korvex.png share/icons/hicolor/256x256/apps/korvex.png \
        share/icons/hicolor/scalable/apps/korvex.svg \
        share/man/man1/korvex.1.gz share/man/man1/korvex-cli.1.gz \
        share/bash-completion/completions/korvex-cli \
        share/doc/korvex/copyright share/doc/korvex/changelog.gz; do
        echo "$file"
    done | sort
)
if [ -n "$root" ]; then
    echo "$expected" >"$work/expected"
    (cd "$top" && find . -type f | sed 's|^\./||' | sort) >"$work/found"
    diff "$work/expected" "$work/found" >"$work/diff" || fail "files other than expected (< missing, > extra):
$(cat "$work/diff")"
else
    for file in $expected; do
        [ -f "$top/$file" ] || fail "$prefix/$file is missing"
    done
fi
for size in 16 32 48 256; do
    identify -format '%wx%h' "$top/share/icons/hicolor/${size}x$size/apps/korvex.png" 2>/dev/null |
        grep -qx "${size}x$size" || fail "the ${size}x$size icon is not ${size}x$size pixels"
done

desktop-file-validate "$top/share/applications/$id.desktop" || fail "desktop-file-validate"
# validate-tree also checks that the metainfo's launchable and icon exist in the tree; on the
# system itself it would judge every other package's data too.
if [ -n "$root" ]; then
    report=$(appstreamcli validate-tree --no-net "$top" 2>&1) || fail "appstreamcli validate-tree: $report"
else
    report=$(appstreamcli validate --no-net "$top/share/metainfo/$id.metainfo.xml" 2>&1) ||
        fail "appstreamcli validate: $report"
fi
for page in korvex korvex-cli; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$top/share/man/man1/$page.1.gz" 2>&1 >/dev/null) ||
        fail "man $page: exit $?"
    [ -z "$warnings" ] || fail "man $page warns: $warnings"
done

help=$("$top/bin/korvex-cli" --help) || fail "korvex-cli --help: exit $?"
case $help in
Usage:\ korvex-cli*) ;;
*) fail "korvex-cli --help printed: $help" ;;
esac
# Both programs' --help against their manual pages (and the completion), with no display for the
# window program: it answers in the terminal.
here=$(dirname "$0")
report=$(sh "$here/help_documented.sh" "$top/bin/korvex-cli" "$top/share/man/man1/korvex-cli.1.gz" \
    "$top/share/bash-completion/completions/korvex-cli") || fail "korvex-cli: $report"
report=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb \
    sh "$here/help_documented.sh" "$top/bin/korvex" "$top/share/man/man1/korvex.1.gz") || fail "korvex: $report"
for program in korvex-cli korvex; do
    version=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$top/bin/$program" --version) ||
        fail "$program --version: exit $?"
    case $version in
    "$program "[0-9]*) ;;
    *) fail "$program --version printed: $version" ;;
    esac
done

mkdir -m 700 "$work/run"
# A home of its own; the browser is kept off the network (every request goes to a closed port on
# this machine). Qt WebEngine refuses to run as root without the sandbox setting.
out=$(env -u KORVEX_BROWSER_MODULE HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
    XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 \
    QTWEBENGINE_CHROMIUM_FLAGS=--proxy-server=127.0.0.1:9 \
    KORVEX_PROBE_EXPECT_MODULE="$top/$libdir/korvex/korvex-browser.so" LD_PRELOAD="$probe" \
    timeout 150 "$top/bin/korvex" 2>&1) || fail "installed korvex: exit $?: $(echo "$out" | grep probe)"
echo "$out" | grep '^probe:' || fail "installed korvex: no word from the probe: $out"

[ $failed -eq 0 ] && echo "ok the installed tree under $top"
exit $failed
