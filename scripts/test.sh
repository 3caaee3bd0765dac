#!/usr/bin/env bash
# Installs what the tests need, builds both programs and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
bash scripts/install-deps.sh test
bash scripts/build.sh "$preset"
ctest --preset "$preset" -j "$(nproc)"
