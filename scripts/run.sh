#!/usr/bin/env bash
# Installs what the helper needs, builds it and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
# Only the two programs: the tests and benchmarks are built by scripts/test.sh.
bash scripts/build.sh default nuvelta-helper-macos nuvelta-helper-audio
helper=build/bin/nuvelta-helper-macos
if [ -z "${DISPLAY:-}" ]; then
  echo "No display: starting the helper under a virtual X display (Xvfb); its tray is not visible there." >&2
  NO_AT_BRIDGE=1 exec xvfb-run -a dbus-run-session -- "$helper"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$helper"
fi
exec "$helper"
