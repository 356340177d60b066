#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test; then builds the tests again with ThreadSanitizer and runs
# them once more (the fuzz corpus replays only in the first build). Installs
# the Debian packages it needs first.
# Extra arguments go to the ASan ctest run (e.g. -L Scribbler).
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/install-deps.sh
JOBS=$(nproc)
# Sanitizer builds: -O1 and line tables are what the sanitizers need for
# their reports, and they compile about a third faster than -O2 -g.
SAN_FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DQV_BENCH=OFF)

BUILD=${BUILD_DIR:-build-asan}
cmake -S . -B "$BUILD" -G Ninja -DQV_ASAN=ON "${SAN_FLAGS[@]}" >/dev/null
cmake --build "$BUILD" --parallel "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" --output-on-failure --parallel "$JOBS" "$@"

if [ "${QV_SKIP_TSAN:-0}" != 1 ]; then
  TSAN_BUILD=${TSAN_BUILD_DIR:-build-tsan}
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DQV_TSAN=ON "${SAN_FLAGS[@]}" >/dev/null
  cmake --build "$TSAN_BUILD" --parallel "$JOBS"
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  ctest --test-dir "$TSAN_BUILD" --output-on-failure --parallel "$JOBS"
fi
