#!/usr/bin/env bash
# Installs the Debian packages the helper needs to build, run and be tested.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

# The Boost each supported release ships; everything else has the same name in both.
release=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}") || true
case "$release" in
  bookworm) boost_package=libboost1.81-dev ;;
  trixie) boost_package=libboost1.83-dev ;;
  *)
    system=$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-}") || true
    echo "install-deps: the helper is built on Debian 12 (bookworm) or Debian 13 (trixie)," \
      "not on ${system:-this system}${release:+ ($release)}" >&2
    exit 2
    ;;
esac

build_packages=(
  cmake ninja-build g++ pkg-config ccache
  "$boost_package" nlohmann-json3-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev libx11-dev
  libpulse-dev libsoxr-dev
)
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
  clang-19 libclang-rt-19-dev clang-format-19
)
# Only the benchmark scripts under bench/ use these.
bench_packages=(wrk nginx-light time)
# Only the maintainer's check of a fresh machine (scripts/check-fresh-machine.sh) uses these: it
# gives the fresh root a network of its own, through slirp4netns.
maintainer_packages=(mmdebstrap curl slirp4netns)

case "${1:-test}" in
  run) wanted=("${build_packages[@]}" "${run_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${run_packages[@]}" "${test_packages[@]}") ;;
  bench)
    wanted=("${build_packages[@]}" "${run_packages[@]}" "${test_packages[@]}"
      "${bench_packages[@]}")
    ;;
  maintainer) wanted=("${maintainer_packages[@]}") ;;
  *) echo "usage: $0 [run|test|bench|maintainer]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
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
echo "install-deps: downloading and installing" >&2
if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  "${missing[@]}"; then
  echo "install-deps: apt-get install failed (its errors are above)" >&2
  exit 1
fi
echo "install-deps: done" >&2
