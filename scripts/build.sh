#!/usr/bin/env bash
# Configures and builds one variant from CMakePresets.json, after installing
# what the build needs.
#   scripts/build.sh [PRESET [TARGET...]]     default: release, every target
# Presets: release (build/), debug, asan, tsan, fuzz, bench, demo; see
# `cmake --list-presets`. BOOTGATE_CONFIGURE_ARGS adds arguments to the
# configure step, e.g. end-to-end test ports of its own for a checkout whose
# tests run while another checkout's do:
#   BOOTGATE_CONFIGURE_ARGS="-DBOOTGATE_E2E_GATEWAY_PORT=61080 -DBOOTGATE_E2E_BACKEND_PORT=61123"
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
(($#)) && shift
scripts/install-deps.sh
read -ra configure_args <<<"${BOOTGATE_CONFIGURE_ARGS:-}"
cmake --preset "$preset" "${configure_args[@]}" >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build --preset "$preset" "${targets[@]}"
