#!/usr/bin/env bash
# One desktop session of the desktop check, inside the Debian 13 root and in namespaces of its own
# (network, processes, mounts): a system bus, then the session as the user "tester" under a
# session bus of its own. Prints the check's result lines; the logs go to /check.
#   bash session.sh gnome|kde
set -u
desktop=$1
ip link set lo up
mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
mkdir -p /run/dbus && dbus-daemon --system --fork
# A user who never logged in before: a home of their own, empty.
mkdir -p /home/tester && chown tester:tester /home/tester
runtime=/tmp/runtime-tester
mkdir -p "$runtime" && chown tester:tester "$runtime" && chmod 700 "$runtime"
chmod 777 /check
exec setpriv --reuid=tester --regid=tester --init-groups env -i HOME=/home/tester USER=tester \
  LOGNAME=tester SHELL=/bin/bash LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin \
  XDG_RUNTIME_DIR="$runtime" \
  dbus-run-session -- bash "/opt/nuvelta-check/$desktop.sh"
