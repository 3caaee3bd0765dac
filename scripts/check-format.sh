#!/usr/bin/env bash
# Fails, naming the files, when a C++ source of the repository is not formatted as .clang-format
# says. With --fix it formats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
# One version for everyone: another clang-format may lay out the same code differently.
formatter=clang-format-19
if ! command -v "$formatter" >/dev/null; then
  echo "format: $formatter is missing (bash scripts/install-deps.sh test installs it)" >&2
  exit 1
fi
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  "$formatter" -i "${sources[@]}"
  exit 0
fi
# The dry run's report goes to a file first, so that a formatter that fails is seen as failing.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! "$formatter" --dry-run "${sources[@]}" 2>"$report"; then
  echo "format: $formatter failed:" >&2
  grep -v 'warning: code should be clang-formatted' "$report" | head -20 >&2
  exit 1
fi
mapfile -t unformatted < <(
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' "$report" |
    sort -u)
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "not formatted (bash scripts/check-format.sh --fix formats them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "format: ${#sources[@]} sources formatted"
