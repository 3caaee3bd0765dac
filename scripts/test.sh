#!/usr/bin/env bash
# Installs what the tests need, builds both programs and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
bash scripts/install-deps.sh test
bash scripts/build.sh "$preset"
ctest --preset "$preset" -j "$(nproc)"
# One pass of every fuzz target over its seed corpus and regression cases.
BUILD_JOBS="$(nproc)" bash bench/fuzz.sh 0
