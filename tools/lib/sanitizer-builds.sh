# shellcheck shell=bash
# The two sanitizer builds of the tests, shared by tools/test.sh and
# tools/stress-tests.sh. Sourced, never run: the caller is at the checkout's
# top. Sets ASAN_BUILD and TSAN_BUILD (BUILD_DIR and TSAN_BUILD_DIR override
# them) and exports the sanitizers' options the suites run with.

# Sanitizer builds: -O1 and line tables are what the sanitizers need for
# their reports, and they compile about a third faster than -O2 -g.
QV_SAN_FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
              "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DQV_BENCH=OFF)
ASAN_BUILD=${BUILD_DIR:-build-asan}
TSAN_BUILD=${TSAN_BUILD_DIR:-build-tsan}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# qv_san_build asan|tsan: configures and builds that build's folder.
qv_san_build() {
  local dir option
  case "$1" in
    asan) dir=$ASAN_BUILD; option=-DQV_ASAN=ON ;;
    tsan) dir=$TSAN_BUILD; option=-DQV_TSAN=ON ;;
    *) echo "qv_san_build: asan or tsan, not '$1'" >&2; return 2 ;;
  esac
  # Chained: a caller that tests the result (if, ||) turns set -e off here.
  cmake -S . -B "$dir" -G Ninja "$option" "${QV_SAN_FLAGS[@]}" >/dev/null &&
    cmake --build "$dir" --parallel "$(nproc)"
}
