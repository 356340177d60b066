#!/usr/bin/env bash
# The check to run by hand before landing: builds both sanitizer builds as
# tools/test.sh does, runs each build's tests N times over (ctest --repeat
# until-fail:N, as many at once as there are cores), then once more
# on two cores (taskset -c 0,1, two at once: CI may have no more), and lists
# every test that failed at least once. Exits 1 when one did.
#
#   tools/stress-tests.sh [N]        N defaults to 5
#
# Each pass's full output is kept in $STRESS_OUT (default build-stress/).
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-5}
case "$N" in '' | *[!0-9]* | 0) echo "usage: $0 [N > 0]" >&2; exit 2 ;; esac
./tools/install-deps.sh
# shellcheck source=tools/lib/sanitizer-builds.sh
. tools/lib/sanitizer-builds.sh
OUT=${STRESS_OUT:-build-stress}
mkdir -p "$OUT"
JOBS=$(nproc)
SUMMARY=$OUT/summary.txt
: >"$SUMMARY"

# pass NAME BUILD_DIR [prefix command...] -- [ctest arguments...]
pass() {
  local name=$1 dir=$2 prefix=() failed=$2/Testing/Temporary/LastTestsFailed.log start rc=0
  shift 2
  while [ "$1" != -- ]; do prefix+=("$1"); shift; done
  shift
  rm -f "$failed"
  start=$(date +%s)
  "${prefix[@]}" ctest --test-dir "$dir" --output-on-failure "$@" >"$OUT/$name.log" 2>&1 || rc=$?
  local took=$(( $(date +%s) - start ))
  if [ -s "$failed" ]; then
    echo "$name ($took s): failed:" | tee -a "$SUMMARY"
    sed 's/^[0-9]*:/  /' "$failed" | tee -a "$SUMMARY"
    # A CTest test is a whole suite: name the cases that failed in it.
    grep -o '^\[  FAILED  \] [^ ,]*\.[^ ,]*' "$OUT/$name.log" | sort -u | sed 's/^\[  FAILED  \]/    case/' |
      tee -a "$SUMMARY" || true
  elif [ "$rc" -ne 0 ]; then
    echo "$name ($took s): ctest exited $rc (see $OUT/$name.log)" | tee -a "$SUMMARY"
  else
    echo "$name ($took s): no failure" | tee -a "$SUMMARY"
  fi
}

qv_san_build asan
qv_san_build tsan
pass "asan-x$N" "$ASAN_BUILD" -- --repeat "until-fail:$N" --parallel "$JOBS"
pass "tsan-x$N" "$TSAN_BUILD" -- --repeat "until-fail:$N" --parallel "$JOBS"
pass asan-2cores "$ASAN_BUILD" taskset -c 0,1 -- --parallel 2
pass tsan-2cores "$TSAN_BUILD" taskset -c 0,1 -- --parallel 2

if grep -q -e ': failed:' -e 'ctest exited' "$SUMMARY"; then
  echo "stress-tests: some tests failed at least once (full output in $OUT/)"
  exit 1
fi
echo "stress-tests: every test passed every time"
