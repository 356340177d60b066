#!/usr/bin/env bash
# Two runs of tools/install.sh into one root, whatever their timing: every
# pairing of install, --uninstall and --uninstall --purge, in both orders,
# the first slowed (strace delays its folder and file changes) and the
# second started 0-2 s after it; in some rounds the run holding the turn
# is killed (-9) or the one waiting for it is sent TERM. Every run not
# killed ends 0 and says nothing but its own "install.sh:" lines; the
# tree is then what the last run that took its turn leaves (a whole
# install, an uninstalled tree with its data, or nothing but the turn's
# lock), and after a kill one more run of the killed kind finishes its
# work. The random choices come from a seed, printed; QV_TURNS_SEED plays
# them again. QV_TURNS_ROUNDS: plain rounds per pairing (2). The rounds of
# each first kind, and the rows a tester found failing (and a purge killed
# half way, whose manifest stays to its end, and a purge of a tree whose
# manifest went, which removes the layout of an install from before
# manifests), run side by side, each in a root of its own.
set -euo pipefail
SRC=$1
BUILD=$2
if ! command -v strace >/dev/null; then
  echo "strace is missing (tools/install-deps.sh installs it): runs cannot be slowed"
  exit 77
fi
T=$(mktemp -d)
started=()
end_started() {
  local pid
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || :; wait "$pid" 2>/dev/null || :; done
}
trap 'end_started; rm -rf "$T"' EXIT
chmod 0755 "$T"
SEED=${QV_TURNS_SEED:-$(($(date +%s%N) / 1000 % 32768))}
PLAIN=${QV_TURNS_ROUNDS:-2}
echo "seed $SEED (QV_TURNS_SEED=$SEED plays these rounds again)"
BEGIN=$(date +%s)
KINDS=(install uninstall purge)

# ---- One worker's root and runs ----
# W: the worker's folder; R its root; runs 1 to 3 keep their files there.
W=
R=
LOCK=
FAILS=0
ROUND_FAILED=
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); ROUND_FAILED=1; }
# A random delay of 0 to MAX ms, as seconds for sleep.
delay() { # max-ms
  local ms=$((RANDOM % ($1 + 1)))
  printf '%d.%03d' $((ms / 1000)) $((ms % 1000))
}

# Every path with its type, mode and owner, every file's digest but the
# manifest's, and the manifest's entries but the folders above ours (a run
# records one only when it made it, and a purge leaves <root>/run). The
# agent's lock is left out: the agent makes it, and so does a removal,
# which leaves it when killed.
listing() {
  (cd "$R" && find . ! -path ./run/quorvane/wardkeep.lock -printf '%y %m %u %g %p\n' | sort)
  (cd "$R" && find . -type f ! -path ./etc/quorvane/install-manifest ! -path ./run/quorvane/wardkeep.lock -print0 \
     | sort -z | xargs -0 -r md5sum)
  if [ -f "$R/etc/quorvane/install-manifest" ]; then
    grep -v -e '^#' -e '^uninstall empty [^ ]*$' "$R/etc/quorvane/install-manifest" | sort || :
    grep -x 'uninstall empty .*quorvane.*' "$R/etc/quorvane/install-manifest" | sort || :
  fi
}

# CMD: KIND's command line.
CMD=()
command_of() { # kind
  case "$1" in
    install) CMD=("$SRC/tools/install.sh" --build "$BUILD" --root "$R") ;;
    uninstall) CMD=("$SRC/tools/install.sh" --uninstall --root "$R") ;;
    purge) CMD=("$SRC/tools/install.sh" --uninstall --purge --root "$R") ;;
  esac
}

# Starts run N (its output in $W/out.N, its pid in PID[N] once known, its
# exit status and end in $W/rc.N when it ends), slowed by DELAY
# microseconds at each folder or file change it makes (mkdir and rename for
# an install, unlink and rmdir for a removal; its children's too) when
# DELAY is not 0. LeakSanitizer cannot work under ptrace: the sanitizer
# build's programs it starts look for no leaks.
declare -A PID=() KIND=() WRAP=()
start_run() { # n kind delay
  local n=$1 kind=$2 wrap=() calls=unlinkat,unlink,rmdir
  KIND[$n]=$kind
  command_of "$kind"
  rm -f "$W/out.$n" "$W/rc.$n" "$W/pid.$n" "$W/trace.$n"
  if [ "$3" -gt 0 ]; then
    [ "$kind" != install ] || calls=mkdir,mkdirat,rename,renameat,renameat2
    wrap=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace --seccomp-bpf -f -o "$W/trace.$n"
          -e trace="$calls,mkdir" -e inject="$calls":delay_enter="$3")
  fi
  # shellcheck disable=SC2016 # expanded by the run's own shell
  ( rc=0
    "${wrap[@]}" bash -c 'echo $$ >"$0"; exec "$@"' "$W/pid.$n" "${CMD[@]}" >"$W/out.$n" 2>&1 || rc=$?
    echo "$rc $(date +%s%N)" >"$W/rc.$n" ) 2>/dev/null &
  WRAP[$n]=$!
  started+=("$!")
  # Until the run has written its pid (or ended), however loaded the
  # machine; never a pid of 0, which kill takes as the whole group.
  for _ in $(seq 1 6000); do
    [ -s "$W/pid.$n" ] || [ -e "$W/rc.$n" ] && break
    sleep 0.01
  done
  PID[$n]=$(cat "$W/pid.$n" 2>/dev/null) || PID[$n]=
  [ -n "${PID[$n]}" ] || fail "run $n ($kind) wrote no pid: $(cat "$W/out.$n" 2>/dev/null)"
}
ended() { [ -e "$W/rc.$1" ]; }
# Run N, slowed and killed with -9, left its scratch folder in /tmp (the
# staged deliverables): the one its trace shows it made goes.
drop_scratch() { # n
  local dir
  dir=$(grep -o 'mkdir("/tmp/quorvane-install\.[A-Za-z0-9]*"' "$W/trace.$1" 2>/dev/null | head -n 1) || :
  dir=${dir#mkdir(\"}
  dir=${dir%\"}
  if [ -n "$dir" ]; then rm -rf -- "$dir"; fi
}
# Until COMMAND succeeds or about 2 min have gone.
wait_until() { # command...
  for _ in $(seq 1 2400); do "$@" && return 0; sleep 0.05; done
  return 1
}
gone() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
waiting() { grep -q '; waiting for it$' "$W/out.$1"; }
waits_or_ended() { waiting "$1" || ended "$1"; }
# Whether run N holds the turn: the lock's holder is a child of it.
holds_turn() { # n
  local ino pid id
  ino=$(stat -c %i -- "$LOCK" 2>/dev/null) || return 1
  while read -r _ _ _ _ pid id _; do
    [ "${id##*:}" = "$ino" ] || continue
    [ "$(awk '$1 == "PPid:" { print $2 }' "/proc/$pid/status" 2>/dev/null)" = "${PID[$1]}" ] && return 0
  done < <(grep -v -- '->' /proc/locks)
  return 1
}
# Some part of a whole install went.
removed_some() {
  local rel
  for rel in "${WHOLE_PARTS[@]}"; do [ -e "$R/$rel" ] || [ -L "$R/$rel" ] || return 0; done
  return 1
}
# A run's output holds only its own lines.
own_lines() { # file what
  local bad
  bad=$(grep -v -e '^install\.sh: ' -e '^  /' "$1" || :)
  [ -z "$bad" ] || fail "$2 wrote lines not its own: $bad"
}
# Run N ended, with EXPECTED ("0", or "killed" for any status).
check_run() { # n expected what
  local rc
  wait_until ended "$1" || { fail "$3: run $1 (${KIND[$1]}) never ended"; return; }
  wait "${WRAP[$1]}" 2>/dev/null || :
  read -r rc _ <"$W/rc.$1"
  [ "$2" = killed ] && return 0
  [ "$rc" = 0 ] || fail "$3: the ${KIND[$1]} ended $rc: $(cat "$W/out.$1")"
  own_lines "$W/out.$1" "$3: the ${KIND[$1]}"
}
# Which of runs 1 and 2 took the turn last: the one that waited, or
# (neither waited) the one that ended last.
last_run() {
  local end1 end2
  if waiting 2; then echo 2; return; fi
  if waiting 1; then echo 1; return; fi
  read -r _ end1 <"$W/rc.1"
  read -r _ end2 <"$W/rc.2"
  if [ "$end1" -gt "$end2" ]; then echo 1; else echo 2; fi
}
# The tree as KIND leaves it over what BEFORE left.
expect_tree() { # kind before what
  local want
  case "$1:$2" in
    install:*) want=$REF_INSTALL ;;
    purge:* | uninstall:purge) want=$REF_PURGE ;;
    uninstall:*) want=$REF_UNINSTALL ;;
  esac
  diff <(echo "$want") <(listing) >"$W/diff" || fail "$3: not the tree $1 leaves: $(head -n 20 "$W/diff")"
}
# As expect_tree, BEFORE "killed" for a run killed part way: an uninstall
# over what one left (or over an uninstall of that) is only certain to
# leave no program.
expect_after_kill() { # kind before what
  local part
  if [ "$1" != uninstall ] || [ "$2" = purge ] || [ "$2" = install ]; then
    expect_tree "$1" "$2" "$3"
    return
  fi
  for part in opt/quorvane/agent etc/systemd/system/wardkeep.service etc/xdg/autostart/quorvane-traylamp.desktop \
              usr/share/dbus-1/interfaces/Wardline.SysTrayAppComm.xml; do
    [ ! -e "$R/$part" ] || fail "$3: $part is there after an uninstall"
  done
}
# One more run of KIND, not slowed.
again() { # kind what
  command_of "$1"
  "${CMD[@]}" >"$W/out.3" 2>&1 || fail "$2: the $1 after it ended $?: $(cat "$W/out.3")"
  own_lines "$W/out.3" "$2: the $1 after it"
}
fresh() {
  rm -rf "$R"
  cp -a "$W/whole" "$R"
}

# The worker's root, and the trees a whole install, an uninstall of it
# and a purge of it leave there.
REF_INSTALL=
REF_UNINSTALL=
REF_PURGE=
WHOLE_PARTS=()
worker_root() { # name
  W=$T/$1
  R=$W/root
  LOCK=$R/run/quorvane-install.lock
  mkdir -m 0755 "$W"
  command_of install
  "${CMD[@]}" >"$W/ref.out" 2>&1 || { fail "$1: the install failed: $(cat "$W/ref.out")"; return 1; }
  cp -a "$R" "$W/whole"
  REF_INSTALL=$(listing)
  mapfile -t WHOLE_PARTS < <(grep -v '^#' "$R/etc/quorvane/install-manifest" | while read -r _ _ rel; do
    [ ! -e "$R/$rel" ] || echo "$rel"; done)
  command_of uninstall
  "${CMD[@]}" >"$W/ref.out" 2>&1 || { fail "$1: the uninstall failed: $(cat "$W/ref.out")"; return 1; }
  REF_UNINSTALL=$(listing)
  command_of purge
  "${CMD[@]}" >"$W/ref.out" 2>&1 || { fail "$1: the purge failed: $(cat "$W/ref.out")"; return 1; }
  REF_PURGE=$(listing)
  [ "$(cd "$R" && find . -mindepth 1 | sort | tr '\n' ' ')" = "./run ./run/quorvane-install.lock " ] \
    || fail "$1: a purge left more than the turn's lock: $(cd "$R" && find . -mindepth 1)"
  fresh
}

# ---- The rows a tester found failing ----
rows() {
  local at sent took
  worker_root rows || return 0
  echo "== an uninstall slowed, an install started 0.3 s and 2 s after it took its turn: the install waits, then installs everything"
  for at in 0.3 2; do
    fresh
    start_run 1 uninstall 100000
    wait_until holds_turn 1 || fail "install at $at s: the uninstall never took its turn: $(cat "$W/out.1")"
    sleep "$at"
    ended 1 && fail "install at $at s: the uninstall ended before the install started"
    start_run 2 install 0
    check_run 1 0 "install at $at s"
    check_run 2 0 "install at $at s"
    waiting 2 || fail "install at $at s: it did not wait: $(cat "$W/out.2")"
    expect_tree install uninstall "install at $at s"
  done

  echo "== a purge killed (-9) once it removed something, an install waiting behind it: the install does its whole work"
  fresh
  start_run 1 purge 100000
  wait_until holds_turn 1 || fail "the purge never took its turn: $(cat "$W/out.1")"
  start_run 2 install 0
  wait_until waits_or_ended 2 || :
  waiting 2 || fail "the install did not wait for the purge: $(cat "$W/out.2")"
  wait_until removed_some || fail "the purge removed nothing: $(cat "$W/out.1")"
  ended 1 && fail "the purge ended before it could be killed: $(cat "$W/out.1")"
  kill -KILL "${PID[1]}" 2>/dev/null || :
  check_run 1 killed "purge killed"
  drop_scratch 1
  check_run 2 0 "install after the killed purge"
  expect_tree install killed "install after the killed purge"
  again purge "install after the killed purge"
  expect_tree purge install "a purge after that"

  echo "== a purge killed (-9) once the agent's folder went: its manifest is still there, and the next purge removes the rest"
  fresh
  start_run 1 purge 100000
  wait_until gone "$R/opt/quorvane/agent" || fail "the purge never removed the agent's folder: $(cat "$W/out.1")"
  ended 1 && fail "the purge ended before it could be killed: $(cat "$W/out.1")"
  gone "$R/etc/quorvane/install-manifest" && fail "the purge removed its manifest before the rest"
  kill -KILL "${PID[1]}" 2>/dev/null || :
  check_run 1 killed "purge killed"
  drop_scratch 1
  again purge "a purge killed once the agent's folder went"
  expect_tree purge purge "a purge after one killed once the agent's folder went"

  echo "== a tree whose manifest went: a purge removes the layout of an install made before manifests, and says so"
  fresh
  rm -f "$R/etc/quorvane/install-manifest"
  again purge "a purge without a manifest"
  grep -q '^install\.sh: no install manifest .*: removing the layout of an install made before manifests' "$W/out.3" \
    || fail "the purge without a manifest does not say what it removes: $(cat "$W/out.3")"
  expect_tree purge purge "a purge of a tree whose manifest went"

  echo "== a purge waiting behind an install, sent TERM: it ends at once and removes nothing"
  fresh
  start_run 1 install 50000
  wait_until holds_turn 1 || fail "the install never took its turn: $(cat "$W/out.1")"
  start_run 2 purge 0
  wait_until waits_or_ended 2 || :
  waiting 2 || fail "the purge did not wait for the install: $(cat "$W/out.2")"
  ended 1 && fail "the install ended before the purge was sent TERM"
  kill -TERM "${PID[2]}" 2>/dev/null || :
  sent=$(date +%s%N)
  wait_until ended 2 || :
  took=$((($(date +%s%N) - sent) / 1000000))
  echo "the waiting purge ended $took ms after TERM"
  [ "$took" -le 3000 ] || fail "the waiting purge ended $took ms after TERM, not within 3 s"
  check_run 2 killed "purge sent TERM"
  own_lines "$W/out.2" "the purge sent TERM"
  check_run 1 0 "install the purge waited for"
  expect_tree install install "install the purge waited for"
}

# ---- Every pairing ----
# A round: the first run slowed, the second started 0-2 s after it. KILL:
# "" none; "holder": -9 to the first, which holds the turn, at a random
# moment once the second waits for it; "waiter": TERM to the second while
# it waits. The run not killed ends 0 and leaves its tree; one more run of
# the killed kind then leaves that kind's tree.
declare -A RAN=() PASSED=() OVERLAPPED=() HOLDER_KILLED=() WAITER_ENDED=()
round() { # first second kill
  local first=$1 second=$2 kill=$3 what="$1 then $2${3:+, $3 killed}" last victim=0 sent took slow=20000
  ROUND_FAILED=
  fresh
  [ "$first" = install ] || slow=40000
  start_run 1 "$first" $((slow * (RANDOM % 2 + 1)))
  if [ -n "$kill" ]; then wait_until holds_turn 1 || :; fi
  sleep "$(delay 2000)"
  start_run 2 "$second" 0
  if [ -n "$kill" ]; then
    wait_until waits_or_ended 2 || :
    if [ "$kill" = holder ]; then
      sleep "$(delay 1500)"
      if ! ended 1; then kill -KILL "${PID[1]}" 2>/dev/null || :; victim=1; fi
    elif waiting 2 && ! ended 1; then
      sleep "$(delay 300)"
      kill -TERM "${PID[2]}" 2>/dev/null || :
      sent=$(date +%s%N)
      victim=2
      wait_until ended 2 || :
      took=$((($(date +%s%N) - sent) / 1000000))
      [ "$took" -le 3000 ] || fail "$what: the waiting $second ended $took ms after TERM"
    fi
  fi
  for n in 1 2; do
    if [ "$n" = "$victim" ]; then check_run "$n" killed "$what"; else check_run "$n" 0 "$what"; fi
  done
  case "$victim" in
    0) last=$(last_run)
       expect_tree "${KIND[$last]}" "${KIND[$((3 - last))]}" "$what" ;;
    1) drop_scratch 1
       expect_after_kill "$second" killed "$what"
       again "$first" "$what"
       expect_after_kill "$first" "$second" "$what: the $first after it" ;;
    2) own_lines "$W/out.2" "$what: the $second sent TERM"
       expect_tree "$first" whole "$what"
       again "$second" "$what"
       expect_tree "$second" "$first" "$what: the $second after it" ;;
  esac
  count RAN "$first/$second"
  [ -n "$ROUND_FAILED" ] || count PASSED "$first/$second"
  if waiting 1 || waiting 2; then count OVERLAPPED "$first/$second"; fi
  case "$victim" in 1) count HOLDER_KILLED "$first/$second" ;; 2) count WAITER_ENDED "$first/$second" ;; esac
}
# shellcheck disable=SC2034 # the counts are the caller's arrays
count() { # array key
  local -n counts=$1
  counts[$2]=$((${counts[$2]:-0} + 1))
}
# The rounds with FIRST first, the counts into $W/counts.
pairings() { # first
  local first=$1 second i
  worker_root "$first" || return 0
  for second in "${KINDS[@]}"; do
    for ((i = 0; i < PLAIN; i++)); do round "$first" "$second" ""; done
    round "$first" "$second" holder
    round "$first" "$second" waiter
    echo "$first then $second: ${PASSED[$first/$second]:-0} of ${RAN[$first/$second]:-0} rounds passed" \
      "(one waited for the other in ${OVERLAPPED[$first/$second]:-0}; the $first holding the turn killed" \
      "in ${HOLDER_KILLED[$first/$second]:-0}, the $second waiting sent TERM in ${WAITER_ENDED[$first/$second]:-0})" \
      >>"$W/counts"
  done
}

# Each worker's output into its log, its failures into its "fails".
workers=()
for job in rows "${KINDS[@]}"; do
  (
    RANDOM=$((SEED + ${#workers[@]}))
    if [ "$job" = rows ]; then rows; else pairings "$job"; fi
    echo "$FAILS" >"$T/$job/fails"
  ) >"$T/$job.log" 2>&1 &
  workers+=("$!")
  started+=("$!")
done
wait "${workers[@]}" || :
fails=0
for job in rows "${KINDS[@]}"; do
  cat "$T/$job.log"
  fails=$((fails + $(cat "$T/$job/fails" 2>/dev/null || echo 1)))
done
for first in "${KINDS[@]}"; do cat "$T/$first/counts" 2>/dev/null || echo "$first first: no count"; done
echo "seed $SEED, $(($(date +%s) - BEGIN)) s"
[ "$fails" -eq 0 ] || { echo "$fails failure(s)"; exit 1; }
echo "install turns checks passed"
