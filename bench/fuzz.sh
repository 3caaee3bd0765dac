#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) into
# build-fuzz/ and fuzzes each for SECONDS (default 600), JOBS at a time (default 3). New inputs go
# to build-fuzz/corpus/<target>/, crashes to build-fuzz/crashes/<target>/; the seed corpus under
# fuzz/corpus/ is only read. SECONDS=0 replays the seed corpus once, as CI does.
#   bash bench/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
jobs=${JOBS:-3}
compiler=${FUZZ_CXX:-clang++-19}

bash scripts/install-deps.sh test
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER="$compiler" \
  -DCMAKE_C_COMPILER="${compiler/clang++/clang}" >/dev/null
cmake --build build-fuzz -j "${BUILD_JOBS:-4}"

if [ "$seconds" -eq 0 ]; then
  exec ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
fi

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_http_request fuzz_json_record fuzz_sidecar_frames
                                     fuzz_control_frames fuzz_wave_writer)
run_one() {
  local target=$1
  mkdir -p "build-fuzz/corpus/$target" "build-fuzz/crashes/$target"
  build-fuzz/"$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$target/" \
    "build-fuzz/corpus/$target" "fuzz/corpus/$target" >"build-fuzz/$target.log" 2>&1 || true
  local runs crashes
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/$target.log" | grep -o '[0-9]*$' || echo 0)
  crashes=$(find "build-fuzz/crashes/$target" -type f | wc -l)
  printf '%-22s executions %-10s crash files %s\n' "$target" "${runs:-0}" "$crashes"
}
export -f run_one
export seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
