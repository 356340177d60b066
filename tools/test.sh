#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test; then builds the tests again with ThreadSanitizer and runs
# them once more. Installs the Debian packages it needs first.
# Extra arguments go to the ASan ctest run (e.g. -L Scribbler).
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/install-deps.sh
# shellcheck source=tools/lib/sanitizer-builds.sh
. tools/lib/sanitizer-builds.sh
JOBS=$(nproc)

qv_san_build asan
ctest --test-dir "$ASAN_BUILD" --output-on-failure --parallel "$JOBS" "$@"

if [ "${QV_SKIP_TSAN:-0}" != 1 ]; then
  qv_san_build tsan
  ctest --test-dir "$TSAN_BUILD" --output-on-failure --parallel "$JOBS"
fi
