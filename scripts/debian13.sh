#!/usr/bin/env bash
# Runs the README's test command (scripts/test.sh) once more in a Debian 13 (trixie) system made with
# debootstrap, then installs a Debian 12 build of the package there and checks it with
# scripts/check-package.sh --system (its programs start, offscreen too). Needs root; for CI.
# The system is kept in /var/cache/korvex-ci/trixie (KORVEX_TRIXIE_ROOT) and reused by later runs; the
# source goes in afresh each time as `git archive` of HEAD, so changes not committed are not tested.
# The tests run in a network namespace of their own with only a loopback device, so they neither
# clash with servers and displays on this machine nor reach anything outside it.
# Usage: debian13.sh [DEB]    (without DEB only the tests run)
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" -eq 0 ] || {
    echo "debian13: needs root (debootstrap, chroot and mounts)" >&2
    exit 1
}
root=${KORVEX_TRIXIE_ROOT:-/var/cache/korvex-ci/trixie}
deb=""
if [ $# -gt 0 ]; then deb=$(realpath "$1"); fi
export DEBIAN_FRONTEND=noninteractive

# debootstrap, ip for the tests' loopback, and an archive keyring that knows trixie's keys.
need=()
command -v debootstrap >/dev/null || need+=(debootstrap)
command -v ip >/dev/null || need+=(iproute2)
[ -f /usr/share/keyrings/debian-archive-trixie-stable.gpg ] || need+=(debian-archive-keyring)
if [ ${#need[@]} -gt 0 ]; then
    apt-get update
    apt-get install -y --no-install-recommends "${need[@]}"
fi

# The same mirror as this machine's apt uses for its own release, never another host.
. /etc/os-release
mirror=$(apt-get indextargets --format '$(SITE) $(RELEASE)' "Identifier: Packages" |
    awk -v suite="$VERSION_CODENAME" '$2 == suite { print $1; exit }')
[ -n "$mirror" ] || {
    echo "debian13: no mirror for $VERSION_CODENAME in this machine's apt sources" >&2
    exit 1
}

mounted=()
in_root() { awk -v r="$root" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r; }
leave_root() {
    # Whatever was started inside would keep the mounts busy.
    local pid
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
        [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ] && kill -KILL "$pid" 2>/dev/null
    done
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}"
    done
    mounted=()
    local left
    for left in $(in_root); do umount -l "$left"; done
}
trap leave_root EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# A run that was killed may have left its mounts.
for left in $(in_root); do umount -l "$left"; done

started=$(date +%s)
if [ -f "$root/.korvex-ci-ready" ] && grep -q '^VERSION_CODENAME=trixie$' "$root/etc/os-release"; then
    echo "debian13: reusing $root"
else
    rm -rf --one-file-system "$root"
    mkdir -p "$(dirname "$root")"
    debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
        trixie "$root" "$mirror"
    printf 'deb %s trixie main\ndeb %s trixie-updates main\n' "$mirror" "$mirror" >"$root/etc/apt/sources.list"
    touch "$root/.korvex-ci-ready"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"

# Slave binds: nothing mounted under them reaches this machine's own /dev or /sys.
bind() {
    mount --bind "$1" "$root$1"
    mounted+=("$root$1")
    mount --make-slave "$root$1"
}
mount -t proc proc "$root/proc"
mounted+=("$root/proc")
bind /sys
bind /dev
bind /dev/pts
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
mounted+=("$root/dev/shm")

# /root is entered by root alone, as in a clone in root's home.
src=/root/korvex
rm -rf --one-file-system "$root$src"
mkdir -p "$root$src"
git archive --format=tar HEAD | tar -x -C "$root$src"

in_chroot=(env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive CI="${CI:-}" chroot "$root" /bin/bash -c)
run() { "${in_chroot[@]}" "cd $src && $1"; }
run_offline() { unshare --net /bin/sh -c 'ip link set lo up && exec "$@"' sh "${in_chroot[@]}" "cd $src && $1"; }

run "apt-get update && apt-get upgrade -y && bash scripts/install-deps.sh"
echo "debian13: system ready after $(($(date +%s) - started)) s"
run_offline "bash scripts/test.sh"
echo "debian13: tests done after $(($(date +%s) - started)) s"

if [ -n "$deb" ]; then
    run "dpkg-query -W korvex >/dev/null 2>&1 && apt-get purge -y korvex >/dev/null; true"
    cp "$deb" "$root/tmp/"
    run "korvex_deb=/tmp/$(basename "$deb") && apt-get install -y \$korvex_deb >/dev/null &&
        korvex --version && korvex-cli --version && apt-get remove -y korvex >/dev/null &&
        bash scripts/check-package.sh --system \$korvex_deb"
    rm -f "$root/tmp/$(basename "$deb")"
fi
echo "debian13: done after $(($(date +%s) - started)) s"
