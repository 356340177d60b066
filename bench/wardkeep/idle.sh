#!/usr/bin/env bash
# The installed agent at rest: wardkeep with the demo bundle loaded and no
# script due, measured from /proc over a while (default 300 s): CPU time
# per minute, peak resident memory, and wake-ups per second of the process
# and of each thread (context switches: every sleep ends in one).
# Goals: at most 0.2% of one core, at most 40 MB resident. Exit 0 when
# both are met, 1 when not, 2 on a set-up failure.
#
#   bench/wardkeep/idle.sh [SECONDS]
#
# Builds in build-rel (BUILD_DIR) like tools/run-demo.sh, installs into a
# temporary root and serves a copy of tools/demo-bundle over HTTPS whose
# action is due once a year only. Needs root (sudo when not root).
set -euo pipefail
cd "$(dirname "$0")/../.."
SRC=$PWD
SECONDS_TO_MEASURE=${1:-300}
[[ "$SECONDS_TO_MEASURE" =~ ^[1-9][0-9]*$ ]] || { echo "usage: bench/wardkeep/idle.sh [SECONDS]" >&2; exit 2; }
BUILD=${BUILD_DIR:-$SRC/build-rel}
QV_NAME=idle.sh
# shellcheck source=tools/lib/demo-common.sh
. "$SRC/tools/lib/demo-common.sh"
qv_need_root
# Long enough for the first check, the downloads and the load of the bundle.
WARM_UP_LIMIT=120
SETTLE=15
CPU_GOAL_PERCENT=0.2
RSS_GOAL_KB=$((40 * 1024))

W=$(mktemp -d)
SERVER_PID=
AGENT_PID=
cleanup() {
  if [ -n "$AGENT_PID" ] && qv_signal TERM "$AGENT_PID"; then wait "$AGENT_PID" 2>/dev/null || true; fi
  if [ -n "$SERVER_PID" ] && kill -TERM "$SERVER_PID" 2>/dev/null; then wait "$SERVER_PID" 2>/dev/null || true; fi
  "${SUDO[@]}" rm -rf "$W"
}
trap cleanup EXIT
setup_failed() { echo "idle.sh: $*" >&2; exit 2; }

build() {
  ./tools/install-deps.sh
  qv_build "$BUILD" qv_agent refserver || setup_failed "build failed"
}

# The demo bundle, its action due on 1 January at 03:00 only.
quiet_bundle() {
  cp -r "$SRC/tools/demo-bundle" "$W/bundle"
  sed -i 's|<parameter name="Frequency">.*</parameter>|<parameter name="Frequency">0 3 1 1 *</parameter>|' \
    "$W/bundle/actions/"*.xml
}

start_server() {
  qv_start_server "$BUILD" "$W/server.log" "" --bundle "$W/bundle" --tls-dir "$W/tls"
  SERVER_PID=$QV_SERVER_PID
  URL=$QV_URL
  [ -n "$URL" ] || setup_failed "the reference server did not start: $(cat "$W/server.log")"
}

start_agent() {
  "${SUDO[@]}" "$SRC/tools/install.sh" --root "$W/root" --server "$URL" --ca "$W/tls/ca.pem" --build "$BUILD" >/dev/null
  "${SUDO[@]}" env QUORVANE_ROOT="$W/root" "$W/root/opt/quorvane/agent/wardkeep" 2>"$W/agent.err" &
  AGENT_PID=$!
  # Under sudo wardkeep is its child, or its grandchild with use_pty.
  local pid=
  for _ in $(seq 1 50); do
    if [ "${#SUDO[@]}" -eq 0 ]; then pid=$AGENT_PID; else pid=$(qv_descendant_named "$AGENT_PID" wardkeep); fi
    [ -n "$pid" ] && [ -e "/proc/$pid" ] && break
    sleep 0.1
  done
  PID=$pid
  [ -n "$PID" ] || setup_failed "wardkeep did not start: $(cat "$W/agent.err")"
}

# Until every bundle file was fetched, then a little longer for the load.
warm_up() {
  local files
  files=$(find "$W/bundle" -type f | wc -l)
  for _ in $(seq 1 "$WARM_UP_LIMIT"); do
    [ -e "/proc/$PID" ] || setup_failed "wardkeep ended: $(cat "$W/agent.err")"
    [ "$(grep -c '/files/' "$W/server.log" || true)" -ge "$files" ] && { sleep "$SETTLE"; return 0; }
    sleep 1
  done
  setup_failed "the bundle was not fetched within $WARM_UP_LIMIT s: $(cat "$W/server.log")"
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$PID/stat"; }
# "tid name switches" per thread.
thread_switches() {
  local t
  for t in /proc/"$PID"/task/*; do
    [ -e "$t/status" ] || continue
    printf '%s %s %s\n' "${t##*/}" "$(tr ' ' '_' <"$t/comm")" \
      "$(awk '/ctxt_switches/ { n += $2 } END { print n }' "$t/status")"
  done
}

measure() {
  local hz t0 t1 c0 c1 before after forks0 forks1
  hz=$(getconf CLK_TCK)
  echo "measuring wardkeep (pid $PID) at rest for $SECONDS_TO_MEASURE s"
  before=$(thread_switches)
  forks0=$(awk '/^processes/ { print $2 }' /proc/stat)
  c0=$(cpu_ticks)
  t0=$(date +%s.%N)
  sleep "$SECONDS_TO_MEASURE"
  [ -e "/proc/$PID" ] || setup_failed "wardkeep ended while measured: $(cat "$W/agent.err")"
  c1=$(cpu_ticks)
  t1=$(date +%s.%N)
  after=$(thread_switches)
  forks1=$(awk '/^processes/ { print $2 }' /proc/stat)
  HWM=$(awk '/^VmHWM/ { print $2 }' "/proc/$PID/status")
  RSS=$(awk '/^VmRSS/ { print $2 }' "/proc/$PID/status")
  awk -v c="$((c1 - c0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v hwm="$HWM" -v rss="$RSS" \
      -v goal="$CPU_GOAL_PERCENT" -v rgoal="$RSS_GOAL_KB" '
    BEGIN {
      secs = t1 - t0; cpu = c / hz
      pct = 100 * cpu / secs
      printf "cpu time            %.3f s in %.0f s: %.3f s per minute, %.3f%% of one core (goal <= %.1f%%)\n",
             cpu, secs, 60 * cpu / secs, pct, goal
      printf "resident memory     peak %.1f MB, now %.1f MB (goal <= %.0f MB)\n", hwm / 1024, rss / 1024, rgoal / 1024
      exit !(pct <= goal && hwm <= rgoal)
    }' && OK=1 || OK=0
  # Every process started on the machine is an event the agent handles:
  # a busy machine (a build) is no rest.
  awk -v n="$((forks1 - forks0))" -v secs="$SECONDS_TO_MEASURE" \
    'BEGIN { printf "machine             %.1f processes started per second meanwhile\n", n / secs }'
  # Wake-ups per thread; threads born meanwhile count from zero.
  join -a 2 -e 0 -o '2.1,2.2,1.3,2.3' <(sort <<<"$before") <(sort <<<"$after") >"$W/switches"
  awk -v secs="$SECONDS_TO_MEASURE" '{ t += $4 - $3 } END { printf "wake-ups            %.2f per second in all\n", t / secs }' \
    "$W/switches"
  awk -v secs="$SECONDS_TO_MEASURE" '{ printf "  %-8s %-16s %8.2f wake-ups/s\n", $1, $2, ($4 - $3) / secs }' \
    "$W/switches" | sort -k3 -n -r
}

main() {
  build
  quiet_bundle
  start_server
  start_agent
  warm_up
  measure
  if [ "$OK" -eq 1 ]; then echo "goals met"; else echo "goals missed"; exit 1; fi
}

main
