#!/usr/bin/env bash
# The differential fuzz test of the whole gateway for longer than the test
# suite runs it: mutated request pipelines against the real executable and a
# recording backend, checked against a reference reading of the framing.
#   scripts/differential.sh [SECONDS [FIRST_SEED]]    default: an hour, seed 1
# A failing input is saved in build/differential-failures/; send it again with
#   BOOTGATE_DIFF_REPLAY=FILE scripts/differential.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3600}
scripts/install-test-clients.sh
scripts/build.sh release bootgate-e2e demo_backend
gateway_port=$(sed -n 's/^BOOTGATE_E2E_GATEWAY_PORT:STRING=//p' build/CMakeCache.txt)
backend_port=$(sed -n 's/^BOOTGATE_E2E_BACKEND_PORT:STRING=//p' build/CMakeCache.txt)
cd tests/e2e
BOOTGATE_E2E_GATEWAY=../../build/bootgate-e2e BOOTGATE_E2E_BACKEND=../../build/demo/demo_backend \
  BOOTGATE_E2E_DIR=../../build/e2e BOOTGATE_E2E_GATEWAY_PORT=$gateway_port BOOTGATE_E2E_BACKEND_PORT=$backend_port \
  BOOTGATE_DIFF_SECONDS=$seconds BOOTGATE_DIFF_SEED=${2:-1} \
  timeout $((seconds + 300)) node --test --test-timeout=$(((seconds + 240) * 1000)) differential.test.mjs
