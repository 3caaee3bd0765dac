# shellcheck shell=bash
# What both desktop sessions share: result lines, waiting, the sound server, the helper, presses
# and /health. Sourced by gnome.sh and kde.sh.
log=/check
check_py=/opt/nuvelta-check/desktop.py
helper=/opt/nuvelta/nuvelta-helper-macos

pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; }
# wait_for SECONDS COMMAND...: until the command succeeds.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  while [ $SECONDS -lt $end ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  return 1
}
has_name() {
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
health() { python3 "$check_py" health; }
health_is() { [ "$(health)" = "$1" ]; }

# PipeWire with its PulseAudio server, a null sink for the speakers and a microphone made from
# another one, as on a machine with a sound card.
start_sound() {
  pipewire >"$log/pipewire.log" 2>&1 &
  sleep 1
  wireplumber >"$log/wireplumber.log" 2>&1 &
  pipewire-pulse >"$log/pipewire-pulse.log" 2>&1 &
  wait_for 20 pactl info || { fail "PipeWire's PulseAudio server did not start"; return 1; }
  pactl load-module module-null-sink sink_name=speakers >/dev/null
  pactl load-module module-null-sink sink_name=mic_in >/dev/null
  pactl load-module module-remap-source source_name=mic master=mic_in.monitor >/dev/null
  pactl set-default-sink speakers
  pactl set-default-source mic
}

helper_pid=
start_helper() {
  "$helper" >"$log/helper-$1.out" 2>"$log/helper-$1.err" &
  helper_pid=$!
  wait_for 30 health || fail "the helper's /health did not answer (see helper-$1.err)"
}
stop_helper() {
  [ -n "$helper_pid" ] || return 0
  kill -TERM "$helper_pid" 2>/dev/null
  wait "$helper_pid" 2>/dev/null
  helper_pid=
}

# press_toggles WHAT PRESS-COMMAND...: a press starts a recording, a second one stops it.
press_toggles() {
  local what=$1
  shift
  local before pending
  before=$(health)
  if [ "${before%% *}" != idle ]; then
    fail "$what: /health before the first press: $before"
    return 1
  fi
  pending=${before#* }
  "$@"
  if wait_for 15 health_is "recording $pending"; then
    pass "$what: a press starts a recording (/health: $(health))"
  else
    fail "$what: a press started no recording (/health: $(health))"
    return 1
  fi
  sleep 2
  "$@"
  if wait_for 20 health_is "idle $((pending + 1))"; then
    pass "$what: a second press stops it (/health: $(health))"
  else
    fail "$what: a second press did not stop it (/health: $(health))"
    return 1
  fi
}

# The helper's shortcut line on standard error, if any.
shortcut_lines() { grep -c "failed to register helper shortcut" "$log/helper-$1.err"; }
