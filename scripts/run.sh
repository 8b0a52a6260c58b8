#!/usr/bin/env bash
# Builds the demo and runs it in the foreground: the gateway on port 8080 in
# front of a demo application that takes about half a minute to boot.
# Ctrl-C stops the gateway, the launch script and the demo backend.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh demo
cat <<'TEXT'

Open http://localhost:8080 in a browser: the waiting page shows the demo's
boot output, then turns into the demo application by itself. The demo keeps
its disk image and logs in build/demo/; delete build/demo/disk to see the
first-start page again.

TEXT
exec build/bootgate-demo
