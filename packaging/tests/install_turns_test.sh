#!/usr/bin/env bash
# Two runs of tools/install.sh into one root, whatever their timing: every
# pairing of install, --uninstall and --uninstall --purge, in both orders,
# the first slowed (strace delays its folder and file changes) and the
# second started 0-2 s after it; in some rounds the run holding the turn
# is killed (-9), an install before its deliverables are in among them, or
# the one waiting for it is sent TERM. Rounds start from an empty tree or
# from one shaped like "/", every folder above ours there before the
# install. Every run not killed ends 0 and says nothing but its own
# "install.sh:" lines; the tree is then what the last run that took its
# turn leaves (a whole install, an uninstalled tree with its data, or
# nothing but the turn's lock and the folders that were there before), and
# after a kill one more run of the killed kind finishes its work. Each
# round prints a "round " line with every random choice before it runs;
# the choices come from a seed, printed, and QV_TURNS_SEED plays the same
# rounds again (their timing still varies). QV_TURNS_ROUNDS: plain rounds
# per pairing (2). The rounds of each pairing, and the rows a tester
# found failing (and a purge killed half way, whose manifest stays to its
# end, one killed between its manifest's folder and the folder above it,
# a purge of a tree whose manifest went, which removes the layout of an
# install from before manifests, and a run whose process group is sent
# TERM while a program of its own that ignores TERM works), run side by
# side, each in a root of its own: the rows in three workers, each pairing
# in one, all from the reference trees one template root made first. QV_TURNS_JOBS: which of them run ("rows install uninstall
# purge": the rows, and the pairings each kind goes first in; or single
# workers such as "rows_killed" or "install-purge").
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
# MS milliseconds as seconds for sleep.
seconds() { # ms
  printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000))
}

# Every path with its type, mode and owner, every file's digest but the
# manifest's (taken with the root's path, and the template's the
# reference trees were made in, as "<root>": a worker's tree starts as a
# copy of the template's), and the manifest's entries but the folders
# above ours (a run
# records one only when it made it, and a purge leaves <root>/run). The
# agent's lock is left out: the agent makes it, and so does a removal,
# which leaves it when killed.
listing() {
  (cd "$R" && find . ! -path ./run/quorvane/wardkeep.lock -printf '%y %m %u %g %p\n' | sort)
  # shellcheck disable=SC2016 # perl's own variables
  (cd "$R" && find . -type f ! -path ./etc/quorvane/install-manifest ! -path ./run/quorvane/wardkeep.lock -print0 \
     | sort -z | R1=$R R2=$TEMPLATE_W/empty/root R3=$TEMPLATE_W/slash/root perl -0 -MDigest::MD5=md5_hex -e '
         my @roots = grep { length } ($ENV{R1}, $ENV{R2}, $ENV{R3});
         while (my $f = <STDIN>) {
           chomp $f;
           open(my $h, "<", $f) or die "$f: $!";
           my $d = do { local $/; <$h> } // "";
           $d =~ s/\Q$_\E/<root>/g for @roots;
           print md5_hex($d), "  $f\n";
         }')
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
# build's programs it starts look for no leaks. RUN_PREFIX goes before the
# run's shell (setsid, env), for this run only; CALLS names other system
# calls to slow.
declare -A PID=() KIND=() WRAP=()
RUN_PREFIX=()
start_run() { # n kind delay [calls]
  local n=$1 kind=$2 wrap=() calls=${4:-unlinkat,unlink,rmdir}
  KIND[$n]=$kind
  command_of "$kind"
  rm -f "$W/out.$n" "$W/rc.$n" "$W/pid.$n" "$W/trace.$n"
  if [ "$3" -gt 0 ]; then
    [ "$kind" != install ] || [ -n "${4:-}" ] || calls=mkdir,mkdirat,rename,renameat,renameat2
    wrap=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace --seccomp-bpf -f -o "$W/trace.$n"
          -e trace="$calls,mkdir" -e inject="$calls":delay_enter="$3")
  fi
  # shellcheck disable=SC2016 # expanded by the run's own shell
  ( rc=0
    "${RUN_PREFIX[@]}" "${wrap[@]}" bash -c 'echo $$ >"$0"; exec "$@"' "$W/pid.$n" "${CMD[@]}" >"$W/out.$n" 2>&1 \
      || rc=$?
    echo "$rc $(date +%s%N)" >"$W/rc.$n" ) 2>/dev/null &
  WRAP[$n]=$!
  started+=("$!")
  RUN_PREFIX=()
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
# Whether run A ended while run B still ran (its end is noted after it).
ended_before() { # a b
  local a b
  a=$(cut -d' ' -f2 "$W/rc.$1" 2>/dev/null) || return 1
  ended "$2" || return 0
  b=$(cut -d' ' -f2 "$W/rc.$2")
  [ "$a" -lt "$b" ]
}
# A waiting run sent TERM ends without its turn: before the run it waited
# for, which holds the turn to its end. Three seconds pass for "at once"
# even where that run ended first; a loaded machine may take longer, which
# only an end after that run's tells of a wait.
ended_at_term() { # waiter holder took-ms
  [ "$3" -le 3000 ] || ended_before "$1" "$2"
}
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
there() { [ -e "$1" ]; }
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
# An install's manifest is there, its deliverables not yet.
before_deliverables() {
  [ -e "$R/etc/quorvane/install-manifest" ] && [ ! -e "$R/opt/quorvane/agent" ]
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
# The tree as KIND leaves it over what BEFORE left, in the round's shape.
expect_tree() { # kind before what
  local want
  case "$1:$2" in
    install:*) want=${REF_INSTALL[$SHAPE]} ;;
    purge:* | uninstall:purge) want=${REF_PURGE[$SHAPE]} ;;
    uninstall:*) want=${REF_UNINSTALL[$SHAPE]} ;;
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

# ---- The trees rounds start from ----
# "empty": the tree's folder made by the install; "slash": shaped like
# "/", every folder above ours there before the install (root's, 0755), so
# the install records none of them and a removal leaves them all.
SHAPES=(empty slash)
SLASH_DIRS=(etc etc/systemd etc/systemd/system etc/xdg etc/xdg/autostart etc/tmpfiles.d opt var var/lib run
            usr usr/share usr/share/dbus-1 usr/share/dbus-1/interfaces)
SHAPE=
# The trees a whole install, an uninstall of it and a purge of it leave,
# by shape.
declare -A REF_INSTALL=() REF_UNINSTALL=() REF_PURGE=()
WHOLE_PARTS=()
shape_tree() { # shape
  local d
  rm -rf "$R"
  [ "$1" = slash ] || return 0
  mkdir -m 0755 "$R"
  for d in "${SLASH_DIRS[@]}"; do mkdir -m 0755 "$R/$d"; done
}
# What a purge leaves in a tree of SHAPE, one path a line.
purge_leaves() { # shape
  local d
  {
    echo ./run
    echo ./run/quorvane-install.lock
    if [ "$1" = slash ]; then for d in "${SLASH_DIRS[@]}"; do echo "./$d"; done; fi
  } | sort -u
}
fresh() { # shape
  SHAPE=$1
  rm -rf "$R"
  cp -a "$TEMPLATE_W/whole.$SHAPE" "$R"
}

# The templates: a root for each shape (side by side), in which it is
# installed, uninstalled and purged once, before the workers start, for
# the reference trees and the whole installs every worker's rounds start
# from (copied into its root).
TEMPLATE_W=$T/template
template_shape() { # shape
  local shape=$1
  W=$TEMPLATE_W/$shape
  R=$W/root
  mkdir -m 0755 "$W"
  shape_tree "$shape"
  command_of install
  "${CMD[@]}" >"$W/ref.out" 2>&1 || { fail "the install ($shape) failed: $(cat "$W/ref.out")"; return 1; }
  cp -a "$R" "$TEMPLATE_W/whole.$shape"
  listing >"$W/ref.install"
  if [ "$shape" = empty ]; then
    grep -v '^#' "$R/etc/quorvane/install-manifest" | while read -r _ _ rel; do
      [ ! -e "$R/$rel" ] || echo "$rel"; done >"$W/whole-parts"
  fi
  command_of uninstall
  "${CMD[@]}" >"$W/ref.out" 2>&1 || { fail "the uninstall ($shape) failed: $(cat "$W/ref.out")"; return 1; }
  listing >"$W/ref.uninstall"
  command_of purge
  "${CMD[@]}" >"$W/ref.out" 2>&1 || { fail "the purge ($shape) failed: $(cat "$W/ref.out")"; return 1; }
  listing >"$W/ref.purge"
  diff <(purge_leaves "$shape") <(cd "$R" && find . -mindepth 1 | sort) >"$W/diff" \
    || fail "a purge ($shape) left other than the turn's lock and the folders there before: $(cat "$W/diff")"
}
template_root() {
  local shape pids=()
  mkdir -m 0755 "$TEMPLATE_W"
  for shape in "${SHAPES[@]}"; do
    ( template_shape "$shape"; echo "$FAILS" >"$TEMPLATE_W/$shape/fails" ) &
    pids+=("$!")
    started+=("$!")
  done
  wait "${pids[@]}" || :
  for shape in "${SHAPES[@]}"; do
    FAILS=$((FAILS + $(cat "$TEMPLATE_W/$shape/fails" 2>/dev/null || echo 1)))
    [ -s "$TEMPLATE_W/$shape/ref.purge" ] || return 1
    REF_INSTALL[$shape]=$(cat "$TEMPLATE_W/$shape/ref.install")
    REF_UNINSTALL[$shape]=$(cat "$TEMPLATE_W/$shape/ref.uninstall")
    REF_PURGE[$shape]=$(cat "$TEMPLATE_W/$shape/ref.purge")
  done
  mapfile -t WHOLE_PARTS <"$TEMPLATE_W/empty/whole-parts"
}

# The worker's root, a whole install from an empty tree.
worker_root() { # name
  W=$T/$1
  R=$W/root
  LOCK=$R/run/quorvane-install.lock
  mkdir -m 0755 "$W"
  fresh empty
}

# ---- The rows a tester found failing ----
# In three workers, each from an empty tree in a root of its own.
rows_waits() {
  local at
  worker_root rows_waits
  echo "== an uninstall slowed, an install started 0.3 s and 2 s after it took its turn: the install waits, then installs everything"
  for at in 0.3 2; do
    fresh empty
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
  fresh empty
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

}

rows_killed() {
  local next bin
  worker_root rows_killed
  echo "== a purge killed (-9) once the agent's folder went: its manifest is still there, and the next purge removes the rest"
  fresh empty
  start_run 1 purge 100000
  wait_until gone "$R/opt/quorvane/agent" || fail "the purge never removed the agent's folder: $(cat "$W/out.1")"
  ended 1 && fail "the purge ended before it could be killed: $(cat "$W/out.1")"
  gone "$R/etc/quorvane/install-manifest" && fail "the purge removed its manifest before the rest"
  kill -KILL "${PID[1]}" 2>/dev/null || :
  check_run 1 killed "purge killed"
  drop_scratch 1
  again purge "a purge killed once the agent's folder went"
  expect_tree purge purge "a purge after one killed once the agent's folder went"

  echo "== a purge killed (-9, with all it runs) once the manifest's folder went, before the empty folder above it: an install and a purge after it, or a purge, leave nothing"
  # A stand-in rmdir holds the purge there until it is killed: rm -rf
  # takes the manifest's folder away, and etc goes by rmdir after that.
  # (strace only writes the trace that names the purge's scratch folder.)
  bin=$W/held-rmdir
  mkdir -p "$bin"
  printf '%s\n' '#!/bin/bash' \
    "if [ \"\${*: -1}\" = \"$R/etc\" ] && [ ! -e \"$R/etc/quorvane\" ]; then : >\"$bin/held\"; sleep 120; fi" \
    'exec /bin/rmdir "$@"' >"$bin/rmdir"
  chmod 0755 "$bin/rmdir"
  for next in install purge; do
    fresh empty
    rm -f "$bin/held"
    RUN_PREFIX=(setsid env "PATH=$bin:$PATH")
    start_run 1 purge 1 rmdir
    wait_until there "$bin/held" || fail "the purge never came between its manifest's folder and etc: $(cat "$W/out.1")"
    kill -KILL -- "-$(ps -o pgid= -p "${PID[1]}" | tr -d ' ')" 2>/dev/null || :
    check_run 1 killed "purge killed before etc went"
    drop_scratch 1
    again "$next" "a purge killed before etc went"
    expect_tree "$next" killed "$next after a purge killed before etc went"
    if [ "$next" = install ]; then
      again purge "an install after a purge killed before etc went"
      expect_tree purge install "a purge after an install after a purge killed before etc went"
    fi
  done

}

rows_ended() {
  local sent took
  worker_root rows_ended
  echo "== a tree whose manifest went: a purge removes the layout of an install made before manifests, and says so"
  fresh empty
  rm -f "$R/etc/quorvane/install-manifest"
  again purge "a purge without a manifest"
  grep -q '^install\.sh: no install manifest .*: removing the layout of an install made before manifests' "$W/out.3" \
    || fail "the purge without a manifest does not say what it removes: $(cat "$W/out.3")"
  expect_tree purge purge "a purge of a tree whose manifest went"

  echo "== a purge waiting behind an install, sent TERM: it ends at once and removes nothing"
  fresh empty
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
  ended_at_term 2 1 "$took" || fail "the waiting purge ended $took ms after TERM, after the install it waited for"
  check_run 2 killed "purge sent TERM"
  own_lines "$W/out.2" "the purge sent TERM"
  check_run 1 0 "install the purge waited for"
  expect_tree install install "install the purge waited for"

  group_term
}

# A purge whose process group is sent TERM (as timeout(1), a service
# manager's stop or kill -- -PGID send it) while its rm of the agent's
# folder, a stand-in that ignores TERM, works; a second purge started 0.3 s
# later must wait for that rm (and the run it belongs to) before it takes
# the turn, then finish. The stand-in works until the second purge waits
# (or took the turn, or ended), and a second more, whatever the load.
group_term() {
  local bin=$W/slow-rm
  echo "== a purge's process group sent TERM while its rm, which ignores TERM, works: the next purge waits for that rm"
  mkdir -p "$bin"
  # shellcheck disable=SC2016 # the stand-in's own variables
  printf '%s\n' '#!/bin/bash' 'trap "" TERM' \
    'case "${*: -1}" in' \
    "  */opt/quorvane/agent) : >\"$bin/started\"" \
    "    for _ in \$(seq 1 1200); do [ -e \"$bin/go\" ] && break; sleep 0.1; done" \
    "    /bin/rm \"\$@\"; rc=\$?; : >\"$bin/ended\"; exit \$rc ;;" \
    'esac' 'exec /bin/rm "$@"' >"$bin/rm"
  chmod 0755 "$bin/rm"
  rm -f "$bin/started" "$bin/go" "$bin/ended"
  fresh empty
  RUN_PREFIX=(setsid env "PATH=$bin:$PATH")
  start_run 1 purge 0
  wait_until there "$bin/started" || fail "the purge never reached the rm of the agent's folder: $(cat "$W/out.1")"
  kill -TERM -- "-${PID[1]}" 2>/dev/null || fail "no process group ${PID[1]} to send TERM to"
  sleep 0.3
  start_run 2 purge 0
  wait_until second_on || :
  sleep 1
  if holds_turn 2 || ended 2; then
    fail "the second purge took the turn while the first one's rm still worked: $(cat "$W/out.2")"
  fi
  : >"$bin/go"
  wait_until there "$bin/ended" || fail "the stand-in rm never ended"
  check_run 1 killed "the purge sent TERM as a group"
  own_lines "$W/out.1" "the purge sent TERM as a group"
  check_run 2 0 "the purge after it"
  waiting 2 || fail "the second purge did not wait for the first one's rm: $(cat "$W/out.2")"
  expect_tree purge purge "the purge after one sent TERM as a group"
}
# The second run waits for its turn, holds it or has ended.
second_on() { waiting 2 || holds_turn 2 || ended 2; }

# ---- Every pairing ----
# A round: the first run slowed, the second started 0-2 s after it. KILL:
# "" none; "holder": -9 to the first, which holds the turn, at a random
# moment once the second waits for it; "early": -9 to the first, an
# install into a tree with none yet, once its manifest is there and before
# its deliverables are in, then the second started; "waiter": TERM to the
# second while it waits. Other rounds start from a whole install.
# The run not killed ends 0 and leaves its tree; one more run of the
# killed kind then leaves that kind's tree. Every random choice is drawn,
# and printed on the round's line, before anything runs.
declare -A RAN=() PASSED=() OVERLAPPED=() HOLDER_KILLED=() WAITER_ENDED=()
round() { # first second kill shape
  local first=$1 second=$2 kill=$3 what victim=0 sent took last slow offset at choice
  what="$1 then $2${3:+, $3 killed}, $4 tree"
  ROUND_FAILED=
  slow=$((RANDOM % 2 + 1))
  offset=$((RANDOM % 2001))
  at=$RANDOM
  if [ "$first" = install ]; then slow=$((slow * 20000)); else slow=$((slow * 40000)); fi
  case "$kill" in
    holder) at=$((at % 1501)); choice="the $first holding the turn killed (-9) $at ms after the $second waits" ;;
    waiter) at=$((at % 301)); choice="the $second sent TERM $at ms after it waits" ;;
    early) slow=100000; choice="the $first killed (-9) before its deliverables are in, the $second started after that" ;;
    *) choice="none killed" ;;
  esac
  echo "round $first then $second, $4 tree: the $first slowed $slow us a change, the $second started $offset ms after it; $choice"
  if [ "$kill" = early ]; then
    # Nothing installed yet: the manifest comes before the deliverables.
    SHAPE=$4
    shape_tree "$4"
  else
    fresh "$4"
  fi
  start_run 1 "$first" "$slow"
  if [ -n "$kill" ]; then wait_until holds_turn 1 || :; fi
  if [ "$kill" = early ]; then
    wait_until before_deliverables || :
    if before_deliverables && ! ended 1; then kill -KILL "${PID[1]}" 2>/dev/null || :; victim=1; fi
    [ "$victim" = 1 ] || fail "$what: the $first was not caught before its deliverables: $(cat "$W/out.1")"
  fi
  sleep "$(seconds "$offset")"
  start_run 2 "$second" 0
  if [ "$kill" = holder ] || [ "$kill" = waiter ]; then
    wait_until waits_or_ended 2 || :
    if [ "$kill" = holder ]; then
      sleep "$(seconds "$at")"
      if ! ended 1; then kill -KILL "${PID[1]}" 2>/dev/null || :; victim=1; fi
    elif waiting 2 && ! ended 1; then
      sleep "$(seconds "$at")"
      kill -TERM "${PID[2]}" 2>/dev/null || :
      sent=$(date +%s%N)
      victim=2
      wait_until ended 2 || :
      took=$((($(date +%s%N) - sent) / 1000000))
      ended_at_term 2 1 "$took" || fail "$what: the waiting $second ended $took ms after TERM, after the $first it waited for"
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
# The rounds with FIRST first and SECOND second, the counts into
# $W/counts: the plain ones from each shape in turn, a holder killed from
# an empty tree, a waiter sent TERM from one shaped like "/", and an
# install killed before its deliverables from one shaped like "/" (where
# its manifest holds nothing but its own folder).
pairings() { # first second
  local first=$1 second=$2 i
  worker_root "$first-$second"
  for ((i = 0; i < PLAIN; i++)); do round "$first" "$second" "" "${SHAPES[i % 2]}"; done
  round "$first" "$second" holder empty
  round "$first" "$second" waiter slash
  if [ "$first" = install ]; then round "$first" "$second" early slash; fi
  echo "$first then $second: ${PASSED[$first/$second]:-0} of ${RAN[$first/$second]:-0} rounds passed" \
    "(one waited for the other in ${OVERLAPPED[$first/$second]:-0}; the $first holding the turn killed" \
    "in ${HOLDER_KILLED[$first/$second]:-0}, the $second waiting sent TERM in ${WAITER_ENDED[$first/$second]:-0})" \
    >>"$W/counts"
}

# Each worker's output into its log, its failures into its "fails". A job
# "rows" is its three workers, a kind the three pairings it goes first in.
template_root >"$T/template.log" 2>&1 || FAILS=$((FAILS + 1))
cat "$T/template.log"
[ "$FAILS" -eq 0 ] || { echo "$FAILS failure(s) making the reference trees"; exit 1; }
echo "reference trees made: $(($(date +%s) - BEGIN)) s"
workers=()
JOBS=()
for job in ${QV_TURNS_JOBS:-rows ${KINDS[*]}}; do
  case "$job" in
    rows) JOBS+=(rows_waits rows_killed rows_ended) ;;
    install | uninstall | purge) JOBS+=("$job-install" "$job-uninstall" "$job-purge") ;;
    rows_waits | rows_killed | rows_ended | install-* | uninstall-* | purge-*) JOBS+=("$job") ;;
    *) echo "QV_TURNS_JOBS: no job '$job'"; exit 2 ;;
  esac
done
for job in "${JOBS[@]}"; do
  case "$job" in
    rows_* | install-install | install-uninstall | install-purge | uninstall-install | uninstall-uninstall \
      | uninstall-purge | purge-install | purge-uninstall | purge-purge) ;;
    *) echo "QV_TURNS_JOBS: no job '$job'"; exit 2 ;;
  esac
  (
    RANDOM=$((SEED + ${#workers[@]}))
    case "$job" in rows_*) "$job" ;; *) pairings "${job%-*}" "${job#*-}" ;; esac
    echo "$job: $(($(date +%s) - BEGIN)) s"
    echo "$FAILS" >"$T/$job/fails"
  ) >"$T/$job.log" 2>&1 &
  workers+=("$!")
  started+=("$!")
done
wait "${workers[@]}" || :
fails=0
for job in "${JOBS[@]}"; do
  cat "$T/$job.log"
  fails=$((fails + $(cat "$T/$job/fails" 2>/dev/null || echo 1)))
done
for job in "${JOBS[@]}"; do
  case "$job" in rows_*) continue ;; esac
  cat "$T/$job/counts" 2>/dev/null || echo "${job%-*} then ${job#*-}: no count"
done
echo "seed $SEED, $(($(date +%s) - BEGIN)) s"
[ "$fails" -eq 0 ] || { echo "$fails failure(s)"; exit 1; }
echo "install turns checks passed"
