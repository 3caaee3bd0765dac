#!/usr/bin/env bash
# Audio download benchmark: serves one large WAV-sized file through the helper's audio route and
# through nginx, downloads each with curl to /dev/null, and reports throughput and the helper's
# peak memory growth during its downloads.
#
#   bash bench/inbox_download.sh [size_in_MB] [rounds]     (defaults: 700 MB, 7 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=${1:-700}
rounds=${2:-7}

bash scripts/install-deps.sh bench
bash scripts/build.sh default >/dev/null
server=build/bench-bin/inbox_download_server

work=$(mktemp -d "${TMPDIR:-/tmp}/inbox-bench.XXXXXX")
helper_pid=""
nginx_conf=""
cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null || true
  [ -n "$nginx_conf" ] && nginx -c "$nginx_conf" -s stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

audio="$work/www/recording.wav"
mkdir -p "$work/www"
head -c "$((size_mb * 1000 * 1000))" /dev/urandom >"$audio"
chmod 644 "$audio"
size=$(stat -c %s "$audio")
cat "$audio" >/dev/null  # both servers read from the page cache

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The helper: a real router, store and inbox holding one claimed recording at $audio.
"$server" "$work/helper" "$audio" >"$work/helper.out" &
helper_pid=$!
for _ in $(seq 100); do [ -s "$work/helper.out" ] && break; sleep 0.1; done
read -r helper_port token origin <"$work/helper.out"
helper_url="http://127.0.0.1:$helper_port/recordings/bench-recording/audio"

nginx_port=$(free_port)
nginx_conf="$work/nginx.conf"
cat >"$nginx_conf" <<CONF
worker_processes 1;
daemon on;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  types { audio/wav wav; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -c "$nginx_conf"
nginx_url="http://127.0.0.1:$nginx_port/recording.wav"

# curl's average download speed in bytes per second; fails unless every byte arrived.
download() {
  local result
  result=$(curl -sS -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$@")
  read -r code got speed <<<"$result"
  [ "$code" = 200 ] && [ "$got" = "$size" ] || { echo "bad download: $result" >&2; exit 1; }
  echo "$speed"
}
mb_per_s() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1000000 }'; }
kib() { awk '/^'"$1"':/ { print $2 }' "/proc/$helper_pid/status"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

rss_before=$(kib VmRSS)
echo 5 >"/proc/$helper_pid/clear_refs"  # resets the peak (VmHWM) to the current RSS
: >"$work/helper.speeds"
: >"$work/nginx.speeds"
# Alternating rounds, so that both see the same load on the machine.
for round in $(seq "$rounds"); do
  h=$(download -H "x-nuvelta-helper-token: $token" -H "origin: $origin" "$helper_url")
  n=$(download "$nginx_url")
  echo "$h" >>"$work/helper.speeds"
  echo "$n" >>"$work/nginx.speeds"
  echo "round $round: helper $(mb_per_s "$h") MB/s, nginx $(mb_per_s "$n") MB/s"
done
peak=$(kib VmHWM)
helper_median=$(median <"$work/helper.speeds")
nginx_median=$(median <"$work/nginx.speeds")

echo "file: $size bytes, $rounds rounds each"
echo "helper: median $(mb_per_s "$helper_median") MB/s"
echo "nginx:  median $(mb_per_s "$nginx_median") MB/s"
awk -v h="$helper_median" -v n="$nginx_median" \
  'BEGIN { printf "ratio of medians helper/nginx: %.2f (target >= 1.00)\n", h / n }'
awk -v a="$rss_before" -v p="$peak" \
  'BEGIN { printf "helper RSS before: %.1f MB, peak during downloads: %.1f MB, growth: %.1f MB (target < 32 MB)\n", a/1024, p/1024, (p-a)/1024 }'
