#!/usr/bin/env bash
# The soak test at a larger scale than the test suite runs it: thousands of
# concurrent connections, hundreds of WebSockets, clients and the backend
# vanishing, slow readers and a launch script flooding its output.
#   scripts/soak.sh [CONNECTIONS [WEBSOCKETS [SCRIPT_LINES]]]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-test-clients.sh
scripts/build.sh release bootgate-e2e demo_backend
ulimit -n "$(ulimit -Hn)"
gateway_port=$(sed -n 's/^BOOTGATE_E2E_GATEWAY_PORT:STRING=//p' build/CMakeCache.txt)
backend_port=$(sed -n 's/^BOOTGATE_E2E_BACKEND_PORT:STRING=//p' build/CMakeCache.txt)
cd tests/e2e
BOOTGATE_E2E_GATEWAY=../../build/bootgate-e2e BOOTGATE_E2E_BACKEND=../../build/demo/demo_backend \
  BOOTGATE_E2E_DIR=../../build/e2e BOOTGATE_E2E_GATEWAY_PORT=$gateway_port BOOTGATE_E2E_BACKEND_PORT=$backend_port \
  SOAK_CONNECTIONS=${1:-5000} SOAK_WEBSOCKETS=${2:-500} SOAK_SCRIPT_LINES=${3:-1000000} \
  timeout 900 node --test soak.test.mjs
