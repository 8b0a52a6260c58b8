#!/usr/bin/env bash
# Builds and runs the whole test suite.
#   scripts/test.sh          plain build in build/
#   scripts/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh tsan     ThreadSanitizer in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/install-test-clients.sh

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
# The plain run ends with half a minute of fuzzing per libFuzzer target.
if [ "$variant" = plain ]; then
  scripts/fuzz.sh 30
fi
