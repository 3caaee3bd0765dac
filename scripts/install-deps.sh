#!/usr/bin/env bash
# Installs the Debian packages the helper needs to build, run and be tested.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

build_packages=(
  cmake ninja-build g++ pkg-config ccache
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev libx11-dev
  libpulse-dev libsoxr-dev
)
# What the helper needs at run time on a machine without a desktop session.
run_packages=(xvfb xauth dbus dbus-x11)
# What the test suite drives: both sound servers of a desktop and sound sources, a notification
# daemon, a stand-alone tray, key presses and screenshots under Xvfb, an HTTP client, a wall clock
# that can be set forward under a running program, and the compiler of the fuzz targets (clang 16:
# clang 14 cannot compile libstdc++ 12's std::expected).
test_packages=(
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber sox espeak-ng
  dunst trayer xdotool x11-apps imagemagick curl python3 faketime xdg-desktop-portal
  clang-16 libclang-rt-16-dev
)
# Only the benchmark scripts under bench/ use these.
bench_packages=(wrk nginx-light time)

wanted=("${build_packages[@]}")
case "${1:-test}" in
  run) wanted+=("${run_packages[@]}") ;;
  test) wanted+=("${run_packages[@]}" "${test_packages[@]}") ;;
  bench) wanted+=("${run_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: $0 [run|test|bench]" >&2; exit 2 ;;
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
echo "installing: ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
