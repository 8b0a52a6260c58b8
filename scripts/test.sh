#!/usr/bin/env bash
# Builds and runs the whole test suite.
#   scripts/test.sh          plain build in build/
#   scripts/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh tsan     ThreadSanitizer in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."
# The end-to-end tests drive real clients: curl, Node.js with a WebSocket
# client, and Chromium (with a CJK font, for the waiting page's Chinese text).
e2e_packages=(chromium fonts-noto-cjk)
command -v node >/dev/null || e2e_packages+=(nodejs)
command -v npm >/dev/null || e2e_packages+=(npm)
scripts/install-deps.sh "${e2e_packages[@]}"
installed=tests/e2e/node_modules/.installed-lock.json
if ! cmp -s tests/e2e/package-lock.json "$installed"; then
  npm ci --prefix tests/e2e --no-audit --no-fund --loglevel=error
  cp tests/e2e/package-lock.json "$installed"
fi

variant=${1:-plain}
case "$variant" in
  plain) dir=build; sanitize="" ;;
  asan) dir=build-asan; sanitize="address,undefined" ;;
  tsan) dir=build-tsan; sanitize="thread" ;;
  *) echo "usage: $0 [plain|asan|tsan]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -DBOOTGATE_BUILD_TESTS=ON -DBOOTGATE_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j2
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run=()
# ThreadSanitizer cannot map its shadow memory under the large address-space
# randomisation of recent kernels; running without randomisation avoids that.
[ "$variant" = tsan ] && run=(setarch "$(uname -m)" -R)
"${run[@]}" ctest --test-dir "$dir" --output-on-failure -j2 --timeout 300
