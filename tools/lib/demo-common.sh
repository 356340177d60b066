# shellcheck shell=bash
# Shell pieces shared by tools/install.sh, tools/run-demo.sh and
# bench/wardkeep/idle.sh. Sourced, never run: the caller sets SRC (the
# checkout) and QV_NAME (its name at the head of its messages).

qv_say() { echo "$QV_NAME: $*" >&2; }

# SUDO: how the caller runs a command as root; empty when it is root.
qv_need_root() {
  SUDO=()
  [ "$(id -u)" -eq 0 ] && return 0
  if ! command -v sudo >/dev/null 2>&1; then
    qv_say "this needs root and sudo is not installed: run it as root"
    exit 2
  fi
  SUDO=(sudo)
}

# A signal to a process started through "${SUDO[@]}" (sudo passes it on).
# It never asks for a password: a trap or a timer has nobody to ask.
qv_signal() { # signal pid
  if [ "${#SUDO[@]}" -eq 0 ]; then
    kill -s "$1" "$2" 2>/dev/null
  else
    sudo -n kill -s "$1" "$2" 2>/dev/null || kill -s "$1" "$2" 2>/dev/null
  fi
}

# A build command run as the checkout's user: root would leave files in the
# build folder that user can no longer replace.
qv_as_builder() {
  if [ "$(id -u)" -ne 0 ]; then
    "$@"
  elif [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    sudo -u "$SUDO_USER" -- "$@"
  elif [ "$(stat -c %u -- "$SRC")" -ne 0 ]; then
    qv_say "not building as root in $(stat -c %U -- "$SRC")'s checkout: build first as that user (cmake --build ...), then run this again"
    exit 1
  else
    "$@"
  fi
}

# Configures the build folder when it has no cache, then builds the targets.
qv_build() { # build-folder target...
  local build=$1
  shift
  if [ ! -f "$build/CMakeCache.txt" ]; then
    qv_say "configuring $build"
    qv_as_builder cmake -S "$SRC" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
  fi
  qv_say "building $* in $build"
  qv_as_builder cmake --build "$build" --target "$@"
}

# One warning line when a source of the deliverables (as ninja knows them:
# the target's inputs and the headers they included) changed after the
# build folder's last build.
qv_warn_if_stale() { # build-folder
  local built newest
  [ -f "$1/.ninja_log" ] && command -v ninja >/dev/null 2>&1 || return 0
  built=$(stat -c %Y -- "$1/.ninja_log")
  newest=$(cd "$1" && { ninja -t inputs qv_agent; ninja -t deps | sed -n 's/^    //p'; } 2>/dev/null \
    | grep -F -- "$SRC/" | grep -vF /tests/ | sort -u | tr '\n' '\0' \
    | xargs -0 -r stat -c %Y -- 2>/dev/null | sort -n | tail -n 1) || true
  if [ -n "$newest" ] && [ "$newest" -gt "$built" ]; then
    qv_say "warning: $1 is older than the sources (cmake --build $1 --target qv_agent)"
  fi
  return 0
}

# The text after PREFIX on the first line of FILE once it is there; empty
# when PID ended first or 10 s went by.
qv_wait_for_line() { # file prefix pid
  local line
  for _ in $(seq 1 100); do
    line=$(head -n 1 -- "$1" 2>/dev/null || true)
    if [[ "$line" == "$2"* ]]; then
      printf '%s\n' "${line#"$2"}"
      return 0
    fi
    kill -0 "$3" 2>/dev/null || return 0
    sleep 0.1
  done
}

# Starts refserver in a session of its own, so a Ctrl-C in the terminal
# does not reach it and the caller stops it after the agent. Its output
# goes to LOG, and with a PREFIX to stderr as well, each line prefixed;
# the copying ignores SIGINT so the last lines still come. Sets
# QV_SERVER_PID, QV_COPY_PID (the copying, to wait for after the server;
# empty without a PREFIX), and QV_URL from "refserver listening on <url>" (empty
# when the server did not start).
qv_start_server() { # build-folder log prefix refserver-argument...
  local program=$1/bin/refserver log=$2 prefix=$3
  shift 3
  : >"$log"
  local copy
  QV_COPY_PID=
  if [ -n "$prefix" ]; then
    exec {copy}> >(trap '' INT; tee -a "$log" | sed -u "s|^|$prefix |")
    # shellcheck disable=SC2034 # read by the caller
    QV_COPY_PID=$!
    setsid "$program" "$@" >&"$copy" 2>&1 &
    QV_SERVER_PID=$!
    exec {copy}>&-
  else
    setsid "$program" "$@" >"$log" 2>&1 &
    QV_SERVER_PID=$!
  fi
  # shellcheck disable=SC2034 # read by the caller
  QV_URL=$(qv_wait_for_line "$log" "refserver listening on " "$QV_SERVER_PID")
}

# The pid of the first process named NAME below PID (sudo may put a process
# or two between itself and the program it runs); empty when there is none.
qv_descendant_named() { # pid name
  ps -e -o pid=,ppid=,comm= | awk -v top="$1" -v name="$2" '
    { parent[$1] = $2; comm[$1] = $3; order[NR] = $1 }
    END {
      for (i = 1; i <= NR; i++) {
        p = order[i]
        if (comm[p] != name) continue
        for (q = parent[p]; q != "" && q > 1; q = parent[q])
          if (q == top) { print p; exit }
      }
    }'
}
