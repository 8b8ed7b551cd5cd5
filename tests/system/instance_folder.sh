#!/usr/bin/env bash
# The instance lock's folder against another local user: a folder or a link planted at
# /tmp/korvex-UID, a runtime folder of the wrong owner or mode, and no safe place at all. The program
# starts every time, and where a safe place was found, a second start still finds the first copy.
# Runs as root, the program as a second uid through setpriv.
# Usage: instance_folder.sh path/to/korvex
set -euo pipefail
. "$(dirname "$0")/../lib/x_session.sh"

[ "$(id -u)" = 0 ] || { echo "skip: needs root to act as two users"; exit 77; }
command -v setpriv >/dev/null && command -v flock >/dev/null || { echo "skip: setpriv or flock missing"; exit 77; }

uid=$(( 40000 + $$ % 20000 ))
while getent passwd "$uid" >/dev/null || [ -e "/tmp/korvex-$uid" ]; do uid=$(( uid + 1 )); done
planted=/tmp/korvex-$uid
work=$(mktemp -d)
chmod 755 "$work"
cleanup() {
    stop_tracked
    rm -rf "$work" "$planted"
}
trap cleanup EXIT
# A copy the second user can reach: the build folder may lie where only its owner can go.
mkdir -m 755 "$work/bin"
install -m 755 "$1" "$work/bin/korvex"
exe=$work/bin/korvex

is_locked() { [ -e "$1" ] && ! flock -n "$1" true; }
exposed() { grep -q '^exposed ' "$1"; }

# A fresh home for the second user, and the environment it runs in.
fresh_user() {
    rm -rf "$work/user" "$planted"
    mkdir -m 700 -p "$work/user/home" "$work/user/config" "$work/user/data" "$work/user/cache"
    chown -R "$uid:$uid" "$work/user"
}
# Always started in the background: exec makes $! the program itself, so a kill reaches it.
as_user() {
    cd /
    exec env -i PATH=/usr/bin:/bin HOME="$work/user/home" XDG_CONFIG_HOME="$work/user/config" \
        XDG_DATA_HOME="$work/user/data" XDG_CACHE_HOME="${cache:-$work/user/cache}" \
        ${runtime:+XDG_RUNTIME_DIR=$runtime} QT_QPA_PLATFORM=offscreen KORVEX_BENCH_EXPOSE_STAMP=1 \
        setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"
}

# Starts the program; it must show its window and keep running with the lock at $1 (none: unguarded).
starts() {
    local lock=$1 name=$2 first
    # The last step's output must not pass for this start's: the redirection below happens only once
    # the background job runs, which on a busy machine can be after the first look.
    rm -f "$work/first.out" "$work/first.err"
    as_user "$exe" >"$work/first.out" 2>"$work/first.err" &
    first=$!
    track "$first"
    within 30 exposed "$work/first.out" || fail "$name: the window never came ($(cat "$work/first.err"))"
    if [ -n "$lock" ]; then
        within 30 is_locked "$lock" ||
            fail "$name: no lock at $lock ($(ls -ld "$(dirname "$lock")" 2>&1); $(cat "$work/first.err"))"
        # A later copy finds the first and ends by itself.
        as_user "$exe" >"$work/later.out" 2>&1 &
        local later=$!
        track "$later"
        within 30 is_gone "$later" || fail "$name: a second start kept running"
    fi
    kill -0 "$first" 2>/dev/null || fail "$name: the program quit ($(cat "$work/first.err"))"
    kill "$first"
    wait "$first" 2>/dev/null || true
    ok "$name"
}

fresh_user
mkdir -m 700 "$planted"
runtime='' cache='' starts "$work/user/cache/korvex/korvex.lock" "a folder planted at /tmp/korvex-UID"

fresh_user
mkdir -m 700 "$work/target" && chown "$uid:$uid" "$work/target"
ln -s "$work/target" "$planted"
runtime='' cache='' starts "$work/user/cache/korvex/korvex.lock" "a link planted at /tmp/korvex-UID"
[ ! -e "$work/target/korvex.lock" ] || fail "the lock went through the planted link"

fresh_user
mkdir -m 700 "$work/run-other"
runtime=$work/run-other cache='' starts "$planted/korvex.lock" "a runtime folder of another user"

fresh_user
mkdir -m 755 "$work/user/run-wide" && chown "$uid:$uid" "$work/user/run-wide"
runtime=$work/user/run-wide cache='' starts "$planted/korvex.lock" "a runtime folder others may enter"
[ ! -e "$work/user/run-wide/korvex.lock" ] || fail "the lock went into the open runtime folder"

# No safe place at all: /tmp/korvex-UID taken, a cache folder the user cannot write.
fresh_user
mkdir -m 700 "$planted"
mkdir -m 755 "$work/cache-other"
runtime='' cache=$work/cache-other starts "" "no safe place: runs unguarded"
[ "$(grep -c 'single-instance guard' "$work/first.err")" = 1 ] || fail "unguarded run not told once: $(cat "$work/first.err")"
ok "the unguarded run is told once on stderr"
