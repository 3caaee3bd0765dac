#!/usr/bin/env bash
# The GNOME 48 session of the desktop check: headless GNOME Shell on a virtual monitor with
# Xwayland, its portal, the AppIndicator extension and the helper, pressed through mutter's
# RemoteDesktop.
set -u
# shellcheck source=common.sh disable=SC1091
source /opt/nuvelta-check/common.sh
export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland XDG_SESSION_DESKTOP=gnome
start_sound || exit 1
gnome-shell --headless --wayland --virtual-monitor 1280x800 >"$log/gnome-shell.log" 2>&1 &
wait_for 90 has_name org.gnome.Shell || { fail "GNOME Shell did not start (see gnome-shell.log)"; exit 1; }
wait_for 30 has_name org.gnome.Mutter.RemoteDesktop
# What gnome-session would give the services the bus starts: the displays and mutter's X authority.
wait_for 30 compgen -G "/tmp/.X11-unix/X*"
x=$(compgen -G "/tmp/.X11-unix/X*" | head -n 1)
export WAYLAND_DISPLAY=wayland-0 DISPLAY=:${x##*/X}
XAUTHORITY=$(compgen -G "$XDG_RUNTIME_DIR/.mutter-Xwaylandauth.*" | head -n 1)
export XAUTHORITY
dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY XAUTHORITY XDG_CURRENT_DESKTOP \
  XDG_SESSION_TYPE
pass "GNOME Shell $(gnome-shell --version | awk '{ print $3 }') runs headless (WAYLAND_DISPLAY=$WAYLAND_DISPLAY DISPLAY=$DISPLAY)"
# The shell starts in the overview, where global shortcuts do not fire.
sleep 3
python3 "$check_py" press 0xff1b

extension=ubuntu-appindicators@ubuntu.com
gnome-extensions enable "$extension" 2>"$log/extension.err"
sleep 2
state=$(gnome-extensions info "$extension" 2>&1 | awk -F': *' '/State/ { print $2 }')
echo "INFO AppIndicator extension $extension: ${state:-unknown}"

# What the portal answers the helper, for the logs.
dbus-monitor --session "type='signal',interface='org.freedesktop.portal.Request'" \
  >"$log/portal-responses.log" 2>&1 &

ctrl_shift_alt_r=(python3 "$check_py" press 0xffe3 0xffe1 0xffe9 0x72)

# 1. The recorder's binding freed: the dialog, Add, then the presses toggle.
gsettings set org.gnome.shell.keybindings show-screen-recording-ui "[]"
start_helper freed
if python3 "$check_py" accept 60 >"$log/accept-freed.out" 2>&1; then
  pass "GNOME: $(tail -n 1 "$log/accept-freed.out") (\"Add Keyboard Shortcuts\")"
else
  fail "GNOME: $(tail -n 1 "$log/accept-freed.out")"
  python3 "$check_py" tree >"$log/accessibility-tree.txt" 2>&1
fi
sleep 3
python3 "$check_py" press 0xff1b  # should the dialog have left the overview open
sleep 1
press_toggles "GNOME, recorder's binding freed" "${ctrl_shift_alt_r[@]}"
if [ "$(shortcut_lines freed)" = 0 ]; then
  pass "GNOME, recorder's binding freed: nothing said about the shortcut"
else
  fail "GNOME, recorder's binding freed: $(grep 'helper shortcut' "$log/helper-freed.err")"
fi
items=$(gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
  -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
  RegisteredStatusNotifierItems 2>&1)
if grep -q "NotificationItem\|:1\." <<<"$items"; then
  pass "GNOME: the tray item is registered with the extension on: $items"
else
  fail "GNOME: no tray item registered with the extension: $items"
fi
if grep -q "shows no tray icons" "$log/helper-freed.err"; then
  fail "GNOME: the helper said no tray shows its icon"
fi
stop_helper

# 2. GNOME's own binding of the combination: said once.
gsettings reset org.gnome.shell.keybindings show-screen-recording-ui
echo "INFO show-screen-recording-ui: $(gsettings get org.gnome.shell.keybindings show-screen-recording-ui)"
start_helper taken
# GNOME keeps the binding added before: no second dialog is expected.
if python3 "$check_py" accept 10 >"$log/accept-taken.out" 2>&1; then
  echo "INFO GNOME, default bindings: $(tail -n 1 "$log/accept-taken.out")"
else
  echo "INFO GNOME, default bindings: no dialog this time (the binding added before stays)"
fi
if wait_for 30 grep -q "the desktop keeps it for itself" "$log/helper-taken.err"; then
  pass "GNOME, default bindings: said once: $(grep 'helper shortcut' "$log/helper-taken.err")"
  [ "$(shortcut_lines taken)" = 1 ] || fail "GNOME, default bindings: said $(shortcut_lines taken) times"
else
  fail "GNOME, default bindings: not said ($(cat "$log/helper-taken.err"))"
fi
stop_helper
