#!/usr/bin/env bash
# Inside KWin: the global-shortcut daemon, the portal and the helper, pressed through fake input.
set -u
# shellcheck source=common.sh disable=SC1091
source /opt/nuvelta-check/common.sh
pass "KWin $(kwin_wayland --version 2>/dev/null | awk '{ print $2 }') runs (WAYLAND_DISPLAY=$WAYLAND_DISPLAY DISPLAY=${DISPLAY:-none})"
dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE
start_sound || exit 1
libexec=/usr/lib/x86_64-linux-gnu/libexec
"$libexec/kglobalacceld" >"$log/kglobalacceld.log" 2>&1 &
wait_for 30 has_name org.kde.kglobalaccel || fail "kglobalacceld did not start"
start_helper kde
sleep 5
if [ "$(shortcut_lines kde)" = 0 ]; then
  pass "KDE: nothing said about the shortcut"
else
  fail "KDE: $(grep 'helper shortcut' "$log/helper-kde.err")"
fi
# Left Ctrl, left Alt, left Shift, R.
press_toggles "KDE" /opt/nuvelta-check/fake_input 29 56 42 19
stop_helper
