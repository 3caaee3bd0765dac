#!/usr/bin/env bash
# A maintainer's check that the tests which start the helper, a desktop bus, a tray watcher or a
# sound server hold on a busy machine: runs the ctest labels e2e and pulse RUNS times, with one
# busy loop per processor beside them, in a network namespace of its own (loopback only, so the
# fixed ports meet nothing of the machine's), and prints each run's result and the names of the
# tests that failed. CI does not run it. Build first (scripts/build.sh); needs root for the
# namespace.
#
#   bash scripts/check-under-load.sh [--runs N] [--cpus LIST] [--all] [--preset NAME] [-- CTEST-ARGS]
#
#   --runs N     how many runs (default 10)
#   --cpus LIST  the tests and the loops run on these processors only (taskset -c LIST), one loop
#                per processor of the list: --cpus 0,1 is a two-processor machine
#   --all        the whole suite instead of the two labels
#   --preset     the ctest preset (default: default)
# Each run's ctest output goes to a log under a new directory in /tmp, named at the end. Exits 1
# when a run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=10
cpus=
preset=default
labels=(-L 'e2e|pulse')
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --preset) preset=$2; shift 2 ;;
    --all) labels=(); shift ;;
    --) shift; extra=("$@"); break ;;
    *) echo "check-under-load: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "check-under-load: needs root (a network namespace of its own)" >&2
  exit 2
fi

pin=()
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  loops=$(taskset -c "$cpus" nproc)
else
  loops=$(nproc)
fi
logs=$(mktemp -d /tmp/nuvelta-under-load-XXXXXX)

loop_pids=()
stop_loops() {
  for pid in "${loop_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loop_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  loop_pids=()
}
trap stop_loops EXIT
# Bounded even if this script is killed: each loop ends by itself after a day at most.
for _ in $(seq "$loops"); do
  "${pin[@]}" timeout 86400 sh -c 'while :; do :; done' &
  loop_pids+=($!)
done
echo "check-under-load: ${loops} busy loops${cpus:+ on processors $cpus}, ${runs} runs of ctest ${labels[*]:-(all)}"

failed_runs=0
for run in $(seq "$runs"); do
  log=$logs/run-$run.log
  started=$(date +%s)
  # In a network namespace of its own with only loopback up, pinned like the loops.
  if "${pin[@]}" unshare -n -- bash -c 'ip link set lo up && exec "$@"' bash \
      ctest --preset "$preset" "${labels[@]}" -j 4 --output-on-failure "${extra[@]}" >"$log" 2>&1; then
    result=passed
  else
    result=FAILED
    failed_runs=$((failed_runs + 1))
  fi
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary")
  echo "run $run/$runs: $result in $(($(date +%s) - started)) s: $summary"
  # ctest lists the failed tests after "The following tests FAILED:".
  sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' |
    sed -E 's/^[[:space:]]+[0-9]+ - /  failed: /; s/  # GetParam\(\) = [^(]*/ /' || true
done
echo "check-under-load: $((runs - failed_runs)) of $runs runs passed; logs in $logs"
[ "$failed_runs" -eq 0 ]
