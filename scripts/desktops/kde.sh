#!/usr/bin/env bash
# The KDE Plasma 6 session of the desktop check: KWin on a virtual output with Xwayland, which
# runs kde-session.sh as its session.
set -u
source /opt/nuvelta-check/common.sh
export XDG_CURRENT_DESKTOP=KDE XDG_SESSION_TYPE=wayland
# Fake input is a restricted interface: the check's keyboard has no desktop entry of its own.
export KWIN_WAYLAND_NO_PERMISSION_CHECKS=1
kwin_wayland --virtual --xwayland --width 1280 --height 800 \
  --exit-with-session /opt/nuvelta-check/kde-session.sh >"$log/kwin.log" 2>&1
