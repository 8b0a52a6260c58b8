#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format; with --fix, formats them.
#   scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang-format-15
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if [ "${1:-}" = --fix ]; then
  clang-format-15 -i "${files[@]}"
else
  clang-format-15 --dry-run --Werror "${files[@]}"
fi
