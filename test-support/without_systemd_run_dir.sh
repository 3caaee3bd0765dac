#!/usr/bin/env bash
# Runs a command as on a machine that was not booted by systemd (a fresh root, a container):
# where there is a /run/systemd, in a mount namespace of its own in which it is an empty
# directory.
#   without_systemd_run_dir.sh COMMAND [ARGUMENT...]
set -euo pipefail
[ -e /run/systemd ] || exec "$@"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)
exec unshare --mount --propagation private "${as_root[@]}" -- bash -c '
  mount -t tmpfs -o mode=0755 tmpfs /run/systemd
  exec "$@"' bash "$@"
