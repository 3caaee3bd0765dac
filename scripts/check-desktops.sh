#!/usr/bin/env bash
# A maintainer's check of the global shortcut and the tray on the real desktops of Debian 13:
# makes a Debian 13 root with mmdebstrap (from deb.debian.org) holding GNOME 48 (headless GNOME
# Shell, xdg-desktop-portal-gnome, gnome-control-center, the AppIndicator extension) and KWin 6.3
# (xdg-desktop-portal-kde, kglobalacceld), puts this checkout's helper into it, and runs each
# desktop's session in namespaces of its own (network, processes, mounts), with PipeWire and the
# helper in the session:
#   GNOME: the "Add Keyboard Shortcuts" dialog is accepted through the accessibility bus; with the
#          screen recorder's binding freed, a press (mutter's RemoteDesktop) starts a recording and
#          a second stops it (/health); with GNOME's own binding, the helper says so once; the
#          tray item registers with the extension on.
#   KDE:   a press (KWin's fake input) starts a recording and a second stops it.
# Prints each result and where the logs are; exits 1 when one failed. Needs root. CI does not
# run it; the first root takes a while to make.
#
#   bash scripts/check-desktops.sh [directory]
#
# The root (kept for the next run) and the logs go to the directory (default: a new one under
# /var/tmp); the mounts into the root are gone when the script ends, however it ends.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "check-desktops: needs root (mmdebstrap, namespaces and chroot)" >&2
  exit 2
fi
work=${1:-$(mktemp -d /var/tmp/nuvelta-desktops-XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd -P)
repo=$(cd "$(dirname "$0")/.." && pwd -P)
cd "$repo"
root=$work/root

packages=(
  # GNOME 48
  gnome-shell mutter xwayland gnome-session-common gnome-settings-daemon dconf-cli
  xdg-desktop-portal xdg-desktop-portal-gnome gnome-control-center
  gnome-shell-extension-appindicator at-spi2-core python3-gi gir1.2-atspi-2.0 gir1.2-glib-2.0
  # KWin 6.3, and what its fake input is pressed with
  kwin-wayland xdg-desktop-portal-kde kglobalacceld gcc libc6-dev libwayland-dev libwayland-bin
  plasma-wayland-protocols
  # the session
  dbus dbus-x11 libglib2.0-bin pipewire pipewire-pulse wireplumber pulseaudio-utils iproute2
  fonts-dejavu-core librsvg2-common
  # what the helper links
  libgtk-3-0t64 libayatana-appindicator3-1 libnotify4 libsqlite3-0 libpulse0 libsoxr0
)

bash scripts/install-deps.sh maintainer
echo "check-desktops: building the helper" >&2
bash scripts/build.sh default nuvelta-helper-macos nuvelta-helper-audio >"$work/build.log" 2>&1 ||
  { tail -n 30 "$work/build.log" >&2; exit 1; }

if [ ! -e "$root/.complete" ]; then
  echo "check-desktops: making the Debian 13 root in $root" >&2
  rm -rf "$root"
  mmdebstrap --variant=apt --include="$(IFS=,; echo "${packages[*]}")" trixie "$root" \
    "deb http://deb.debian.org/debian trixie main" >"$work/mmdebstrap.log" 2>&1 ||
    { tail -n 30 "$work/mmdebstrap.log" >&2; exit 1; }
  touch "$root/.complete"
fi

# The helper, the check's own programs and its user.
mkdir -p "$root/opt/nuvelta" "$root/opt/nuvelta-check"
cp build/bin/nuvelta-helper-macos build/bin/nuvelta-helper-audio "$root/opt/nuvelta/"
cp scripts/desktops/* "$root/opt/nuvelta-check/"
chroot "$root" id tester >/dev/null 2>&1 || chroot "$root" useradd tester
chroot "$root" sh -c 'cd /opt/nuvelta-check &&
  wayland-scanner client-header /usr/share/plasma-wayland-protocols/fake-input.xml fake-input-client-protocol.h &&
  wayland-scanner private-code /usr/share/plasma-wayland-protocols/fake-input.xml fake-input-protocol.c &&
  gcc -O1 -o fake_input fake_input.c fake-input-protocol.c -lwayland-client'

versions=$(chroot "$root" dpkg-query -W -f '${Package} ${Version}\n' gnome-shell \
  xdg-desktop-portal xdg-desktop-portal-gnome gnome-control-center kwin-wayland \
  xdg-desktop-portal-kde kglobalacceld gnome-shell-extension-appindicator)

# run_session DESKTOP: the session in namespaces of its own, its mounts with it.
run_session() {
  local desktop=$1
  mkdir -p "$work/$desktop"
  rm -rf "${work:?}/$desktop"/*
  timeout --kill-after=10 420 unshare --mount --propagation private --pid --fork --net --ipc \
    --uts -- bash -c '
      root=$1 logs=$2 desktop=$3
      mount -t proc proc "$root/proc"
      mount --rbind /sys "$root/sys"
      mount --rbind /dev "$root/dev"
      mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
      mount -t tmpfs tmpfs "$root/run"
      mount -t tmpfs tmpfs "$root/home"
      mkdir -p "$root/check" && mount --bind "$logs" "$root/check"
      exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        bash /opt/nuvelta-check/session.sh "$desktop"' bash "$root" "$work/$desktop" "$desktop" \
    >"$work/$desktop/session.out" 2>"$work/$desktop/session.err" || true
  grep -E '^(PASS|FAIL|INFO) ' "$work/$desktop/session.out" >"$work/$desktop/results" || true
}

status=0
echo
echo "Debian 13 desktops, commit $(git rev-parse --short HEAD) ($work):"
sed 's/^/  /' <<<"$versions"
for desktop in gnome kde; do
  echo "check-desktops: the $desktop session" >&2
  run_session "$desktop"
  echo "$desktop (logs in $work/$desktop):"
  if [ -s "$work/$desktop/results" ]; then
    sed 's/^/  /' "$work/$desktop/results"
  else
    echo "  FAIL no results (see $work/$desktop/session.err)"
  fi
  if grep -q '^FAIL' "$work/$desktop/results" || ! grep -q '^PASS' "$work/$desktop/results"; then
    status=1
  fi
done
exit $status
