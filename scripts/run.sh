#!/usr/bin/env bash
# Builds the gateway and runs it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j2 --target bootgate
exec build/bootgate
