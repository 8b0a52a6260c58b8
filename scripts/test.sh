#!/usr/bin/env bash
# Builds and runs the whole test suite of one variant (CMakePresets.json).
#   scripts/test.sh          release build in build/, its tests, then half a
#                            minute of fuzzing per libFuzzer target
#   scripts/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh tsan     ThreadSanitizer in build-tsan/
#   scripts/test.sh debug    debug build in build-debug/
# The same by hand: cmake --preset asan && cmake --build --preset asan && ctest --preset asan
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
# "plain" is the release variant's former name.
[ "$preset" = plain ] && preset=release
case "$preset" in
  release | debug | asan | tsan) ;;
  *) echo "usage: $0 [release|debug|asan|tsan]" >&2; exit 2 ;;
esac
scripts/install-test-clients.sh
scripts/build.sh "$preset"
ctest --preset "$preset"
if [ "$preset" = release ]; then
  scripts/fuzz.sh 30
fi
