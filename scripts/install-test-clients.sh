#!/usr/bin/env bash
# Installs the real clients that the end-to-end tests drive: curl, Node.js with
# a WebSocket client and playwright-core, Chromium with a CJK font (for the
# waiting page's Chinese text), and the system's Python 3 (whose socket module
# passes descriptors, for the take-over's stand-ins).
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(curl chromium fonts-noto-cjk python3)
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
scripts/install-deps.sh "${packages[@]}"
installed=tests/e2e/node_modules/.installed-lock.json
if ! cmp -s tests/e2e/package-lock.json "$installed"; then
  # Trust the system's certificate store too, which holds the CA of any
  # TLS-inspecting proxy in front of the npm registry.
  NODE_EXTRA_CA_CERTS=${NODE_EXTRA_CA_CERTS:-/etc/ssl/certs/ca-certificates.crt} \
    npm ci --prefix tests/e2e --no-audit --no-fund --loglevel=error
  cp tests/e2e/package-lock.json "$installed"
fi
