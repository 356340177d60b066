#!/usr/bin/env bash
# tools/run-demo.sh run again in the same demo folder reaches the server:
# the second run serves on the port of the first, and a third, whose port
# another program took meanwhile, serves on a new one, which the agent
# takes from its changed install seed. Each run must show a result upload.
set -euo pipefail
SRC=$1
BUILD=$2
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the demo installs and runs the agent as root"; exit 77; }
if [ ! -x "$BUILD/bin/refserver" ] || [ ! -x "$BUILD/bin/wardkeep" ]; then
  echo "SKIP: $BUILD has no refserver or wardkeep"
  exit 77
fi
T=$(mktemp -d)
BLOCKER=
cleanup() {
  if [ -n "$BLOCKER" ]; then kill "$BLOCKER" 2>/dev/null || true; wait "$BLOCKER" 2>/dev/null || true; fi
  rm -rf "$T"
}
trap cleanup EXIT
FAILS=0
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }

# One run, stopped once the server logged the result upload (at most 5
# minutes); the script's own stop (SIGTERM) ends the agent, then the server.
demo_run() { # name
  local out=$T/$1.out pid rc=0
  rm -f "$T/server/refserver.log"
  DEMO_ROOT=$T/root DEMO_SERVER_DIR=$T/server DEMO_SECONDS=600 BUILD_DIR=$BUILD DEMO_NO_BUILD=1 \
    "$SRC/tools/run-demo.sh" >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 1 3000); do
    grep -q "ActionResult 200" "$T/server/refserver.log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || rc=$?
  cp "$T/server/refserver.log" "$T/$1.server.log" 2>/dev/null || true
  grep -q "POST /agent ActionResult 200" "$T/$1.server.log" 2>/dev/null \
    || { fail "$1: no result upload reached the server"; tail -n 40 "$out"; }
  [ "$rc" -eq 0 ] || { fail "$1: run-demo.sh ended with $rc"; tail -n 40 "$out"; }
}

url_of() { sed -n 's/^run-demo: agent installed in .*; server \(.*\); Ctrl-C stops both$/\1/p' "$T/$1.out"; }

demo_run first
first_port=$(cat "$T/server/port" 2>/dev/null || true)
[ -n "$first_port" ] || fail "no port kept in the demo server folder"

demo_run again
[ "$(url_of again)" = "$(url_of first)" ] || fail "the second run serves at $(url_of again), not $(url_of first)"

# Another program on the kept port: the next run takes a new one.
"$BUILD/bin/refserver" --bundle "$SRC/tools/demo-bundle" --http --port "$first_port" >"$T/blocker.log" 2>&1 &
BLOCKER=$!
for _ in $(seq 1 100); do grep -q "listening on" "$T/blocker.log" && break; sleep 0.1; done
grep -q "listening on" "$T/blocker.log" || fail "could not take port $first_port: $(cat "$T/blocker.log")"
demo_run moved
if [ -z "$(url_of moved)" ] || [ "$(url_of moved)" = "$(url_of first)" ]; then
  fail "with its port taken, the third run serves at '$(url_of moved)'"
fi
grep -q "cannot be had now: the server takes another" "$T/moved.out" || fail "the taken port is not reported"
grep -q "changed since it was last applied: SERVER=$(url_of moved)" "$T/moved.out" \
  || fail "the agent does not report the new server from its seed"

# The demo shows the cycle, not every process of the machine.
for f in first again moved; do
  ! grep -q "Process Change Notification\|Processing Process\|no update cert" "$T/$f.out" \
    || fail "$f: process events or certificate polls on the demo's output"
done

[ "$FAILS" -eq 0 ] || { echo "$FAILS failure(s)"; exit 1; }
echo "three runs, each with a result upload"
