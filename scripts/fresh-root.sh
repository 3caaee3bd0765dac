# shellcheck shell=bash
# What the maintainer's checks on fresh machines share (sourced by scripts/check-fresh-machine.sh
# and scripts/check-package.sh): minimal roots of a Debian release made with mmdebstrap from this
# machine's own Debian mirror, the current commit cloned into a root with ../shared beside it,
# the mounts a machine has, a network of the roots' own, and the summary of the steps.
#
# The calling script sets `check` (its name in messages) and calls fresh_root_start with its own
# path, the release and the work directory, then its arguments; the mounts live in a mount
# namespace of the script's own, so that they end with it even when it is killed.

# Checks root and the release, re-runs the script in a mount namespace of its own, and sets
# `release`, `release_name`, `work`, `repo`, `commit` and `shared`.
fresh_root_start() {
  local script=$1
  release=$2
  work=$3
  if [ "$(id -u)" -ne 0 ]; then
    echo "$check: needs root (mmdebstrap, mounts and chroot)" >&2
    exit 2
  fi
  case "$release" in
    bookworm) release_name="Debian 12" ;;
    trixie) release_name="Debian 13" ;;
    *)
      echo "usage: $script bookworm|trixie [directory]   (the Debian release to check: 12 or 13)" >&2
      exit 2
      ;;
  esac
  [ -n "$work" ] || work=$(mktemp -d "/var/tmp/nuvelta-$check-$release-XXXXXX")
  mkdir -p "$work"
  work=$(cd "$work" && pwd -P)
  repo=$(cd "$(dirname "$script")/.." && pwd -P)
  if [ -z "${NUVELTA_FRESH_MACHINE_NAMESPACE:-}" ]; then
    NUVELTA_FRESH_MACHINE_NAMESPACE=1 exec unshare --mount --propagation private -- \
      bash "$script" "$release" "$work"
  fi
  cd "$repo"
  commit=$(git rev-parse HEAD)
  if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "$check: uncommitted changes are not checked, only $commit" >&2
  fi
  shared=$repo/../shared
  [ -d "$shared" ] || { echo "$check: no $shared beside the checkout" >&2; exit 2; }
  trap fresh_root_clean_up EXIT
  trap 'exit 130' INT TERM HUP
  bash scripts/install-deps.sh maintainer
}

summary=()
failed=0
step_started=0
start_step() {
  step_started=$(date +%s)
  echo "$check: $1" >&2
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
  echo "$1 on a fresh $release_name machine ($release), commit $commit ($work):"
  printf '  %s\n' "${summary[@]}"
}

roots=()
mounted=()
network_holder=
network_relay=
# Ends what is still running inside the roots (by pid) and their network, then takes the mounts
# down, innermost first.
fresh_root_clean_up() {
  local entry root
  for root in "${roots[@]}"; do
    while read -r entry; do
      entry=${entry#/proc/}
      kill -KILL "${entry%/root}" 2>/dev/null || true
    done < <(find /proc -mindepth 2 -maxdepth 2 -name root -lname "$root" 2>/dev/null)
  done
  [ -n "$network_relay" ] && kill "$network_relay" 2>/dev/null
  [ -n "$network_holder" ] && kill "$network_holder" 2>/dev/null
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount --recursive "${mounted[i]}" 2>/dev/null || umount --recursive --lazy "${mounted[i]}" || true
  done
  mounted=()
}

# Makes a minimal root of the release at $1 (its log at $1.log), with git, certificates and sudo
# and the packages named after it; a failure ends the check with the summary.
make_root() {
  local root=$1
  shift
  # This machine's Debian mirror, the one its own release comes from, and its security mirror: a
  # fresh root of either release needs no other network.
  local targets own_release mirror security
  # shellcheck disable=SC2016 # apt's own placeholders
  targets=$(apt-get indextargets --format '$(SITE) $(RELEASE)')
  own_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}") || true
  mirror=$(awk -v suite="$own_release" '$2 == suite { print $1; exit }' <<<"$targets")
  security=$(awk -v suite="$own_release-security" '$2 == suite { print $1; exit }' <<<"$targets")
  if [ -z "$own_release" ] || [ -z "$mirror" ]; then
    echo "$check: no Debian mirror for this machine's release (${own_release:-unknown})" \
      "in its apt sources" >&2
    exit 2
  fi
  local sources=("deb $mirror $release main" "deb $mirror $release-updates main")
  [ -n "$security" ] && sources+=("deb $security $release-security main")
  local include=git,ca-certificates,sudo
  [ $# -gt 0 ] && include+=,$(IFS=,; echo "$*")

  start_step "making a minimal $release_name root in $root"
  rm -rf "$root"
  if mmdebstrap --variant=apt --include="$include" "$release" "$root" "${sources[@]}" \
    >"$root.log" 2>&1; then
    end_step PASS "minimal $release_name root (mmdebstrap)"
  else
    tail -n 30 "$root.log" >&2
    end_step FAIL "minimal $release_name root (mmdebstrap, see $root.log)"
    print_summary "$check"
    exit 1
  fi
  roots+=("$root")
}

# Clones the current commit into the root at $1 (/root/nuvelta-companion), ../shared beside it.
clone_into_root() {
  local root=$1
  local checkout=$root/root/nuvelta-companion
  git clone --quiet --no-hardlinks --no-checkout \
    "$(git rev-parse --path-format=absolute --git-common-dir)" "$checkout"
  git -C "$checkout" checkout --quiet --detach "$commit"
  cp -a "$shared/." "$root/root/shared"
}

# Mounts into the root at $1 what a machine has: / as a mount point (tests make mount namespaces
# of their own beneath it), /proc, /sys, /dev and a fresh /tmp; nothing of this machine's
# /run/systemd.
mount_root() {
  local root=$1
  mount --bind "$root" "$root" && mounted+=("$root")
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount --rbind /sys "$root/sys" && mounted+=("$root/sys")
  mount --rbind /dev "$root/dev" && mounted+=("$root/dev")
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" && mounted+=("$root/tmp")
}

# The roots' network is their own, as a machine's is: their loopback, where the helper and the
# tests bind their fixed ports, is shared with nothing on this machine (checks of both releases
# may run at once), and slirp4netns carries their traffic out to the mirror. Sets `in_network`.
start_network() {
  unshare --net sleep infinity &
  network_holder=$!
  in_network=(nsenter --net="/proc/$network_holder/ns/net")
  local i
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
}

# The command that runs its arguments in the root at $1, in the checkout, with a root login's
# environment and nothing of this one's. Sets `in_root`.
set_in_root() {
  in_root=("${in_network[@]}" chroot "$1" env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash
    LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    bash -c 'cd /root/nuvelta-companion 2>/dev/null || cd /root; exec "$@"' bash)
}
