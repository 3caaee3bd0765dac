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
if [ "$(id -u)" -ne 0 ]; then
  echo "check-fresh-machine: needs root (mmdebstrap, mounts and chroot)" >&2
  exit 2
fi
release=${1:-}
case "$release" in
  bookworm) release_name="Debian 12" ;;
  trixie) release_name="Debian 13" ;;
  *)
    echo "usage: $0 bookworm|trixie [directory]   (the Debian release to check: 12 or 13)" >&2
    exit 2
    ;;
esac
work=${2:-$(mktemp -d "/var/tmp/nuvelta-fresh-machine-$release-XXXXXX")}
mkdir -p "$work"
work=$(cd "$work" && pwd -P)
repo=$(cd "$(dirname "$0")/.." && pwd -P)
# The mounts live in a mount namespace of the script's own, so that they end with it even when
# it is killed.
if [ -z "${NUVELTA_FRESH_MACHINE_NAMESPACE:-}" ]; then
  NUVELTA_FRESH_MACHINE_NAMESPACE=1 exec unshare --mount --propagation private -- \
    bash "$repo/scripts/check-fresh-machine.sh" "$release" "$work"
fi
cd "$repo"
root=$work/root
# The real-time tests share this machine's processors with whatever else runs on it: where
# NUVELTA_REALTIME_LOCK names a lock file, both commands run holding it.
realtime_lock=${NUVELTA_REALTIME_LOCK:-}

commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "check-fresh-machine: uncommitted changes are not checked, only $commit" >&2
fi
shared=$repo/../shared
[ -d "$shared" ] || { echo "check-fresh-machine: no $shared beside the checkout" >&2; exit 2; }

summary=()
failed=0
step_started=0
start_step() {
  step_started=$(date +%s)
  echo "check-fresh-machine: $1" >&2
}
# Records a step's outcome and duration.
end_step() {
  local outcome=$1 what=$2
  local seconds=$(($(date +%s) - step_started))
  summary+=("$(printf '%-6s %-58s %3dm%02ds' "$outcome" "$what" $((seconds / 60)) $((seconds % 60)))")
  [ "$outcome" = PASS ] || failed=1
}
print_summary() {
  echo
  echo "Fresh $release_name machine ($release), commit $commit ($work):"
  printf '  %s\n' "${summary[@]}"
}

mounted=()
network_holder=
network_relay=
# Ends what is still running inside the root (by pid) and its network, then takes the mounts down,
# innermost first.
clean_up() {
  local entry
  while read -r entry; do
    entry=${entry#/proc/}
    kill -KILL "${entry%/root}" 2>/dev/null || true
  done < <(find /proc -mindepth 2 -maxdepth 2 -name root -lname "$root" 2>/dev/null)
  [ -n "$network_relay" ] && kill "$network_relay" 2>/dev/null
  [ -n "$network_holder" ] && kill "$network_holder" 2>/dev/null
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount --recursive "${mounted[i]}" 2>/dev/null || umount --recursive --lazy "${mounted[i]}" || true
  done
  mounted=()
}
trap clean_up EXIT
trap 'exit 130' INT TERM HUP

bash scripts/install-deps.sh maintainer

# This machine's Debian mirror, the one its own release comes from, and its security mirror: the
# fresh root of either release needs no other network.
# shellcheck disable=SC2016 # apt's own placeholders
targets=$(apt-get indextargets --format '$(SITE) $(RELEASE)')
own_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}") || true
mirror=$(awk -v suite="$own_release" '$2 == suite { print $1; exit }' <<<"$targets")
security=$(awk -v suite="$own_release-security" '$2 == suite { print $1; exit }' <<<"$targets")
if [ -z "$own_release" ] || [ -z "$mirror" ]; then
  echo "check-fresh-machine: no Debian mirror for this machine's release (${own_release:-unknown})" \
    "in its apt sources" >&2
  exit 2
fi
sources=("deb $mirror $release main" "deb $mirror $release-updates main")
[ -n "$security" ] && sources+=("deb $security $release-security main")

start_step "making a minimal $release_name root in $root"
rm -rf "$root"
if mmdebstrap --variant=apt --include=git,ca-certificates,sudo "$release" "$root" "${sources[@]}" \
  >"$work/mmdebstrap.log" 2>&1; then
  end_step PASS "minimal $release_name root (mmdebstrap)"
else
  tail -n 30 "$work/mmdebstrap.log" >&2
  end_step FAIL "minimal $release_name root (mmdebstrap, see $work/mmdebstrap.log)"
  print_summary
  exit 1
fi

checkout=$root/root/nuvelta-companion
git clone --quiet --no-hardlinks --no-checkout "$(git rev-parse --path-format=absolute --git-common-dir)" "$checkout"
git -C "$checkout" checkout --quiet --detach "$commit"
cp -a "$shared/." "$root/root/shared"

# A machine's / is a mount point (tests make mount namespaces of their own beneath it).
mount --bind "$root" "$root" && mounted+=("$root")
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --rbind /sys "$root/sys" && mounted+=("$root/sys")
mount --rbind /dev "$root/dev" && mounted+=("$root/dev")
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" && mounted+=("$root/tmp")

# The root's network is its own, as a machine's is: its loopback, where the helper and the tests
# bind their fixed ports, is shared with nothing on this machine (checks of both releases may run
# at once), and slirp4netns carries its traffic out to the mirror.
unshare --net sleep infinity &
network_holder=$!
in_network=(nsenter --net="/proc/$network_holder/ns/net")
for ((i = 0; i < 100; i++)); do
  [ "$(readlink "/proc/$network_holder/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.05
done
slirp4netns --configure --mtu=65520 --disable-host-loopback "$network_holder" tap0 \
  >"$work/slirp4netns.log" 2>&1 &
network_relay=$!
for ((i = 0; i < 100; i++)); do
  "${in_network[@]}" ip -brief address show tap0 2>/dev/null | grep -q '10.0.2.100/' && break
  sleep 0.05
done
"${in_network[@]}" ip link set lo up

# A root login's environment, nothing of this one's.
in_root=("${in_network[@]}" chroot "$root" env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  bash -c 'cd /root/nuvelta-companion && exec "$@"' bash)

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

print_summary
exit $failed
