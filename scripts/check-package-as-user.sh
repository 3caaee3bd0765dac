#!/usr/bin/env bash
# Run by scripts/check-package.sh as an ordinary user of a fresh root where the package is
# installed; each result is a line beginning with "check:".
#   use          under Xvfb with a D-Bus session and a private PulseAudio (null sinks for the
#                speakers and the microphone): starts nuvelta-helper-macos as a terminal does and
#                waits for /health, then as the desktop's menu does (its desktop entry, through
#                gio launch); pairs through the tray menu (over D-Bus, as a panel does), records a
#                tone through the API, switches start at login off and on, and reads the
#                autostart entry's Exec
#   after-purge  the program is gone, the store and the recordings are still there, unchanged
set -euo pipefail
cd "$HOME"
data=${XDG_DATA_HOME:-$HOME/.local/share}/NuveltaHelperMacOS
kept=$HOME/kept.sha256
api=http://127.0.0.1:5201
origin=http://localhost:5177

fail() {
  echo "check: FAILED: $*"
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  local deadline=$(($(date +%s) + seconds))
  until "$@"; do
    [ "$(date +%s)" -lt $deadline ] || return 1
    sleep 0.2
  done
}

if [ "${1:-}" = after-purge ]; then
  [ ! -e /usr/bin/nuvelta-helper-macos ] || fail "/usr/bin/nuvelta-helper-macos is still there"
  (cd "$data" && sha256sum -c --quiet "$kept") || fail "the user's data changed with the purge"
  echo "check: $(wc -l <"$kept") files of $data are there, unchanged"
  exit 0
fi

if [ "${1:-}" = use ]; then
  export XDG_RUNTIME_DIR=/tmp/runtime-$USER
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=speakers" \
    --load="module-null-sink sink_name=microphone" >"$HOME/pulseaudio.log" 2>&1 &
  wait_for 30 pactl info >/dev/null 2>&1 || fail "PulseAudio did not start"
  pactl set-default-sink speakers
  pactl set-default-source microphone.monitor
  exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" dbus-run-session -- bash "$0" session
fi
[ "${1:-}" = session ] || { echo "usage: $0 use|after-purge" >&2; exit 2; }

helper_pid=
gone() { ! kill -0 "$1" 2>/dev/null; }
# Stops the helper as a session's end does, and waits until it has exited (the one the desktop
# entry started is no child of this shell).
stop_helper() {
  [ -n "$helper_pid" ] || return 0
  kill -TERM "$helper_pid" 2>/dev/null || true
  wait "$helper_pid" 2>/dev/null || true
  wait_for 30 gone "$helper_pid" || fail "the helper did not exit"
  helper_pid=
}
trap stop_helper EXIT
health() { curl -fsS --max-time 2 "$api/health" >"$HOME/health.json" 2>/dev/null; }

# As a terminal starts it.
command -v nuvelta-helper-macos >/dev/null || fail "nuvelta-helper-macos is not on PATH"
nuvelta-helper-macos 2>"$HOME/helper-terminal.err" &
helper_pid=$!
wait_for 60 health || fail "/health never answered: $(cat "$HOME/helper-terminal.err")"
echo "check: started from a terminal, /health answered $(cat "$HOME/health.json")"
[ -f "$data/helper.db" ] || fail "no store at $data/helper.db"
echo "check: the store is $data/helper.db"
stop_helper

# As the desktop's menu starts it: its desktop entry, with the icon the entry names.
entry=/usr/share/applications/com.nuvelta.helper.macos.desktop
icon=$(sed -n 's/^Icon=//p' "$entry")
ls /usr/share/icons/hicolor/*/apps/"$icon".* >/dev/null 2>&1 || fail "no icon $icon in hicolor"
gio launch "$entry" 2>"$HOME/helper-menu.err" &
wait_for 60 health || fail "/health never answered after gio launch: $(cat "$HOME/helper-menu.err")"
helper_pid=$(pgrep -u "$USER" -n -f -x '(.*/)?nuvelta-helper-macos' || true)
[ -n "$helper_pid" ] || fail "no helper process after gio launch"
echo "check: started from its desktop entry (Icon=$icon), /health answered"
[ -z "$(ls -A "$HOME/.local/share/applications" 2>/dev/null)" ] ||
  fail "a desktop entry was written into the user's applications folder"

# The tray menu, as a panel reaches it: the bus name that exports the helper's dbusmenu object.
bus() { gdbus call --session "$@"; }
menu_name=
menu_path=
find_menu() {
  local name
  for name in $(bus --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    # A name may be gone by now (another bus client that has ended).
    menu_path=$(timeout 10 gdbus introspect --session --dest "$name" --object-path / --recurse \
      2>/dev/null | awk '$1 == "node" { node = $2 } /interface com.canonical.dbusmenu / {
        print node; exit }' || true)
    [ -n "$menu_path" ] && menu_name=$name && return 0
  done
  return 1
}
# The menu is exported once the tray is built, which may be after /health first answers.
wait_for 30 find_menu || true
[ -n "$menu_name" ] || fail "the helper exports no tray menu on the session bus"
# Clicks the menu item whose label is $1.
click() {
  local layout id
  layout=$(bus --dest "$menu_name" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
  id=$(grep -oP "\(\d+, \{[^{}]*'label': <'\Q$1\E'>" <<<"$layout" | grep -oP '^\(\d+' | tr -d '(')
  [ -n "$id" ] || return 1
  bus --dest "$menu_name" --object-path "$menu_path" --method com.canonical.dbusmenu.Event \
    "$id" "'clicked'" '<int32 0>' 0 >/dev/null
}

# Pairing: the web app asks, the user approves in the menu, the web app reads its token.
request=$(curl -fsS -H "Origin: $origin" -H 'Content-Type: application/json' \
  -d "{\"origin\":\"$origin\",\"sessionId\":\"check\"}" "$api/pair/request")
request_id=$(sed -n 's/.*"requestId":"\([^"]*\)".*/\1/p' <<<"$request")
wait_for 10 click "Aprobar 1 conexion pendiente" || fail "no approval item in the tray menu"
token_of() {
  curl -fsS -H "Origin: $origin" "$api/pair/request/$request_id?sessionId=check" |
    sed -n 's/.*"token":"\([^"]*\)".*/\1/p'
}
paired() { [ -n "$(token_of)" ]; }
wait_for 10 paired || fail "the pairing was not approved"
token=$(token_of)
echo "check: paired through the tray menu"
call() {
  curl -fsS -X POST -H "Origin: $origin" -H "x-nuvelta-helper-token: $token" \
    -H "x-nuvelta-helper-session: check" "$@"
}

# A 440 Hz tone from the speakers while the helper records.
sox -n -r 48000 -c 2 "$HOME/tone.wav" synth 6 sine 440 gain -6
started=$(call -H 'Content-Type: application/json' -d '{"mode":"mixed","source":"web","title":"Tono"}' "$api/recordings/start") ||
  fail "the recording did not start: $(cat "$HOME/helper-menu.err")"
paplay --device=speakers "$HOME/tone.wav"
stopped=$(call "$api/recordings/stop") || fail "the recording did not stop"
echo "check: recorded: $started / $stopped"
recording=$(find "$data/recordings" -name '*.wav' | head -n 1)
[ -n "$recording" ] || fail "no recording in $data/recordings"
# The first channel of a steady stretch: sox estimates its frequency from its zero crossings.
stats=$(sox "$recording" -n remix 1 trim 1 3 stat 2>&1)
frequency=$(awk -F: '/Rough   frequency/ { print int($2) }' <<<"$stats")
rms=$(awk -F: '/RMS     amplitude/ { print $2 * 1000 }' <<<"$stats")
[ "${frequency:-0}" -ge 400 ] && [ "${frequency:-0}" -le 480 ] && [ "${rms%.*}" -ge 10 ] ||
  fail "the recording holds no tone of 440 Hz: $stats"
echo "check: $recording holds the tone (rough frequency $frequency Hz, RMS amplitude ${rms%.*}/1000)"

# Start at login: the helper switches it on at every start; the menu's switch turns it off and on
# again, each time the entry starting the installed program.
autostart="$HOME/.config/autostart/Nuvelta Companion.desktop"
exec_line() { grep '^Exec=' "$autostart"; }
wanted='Exec="/usr/bin/nuvelta-helper-macos"'
[ "$(exec_line)" = "$wanted" ] || fail "the autostart entry at start says $(exec_line)"
click "Iniciar al abrir sesion" || fail "no start-at-login item in the tray menu"
wait_for 10 test ! -e "$autostart" || fail "switching start at login off left $autostart"
click "Iniciar al abrir sesion" || fail "no start-at-login item in the tray menu"
wait_for 10 test -f "$autostart" || fail "switching start at login on wrote no $autostart"
[ "$(exec_line)" = "$wanted" ] || fail "the autostart entry says $(exec_line)"
echo "check: start at login off and on through the menu; the autostart entry says $(exec_line)"

stop_helper
(cd "$data" && find . -type f ! -name '*-wal' ! -name '*-shm' ! -name '*.lock' -print0 |
  xargs -0 sha256sum) >"$kept"
echo "check: $(wc -l <"$kept") files of the user's data noted before the purge"
