#!/usr/bin/env bash
# GET /health of the local API against nginx serving the same JSON body, both on loopback, with
# wrk at 1 connection (-t1 -c1) and at 50 connections (-t2 -c50), 10 s each. Prints requests per
# second, p99 latency and the ratios helper/nginx.
#
#   bash bench/health_vs_nginx.sh            # ports 5301 (helper) and 5302 (nginx)
#   HELPER_PORT=6301 NGINX_PORT=6302 DURATION=5s ROUNDS=3 bash bench/health_vs_nginx.sh
set -euo pipefail
cd "$(dirname "$0")/.."

helper_port=${HELPER_PORT:-5301}
nginx_port=${NGINX_PORT:-5302}
duration=${DURATION:-10s}
rounds=${ROUNDS:-1}  # runs per server and setting, alternating; the medians are printed

bash scripts/install-deps.sh bench
cmake --preset default >/dev/null
cmake --build --preset default --target local_api_bench_server >/dev/null

work=$(mktemp -d)
helper_pid=
nginx_pid=
cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {
  for _ in $(seq 100); do
    curl -fsS "http://127.0.0.1:$1/health" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

build/bench-bin/local_api_bench_server "$helper_port" &
helper_pid=$!
wait_for "$helper_port"
body=$(curl -fsS "http://127.0.0.1:$helper_port/health")

mkdir -p "$work/logs"
cat >"$work/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/body;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health {
      default_type application/json;
      return 200 '$body';
    }
  }
}
EOF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_for "$nginx_port"
if [ "$(curl -fsS "http://127.0.0.1:$nginx_port/health")" != "$body" ]; then
  echo "nginx does not serve the same body" >&2
  exit 1
fi
echo "body: ${#body} bytes, $(nproc) CPUs, $rounds x $duration per server and setting"

# Prints "<requests per second> <p99 in microseconds>" of one wrk run.
measure() {
  wrk "-t$1" "-c$2" -d "$duration" --latency "http://127.0.0.1:$3/health" | awk '
    function micros(text) {
      if (text ~ /us$/) return substr(text, 1, length(text) - 2) + 0
      if (text ~ /ms$/) return substr(text, 1, length(text) - 2) * 1000
      if (text ~ /s$/) return substr(text, 1, length(text) - 1) * 1000000
      return text + 0
    }
    $1 == "99%" { p99 = micros($2) }
    $1 == "Requests/sec:" { rps = $2 }
    END { printf "%s %s\n", rps, p99 }'
}

median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-16s %14s %14s %12s %12s %10s %10s\n' connections helper_req/s nginx_req/s \
  helper_p99us nginx_p99us req_ratio p99_ratio
for run in "1 1" "2 50"; do
  set -- $run
  wrk "-t$1" "-c$2" -d 2s "http://127.0.0.1:$helper_port/health" >/dev/null
  wrk "-t$1" "-c$2" -d 2s "http://127.0.0.1:$nginx_port/health" >/dev/null
  helper_rps=() helper_p99=() nginx_rps=() nginx_p99=()
  for _ in $(seq "$rounds"); do
    read -r rps p99 < <(measure "$1" "$2" "$helper_port")
    helper_rps+=("$rps") helper_p99+=("$p99")
    read -r rps p99 < <(measure "$1" "$2" "$nginx_port")
    nginx_rps+=("$rps") nginx_p99+=("$p99")
  done
  awk -v t="$1" -v c="$2" -v hr="$(echo "${helper_rps[*]}" | median)" \
    -v nr="$(echo "${nginx_rps[*]}" | median)" -v hp="$(echo "${helper_p99[*]}" | median)" \
    -v np="$(echo "${nginx_p99[*]}" | median)" \
    'BEGIN { printf "%-16s %14.0f %14.0f %12.0f %12.0f %9.2fx %9.2fx\n",
             "-t" t " -c" c, hr, nr, hp, np, hr / nr, hp / np }'
done
