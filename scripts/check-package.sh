#!/usr/bin/env bash
# A maintainer's check of the Debian package on fresh machines of a Debian release (bookworm:
# Debian 12, trixie: Debian 13), in minimal roots made as scripts/check-fresh-machine.sh makes
# them (scripts/fresh-root.sh):
#   - in a first root, the build packages of debian/control are installed and the package is built
#     with dpkg-buildpackage -us -uc -b (with "nocheck": the test suite is scripts/test.sh's), so
#     that it links that release's libraries; lintian must report neither error nor warning, and
#     no file of the package may name the folder it was built in;
#   - in a second fresh root, apt installs the package (without what it only recommends: the
#     root has no desktop), and an ordinary user there (scripts/check-package-as-user.sh, under
#     Xvfb with a D-Bus session and a private PulseAudio) starts it as a terminal does and as the
#     desktop's menu does, sees /health answer, pairs through the tray menu, records a tone through
#     the API, switches start at login on and reads the autostart entry's Exec; then apt removes
#     and purges the package, and the user's store and recordings must be there as they were.
# Prints what passed and how long each step took; exits 1 when a step failed. Needs root. Takes
# about 15 minutes per release. Uncommitted changes are not part of the check. BUILD_JOBS (default:
# the number of processors) sets how many compilers run at once.
#
#   bash scripts/check-package.sh bookworm|trixie [directory]
#
# The roots, the package and the logs go to the directory (default: a new one under /var/tmp) and
# are kept; the mounts into the roots are gone when the script ends, however it ends.
set -euo pipefail
check="check-package"
# shellcheck source=scripts/fresh-root.sh
source "$(dirname "$0")/fresh-root.sh"
fresh_root_start "$0" "${1:-}" "${2:-}"
build_root=$work/build-root
user_root=$work/user-root

# Runs a step's command, its output in the named log; the step passes when the command does.
run_step() {
  local what=$1 log=$2
  shift 2
  start_step "$what (output in $log)"
  if "$@" >"$log" 2>&1; then
    end_step PASS "$what"
  else
    tail -n 40 "$log" >&2
    end_step FAIL "$what (see $log)"
    print_summary "The Debian package"
    exit 1
  fi
}

start_network
# NUVELTA_PACKAGE_BUILT=1 checks the package that an earlier run built in the directory again,
# from a new second root, without building it.
if [ -z "${NUVELTA_PACKAGE_BUILT:-}" ]; then
  make_root "$build_root"
  clone_into_root "$build_root"
  mount_root "$build_root"
  set_in_root "$build_root"

  run_step "build packages from debian/control (install-deps.sh package)" "$work/deps.log" \
    "${in_root[@]}" bash scripts/install-deps.sh package
  run_step "dpkg-buildpackage -us -uc -b" "$work/build.log" \
    "${in_root[@]}" env DEB_BUILD_OPTIONS="nocheck parallel=${BUILD_JOBS:-$(nproc)}" \
    dpkg-buildpackage -us -uc -b -Pnocheck
  deb=$(cd "$build_root/root" && ls nuvelta-helper-macos_*.deb)
  changes=$(cd "$build_root/root" && ls nuvelta-companion_*.changes)

  start_step "lintian"
  if "${in_root[@]}" lintian --info --fail-on error,warning "../$changes" >"$work/lintian.log" 2>&1; then
    end_step PASS "lintian: no error, no warning ($(grep -c '^[IP]:' "$work/lintian.log" || true) notes)"
  else
    cat "$work/lintian.log" >&2
    end_step FAIL "lintian (see $work/lintian.log)"
  fi
  summary+=("$(sed 's/^/       /' "$work/lintian.log")")

  start_step "no build folder in the package"
  rm -rf "$work/unpacked"
  dpkg-deb -x "$build_root/root/$deb" "$work/unpacked"
  if grep -rl -a /root/nuvelta-companion "$work/unpacked" >"$work/build-paths.log"; then
    end_step FAIL "the build folder is named in $(tr '\n' ' ' <"$work/build-paths.log")"
  else
    end_step PASS "no file names the build folder (/root/nuvelta-companion)"
  fi
  summary+=("       $(cd "$work/unpacked" && find . -type f | sort | tr '\n' ' ')")
fi
deb=$(cd "$build_root/root" && ls nuvelta-helper-macos_*.deb)

make_root "$user_root" passwd util-linux
mount_root "$user_root"
cp "$build_root/root/$deb" "$user_root/root/"
cp scripts/check-package-as-user.sh "$user_root/usr/local/bin/"
set_in_root "$user_root"
run_step "apt-get update" "$work/update.log" "${in_root[@]}" apt-get update
run_step "apt install ./$deb" "$work/install.log" \
  "${in_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "./$deb"
# What the check itself uses: a virtual X display, a D-Bus session and its command-line client,
# a PulseAudio daemon, sox and curl.
run_step "the check's own tools" "$work/tools.log" \
  "${in_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  xvfb xauth dbus libglib2.0-bin pulseaudio pulseaudio-utils sox curl
"${in_root[@]}" useradd --create-home --shell /bin/bash someone
as_user=("${in_root[@]}" runuser -u someone -- env -i HOME=/home/someone USER=someone
  LOGNAME=someone SHELL=/bin/bash LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin)

start_step "as a user: start, /health, pair, record a tone, start at login"
if "${as_user[@]}" bash /usr/local/bin/check-package-as-user.sh use >"$work/user.log" 2>&1; then
  end_step PASS "as a user: the installed helper starts and records"
else
  tail -n 40 "$work/user.log" >&2
  end_step FAIL "as a user: the installed helper (see $work/user.log)"
fi
while read -r line; do summary+=("       $line"); done < <(grep '^check:' "$work/user.log" || true)

# Removed, and (installed again) purged: the package has no configuration files, so a removed
# one leaves nothing to purge.
apt_get=("${in_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y)
for how in remove purge; do
  [ $how = purge ] && run_step "apt install ./$deb again" "$work/reinstall.log" \
    "${apt_get[@]}" install --no-install-recommends "./$deb"
  run_step "apt $how nuvelta-helper-macos" "$work/$how.log" "${apt_get[@]}" $how nuvelta-helper-macos
  start_step "the user's data after apt $how"
  if "${as_user[@]}" bash /usr/local/bin/check-package-as-user.sh after-purge >"$work/kept-$how.log" 2>&1; then
    end_step PASS "after apt $how the user's store and recordings are there, unchanged"
  else
    tail -n 20 "$work/kept-$how.log" >&2
    end_step FAIL "the user's data after apt $how (see $work/kept-$how.log)"
  fi
done

print_summary "The Debian package"
exit $failed
