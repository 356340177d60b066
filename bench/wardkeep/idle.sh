#!/usr/bin/env bash
# The installed agent at rest: wardkeep with the demo bundle loaded and no
# script due, measured from /proc over a while (default 300 s): CPU time
# per minute, peak resident memory, the growth of its log folder, and
# wake-ups per second of the process and of each thread (context
# switches: every sleep ends in one).
# Goals at rest: at most 0.2% of one core, at most 40 MB resident, at most
# 5 wake-ups a second in all; every thread over 1 a second is named.
# With --storm, 30 short programs a second start elsewhere on the machine
# while it is measured (a small helper started before, not counted in the
# agent); goals: at most 0.3% of one core, log growth at most 10 KB a
# minute. With --mapped-storm, 300 a second start, and the bundle's action,
# run once at the start, maps PROCESS_CREATED of that program to itself, so
# every start is an event for it; goals: at most 1% of one core, fewer than
# 100 log lines a minute, and the mapping must fire (the log shows the
# action's runs or its dropped events). The helper counts the programs
# that started and ran to their end; the rate reached is printed, and a
# rate below nine tenths of the one asked for is a set-up failure.
# Exit 0 when the goals are met, 1 when not, 2 on a set-up failure.
#
#   bench/wardkeep/idle.sh [--storm | --mapped-storm] [SECONDS]
#
# Builds in build-rel (BUILD_DIR) like tools/run-demo.sh, installs into a
# temporary root and serves a copy of tools/demo-bundle over HTTPS whose
# action is due once a year only. Needs root (sudo when not root).
set -euo pipefail
cd "$(dirname "$0")/../.."
SRC=$PWD
STORM=
MAPPED=
case "${1:-}" in
  --storm) STORM=1; shift ;;
  --mapped-storm) STORM=1; MAPPED=1; shift ;;
esac
SECONDS_TO_MEASURE=${1:-300}
if ! [[ "$SECONDS_TO_MEASURE" =~ ^[1-9][0-9]*$ ]] || [ $# -gt 1 ]; then
  echo "usage: bench/wardkeep/idle.sh [--storm | --mapped-storm] [SECONDS]" >&2
  exit 2
fi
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
WAKE_GOAL=5        # per second, all threads
THREAD_WAKE_NAMED=1 # per second: a thread over this is named
STORM_RATE=30      # programs started per second with --storm
STORM_CPU_GOAL_PERCENT=0.3
LOG_GOAL_KB_PER_MINUTE=10
MAPPED_STORM_RATE=300
MAPPED_CPU_GOAL_PERCENT=1
MAPPED_LINES_GOAL_PER_MINUTE=100
if [ -n "$MAPPED" ]; then STORM_RATE=$MAPPED_STORM_RATE; fi
# What the agent logs when the mapped action runs, and when events for it
# come faster than it runs.
MAPPED_RUN_TEXT="[Script:demo-greeting.lua] Execution time"
MAPPED_DROP_TEXT="act:DEMO-ACTION-1"
STORM_SHORT=
MAPPING_SILENT=
# The program the storm starts: a file, never the shell's builtin.
STORM_PROGRAM=$(type -P true) || { echo "idle.sh: no true program on PATH" >&2; exit 2; }
if [ ! -f "$STORM_PROGRAM" ] || [ ! -x "$STORM_PROGRAM" ]; then
  echo "idle.sh: $STORM_PROGRAM is no executable file" >&2
  exit 2
fi

W=$(mktemp -d)
# The installed tree: root's own when root runs through sudo, since root
# installs only into folders no user can change.
TREE=
SERVER_PID=
AGENT_PID=
STORM_PID=
cleanup() {
  if [ -n "$STORM_PID" ] && kill -TERM "$STORM_PID" 2>/dev/null; then wait "$STORM_PID" 2>/dev/null || true; fi
  if [ -n "$AGENT_PID" ] && qv_signal TERM "$AGENT_PID"; then wait "$AGENT_PID" 2>/dev/null || true; fi
  if [ -n "$SERVER_PID" ] && kill -TERM "$SERVER_PID" 2>/dev/null; then wait "$SERVER_PID" 2>/dev/null || true; fi
  "${SUDO[@]}" rm -rf "$W"
  if [ -n "$TREE" ]; then "${SUDO[@]}" rm -rf "$TREE"; fi
}
trap cleanup EXIT
if [ "${#SUDO[@]}" -gt 0 ]; then
  TREE=$("${SUDO[@]}" mktemp -d /var/tmp/quorvane-idle.XXXXXX)
else
  TREE=$W/root
fi
setup_failed() { echo "idle.sh: $*" >&2; exit 2; }

build() {
  ./tools/install-deps.sh
  qv_build "$BUILD" qv_agent refserver || setup_failed "build failed"
}

# The demo bundle, its action due on 1 January at 03:00 only; for a mapped
# storm it runs once at the start as well and maps the storm's program.
quiet_bundle() {
  local frequency="0 3 1 1 *"
  cp -r "$SRC/tools/demo-bundle" "$W/bundle"
  if [ -n "$MAPPED" ]; then
    frequency="0 3 1 1 * immediate"
    # First: the script ends with its return.
    { printf '_RegisterEvent("PROCESS_CREATED", "DEMO-ACTION-1", "%s")\n' "$(basename -- "$STORM_PROGRAM")"
      cat "$SRC/tools/demo-bundle/scripts/demo-greeting.lua"; } >"$W/bundle/scripts/demo-greeting.lua"
  fi
  sed -i "s|<parameter name=\"Frequency\">.*</parameter>|<parameter name=\"Frequency\">$frequency</parameter>|" \
    "$W/bundle/actions/"*.xml
}

start_server() {
  qv_start_server "$BUILD" "$W/server.log" "" --bundle "$W/bundle" --tls-dir "$W/tls"
  SERVER_PID=$QV_SERVER_PID
  URL=$QV_URL
  [ -n "$URL" ] || setup_failed "the reference server did not start: $(cat "$W/server.log")"
}

start_agent() {
  "${SUDO[@]}" "$SRC/tools/install.sh" --root "$TREE" --server "$URL" --ca "$W/tls/ca.pem" --build "$BUILD" >/dev/null
  "${SUDO[@]}" env QUORVANE_ROOT="$TREE" "$TREE/opt/quorvane/agent/wardkeep" 2>"$W/agent.err" &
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

# Starts STORM_RATE short programs a second until stopped: each a fork and
# an exec of true, reaped as it ends, paced on the monotonic clock. A compiled
# helper, so that the pacing itself starts no program. On SIGUSR1 it
# prints "<started> <failed>": the programs that ran and ended with 0 so
# far, and the attempts that did not.
start_storm() {
  cat >"$W/storm.c" <<'C'
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
extern char** environ;
static volatile sig_atomic_t report;
static void on_usr1(int sig) { (void)sig; report = 1; }
int main(int argc, char** argv)
{
    const long step = 1000000000L / atol(argv[1]);
    char* args[] = {argv[2], NULL};
    unsigned long started = 0, failed = 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, NULL);
    setvbuf(stdout, NULL, _IOLBF, 0);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        pid_t pid;
        int status;
        // Not waited for at once: on a busy machine one start can take
        // longer than the step, and the pace would fall behind.
        if (posix_spawn(&pid, argv[2], NULL, NULL, args, environ) != 0)
            ++failed;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                ++started;
            else
                ++failed;
        }
        if (report) {
            report = 0;
            printf("%lu %lu\n", started, failed);
        }
        next.tv_nsec += step;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) != 0 && report) {
            report = 0;
            printf("%lu %lu\n", started, failed);
        }
    }
}
C
  cc -O2 -o "$W/storm" "$W/storm.c" || setup_failed "the program-start helper did not build"
  "$W/storm" "$STORM_RATE" "$STORM_PROGRAM" >"$W/storm.out" &
  STORM_PID=$!
  sleep 2
  [ -e "/proc/$STORM_PID" ] || setup_failed "the program-start helper ended"
  local counts
  counts=$(storm_counts)
  [ "${counts% *}" -gt 0 ] || setup_failed "the program-start helper started no $STORM_PROGRAM (${counts#* } failed)"
}

# "<started> <failed>" of the storm so far.
storm_counts() {
  local lines
  lines=$(wc -l <"$W/storm.out")
  kill -USR1 "$STORM_PID"
  for _ in $(seq 1 50); do
    [ "$(wc -l <"$W/storm.out")" -gt "$lines" ] && { tail -n 1 "$W/storm.out"; return 0; }
    sleep 0.1
  done
  setup_failed "the program-start helper does not answer"
}

# Lines of the agent's log (rotated and compressed ones included) that
# hold a text.
log_lines_with() {
  find "$TREE" -type d -name Logs -print0 | xargs -0 -r -I{} find {} -type f -name 'prlog_*' -print0 \
    | xargs -0 -r zcat -f | grep -c -F -- "$1" || true
}

# Records in the agent's log files (rotated and compressed ones included).
log_records() {
  find "$TREE" -type d -name Logs -print0 | xargs -0 -r -I{} find {} -type f -name 'prlog_*' -print0 \
    | xargs -0 -r zcat -f | grep -c '<processLogMessage' || true
}

# Bytes in the agent's log folder (rotated and compressed files included).
log_bytes() {
  find "$TREE" -type d -name Logs -print0 | xargs -0 -r -I{} find {} -type f -printf '%s\n' \
    | awk '{ n += $1 } END { print n + 0 }'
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
  local hz t0 t1 c0 c1 before after forks0 forks1 log0 log1 records0 records1 cpu_goal storm0='' storm1=''
  local runs0=0 runs1=0 drops0=0 drops1=0
  hz=$(getconf CLK_TCK)
  if [ -n "$MAPPED" ]; then
    cpu_goal=$MAPPED_CPU_GOAL_PERCENT
    echo "measuring wardkeep (pid $PID) for $SECONDS_TO_MEASURE s while $STORM_RATE programs a second start, each an event for its action"
  elif [ -n "$STORM" ]; then
    cpu_goal=$STORM_CPU_GOAL_PERCENT
    echo "measuring wardkeep (pid $PID) for $SECONDS_TO_MEASURE s while $STORM_RATE programs a second start"
  else
    cpu_goal=$CPU_GOAL_PERCENT
    echo "measuring wardkeep (pid $PID) at rest for $SECONDS_TO_MEASURE s"
  fi
  before=$(thread_switches)
  forks0=$(awk '/^processes/ { print $2 }' /proc/stat)
  log0=$(log_bytes)
  records0=$(log_records)
  if [ -n "$STORM" ]; then storm0=$(storm_counts); fi
  if [ -n "$MAPPED" ]; then
    runs0=$(log_lines_with "$MAPPED_RUN_TEXT")
    drops0=$(log_lines_with "$MAPPED_DROP_TEXT")
  fi
  c0=$(cpu_ticks)
  t0=$(date +%s.%N)
  sleep "$SECONDS_TO_MEASURE"
  [ -e "/proc/$PID" ] || setup_failed "wardkeep ended while measured: $(cat "$W/agent.err")"
  c1=$(cpu_ticks)
  t1=$(date +%s.%N)
  if [ -n "$STORM" ]; then storm1=$(storm_counts); fi
  after=$(thread_switches)
  log1=$(log_bytes)
  records1=$(log_records)
  if [ -n "$MAPPED" ]; then
    runs1=$(log_lines_with "$MAPPED_RUN_TEXT")
    drops1=$(log_lines_with "$MAPPED_DROP_TEXT")
  fi
  forks1=$(awk '/^processes/ { print $2 }' /proc/stat)
  HWM=$(awk '/^VmHWM/ { print $2 }' "/proc/$PID/status")
  RSS=$(awk '/^VmRSS/ { print $2 }' "/proc/$PID/status")
  # Every process started on the machine is an event the agent may handle:
  # a busy machine (a build) is no rest.
  awk -v n="$((forks1 - forks0))" -v secs="$SECONDS_TO_MEASURE" \
    'BEGIN { printf "machine             %.1f processes started per second meanwhile\n", n / secs }'
  # Wake-ups per thread; threads born meanwhile count from zero.
  join -a 2 -e 0 -o '2.1,2.2,1.3,2.3' <(sort <<<"$before") <(sort <<<"$after") >"$W/switches"
  WAKES=$(awk -v secs="$SECONDS_TO_MEASURE" '{ t += $4 - $3 } END { printf "%.2f", t / secs }' "$W/switches")
  local ok=1
  if [ -n "$STORM" ]; then
    awk -v s0="${storm0% *}" -v s1="${storm1% *}" -v f0="${storm0#* }" -v f1="${storm1#* }" -v t0="$t0" -v t1="$t1" \
        -v rate="$STORM_RATE" -v program="$STORM_PROGRAM" '
      BEGIN {
        got = (s1 - s0) / (t1 - t0)
        printf "storm               %.1f starts of %s per second reached (asked %d; %d failed)\n", got, program, rate, f1 - f0
        exit !(got >= 0.9 * rate)
      }' || STORM_SHORT=1
  fi
  if [ -n "$MAPPED" ]; then
    echo "mapped action       $((runs1 - runs0)) runs, $((drops1 - drops0)) lines of dropped events while measured"
    [ $((runs1 - runs0 + drops1 - drops0)) -gt 0 ] || MAPPING_SILENT=1
  fi
  awk -v c="$((c1 - c0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v hwm="$HWM" -v rss="$RSS" \
      -v goal="$cpu_goal" -v rgoal="$RSS_GOAL_KB" -v wakes="$WAKES" -v wgoal="$WAKE_GOAL" \
      -v log0="$log0" -v log1="$log1" -v lgoal="$LOG_GOAL_KB_PER_MINUTE" -v storm="$STORM" \
      -v mapped="$MAPPED" -v records="$((records1 - records0))" -v rgoal_lines="$MAPPED_LINES_GOAL_PER_MINUTE" '
    BEGIN {
      secs = t1 - t0; cpu = c / hz
      pct = 100 * cpu / secs
      logkb = 60 * (log1 - log0) / 1024 / secs
      printf "cpu time            %.3f s in %.0f s: %.3f s per minute, %.3f%% of one core (goal <= %.1f%%)\n",
             cpu, secs, 60 * cpu / secs, pct, goal
      printf "resident memory     peak %.1f MB, now %.1f MB (goal <= %.0f MB)\n", hwm / 1024, rss / 1024, rgoal / 1024
      printf "wake-ups            %.2f per second in all (goal <= %d)\n", wakes, wgoal
      printf "log growth          %.2f KB per minute (%d bytes; goal <= %d KB with --storm)\n", logkb, log1 - log0, lgoal
      lines = 60 * records / secs
      printf "log records         %.1f per minute (%d; goal < %d with --mapped-storm)\n", lines, records, rgoal_lines
      if (mapped)
        exit !(pct <= goal && lines < rgoal_lines)
      if (storm)
        exit !(pct <= goal && logkb <= lgoal)
      exit !(pct <= goal && hwm <= rgoal && wakes <= wgoal)
    }' || ok=0
  awk -v secs="$SECONDS_TO_MEASURE" '{ printf "  %-8s %-16s %8.2f wake-ups/s\n", $1, $2, ($4 - $3) / secs }' \
    "$W/switches" | sort -k3 -n -r
  awk -v secs="$SECONDS_TO_MEASURE" -v limit="$THREAD_WAKE_NAMED" '
    ($4 - $3) / secs > limit { printf "over %d wake-up a second: thread %s %s, %.2f/s\n", limit, $1, $2, ($4 - $3) / secs }' \
    "$W/switches"
  OK=$ok
}

main() {
  build
  quiet_bundle
  start_server
  start_agent
  warm_up
  if [ -n "$STORM" ]; then start_storm; fi
  measure
  if [ -n "$STORM_SHORT" ]; then setup_failed "the storm did not reach $STORM_RATE starts a second"; fi
  if [ -n "$MAPPING_SILENT" ]; then echo "the mapped action neither ran nor dropped an event: the mapping did not fire"; exit 1; fi
  if [ "$OK" -eq 1 ]; then echo "goals met"; else echo "goals missed"; exit 1; fi
}

main
