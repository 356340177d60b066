#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test; then builds the tests again with ThreadSanitizer and runs
# them once more. Installs the Debian packages it needs first.
# Extra arguments go to the ASan ctest run (e.g. -L Scribbler).
#
# Both passes always run, whatever the first one gave; each ends with one
# summary line, and the exit status is non-zero when either failed.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/install-deps.sh
# shellcheck source=tools/lib/sanitizer-builds.sh
. tools/lib/sanitizer-builds.sh
JOBS=$(nproc)
SUMMARY=()
FAILED=0

# run_pass asan|tsan NAME [ctest arguments...]: builds and tests one
# sanitizer build; records its summary line.
run_pass() {
  local kind=$1 name=$2 dir line rc=0
  shift 2
  case "$kind" in asan) dir=$ASAN_BUILD ;; *) dir=$TSAN_BUILD ;; esac
  local log=$dir/test-pass.log
  if ! qv_san_build "$kind"; then
    SUMMARY+=("$name: FAILED (the build failed)")
    FAILED=1
    return
  fi
  ctest --test-dir "$dir" --output-on-failure --parallel "$JOBS" "$@" 2>&1 | tee "$log" || rc=$?
  # CTest's own count, e.g. "100% tests passed, 0 tests failed out of 461".
  line=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true)
  if [ "$rc" -eq 0 ]; then
    SUMMARY+=("$name: passed (${line:-no test count})")
  else
    SUMMARY+=("$name: FAILED (${line:-ctest exited $rc}; see $log)")
    FAILED=1
  fi
}

run_pass asan "AddressSanitizer pass" "$@"
if [ "${QV_SKIP_TSAN:-0}" != 1 ]; then
  run_pass tsan "ThreadSanitizer pass"
else
  SUMMARY+=("ThreadSanitizer pass: skipped (QV_SKIP_TSAN=1)")
fi

echo
printf 'test.sh: %s\n' "${SUMMARY[@]}"
exit "$FAILED"
