#!/usr/bin/env bash
# The KDE Plasma 6 session of the desktop check: KWin on a virtual output with Xwayland, which
# runs kde-session.sh as its session.
set -u
# shellcheck source=common.sh disable=SC1091
source /opt/nuvelta-check/common.sh
export XDG_CURRENT_DESKTOP=KDE XDG_SESSION_TYPE=wayland
# Fake input is a restricted interface: the check's keyboard has no desktop entry of its own.
export KWIN_WAYLAND_NO_PERMISSION_CHECKS=1
# Debian's KDE portal ships no kde-portals.conf (plasma-workspace does): the portal is chosen here,
# before KWin starts it.
mkdir -p "$HOME/.config/xdg-desktop-portal"
printf '[preferred]\ndefault=kde\n' >"$HOME/.config/xdg-desktop-portal/kde-portals.conf"
# KWin starts the portal itself, which is to know the desktop by then.
dbus-update-activation-environment XDG_CURRENT_DESKTOP XDG_SESSION_TYPE
# The session's result lines are its standard output.
kwin_wayland --virtual --xwayland --width 1280 --height 800 \
  --exit-with-session /opt/nuvelta-check/kde-session.sh 2>"$log/kwin.log"
