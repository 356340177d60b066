#!/usr/bin/env bash
# The agent at work, on this machine and in one terminal: installs the
# Debian packages it needs, builds, starts the reference management server
# on 127.0.0.1 with the demo bundle (tools/demo-bundle: one action, one Lua
# script, one policy) over HTTPS with a test CA, installs the agent into
# ./demo-root (its QUORVANE_ROOT) and runs wardkeep there with its log on
# stderr. Lines of the server begin with "[refserver]". Ctrl-C stops both.
#
# Environment: BUILD_DIR (default build-rel), DEMO_ROOT (default
# ./demo-root; run by a user through sudo, /var/tmp/quorvane-demo-<user>,
# since root installs only into folders no user can change), DEMO_SECONDS
# (stop by itself after that many seconds), DEMO_NO_BUILD=1 (take the
# build folder as it is: a test must not rebuild the folder whose other
# tests are running; a stale build gets a warning).
# The server's certificates, its request log and its port (taken again by
# the next run) stay in ./demo-server/ (DEMO_SERVER_DIR); DEMO_PORT sets
# the port.
# Installing and running the agent need root: sudo is used when not root.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=${BUILD_DIR:-$SRC/build-rel}
ROOT=${DEMO_ROOT:-$SRC/demo-root}
SERVER_DIR=${DEMO_SERVER_DIR:-$SRC/demo-server}
QV_NAME=run-demo
# shellcheck source=tools/lib/demo-common.sh
. "$SRC/tools/lib/demo-common.sh"

SERVER_PID=
COPY_PID=
AGENT_PID=
TIMER_PID=

say() { qv_say "$@"; }

build() {
  if [ "${DEMO_NO_BUILD:-0}" = 1 ]; then
    qv_warn_if_stale "$BUILD"
    return
  fi
  ./tools/install-deps.sh
  qv_build "$BUILD" qv_agent refserver
}

# One port per demo folder: the agent installed there calls the server at
# the port of its last run. A port taken since then gives way to a new one,
# which the agent takes from its changed install seed at its start.
PORT_FILE=$SERVER_DIR/port

serve_on() { # port (empty: any free one)
  local args=(--bundle "$SRC/tools/demo-bundle" --tls-dir "$SERVER_DIR/tls")
  [ -n "$1" ] && args+=(--port "$1")
  qv_start_server "$BUILD" "$SERVER_DIR/refserver.log" "[refserver]" "${args[@]}"
  SERVER_PID=$QV_SERVER_PID
  COPY_PID=$QV_COPY_PID
  URL=$QV_URL
}

start_server() {
  mkdir -p "$SERVER_DIR/tls"
  local port=${DEMO_PORT:-} kept=
  if [ -z "$port" ] && [ -f "$PORT_FILE" ]; then
    port=$(head -n 1 -- "$PORT_FILE")
    kept=1
    if ! [[ "$port" =~ ^[1-9][0-9]{0,4}$ ]]; then
      say "ignoring $PORT_FILE: '$port' is no port"
      port=
      kept=
    fi
  fi
  serve_on "$port"
  if [ -z "$URL" ] && [ -n "$kept" ]; then
    if alive "$SERVER_PID"; then kill -TERM "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" || true; fi
    # The failed server's last lines before the next one's.
    if [ -n "$COPY_PID" ]; then wait "$COPY_PID" 2>/dev/null || true; fi
    say "port $port of the last run cannot be had now: the server takes another"
    serve_on ""
  fi
  if [ -z "$URL" ]; then
    say "the reference server did not start (see above)"
    exit 1
  fi
  port=${URL#*://*:}
  port=${port%%/*}
  if [[ "$port" =~ ^[0-9]+$ ]]; then
    printf '%s\n' "$port" >"$PORT_FILE"
  fi
}

alive() { [ -n "$1" ] && [ -e "/proc/$1" ]; }

AGENT_RC=0
AGENT_DONE=
stop_agent() {
  [ -z "$AGENT_DONE" ] && alive "$AGENT_PID" || return 0
  qv_signal INT "$AGENT_PID" || true
  AGENT_RC=0
  wait "$AGENT_PID" || AGENT_RC=$?
  AGENT_DONE=1
}

# The agent first: it may still be talking to the server.
stop_all() {
  if alive "$TIMER_PID"; then kill "$TIMER_PID" 2>/dev/null || true; fi
  stop_agent
  if alive "$SERVER_PID"; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" || say "the reference server ended with exit code $?"
    SERVER_PID=
  fi
  # Its last lines on the screen before ours.
  if [ -n "$COPY_PID" ]; then wait "$COPY_PID" 2>/dev/null || true; COPY_PID=; fi
}

# Ctrl-C reaches the agent from the terminal as well (never the server, in
# a session of its own); this makes sure of it and waits for both to end.
on_interrupt() {
  say "stopping"
  stop_all
  # Before the agent started (during the install): nothing more to run.
  [ -n "$AGENT_PID" ] || exit 130
}

run_agent() {
  say "agent installed in $ROOT; server $URL; Ctrl-C stops both"
  "${SUDO[@]}" env QUORVANE_ROOT="$ROOT" "$ROOT/opt/quorvane/agent/wardkeep" --foreground-log &
  AGENT_PID=$!
  if [ -n "${DEMO_SECONDS:-}" ]; then
    (sleep "$DEMO_SECONDS"; qv_signal INT "$AGENT_PID" || true) &
    TIMER_PID=$!
  fi
  local rc
  # A trapped signal ends a wait early; the trap then reaps the agent.
  while [ -z "$AGENT_DONE" ]; do
    rc=0
    wait "$AGENT_PID" || rc=$?
    if [ -z "$AGENT_DONE" ] && ! alive "$AGENT_PID"; then
      AGENT_RC=$rc
      AGENT_DONE=1
    fi
  done
}

main() {
  qv_need_root
  # A user's checkout is no place for root to install into.
  if [ -z "${DEMO_ROOT:-}" ] && [ "${#SUDO[@]}" -gt 0 ]; then
    ROOT=/var/tmp/quorvane-demo-$(id -un)
  fi
  build
  trap on_interrupt INT TERM
  trap stop_all EXIT
  start_server
  "${SUDO[@]}" "$SRC/tools/install.sh" --root "$ROOT" --server "$URL" --ca "$SERVER_DIR/tls/ca.pem" --build "$BUILD"
  run_agent
  stop_all
  say "wardkeep ended with exit code $AGENT_RC; the server's requests are in $SERVER_DIR/refserver.log"
  exit "$AGENT_RC"
}

main "$@"
