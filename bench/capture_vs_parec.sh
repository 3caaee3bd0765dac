#!/usr/bin/env bash
# The capture program against what a user would run instead to record the same two sources: two
# bare `parec` (the speakers' monitor and the microphone, raw samples to /dev/null, default
# latency). Both on one private PulseAudio daemon set up as the tests set it up (speakers 44.1 kHz
# stereo s16, microphone 16 kHz mono s16, both sinks kept running by silence like a sound card's
# sink, tones playing into both). Runs them alternately, ROUNDS rounds of SECONDS each, and prints
# the CPU of each (all threads, user + system, as a share of one core) and the ratio
# capture/parec.
#
#   bash bench/capture_vs_parec.sh
#   ROUNDS=3 SECONDS_PER_RUN=30 bash bench/capture_vs_parec.sh
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-30}

bash scripts/install-deps.sh test
cmake --preset default >/dev/null
cmake --build --preset default --target nuvelta-helper-audio >/dev/null
capture_bin=$PWD/build/bin/nuvelta-helper-audio

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/runtime" "$work/home"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime HOME=$work/home TMPDIR=$work
export PULSE_SERVER=unix:$work/runtime/pulse/native
cat >"$work/daemon.pa" <<EOF
load-module module-null-sink sink_name=speakers format=s16le rate=44100 channels=2
load-module module-null-sink sink_name=microphone_input format=s16le rate=16000 channels=1
load-module module-remap-source source_name=microphone master=microphone_input.monitor format=s16le rate=16000 channels=1
set-default-sink speakers
set-default-source microphone
load-module module-native-protocol-unix auth-anonymous=1
EOF
pulseaudio --daemonize=no --use-pid-file=no --exit-idle-time=-1 --disallow-exit --realtime=no \
  --high-priority=no --log-target=stderr --log-level=error -n --file="$work/daemon.pa" \
  2>"$work/pulse.log" &
pids+=($!)
for _ in $(seq 150); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null

# Silence keeps both sinks clocked like sound cards; a suspend restarts each clock at that pace.
pacat --playback --raw --device=speakers --format=s16le --rate=44100 --channels=2 \
  --latency-msec=50 --client-name=silence /dev/zero &
pids+=($!)
pacat --playback --raw --device=microphone_input --format=s16le --rate=16000 --channels=1 \
  --latency-msec=50 --client-name=silence /dev/zero &
pids+=($!)
sleep 1
for sink in speakers microphone_input; do
  pactl suspend-sink "$sink" 1
  pactl suspend-sink "$sink" 0
done
total=$((rounds * seconds * 2 + 60))
sox -q -n -r 44100 -c 2 -b 16 "$work/speakers.wav" synth "$total" sine 440 vol 0.25
sox -q -n -r 16000 -c 1 -b 16 "$work/microphone.wav" synth "$total" sine 1000 vol 0.25
paplay --device=speakers "$work/speakers.wav" &
pids+=($!)
paplay --device=microphone_input "$work/microphone.wav" &
pids+=($!)
sleep 1

# Nanoseconds on a CPU of a process so far, all its threads.
ticks() { cat /proc/"$1"/task/*/schedstat | awk '{ sum += $1 } END { printf "%d", sum }'; }
# Times a process's threads went to sleep so far (each one a wake-up later).
wakeups() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ { sum += $2 } END { print sum }'; }
# The share of one core and the wake-ups per second of a run; globals from measure_start.
measure_start() { before=$(( $(ticks "$1") + ${2:+$(ticks "$2")} + 0 )); woken=$(( $(wakeups "$1") + ${2:+$(wakeups "$2")} + 0 )); start=$(date +%s.%N); }
measure_end() {
  local after slept end
  after=$(( $(ticks "$1") + ${2:+$(ticks "$2")} + 0 ))
  slept=$(( $(wakeups "$1") + ${2:+$(wakeups "$2")} + 0 ))
  end=$(date +%s.%N)
  awk -v t="$((after - before))" -v w="$((slept - woken))" -v s="$start" -v e="$end" \
    'BEGIN { printf "%.3f %.0f", 100 * t / 1e9 / (e - s), w / (e - s) }'
}

# Prints the CPU share of one core and the wake-ups per second of the capture program in one run.
run_capture() {
  local fifo=$work/capture.in
  rm -f "$fifo"
  mkfifo "$fifo"
  "$capture_bin" <"$fifo" >"$work/capture.out" 2>"$work/capture.err" &
  local pid=$!
  exec 7>"$fifo"
  printf '{"mode":"mixed","outputPath":"%s","title":"Bench"}\n' "$work/bench.wav" >&7
  for _ in $(seq 100); do grep -q ready "$work/capture.out" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "$work/capture.out" || { cat "$work/capture.err" >&2; exit 1; }
  measure_start "$pid"
  sleep "$seconds"
  measure_end "$pid"
  echo stop >&7
  exec 7>&-
  wait "$pid"
}

# The same for two parec recording the same sources.
run_parec() {
  parec --raw --device=speakers.monitor --format=s16le --rate=44100 --channels=2 >/dev/null &
  local monitor=$!
  parec --raw --device=microphone --format=s16le --rate=16000 --channels=1 >/dev/null &
  local microphone=$!
  sleep 0.5
  measure_start "$monitor" "$microphone"
  sleep "$seconds"
  measure_end "$monitor" "$microphone"
  kill "$monitor" "$microphone"
  wait "$monitor" "$microphone" 2>/dev/null || true
}

echo "capture program vs two parec, $rounds rounds of $seconds s, % of one core"
sum_capture=0
sum_parec=0
for round in $(seq "$rounds"); do
  read -r capture capture_wakeups <<<"$(run_capture)"
  read -r parec parec_wakeups <<<"$(run_parec)"
  ratio=$(awk -v c="$capture" -v p="$parec" 'BEGIN { printf "%.2f", (p > 0 ? c / p : 0) }')
  echo "round $round: capture ${capture}% (${capture_wakeups} wake-ups/s)  parec x2 ${parec}%" \
    "(${parec_wakeups} wake-ups/s)  ratio ${ratio}"
  sum_capture=$(awk -v a="$sum_capture" -v b="$capture" 'BEGIN { print a + b }')
  sum_parec=$(awk -v a="$sum_parec" -v b="$parec" 'BEGIN { print a + b }')
done
awk -v c="$sum_capture" -v p="$sum_parec" -v n="$rounds" \
  'BEGIN { printf "mean: capture %.3f%%  parec x2 %.3f%%  ratio %.2f\n", c / n, p / n, c / p }'
