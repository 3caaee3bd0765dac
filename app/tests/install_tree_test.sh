#!/usr/bin/env bash
# What the build installs (cmake --install into a staging folder, prefix /usr, as the Debian
# package installs it): exactly the two programs, the desktop entry, its icon and the AppStream
# metadata; the capture program in the folder the main program looks in, the entry and the
# metadata valid, the entry's icon among the installed ones.
#
#   bash install_tree_test.sh <build folder>
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr >"$stage/install.log" ||
  { cat "$stage/install.log"; exit 1; }
rm "$stage/install.log"
failed=0
fail() {
  echo "install tree: $*" >&2
  failed=1
}

expected="usr/bin/nuvelta-helper-macos
usr/libexec/nuvelta-helper-macos/nuvelta-helper-audio
usr/share/applications/com.nuvelta.helper.macos.desktop
usr/share/icons/hicolor/scalable/apps/com.nuvelta.helper.macos.svg
usr/share/metainfo/com.nuvelta.helper.macos.metainfo.xml"
installed=$(cd "$stage" && find . -type f -printf '%P\n' | sort)
[ "$installed" = "$expected" ] || fail "installs
$installed
instead of
$expected"

for program in usr/bin/nuvelta-helper-macos usr/libexec/nuvelta-helper-macos/nuvelta-helper-audio; do
  [ -x "$stage/$program" ] || fail "$program is not executable"
done
# The folder the main program looks in for the capture program, relative to its own, as the
# program's text names it.
helpers=$(strings "$stage/usr/bin/nuvelta-helper-macos" | grep -o '\.\./libexec/[A-Za-z0-9._-]*' |
  sort -u)
[ -n "$helpers" ] || fail "the main program names no folder of its helpers"
found=0
for folder in $helpers; do
  [ -x "$stage/usr/bin/$folder/nuvelta-helper-audio" ] && found=1
done
[ $found -eq 1 ] || fail "the main program looks in usr/bin/{$helpers}, where no capture program is"

entry=$stage/usr/share/applications/com.nuvelta.helper.macos.desktop
desktop-file-validate "$entry" || fail "the desktop entry is not valid"
grep -qx 'Exec=nuvelta-helper-macos' "$entry" || fail "the desktop entry does not start the program"
icon=$(sed -n 's/^Icon=//p' "$entry")
ls "$stage"/usr/share/icons/hicolor/*/apps/"$icon".* >/dev/null 2>&1 ||
  fail "the entry's icon $icon is not installed"
appstreamcli validate --no-net "$stage/usr/share/metainfo/com.nuvelta.helper.macos.metainfo.xml" ||
  fail "the AppStream metadata is not valid"
exit $failed
