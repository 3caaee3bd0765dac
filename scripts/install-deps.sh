#!/usr/bin/env bash
# Installs the Debian packages the helper needs to build, run and be tested.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

# The supported releases: Debian 12 (bookworm) and Debian 13 (trixie).
release=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}") || true
case "$release" in
  bookworm | trixie) ;;
  *)
    system=$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-}") || true
    echo "install-deps: the helper is built on Debian 12 (bookworm) or Debian 13 (trixie)," \
      "not on ${system:-this system}${release:+ ($release)}" >&2
    exit 2
    ;;
esac

# The build packages are the Build-Depends of debian/control, the one list of them: one entry per
# dependency, an alternative group as "a|b" (Boost: 1.83 on Debian 13, 1.81 on Debian 12), with
# versions, architectures and build profiles left out. debhelper-compat, which only the package
# build needs, becomes debhelper there.
control_build_depends() {
  local control
  control="$(dirname "$0")/../debian/control"
  awk '
    /^#/ { next }
    /^$/ { exit }
    /^[^ \t]/ { field = ($1 == "Build-Depends:") }
    field { sub(/^Build-Depends:/, ""); print }
  ' "$control" | tr '\n' ' ' | tr ',' '\n' | sed -E \
    -e 's/\([^)]*\)//g' -e 's/\[[^]]*\]//g' -e 's/<[^>]*>//g' -e 's/[[:space:]]+//g' |
    grep -v '^$'
}
control_packages=()
while read -r dependency; do
  if [ "$dependency" = debhelper-compat ]; then
    [ "${1:-test}" = package ] && control_packages+=(debhelper)
  else
    control_packages+=("$dependency")
  fi
done < <(control_build_depends "${1:-test}")
# With the compiler (which debian/control leaves to build-essential) and the compiler cache of
# the developers' builds.
build_packages=(g++ ccache "${control_packages[@]}")
# What the helper needs at run time on a machine without a desktop session, and what GTK only
# recommends but the tray menu needs: the SVG image loader that draws the theme's check marks.
run_packages=(xvfb xauth dbus dbus-x11 librsvg2-common)
# What the test suite drives: both sound servers of a desktop and sound sources, a notification
# daemon, a stand-alone tray, key presses and screenshots under Xvfb, an HTTP client, a wall clock
# that can be set forward under a running program, a tracer that shows and fails a program's system
# calls, the compiler of the fuzz targets and the formatter whose layout CI checks (clang 19: one
# version that Debian 12 and Debian 13 both ship).
test_packages=(
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber sox espeak-ng
  dunst trayer xdotool x11-apps imagemagick curl python3 faketime xdg-desktop-portal strace
  clang-19 libclang-rt-19-dev clang-format-19 appstream desktop-file-utils
)
# Only the benchmark scripts under bench/ use these.
bench_packages=(wrk nginx-light time)
# Only the maintainer's check of a fresh machine (scripts/check-fresh-machine.sh) uses these: it
# gives the fresh root a network of its own, through slirp4netns.
maintainer_packages=(mmdebstrap curl slirp4netns)
# What building the Debian package needs besides its build packages (dpkg-buildpackage checks for
# build-essential), and its checker.
package_packages=(build-essential dpkg-dev lintian)

case "${1:-test}" in
  run) wanted=("${build_packages[@]}" "${run_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${run_packages[@]}" "${test_packages[@]}") ;;
  bench)
    wanted=("${build_packages[@]}" "${run_packages[@]}" "${test_packages[@]}"
      "${bench_packages[@]}")
    ;;
  maintainer) wanted=("${maintainer_packages[@]}") ;;
  package) wanted=("${build_packages[@]}" "${package_packages[@]}") ;;
  *) echo "usage: $0 [run|test|bench|maintainer|package]" >&2; exit 2 ;;
esac

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'
}
# An entry is missing when none of its alternatives is installed.
missing=()
for entry in "${wanted[@]}"; do
  IFS='|' read -r -a alternatives <<<"$entry"
  have=0
  for package in "${alternatives[@]}"; do
    installed "$package" && have=1 && break
  done
  [ $have -eq 1 ] || missing+=("$entry")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
# apt's own lines show what it is doing (on a fresh machine this takes minutes), and its errors
# say why it failed.
echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}" >&2
echo "install-deps: updating the package lists" >&2
if ! "${as_root[@]}" apt-get update; then
  echo "install-deps: apt-get update failed (its errors are above)" >&2
  exit 1
fi
# Of each missing alternative group, the first package the release offers.
chosen=()
for entry in "${missing[@]}"; do
  IFS='|' read -r -a alternatives <<<"$entry"
  pick=${alternatives[0]}
  if [ ${#alternatives[@]} -gt 1 ]; then
    for package in "${alternatives[@]}"; do
      candidate=$(apt-cache policy "$package" 2>/dev/null | awk '$1 == "Candidate:" { print $2 }')
      if [ -n "$candidate" ] && [ "$candidate" != "(none)" ]; then
        pick=$package
        break
      fi
    done
  fi
  chosen+=("$pick")
done
missing=("${chosen[@]}")
echo "install-deps: downloading and installing" >&2
if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  "${missing[@]}"; then
  echo "install-deps: apt-get install failed (its errors are above)" >&2
  exit 1
fi
echo "install-deps: done" >&2
