#!/usr/bin/env bash
# A maintainer's check that the README's two commands work on a fresh machine of a Debian release
# (bookworm: Debian 12, trixie: Debian 13): makes a minimal root of that release with mmdebstrap
# (from this machine's own Debian mirror), clones the current commit into it with ../shared beside
# it, and runs there as root, with nothing of this machine's (packages, compiler cache,
# /run/systemd):
#   bash scripts/run.sh   until GET http://127.0.0.1:5201/health answers, then stopped; its
#                         standard error must hold no GTK or GDK warning;
#   bash scripts/test.sh  which must pass.
# Prints what passed and how long each step took; exits 1 when a step failed. Needs root. The
# first build makes it take about 15 minutes. Uncommitted changes are not part of the check.
#
#   bash scripts/check-fresh-machine.sh bookworm|trixie [directory]
#
# The root and the logs of both commands go to the directory (default: a new one under /var/tmp)
# and are kept; the mounts into the root are gone when the script ends, however it ends.
set -euo pipefail
check="check-fresh-machine"
# shellcheck source=scripts/fresh-root.sh
source "$(dirname "$0")/fresh-root.sh"
fresh_root_start "$0" "${1:-}" "${2:-}"
root=$work/root
# The real-time tests share this machine's processors with whatever else runs on it: where
# NUVELTA_REALTIME_LOCK names a lock file, both commands run holding it.
realtime_lock=${NUVELTA_REALTIME_LOCK:-}

make_root "$root"
clone_into_root "$root"
mount_root "$root"
start_network
set_in_root "$root"

# Waits for /health while the run command installs, builds and starts the helper.
check_run_command() {
  start_step "bash scripts/run.sh (until /health answers)"
  setsid "${in_root[@]}" bash scripts/run.sh >"$work/run.out" 2>"$work/run.err" &
  local run=$! answered=0
  local deadline=$(($(date +%s) + 45 * 60))
  while [ "$(date +%s)" -lt $deadline ] && kill -0 $run 2>/dev/null; do
    if "${in_network[@]}" curl -fsS --max-time 2 http://127.0.0.1:5201/health >"$work/health.out" 2>/dev/null; then
      answered=1
      break
    fi
    sleep 1
  done
  if [ $answered -eq 1 ]; then
    end_step PASS "bash scripts/run.sh: /health answered $(head -c 60 "$work/health.out")"
  else
    tail -n 30 "$work/run.out" "$work/run.err" >&2
    end_step FAIL "bash scripts/run.sh: /health never answered (see $work/run.err)"
  fi
  # Stopped as a service manager stops it.
  kill -TERM -- -$run 2>/dev/null || true
  local waited=0
  while kill -0 $run 2>/dev/null && [ $waited -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -KILL -- -$run 2>/dev/null || true
  wait $run 2>/dev/null || true
  step_started=$(date +%s)
  local warnings
  warnings=$(grep -E '(Gtk|Gdk|GdkPixbuf)-(WARNING|CRITICAL|Message)' "$work/run.err" || true)
  if [ -z "$warnings" ]; then
    end_step PASS "bash scripts/run.sh: no GTK or GDK warning on standard error"
  else
    echo "$warnings" >&2
    end_step FAIL "bash scripts/run.sh: GTK or GDK warnings (see $work/run.err)"
  fi
}

check_test_command() {
  start_step "bash scripts/test.sh (output in $work/test.log)"
  if "${in_root[@]}" bash scripts/test.sh >"$work/test.log" 2>&1; then
    end_step PASS "bash scripts/test.sh"
  else
    tail -n 60 "$work/test.log" >&2
    end_step FAIL "bash scripts/test.sh (see $work/test.log)"
  fi
  # The suite's summary line, then the fuzz replays'.
  local results skipped
  results=$(grep -E '^[0-9]+% tests passed' "$work/test.log" || true)
  skipped=$(grep -c '\*\*\*Skipped' "$work/test.log" || true)
  summary+=("       test suite:   $(sed -n 1p <<<"$results")")
  summary+=("       fuzz replays: $(sed -n 2p <<<"$results")")
  summary+=("       tests skipped: $skipped")
  [ "$skipped" -eq 0 ] || failed=1
}

if [ -n "$realtime_lock" ]; then
  echo "check-fresh-machine: waiting for $realtime_lock" >&2
  exec {lock}>>"$realtime_lock"
  flock "$lock"
fi
check_run_command
check_test_command

print_summary "The README's two commands"
exit $failed
