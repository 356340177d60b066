#!/usr/bin/env bash
# tools/install.sh into a temporary root: what it lays out (owners, modes,
# the rooted unit, the seed, the anchor, RUNPATH, the logging configuration
# and the level a user's program takes from it, the tray's sealed
# configuration and interface, the install manifest), that
# bad input lays out nothing, that a second run changes nothing and keeps
# the data and an administrator's files, that an old "cfg/" moves, and what
# --uninstall leaves. As root also: that a tree, folder or link a user could
# change is refused with nothing changed or run, and that --uninstall
# --purge removes only what the install recorded, whatever the registry
# file names or links lead to. While the tree's agent runs, --uninstall and
# --purge are refused with nothing removed. Installs and removals into
# one root take turns, whatever the timing (on a lock in the root's run
# folder that no run removes; install_turns_test.sh tries every pairing),
# and as root a user's lock on an earlier install's lock file holds up
# neither an install nor a removal, and a turn's lock others may open or
# another user holds is refused, never waited on; an agent started while
# --purge runs does not outlive it. A rest file or manifest a run cannot
# take is refused with nothing changed, and an "empty" entry removes only
# an empty folder or a link. A removal of a tree holding no install
# changes nothing and says so; what stands at the installer's temporary
# names or at a file it reads is never followed, written through or waited
# on; a refusal seen only once the run has its turn names what the run
# made. The groups of cases run side by side, each in roots of its own.
# The groups are called by name, each in a subshell with a T of its own.
# shellcheck disable=SC2317,SC2030,SC2031
set -euo pipefail
SRC=$1
BUILD=$2
T=$(mktemp -d)
# The tree's running agent, when one was started; other processes started.
agent=
others=()
end_started() {
  local pid
  for pid in $agent "${others[@]}"; do kill -KILL "$pid" 2>/dev/null || :; wait "$pid" 2>/dev/null || :; done
}
group_pids=()
# The groups first (TERM: each ends what it started), then the rest.
end_all() {
  local pid
  for pid in "${group_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || :; done
  for pid in "${group_pids[@]}"; do wait "$pid" 2>/dev/null || :; done
  end_started
}
trap 'end_all; rm -rf "$T"' EXIT
# Entered by the unprivileged reader of the tray's configuration.
chmod 0755 "$T"
R=$T/root
AGENT=$R/opt/quorvane/agent
BASE="$R/var/lib/Quorvane/Talvo Agent"
TRAY=$R/var/lib/Veltrix/Lucenta
IFACE=usr/share/dbus-1/interfaces/Wardline.SysTrayAppComm.xml
OWNER=$(id -un)
NOBODY=65534
AS_ROOT=
[ "$(id -u)" -eq 0 ] && AS_ROOT=1
FAILS=0

fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
install_into() { "$SRC/tools/install.sh" --build "$BUILD" --root "$@"; }
# Until FILE holds a line matching PATTERN, PID has ended, or about 2 min.
wait_for_line() { # file pattern pid
  for _ in $(seq 1 1200); do
    grep -q "$2" "$1" && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "$2" "$1"
}
expect_mode() { # path mode
  local got
  got=$(stat -c '%a %U' -- "$1" 2>/dev/null) || { fail "$1 missing"; return; }
  [ "$got" = "$2 $OWNER" ] || fail "$1: $got, expected $2 $OWNER"
}
# A flock on a file, held until let_go by flock with the given options
# (after a prefix such as setpriv); HOLDER is flock's pid.
HOLDER=
HOLDER_CHILD=
hold() { # [prefix...] flock flock-args... file
  "$@" sh -c 'echo "$$"; exec sleep 600' >"$T/holder" &
  HOLDER=$!
  others+=("$HOLDER")
  wait_for_line "$T/holder" . "$HOLDER" || return 1
  HOLDER_CHILD=$(cat "$T/holder")
  others+=("$HOLDER_CHILD")
}
let_go() {
  kill "$HOLDER_CHILD" 2>/dev/null || :
  wait "$HOLDER" 2>/dev/null || :
}
# What a purge leaves of a tree: nothing but the lock runs take turns on,
# in the run folder (one line a path).
purge_left() { # tree
  (cd "$1" && find . -mindepth 1 ! -path ./run ! -path ./run/quorvane-install.lock | sort)
}
# Every path with its type, mode, owner and, for files, content digest.
listing() {
  (cd "$R" && find . -printf '%y %m %u %g %p\n' | sort)
  (cd "$R" && find . -type f -print0 | sort -z | xargs -0 md5sum)
}

# A CA file that also holds its key: only the certificate may be installed.
# (In T itself, which every group below sees.)
CA_DIR=$T
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$CA_DIR/ca.key" -out "$CA_DIR/ca.crt" -days 2 \
  -subj "/CN=install test CA" 2>/dev/null
cat "$CA_DIR/ca.key" "$CA_DIR/ca.crt" >"$CA_DIR/ca-with-key.pem"
echo "not a certificate" >"$CA_DIR/junk.pem"

# Each recorded part of a tree there now.
present() { # tree
  grep -v '^#' "$1/etc/quorvane/install-manifest" | while read -r _ _ rel; do
    if [ -e "$1/$rel" ]; then echo "$rel"; fi
  done
}

# A command whose every unlinkat and rmdir (its children's too) is slowed by
# DELAY microseconds. LeakSanitizer cannot work under ptrace: a sanitizer
# build's programs started below it (the tray program) look for no leaks.
slowed() { # delay command...
  local delay=$1
  shift
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -o /dev/null -e trace=unlinkat,rmdir \
    -e inject=unlinkat,rmdir:delay_enter="$delay" "$@"
}

# Bad input, in a root of its own.
group_bad_input() {
R=$T/bad
echo "== bad input lays out nothing"
while IFS='|' read -r what args; do
  rm -rf "$R"
  set +e
  # shellcheck disable=SC2086
  eval install_into "\"$R\"" $args >"$T/out" 2>&1
  rc=$?
  set -e
  [ "$rc" -eq 2 ] || fail "$what: exit $rc, expected 2: $(cat "$T/out")"
  [ ! -e "$R" ] || fail "$what: the root was touched"
done <<EOF
ftp server|--server ftp://example.com/agent
plain http off this machine|--server http://example.com/agent
this machine only in name|--server http://127.0.0.1:80@evil.example/
a longer host|--server http://127.0.0.1.evil.example/
a user in the URL|--server https://agent@server.example/
space in the URL|--server "https://a b/"
missing CA file|--ca "$CA_DIR/none.pem"
CA file without a certificate|--ca "$CA_DIR/junk.pem"
unknown option|--frobnicate
purge without uninstall|--purge
uninstall with a build folder|--uninstall
EOF
set +e
"$SRC/tools/install.sh" --build "$BUILD" --root "$T/100%" >"$T/out" 2>&1
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "% in the root: exit $rc"
[ ! -e "$T/100%" ] || fail "% in the root: the root was touched"
}

# The records of earlier runs a run cannot take, and "empty" entries.
group_records() {
echo "== what stands where a purge leaves its rest file is refused before anything is made, and nothing changes"
# A tree as a purge leaves it (the turn's lock in its run folder), the rest
# file beside the lock in each form a run cannot take.
RR=$T/rest
RT=$T/rest-target
echo "uninstall empty etc" >"$RT"
rest_tree() { (cd "$RR" && find . -printf '%y %m %u %p %l\n' | sort); cat "$RT"; }
while IFS='|' read -r what plant said; do
  rm -rf "$RR"
  mkdir -m 0755 "$RR" "$RR/run"
  (umask 077 && : >"$RR/run/quorvane-install.lock")
  eval "$plant"
  before=$(rest_tree)
  for run in install --uninstall "--uninstall --purge"; do
    set +e
    if [ "$run" = install ]; then
      install_into "$RR" >"$T/out" 2>&1
    else
      # shellcheck disable=SC2086
      "$SRC/tools/install.sh" $run --root "$RR" >"$T/out" 2>&1
    fi
    rc=$?
    set -e
    [ "$rc" -eq 1 ] || fail "rest file $what, $run: exit $rc, expected 1: $(cat "$T/out")"
    grep -qxF "install.sh: refused: $RR/run/quorvane-install.rest$said (nothing was changed)" "$T/out" \
      || fail "rest file $what, $run: not refused as it should be: $(cat "$T/out")"
    [ "$(wc -l <"$T/out")" -eq 1 ] || fail "rest file $what, $run: more than the refusal: $(cat "$T/out")"
    diff <(echo "$before") <(rest_tree) || fail "rest file $what, $run: the refused run changed the tree (above)"
  done
done <<'EOF'
a link|ln -s "$RT" "$RR/run/quorvane-install.rest"| is a link, not the file a purge leaves there: look at it, and remove it
a FIFO|mkfifo -m 0600 "$RR/run/quorvane-install.rest"| is neither a file nor a folder (a FIFO, a socket or a device), not the file a purge leaves there: look at it, and remove it
a folder|mkdir -m 0700 "$RR/run/quorvane-install.rest"| is a folder, not the file a purge leaves there: look at it, and remove it
a line leading out of the tree|(umask 077 && echo "uninstall empty ../.." >"$RR/run/quorvane-install.rest")|, line 1: not a folder a removal left: uninstall empty ../..
EOF

echo "== an \"empty\" entry removes an empty folder or a link, never a file, a full folder, the turn's lock or run/"
# A tree holding only a manifest (and a rest file) of such entries, each
# naming what its row plants; the removal ends 0 and names each file it
# kept.
E=$T/empties
ET=$T/empties-target
echo keep >"$ET"
for run in --uninstall "--uninstall --purge"; do
  when=uninstall
  [ "$run" = --uninstall ] || when=purge
  rm -rf "$E"
  mkdir -m 0755 "$E" "$E/etc" "$E/etc/quorvane" "$E/run"
  (umask 077 && : >"$E/run/quorvane-install.lock" && echo '# entries' >"$E/etc/quorvane/install-manifest")
  rows=()
  while IFS='|' read -r rel source plant after; do
    eval "$plant"
    rows+=("$rel|$after")
    if [ "$source" = rest ]; then
      (umask 077 && echo "uninstall empty $rel" >>"$E/run/quorvane-install.rest")
    else
      echo "$when empty $rel" >>"$E/etc/quorvane/install-manifest"
    fi
  done <<'EOF'
etc/file|manifest|echo keep >"$E/etc/file"|named
etc/rest-file|rest|echo keep >"$E/etc/rest-file"|named
etc/link|manifest|ln -s "$ET" "$E/etc/link"|gone
etc/full|manifest|mkdir "$E/etc/full" && echo keep >"$E/etc/full/file"|kept
etc/empty|manifest|mkdir "$E/etc/empty"|gone
run/quorvane-install.lock|manifest|:|named
run|manifest|:|kept
EOF
  set +e
  # shellcheck disable=SC2086
  "$SRC/tools/install.sh" $run --root "$E" >"$T/out" 2>&1
  rc=$?
  set -e
  [ "$rc" -eq 0 ] || fail "$run of \"empty\" entries: exit $rc: $(cat "$T/out")"
  if grep -v -e '^install\.sh: ' -e '^  /' "$T/out"; then fail "$run of \"empty\" entries: lines not its own (above)"; fi
  for row in "${rows[@]}"; do
    rel=${row%|*}
    after=${row##*|}
    if [ "$after" = gone ]; then
      { [ ! -e "$E/$rel" ] && [ ! -L "$E/$rel" ]; } || fail "$run: the \"empty\" entry $rel was not removed"
    else
      [ -e "$E/$rel" ] || fail "$run: the \"empty\" entry $rel removed what was there"
      if [ "$after" = named ]; then
        grep -q "^install.sh: warning: kept $E/$rel: " "$T/out" || fail "$run: no word that $rel was kept: $(cat "$T/out")"
      fi
    fi
  done
  [ "$(cat "$E/etc/full/file" 2>/dev/null)" = keep ] || fail "$run: a file in a full folder went"
  [ "$(cat "$ET")" = keep ] || fail "$run: the file a link led to went"
  [ "$(stat -c %a "$E/run/quorvane-install.lock")" = 600 ] || fail "$run: the turn's lock changed"
done
}

# Trees holding no install, and trees an install made before manifests.
group_no_install() {
echo "== a tree holding no install (folders of ours, run/quorvane, a lock a killed removal left): a removal changes nothing, says so, ends 0"
N=$T/none
# A tree shaped like "/" (root's, 0755 all), and what each row adds.
none_tree() {
  local d
  rm -rf "$N"
  mkdir -m 0755 "$N"
  for d in etc opt var var/lib run usr usr/share srv; do mkdir -m 0755 "$N/$d"; done
}
none_listing() { (cd "$N" && find . -printf '%y %m %u %g %p\n' | sort); }
while IFS='|' read -r what plant; do
  for run in --uninstall "--uninstall --purge"; do
    none_tree
    eval "$plant"
    before=$(none_listing)
    rc=0
    # shellcheck disable=SC2086
    timeout 600 "$SRC/tools/install.sh" $run --root "$N" >"$T/out" 2>&1 || rc=$?
    [ "$rc" -eq 0 ] || fail "$what, $run: exit $rc, expected 0: $(cat "$T/out")"
    { grep -qxF "install.sh: nothing to uninstall in $N: no install manifest ($N/etc/quorvane/install-manifest), and no program in $N/opt/quorvane/agent or registry file $N/etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg of an install made before manifests (nothing was changed)" "$T/out" \
      && [ "$(wc -l <"$T/out")" -eq 1 ]; } || fail "$what, $run: not the one line that says there is nothing to uninstall: $(cat "$T/out")"
    diff <(echo "$before") <(none_listing) || fail "$what, $run: the tree changed (above)"
  done
done <<'EOF2'
with an empty run/quorvane only|mkdir -m 0755 "$N/run/quorvane"
as a removal killed (-9) once it made run/quorvane/wardkeep.lock leaves it|mkdir -m 0755 "$N/run/quorvane" && (umask 077 && : >"$N/run/quorvane/wardkeep.lock" && : >"$N/run/quorvane-install.lock")
with the empty folders of an install's layout|mkdir -p "$N/opt/quorvane/agent" "$N/etc/quorvane/registry" "$N/var/lib/Quorvane/Talvo Agent/Data" "$N/var/lib/Quorvane/Trailsift" "$N/run/quorvane"
with a link where the agent's program would be|mkdir -p "$N/opt/quorvane/agent" && ln -s /bin/true "$N/opt/quorvane/agent/wardkeep"
EOF2

echo "== an install made before manifests is known by a program of its or its registry file: a purge removes its layout"
while IFS='|' read -r what plant; do
  none_tree
  mkdir -p "$N/run/quorvane" "$N/var/lib/Quorvane/Talvo Agent/Data"
  eval "$plant"
  rc=0
  timeout 600 "$SRC/tools/install.sh" --uninstall --purge --root "$N" >"$T/out" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || fail "$what: exit $rc, expected 0: $(cat "$T/out")"
  grep -q "^install\.sh: no install manifest .*: removing the layout of an install made before manifests" "$T/out" \
    || fail "$what: the purge does not say what it removes: $(cat "$T/out")"
  # The layout went, the folders above ours with it (they were empty).
  left=$(purge_left "$N")
  [ "$left" = ./srv ] || fail "$what: the purge left $left"
done <<'EOF2'
its program alone|mkdir -p "$N/opt/quorvane/agent" && : >"$N/opt/quorvane/agent/wardkeep"
its registry file alone|mkdir -p "$N/etc/quorvane/registry" && : >"$N/etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg"
EOF2

echo "== a purge of an install made before manifests, killed (-9) once its registry file went, is finished by the next"
# A stand-in rm kills the run as soon as the registry's folder is gone: the
# tree then holds none of the files such an install is known by.
none_tree
mkdir -p "$N/opt/quorvane/agent" "$N/etc/quorvane/registry" "$N/var/lib/Quorvane/Talvo Agent/Data" "$N/run/quorvane"
: >"$N/opt/quorvane/agent/wardkeep"
: >"$N/etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg"
echo secret >"$N/etc/quorvane/machine.key"
mkdir -m 0755 "$T/kill-bin"
# shellcheck disable=SC2016
printf '%s\n' '#!/bin/bash' "$(command -v rm) \"\$@\"" 'rc=$?' \
  "for a; do [ \"\$a\" != '$N/etc/quorvane/registry' ] || kill -KILL \$PPID; done" 'exit $rc' >"$T/kill-bin/rm"
chmod 0755 "$T/kill-bin/rm"
rc=0
# (Through a shell of its own, which tells of the killed job where no one
# reads.)
# shellcheck disable=SC2016
PATH="$T/kill-bin:$PATH" bash -c 'timeout 600 "$0" --uninstall --purge --root "$1" >"$2" 2>&1; exit $?' \
  "$SRC/tools/install.sh" "$N" "$T/out" 2>/dev/null || rc=$?
[ "$rc" -eq 137 ] || fail "the purge to be killed: exit $rc, expected 137 (killed): $(cat "$T/out")"
[ ! -e "$N/etc/quorvane/registry" ] || fail "the purge was killed before its registry file went"
rc=0
timeout 600 "$SRC/tools/install.sh" --uninstall --purge --root "$N" >"$T/out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "the purge after the killed one: exit $rc, expected 0: $(cat "$T/out")"
left=$(purge_left "$N")
[ "$left" = ./srv ] || fail "the purge after the killed one left $left: $(cat "$T/out")"
}

# What stands at the names files are written under before their rename, and
# files of the tree the installer reads that are not plain files: the rows
# (on input) in roots of the group's own.
odd_rows() {
O=$T/odd
OUT=$T/outside
W=$T/odd-whole
install_into "$W" </dev/null >"$T/out" 2>&1 || { cat "$T/out"; fail "the install the rows start from failed"; exit 1; }
outside_listing() { (cd "$OUT" && find . -printf '%y %m %p\n' | sort && find . -type f -print0 | sort -z | xargs -0 md5sum); }
# A run bounded in time, ending as expected with only lines of its own.
odd_run() { # what expected-rc args...
  local what=$1 want=$2 rc=0
  shift 2
  timeout 600 "$SRC/tools/install.sh" "$@" </dev/null >"$T/out" 2>&1 || rc=$?
  [ "$rc" -ne 124 ] || fail "$what: it hung (ended by timeout after 600 s): $(cat "$T/out")"
  [ "$rc" -eq "$want" ] || fail "$what: exit $rc, expected $want: $(cat "$T/out")"
  if grep -v -e '^install\.sh: ' -e '^  /' "$T/out"; then fail "$what: lines not its own (above)"; fi
}
# Each row plants what it names at PATH (below the root) before every run,
# in a whole install or in a tree holding only the folders on the way; an
# install says what the last column holds ("<root>" the tree), if anything.
while IFS='|' read -r what rel plant tree runs said; do
  rm -rf "$O" "$OUT"
  mkdir -m 0755 "$OUT"
  echo keep >"$OUT/file"
  if [ "$tree" = whole ]; then
    cp -a "$W" "$O"
    made=()
  else
    mkdir -m 0755 "$O"
    mkdir -p "$O/$(dirname "$rel")"
    mapfile -t made < <(cd "$O" && find . -mindepth 1 -type d | sort)
  fi
  before=$(outside_listing)
  for run in $runs; do
    if [ -d "$O/$(dirname "$rel")" ]; then
      rm -rf "${O:?}/$rel"
      case "$plant" in
        link) ln -s "$OUT/file" "$O/$rel" ;;
        folder) mkdir "$O/$rel" && echo planted >"$O/$rel/planted" ;;
        fifo) mkfifo -m 0644 "$O/$rel" ;;
      esac
    fi
    case "$run" in
      install)
        odd_run "$what, install" 0 --build "$BUILD" --root "$O"
        grep -qxF "install.sh: installed into $O" "$T/out" || fail "$what, install: not installed: $(cat "$T/out")"
        said=${said//<root>/$O}
        [ -z "$said" ] || grep -qF "$said" "$T/out" || fail "$what, install: did not say \"$said\": $(cat "$T/out")"
        for f in etc/quorvane/install-manifest etc/systemd/system/wardkeep.service \
                 etc/xdg/autostart/quorvane-traylamp.desktop opt/quorvane/agent/wardkeep; do
          { [ -f "$O/$f" ] && [ ! -L "$O/$f" ]; } || fail "$what, install: $f is not a plain file: $(stat -c %F "$O/$f" 2>&1)"
        done
        ;;
      uninstall)
        odd_run "$what, --uninstall" 0 --uninstall --root "$O"
        grep -qxF "install.sh: uninstalled from $O" "$T/out" || fail "$what, --uninstall: $(cat "$T/out")"
        for f in run/quorvane/wardkeep.lock etc/systemd/system/wardkeep.service etc/xdg/autostart/quorvane-traylamp.desktop \
                 opt/quorvane/agent; do
          { [ ! -e "$O/$f" ] && [ ! -L "$O/$f" ]; } || fail "$what, --uninstall left $f"
        done
        ;;
      purge)
        odd_run "$what, --purge" 0 --uninstall --purge --root "$O"
        grep -qxF "install.sh: uninstalled from $O" "$T/out" || fail "$what, --purge: $(cat "$T/out")"
        # Nothing but folders the row made before the install.
        left=$(comm -23 <(purge_left "$O") <(printf '%s\n' "${made[@]}"))
        [ -z "$left" ] || fail "$what, --purge left: $left"
        ;;
    esac
    case "$rel" in */.*.new) { [ ! -e "$O/$rel" ] && [ ! -L "$O/$rel" ]; } || fail "$what, $run: left $rel" ;; esac
    diff <(echo "$before") <(outside_listing) || fail "$what, $run: changed what lies outside the tree (above)"
  done
done
}
group_odd_names() {
echo "== what stands at a temporary name or a file the installer reads is never followed, written through or waited on"
odd_rows <<'EOF2'
the manifest's temporary name a link to a file outside|etc/quorvane/.install-manifest.new|link|none|install purge|
the rest file's temporary name a link to a file outside|run/.quorvane-install.rest.new|link|whole|purge|
a program's temporary name a folder|opt/quorvane/agent/.wardkeep.new|folder|whole|install uninstall|
a FIFO at Logs/logconfig.xml|var/lib/Quorvane/Talvo Agent/Logs/logconfig.xml|fifo|whole|install purge|kept <root>/var/lib/Quorvane/Talvo Agent/Logs/logconfig.xml: it is neither a file nor a folder (a FIFO, a socket or a device), not the file an install put there (not read)
a link at Logs/logconfig.xml to a file outside|var/lib/Quorvane/Talvo Agent/Logs/logconfig.xml|link|whole|install|kept <root>/var/lib/Quorvane/Talvo Agent/Logs/logconfig.xml: it is a link, not the file an install put there (not read)
EOF2
}
group_odd_units() {
echo "== a folder at the unit's or the autostart entry's temporary name never becomes that file, nor fails a removal"
odd_rows <<'EOF2'
the unit's temporary name a folder, no unit there|etc/systemd/system/.wardkeep.service.new|folder|none|install uninstall purge|
the unit's temporary name a folder, the unit there|etc/systemd/system/.wardkeep.service.new|folder|whole|uninstall install install purge|
the autostart entry's temporary name a folder, no entry there|etc/xdg/autostart/.quorvane-traylamp.desktop.new|folder|none|install uninstall purge|
the autostart entry's temporary name a folder, the entry there|etc/xdg/autostart/.quorvane-traylamp.desktop.new|folder|whole|uninstall install install purge|
EOF2
}

# A refusal on the second check, once the install made the root's folders.
group_second_check() {
echo "== a refusal seen only once the run has its turn names what the run made: the root's folders, run/ and the lock"
# A stand-in flock plants the row's refusal just before the turn is taken.
P=$T/second
real_flock=$(command -v flock)
mkdir -m 0755 "$T/second-bin"
while IFS='|' read -r what plant said planted; do
  [ -n "$AS_ROOT" ] || [ "${what#as root}" = "$what" ] || continue
  rm -rf "$P"
  mkdir -m 0755 "$P"
  printf '%s\n' '#!/bin/bash' "$plant" "exec $real_flock \"\$@\"" >"$T/second-bin/flock"
  chmod 0755 "$T/second-bin/flock"
  rc=0
  PATH="$T/second-bin:$PATH" timeout 600 "$SRC/tools/install.sh" --build "$BUILD" --root "$P/new/deeper" >"$T/out" 2>&1 || rc=$?
  [ "$rc" -eq 1 ] || fail "$what: exit $rc, expected 1: $(cat "$T/out")"
  { grep -qxF "install.sh: refused: $said (nothing was changed but for $P/new, $P/new/deeper, made for the root, and $P/new/deeper/run, $P/new/deeper/run/quorvane-install.lock, made for runs to take turns on)" "$T/out" \
    && [ "$(wc -l <"$T/out")" -eq 1 ]; } || fail "$what: not refused naming what it made: $(cat "$T/out")"
  left=$(cd "$P" && find . -mindepth 1 | sort)
  expected=$(printf '%s\n' ./new ./new/deeper ./new/deeper/run ./new/deeper/run/quorvane-install.lock "$planted" | sort)
  [ "$left" = "$expected" ] || fail "$what: left $left"
done <<EOF2
a link at the rest file|ln -s /dev/null $P/new/deeper/run/quorvane-install.rest|$P/new/deeper/run/quorvane-install.rest is a link, not the file a purge leaves there: look at it, and remove it|./new/deeper/run/quorvane-install.rest
as root: a folder of a user's in the tree|mkdir -m 0755 $P/new/deeper/opt && chown $NOBODY $P/new/deeper/opt|$P/new/deeper/opt belongs to $(id -nu $NOBODY) (uid $NOBODY), not to root. Run as root, tools/install.sh works only through folders of root's that neither group nor others may write, from / down to what it changes (a sticky folder such as /tmp only above the tree)|./new/deeper/opt
EOF2
}

# The first install into R, what it laid out, a second run and a run that waits.
group_first() {
echo "== first run"
install_into "$R" --server 'https://127.0.0.1:8443/agent?a=1&b=<2>' --ca "$CA_DIR/ca-with-key.pem" >"$T/out" 2>&1 \
  || { cat "$T/out"; fail "first run failed"; exit 1; }
while IFS='|' read -r path mode; do
  expect_mode "$R$path" "$mode"
done <<EOF
/opt/quorvane|755
/opt/quorvane/agent|755
/opt/quorvane/agent/wardkeep|755
/opt/quorvane/agent/libRulewright.so|644
/opt/quorvane/agent/libHaulmaster.so|644
/opt/quorvane/agent/sysbind.so|644
/opt/quorvane/agent/ZentroTrailsiftInfo.xml|644
/opt/quorvane/agent/server-ca.pem|644
/opt/quorvane/agent/logconfig.default.xml|644
/etc/quorvane|755
/etc/quorvane/registry|755
/etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg|644
/etc/quorvane/install-policy.xml|600
/etc/quorvane/install-manifest|600
/etc/systemd/system/wardkeep.service|644
/etc/xdg/autostart/quorvane-traylamp.desktop|644
/var/lib/Quorvane|755
/var/lib/Quorvane/Talvo Agent|755
/var/lib/Quorvane/Talvo Agent/Logs|755
/var/lib/Quorvane/Talvo Agent/Logs/logconfig.xml|644
/var/lib/Quorvane/Talvo Agent/Data|700
/var/lib/Quorvane/Talvo Agent/Policies|755
/var/lib/Quorvane/Talvo Agent/__download|755
/var/lib/Quorvane/Talvo Agent/Staging|700
/var/lib/Quorvane/Talvo Agent/Cfg|700
/var/lib/Quorvane/Talvo Agent/Cfg/BgJobs|700
/var/lib/Veltrix|755
/var/lib/Veltrix/Lucenta|755
/var/lib/Veltrix/Lucenta/Cfg|755
/run/quorvane|755
/run/quorvane/Lookglass-E8E08FF4-F4BF-C04E-58F9-DA4260C856D1.lock|644
EOF

echo "== the tray's configuration and interface, the logging configuration"
[ ! -e "$TRAY/cfg" ] || fail "the tray's folder has a lower-case cfg/"
# The skin and icon the shipped configuration names, beside the tray.
cmp -s "$SRC/packaging/tray/Traylamp.skn" "$R/opt/quorvane/agent/Traylamp.skn" || fail "the tray's skin is not installed"
cmp -s "$SRC/packaging/tray/SystemTrayIcons/Traylamp.ico" "$R/opt/quorvane/agent/SystemTrayIcons/Traylamp.ico" \
  || fail "the tray's icon is not installed"
if [ -n "$AS_ROOT" ]; then
  expect_mode "$TRAY/Cfg/SysTrayConfig.ecs" 644
  [ ! -e "$TRAY/Cfg/SysTrayConfig.xml" ] || fail "the plain tray configuration is still there after sealing"
  grep -q 'SysTrayConfig' "$TRAY/Cfg/SysTrayConfig.ecs" && fail "SysTrayConfig.ecs is not sealed"
  # A tray of another user reads it through every folder above it.
  setpriv --reuid=65534 --regid=65534 --clear-groups cat -- "$TRAY/Cfg/SysTrayConfig.ecs" >"$T/read-by-nobody" 2>&1 \
    || fail "nobody cannot read the sealed configuration: $(cat "$T/read-by-nobody")"
  cmp -s "$T/read-by-nobody" "$TRAY/Cfg/SysTrayConfig.ecs" || fail "nobody read something else"
  expect_mode "$R/$IFACE" 644
  grep -q '<interface name="Wardline.SysTrayAppComm">' "$R/$IFACE" || fail "interface file: $(head -c 300 "$R/$IFACE")"
else
  expect_mode "$TRAY/Cfg/SysTrayConfig.xml" 644
  grep -q 'stays plain' "$T/out" || fail "no word that the configuration stays plain: $(cat "$T/out")"
  grep -q 'not registered' "$T/out" || fail "no word that the interface is not registered: $(cat "$T/out")"
fi
cmp -s "$BASE/Logs/logconfig.xml" "$SRC/packaging/logconfig.xml" || fail "Logs/logconfig.xml is not the shipped file"
grep -q '<logger name="root" level="INFO">' "$BASE/Logs/logconfig.xml" || fail "the logging configuration is not at INFO"

# A program a user runs logs in that user's folder, by the machine's
# configuration: the installed inspection program, once as shipped (INFO
# lines, no DEBUG) and once with the machine's file at WARN (no INFO).
lookglass_levels() { # state-folder
  printf 'x = 1\n' >"$T/noop.lua"
  env QUORVANE_ROOT="$R" HOME="$T" XDG_STATE_HOME="$1" "$AGENT/Lookglass" --headless -s "$T/noop.lua" \
    >"$T/lookglass.out" 2>&1 || fail "Lookglass --headless: $(cat "$T/lookglass.out")"
  { cat "$1"/Veltrix/Lucenta/SystemProbe/Logs/Lucenta.log_*.xml 2>/dev/null || :; } \
    | { grep -o '<messageType>[0-9]</messageType>' || :; } | sort -u | tr -dc '0-9'
}
levels=$(lookglass_levels "$T/state-info")
[ "$levels" = 4 ] || [ "$levels" = 34 ] || [ "$levels" = 234 ] || fail "a user's program logged the levels '$levels', not INFO"
cp "$BASE/Logs/logconfig.xml" "$T/logconfig.saved"
sed -i 's/level="INFO"/level="WARN"/' "$BASE/Logs/logconfig.xml"
levels=$(lookglass_levels "$T/state-warn")
case "$levels" in *4*|*5*) fail "a user's program did not take the machine's WARN: '$levels'" ;; esac
cp "$T/logconfig.saved" "$BASE/Logs/logconfig.xml"

runpath=$(readelf -d "$AGENT/wardkeep" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN' ] || fail "wardkeep RUNPATH is '$runpath'"
# Every library of ours resolves inside the agent folder.
# ldd's whole output first: grep -q ending early would break the pipe.
libs=$(ldd "$AGENT/wardkeep")
if grep -q 'not found' <<<"$libs"; then fail "wardkeep: $(grep 'not found' <<<"$libs")"; fi
grep -qF "$AGENT/libRulewright.so" <<<"$libs" || fail "libRulewright.so not taken from the agent folder"

# The tray's autostart entry names the tree's program and root.
grep -qxF "Exec=env \"QUORVANE_ROOT=$R\" \"$R/opt/quorvane/agent/Traylamp\"" "$R/etc/xdg/autostart/quorvane-traylamp.desktop" \
  || fail "autostart entry: $(grep Exec "$R/etc/xdg/autostart/quorvane-traylamp.desktop")"
[ -x "$R/opt/quorvane/agent/Traylamp" ] || fail "Traylamp not installed"

grep -q 'PRIVATE KEY' "$AGENT/server-ca.pem" && fail "the CA's key was installed"
cmp -s <(openssl x509 -in "$AGENT/server-ca.pem" -outform der) <(openssl x509 -in "$CA_DIR/ca.crt" -outform der) \
  || fail "server-ca.pem is not the CA's certificate"

grep -qF '<Param Name="SERVER" Value="https://127.0.0.1:8443/agent?a=1&amp;b=&lt;2&gt;"/>' \
  "$R/etc/quorvane/install-policy.xml" || fail "seed: $(cat "$R/etc/quorvane/install-policy.xml")"

reg=$R/etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg
for line in '"InstallDir"="'"$AGENT"'/"' '"CompanyName"="Quorvane"' '"ProductName"="Talvo Agent"' \
            '"CompanyName"="Veltrix"' '"ProductName"="Lucenta"'; do
  grep -qF "$line" "$reg" || fail "registry lacks $line"
done

manifest=$R/etc/quorvane/install-manifest
for line in 'purge tree etc/quorvane' 'uninstall tree opt/quorvane/agent' 'uninstall empty opt/quorvane' \
            'uninstall empty etc' 'uninstall file etc/systemd/system/wardkeep.service' \
            'purge tree var/lib/Quorvane/Talvo Agent' 'purge empty var/lib/Veltrix' 'purge tree run/quorvane' \
            'purge tree var/lib/Quorvane/Trailsift'; do
  grep -qxF "$line" "$manifest" || fail "the manifest lacks \"$line\": $(cat "$manifest")"
done

unit=$R/etc/systemd/system/wardkeep.service
grep -qx "ExecStart=\"$AGENT/wardkeep\"" "$unit" || fail "unit: $(grep ExecStart "$unit")"
grep -qx "Environment=\"QUORVANE_ROOT=$R\"" "$unit" || fail "unit has no QUORVANE_ROOT line"
# The tree's unit as systemd reads it, its program the installed one.
if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify "$unit" 2>&1) && [ -z "$out" ] || fail "systemd-analyze verify on the tree's unit: $out"
else
  echo "systemd-analyze is missing: the tree's unit is not verified"
fi

echo "== data written, then a second run"
echo "db" >"$BASE/Data/TalvoAgent.db"
echo "log" >"$BASE/Logs/prlog.log"
echo "job" >"$BASE/Cfg/BgJobs/1.job"
QUORVANE_ROOT=$R "$BUILD/bin/qvregset" 'HKLM\Software\Quorvane\Corrivon' DevFolders 1
before=$(listing)
install_into "$R" --server 'https://127.0.0.1:8443/agent?a=1&b=<2>' --ca "$CA_DIR/ca-with-key.pem" >"$T/out" 2>&1 \
  || { cat "$T/out"; fail "second run failed"; exit 1; }
after=$(listing)
diff <(echo "$before") <(echo "$after") || fail "the second run changed the tree (above)"

# The waiting installer below runs without --server and --ca: once it is
# done, the tree must still be as it was (the seed and the anchor kept).
echo "== a second installer waits for the first, naming it, and a run without --server and --ca keeps the seed and the anchor"
[ "$(stat -c '%a %U' "$R/run/quorvane-install.lock")" = "600 $OWNER" ] \
  || fail "the install lock is $(stat -c '%a %U' "$R/run/quorvane-install.lock"), not 600 $OWNER"
hold flock -o "$R/run/quorvane-install.lock" || { fail "the lock could not be held: $(cat "$T/holder")"; exit 1; }
install_into "$R" >"$T/out" 2>&1 &
second=$!
wait_for_line "$T/out" 'waiting for it' "$second" || fail "the second installer did not wait: $(cat "$T/out")"
grep -qF "runs: flock (pid $HOLDER) for " "$T/out" || fail "the second installer does not name the first: $(cat "$T/out")"
diff <(echo "$before") <(listing) >/dev/null || fail "the second installer changed the tree while the first ran"
let_go
wait "$second" || { cat "$T/out"; fail "the second installer failed once the first was done"; exit 1; }
diff <(echo "$before") <(listing) || fail "the run without --server and --ca changed the tree (above)"
}

# An install of its own (R in this group) whose settings and data change, an
# agent that runs in it, and its removal.
group_settings() {
R=$T/root
AGENT=$R/opt/quorvane/agent
BASE="$R/var/lib/Quorvane/Talvo Agent"
reg=$R/etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg
install_into "$R" >"$T/out" 2>&1 || { cat "$T/out"; fail "the install before the settings failed"; exit 1; }
echo "== an administrator's logconfig.xml stays; one an earlier install left is replaced"
log_config=$BASE/Logs/logconfig.xml
while IFS='|' read -r what reference kept; do
  sed 's/level="INFO"/level="DEBUG"/' "$SRC/packaging/logconfig.xml" >"$log_config"
  cp "$log_config" "$T/edited"
  if [ "$reference" = same ]; then cp "$log_config" "$AGENT/logconfig.default.xml"; fi
  install_into "$R" >"$T/out" 2>&1 || { cat "$T/out"; fail "$what: the install failed"; continue; }
  if [ "$kept" = kept ]; then
    cmp -s "$log_config" "$T/edited" || fail "$what: the file was replaced"
    grep -qF "kept $log_config" "$T/out" || fail "$what: no word that it was kept: $(cat "$T/out")"
  else
    cmp -s "$log_config" "$SRC/packaging/logconfig.xml" || fail "$what: the shipped file was not put in its place"
  fi
  cmp -s "$AGENT/logconfig.default.xml" "$SRC/packaging/logconfig.xml" || fail "$what: logconfig.default.xml is not the shipped file"
done <<EOF
edited by the administrator|other|kept
left by an earlier install|same|replaced
EOF

echo "== plain http to this machine is taken"
install_into "$R" --server 'http://127.0.0.1:8080/agent' >"$T/out" 2>&1 || fail "http to 127.0.0.1: $(cat "$T/out")"
grep -qF '<Param Name="SERVER" Value="http://127.0.0.1:8080/agent"/>' "$R/etc/quorvane/install-policy.xml" \
  || fail "seed: $(cat "$R/etc/quorvane/install-policy.xml")"

echo "== a damaged registry store fails the install and stays as it was"
printf '[HKEY_LOCAL_MACHINE\\Software\n"cut' >"$reg"
cp "$reg" "$T/damaged"
set +e
install_into "$R" >"$T/out" 2>&1
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "damaged store: exit $rc: $(cat "$T/out")"
grep -q 'HKLM' "$T/out" || fail "damaged store: no line names the key: $(cat "$T/out")"
cmp -s "$reg" "$T/damaged" || fail "the damaged store was written over"

echo "== while the tree's agent runs, --uninstall and --purge are refused and remove nothing"
rm -f "$reg"
install_into "$R" >"$T/out" 2>&1 || { cat "$T/out"; fail "install before --uninstall failed"; exit 1; }
# What a collection leaves.
mkdir -p "$R/var/lib/Quorvane/Trailsift/Collection/AgentLogs"
echo "unit failed" >"$R/var/lib/Quorvane/Trailsift/Collection/Service.txt"
# No server to reach, and a database of the agent's own.
rm -f "$R/etc/quorvane/install-policy.xml" "$BASE/Data/TalvoAgent.db"
# The installed agent as its unit runs it (umask 077), without the
# machine's bus; it says "running" once it holds its lock and the engine runs.
(cd "$T" && umask 077 && exec env -u NOTIFY_SOCKET DBUS_SYSTEM_BUS_ADDRESS="unix:path=$T/no-bus" \
  QUORVANE_ROOT="$R" "$AGENT/wardkeep" --foreground-log) >"$T/agent.out" 2>"$T/agent.err" &
agent=$!
wait_for_line "$T/agent.err" '\[CServiceHost\] running' "$agent" ||
  { fail "the tree's agent did not start: $(cat "$T/agent.err")"; exit 1; }
parts=$(present "$R")
for run in --uninstall "--uninstall --purge"; do
  set +e
  # shellcheck disable=SC2086
  "$SRC/tools/install.sh" $run --root "$R" >"$T/out" 2>&1
  rc=$?
  set -e
  [ "$rc" -eq 1 ] || fail "$run while the agent runs: exit $rc, expected 1: $(cat "$T/out")"
  grep -qF "refused: the agent of $R runs: wardkeep (pid $agent) holds $R/run/quorvane/wardkeep.lock;" "$T/out" \
    || fail "$run while the agent runs: no refusal naming it: $(cat "$T/out")"
  diff <(echo "$parts") <(present "$R") || fail "$run while the agent runs removed parts (above)"
  for f in "$R/etc/quorvane/install-manifest" "$BASE/Data/TalvoAgent.db" "$BASE/Staging" "$AGENT/wardkeep" \
           "$R/etc/quorvane/machine.key"; do
    [ -e "$f" ] || fail "$run while the agent runs removed $f"
  done
done
kill -TERM "$agent"
rc=0
wait "$agent" || rc=$?
agent=
[ "$rc" -eq 0 ] || fail "the tree's agent ended with $rc: $(cat "$T/agent.err")"
database=$(md5sum <"$BASE/Data/TalvoAgent.db" 2>/dev/null) || fail "the agent's database is gone"

echo "== --uninstall keeps the data and settings and says where; --purge says what it removed and leaves nothing"
# As after a boot: the folder is there, the agent's lock is not.
rm -f "$R/run/quorvane/wardkeep.lock"
"$SRC/tools/install.sh" --uninstall --root "$R" >"$T/out" 2>&1 || fail "--uninstall: $(cat "$T/out")"
left=$(cd "$R" && find . -mindepth 1 | sort)
for kept in "./var/lib/Quorvane/Talvo Agent" ./var/lib/Veltrix/Lucenta ./etc/quorvane ./run/quorvane \
            ./var/lib/Quorvane/Trailsift; do
  left=$(grep -vxF -e "$kept" <<<"$left" | grep -vF -e "$kept/" || true)
  grep -qF "  $R/${kept#./}" "$T/out" || fail "--uninstall does not say it kept $kept: $(cat "$T/out")"
done
# What remains beside the kept folders is only the folders above them.
left=$(grep -vxF -e ./var -e ./var/lib -e ./var/lib/Quorvane -e ./var/lib/Veltrix -e ./etc -e ./run \
  -e ./run/quorvane-install.lock <<<"$left" || true)
[ -z "$left" ] || fail "--uninstall left: $left"
[ "$(md5sum <"$BASE/Data/TalvoAgent.db" 2>/dev/null)" = "$database" ] || fail "--uninstall did not keep the database"
# It held the agent's lock during the removal; the file it made for that goes.
[ ! -e "$R/run/quorvane/wardkeep.lock" ] || fail "--uninstall left the agent's lock file it made"
"$SRC/tools/install.sh" --uninstall --purge --root "$R" >"$T/out" 2>&1 || fail "--purge: $(cat "$T/out")"
left=$(purge_left "$R")
[ -z "$left" ] || fail "--uninstall --purge left: $left"
grep -qF "removed the agent's data and settings as well (--purge):" "$T/out" \
  || fail "--purge says nothing of what it removed: $(cat "$T/out")"
for purged in "var/lib/Quorvane/Talvo Agent" var/lib/Veltrix/Lucenta etc/quorvane run/quorvane \
              var/lib/Quorvane/Trailsift; do
  grep -qxF "  $R/$purged" "$T/out" || fail "--purge does not list $purged: $(cat "$T/out")"
done
}

# A tree of an earlier install.
group_earlier() {
echo "== a tree of an earlier install with names of its own: its cfg/ moves to Cfg/ and its sealed file stays"
R2=$T/earlier
mkdir -p "$R2/etc/quorvane/registry"
QUORVANE_ROOT=$R2 "$BUILD/bin/qvregset" 'HKLM\Software\Quorvane\Corrivon' CompanyName "Acme Corp" ProductName "Edge Agent"
QUORVANE_ROOT=$R2 "$BUILD/bin/qvregset" 'HKLM\Software\Quorvane\Norvik' CompanyName "Acme Tray" ProductName Lamp
OLD_TRAY="$R2/var/lib/Acme Tray/Lamp"
mkdir -p "$OLD_TRAY/cfg"
echo "an earlier sealed file" >"$OLD_TRAY/cfg/SysTrayConfig.ecs"
echo "skin" >"$OLD_TRAY/cfg/.tray.skn"
chmod 0644 "$OLD_TRAY/cfg/SysTrayConfig.ecs"
install_into "$R2" >"$T/out" 2>&1 || { cat "$T/out"; fail "install over the earlier tree failed"; exit 1; }
[ ! -e "$OLD_TRAY/cfg" ] || fail "cfg/ is still there: $(ls -A "$OLD_TRAY/cfg")"
[ "$(cat "$OLD_TRAY/Cfg/SysTrayConfig.ecs")" = "an earlier sealed file" ] || fail "the earlier sealed file was not kept"
[ "$(cat "$OLD_TRAY/Cfg/.tray.skn")" = skin ] || fail ".tray.skn did not move"
# A name in both folders: the one in Cfg/ stays, cfg/ is kept and named.
mkdir -p "$OLD_TRAY/cfg"
echo "older still" >"$OLD_TRAY/cfg/SysTrayConfig.ecs"
install_into "$R2" >"$T/out" 2>&1 || { cat "$T/out"; fail "install with both folders failed"; exit 1; }
[ "$(cat "$OLD_TRAY/Cfg/SysTrayConfig.ecs")" = "an earlier sealed file" ] || fail "Cfg/SysTrayConfig.ecs was replaced"
[ "$(cat "$OLD_TRAY/cfg/SysTrayConfig.ecs" 2>/dev/null)" = "older still" ] || fail "cfg/SysTrayConfig.ecs was lost"
grep -q "kept $OLD_TRAY/cfg" "$T/out" || fail "no word that cfg/ was kept: $(cat "$T/out")"
# Without its manifest, the names come from the registry file of root's.
rm "$R2/etc/quorvane/install-manifest"
"$SRC/tools/install.sh" --uninstall --purge --root "$R2" >"$T/out" 2>&1 || fail "--purge: $(cat "$T/out")"
grep -qF "with the names in $R2/etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg" "$T/out" \
  || fail "--purge without a manifest does not say it took the registry file's names: $(cat "$T/out")"
left=$(purge_left "$R2")
[ -z "$left" ] || fail "--uninstall --purge left in a tree with names of its own: $left"
}

# An install and a removal racing, from a whole install in R6.
turns_fixture() {
# Whether a process holds (or waits for) a flock on FILE.
lock_held() { # file
  local ino
  ino=$(stat -c %i -- "$1" 2>/dev/null) || return 1
  grep -q "FLOCK .*:$ino " /proc/locks
}
gone() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
# Until COMMAND succeeds, PID has ended, or about 2 min.
wait_until() { # pid command...
  local pid=$1
  shift
  for _ in $(seq 1 2400); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  "$@"
}
# Both runs ended 0, neither with a shell's own error line.
both_done() { # what remover installer
  local rc=0
  wait "$2" || rc=$?
  [ "$rc" -eq 0 ] || fail "$1: the removal ended $rc: $(cat "$T/purge.out")"
  rc=0
  wait "$3" || rc=$?
  [ "$rc" -eq 0 ] || fail "$1: the install ended $rc: $(cat "$T/out")"
  if grep -h ': line [0-9]*: ' "$T/purge.out" "$T/out"; then fail "$1: a shell error (above)"; fi
}
R6=$T/turns
L6=$R6/run/quorvane-install.lock
tree6() { (cd "$R6" && find . -printf '%y %m %u %g %p\n' | sort); }
install_into "$R6" >"$T/out" 2>&1 || { cat "$T/out"; fail "install before the turns failed"; exit 1; }
whole=$(tree6)
# Each case starts from that whole install, whatever the one before left.
whole_again() {
  [ "$(tree6)" != "$whole" ] || return 0
  rm -rf "$R6"
  install_into "$R6" >"$T/out" 2>&1 || { cat "$T/out"; fail "install before the turns failed"; exit 1; }
}
}

group_turns_slowed() {
turns_fixture
echo "== an install and a removal into one root take turns: whatever the timing, each does its whole work on what the other left"
if ! command -v strace >/dev/null; then
  echo "strace is missing: a removal cannot be slowed, and installs started during it are not tried"
else
  # The purge slowed as in the agent race below; the install started as
  # the row says; then one whole install must be there, as the first one.
  while IFS='|' read -r what start said; do
    whole_again
    slowed 200000 "$SRC/tools/install.sh" --uninstall --purge --root "$R6" >"$T/purge.out" 2>&1 &
    remover=$!
    others+=("$remover")
    wait_until "$remover" lock_held "$L6" || fail "$what: the removal never held $L6: $(cat "$T/purge.out")"
    eval "$start"
    still="still ran"
    kill -0 "$remover" 2>/dev/null || still="had ended"
    install_into "$R6" >"$T/out" 2>&1 &
    installer=$!
    others+=("$installer")
    both_done "$what" "$remover" "$installer"
    echo "install $what: the removal $still when it started"
    [ -z "$said" ] || grep -q "$said" "$T/out" || fail "$what: the install did not say \"$said\": $(cat "$T/out")"
    diff <(echo "$whole") <(tree6) || fail "$what: not one whole install (above)"
    [ -x "$R6/opt/quorvane/agent/wardkeep" ] || fail "$what: no agent program"
    expect_mode "$R6/etc/quorvane/install-manifest" 600
    expect_mode "$L6" 600
  done <<'EOF'
started 0.3 s after the removal took its lock|sleep 0.3|waiting for it
started once the manifest is gone|wait_until "$remover" gone "$R6/etc/quorvane/install-manifest"|
EOF
fi
}

group_turns_held() {
turns_fixture
echo "== a removal asked for while an install runs waits for it, then removes everything"
# The install held still once it holds its lock, until the removal waits.
whole_again
"$SRC/tools/install.sh" --build "$BUILD" --root "$R6" >"$T/out" 2>&1 &
installer=$!
others+=("$installer")
wait_until "$installer" lock_held "$L6" || fail "the install never held $L6: $(cat "$T/out")"
kill -STOP "$installer" 2>/dev/null || :
"$SRC/tools/install.sh" --uninstall --purge --root "$R6" >"$T/purge.out" 2>&1 &
remover=$!
others+=("$remover")
wait_for_line "$T/purge.out" 'waiting for it' "$remover" || fail "the removal did not wait: $(cat "$T/purge.out")"
grep -qF "for install.sh (pid $installer) holds $L6" "$T/purge.out" \
  || fail "the removal does not name the install it waits for: $(cat "$T/purge.out")"
kill -CONT "$installer" 2>/dev/null || :
both_done "a removal during an install" "$remover" "$installer"
left=$(purge_left "$R6")
[ -z "$left" ] || fail "the removal after the install left: $left"
}

# As root: the cases below lie in C (the group's own), with a marker any
# program of the user's that runs would leave.
root_fixtures() {
# Everything of the cases below lies in C; a program of the user's, run,
# would leave MARKER.
C=$T/c
MARKER=$T/marker
VICTIM=$C/victim
mkdir -m 0755 "$C"
# Every path below C with its type, mode, owner and link target.
snapshot() { find "$C" -printf '%y %m %u %g %p %l\n' | sort; }
# A Traylamp of the user's in TREE: it would leave the marker when run.
plant_tray() { # tree
  mkdir -p "$1/opt/quorvane/agent"
  printf '#!/bin/sh\ntouch "%s"\n' "$MARKER" >"$1/opt/quorvane/agent/Traylamp"
  chmod 0755 "$1/opt/quorvane/agent/Traylamp"
}
# Each case makes its tree at $C/case (or the folder its line names).
case_user_tree() { plant_tray "$C/case"; chown -R "$NOBODY:$NOBODY" "$C/case"; }
case_user_opt() { plant_tray "$C/case"; chown -R "$NOBODY" "$C/case/opt"; }
case_open_opt() { plant_tray "$C/case"; chmod 0777 "$C/case/opt"; }
case_user_data() { plant_tray "$C/case"; mkdir -p "$C/case/var/lib/Quorvane"; chown "$NOBODY" "$C/case/var/lib/Quorvane"; }
case_user_run() { plant_tray "$C/case"; mkdir -p "$C/case/run/quorvane"; chown "$NOBODY" "$C/case/run/quorvane"; }
case_link_var_lib() { mkdir -p "$C/case/var"; ln -s "$VICTIM" "$C/case/var/lib"; }
case_link_opt() { mkdir -p "$C/case/opt"; ln -s "$VICTIM" "$C/case/opt/quorvane"; }
case_user_registry() {
  mkdir -p "$C/case/etc/quorvane/registry"
  printf '[HKEY_LOCAL_MACHINE\\Software\\Quorvane\\Norvik]\n"CompanyName"="victim"\n' \
    >"$C/case/etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg"
  chown "$NOBODY" "$C/case/etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg"
}
case_open_above() { mkdir -m 0777 "$C/open"; }
case_user_link() {
  mkdir -m 1777 "$C/sticky"
  mkdir "$C/target"
  setpriv --reuid="$NOBODY" --regid="$NOBODY" --clear-groups ln -s "$C/target" "$C/sticky/case"
}
}

# A tree, folder or link a user could change, and what stands at the agent's lock.
group_cases() {
root_fixtures
echo "== as root: a tree, folder or link a user could change is refused; nothing changes, nothing of the user's runs"
while IFS='|' read -r what setup root uninstall_too; do
  find "$C" -mindepth 1 -delete
  rm -f "$MARKER"
  mkdir -m 0700 "$VICTIM"
  echo secret >"$VICTIM/file"
  chown -R "$NOBODY:$NOBODY" "$VICTIM"
  "case_$setup"
  before=$(snapshot)
  # The uninstall first: an installer that went ahead would put its own
  # Traylamp over the user's, and its uninstall would then run that one.
  runs=()
  [ "$uninstall_too" = yes ] && runs+=(uninstall)
  runs+=(install)
  for run in "${runs[@]}"; do
    set +e
    if [ "$run" = install ]; then
      install_into "$C/$root" >"$T/out" 2>&1
    else
      "$SRC/tools/install.sh" --uninstall --purge --root "$C/$root" >"$T/out" 2>&1
    fi
    rc=$?
    set -e
    [ "$rc" -eq 1 ] || fail "$what, $run: exit $rc, expected 1: $(cat "$T/out")"
    grep -q '^install.sh: refused: .*neither group nor others may write' "$T/out" \
      || fail "$what, $run: no clear refusal: $(cat "$T/out")"
    [ ! -e "$MARKER" ] || fail "$what, $run: the user's Traylamp ran as root"
    diff <(echo "$before") <(snapshot) || fail "$what, $run: the refused run changed something (above)"
  done
  [ "$(stat -c '%u %a' "$VICTIM")" = "$NOBODY 700" ] || fail "$what: the user's folder became $(stat -c '%U %a' "$VICTIM")"
done <<EOF
a tree a user made|user_tree|case|yes
a user's opt/ in a tree of root's|user_opt|case|yes
an opt/ others may write in a tree of root's|open_opt|case|yes
a data folder of a user's|user_data|case|yes
the agent's lock folder a user's|user_run|case|yes
var/lib a link to a user's private folder|link_var_lib|case|yes
opt/quorvane a link to a user's private folder|link_opt|case|yes
a registry file of a user's (names folders)|user_registry|case|no
a folder above the tree others may write, not sticky|open_above|open/case|yes
the root a user's link in a sticky folder|user_link|sticky/case|yes
EOF

echo "== as root: what stands where the agent's lock should be is neither followed, written through nor waited on"
while IFS='|' read -r what plant; do
  find "$C" -mindepth 1 -delete
  # A tree holding an install (from before manifests: its program).
  mkdir -p "$C/case/run/quorvane" "$C/case/opt/quorvane/agent"
  : >"$C/case/opt/quorvane/agent/wardkeep"
  echo keep >"$C/outside"
  eval "$plant"
  before=$(snapshot)
  set +e
  "$SRC/tools/install.sh" --uninstall --purge --root "$C/case" >"$T/out" 2>&1
  rc=$?
  set -e
  [ "$rc" -eq 1 ] || fail "$what at the lock: exit $rc, expected 1: $(cat "$T/out")"
  grep -qF "refused: $C/case/run/quorvane/wardkeep.lock is not a plain file" "$T/out" \
    || fail "$what at the lock: no clear refusal: $(cat "$T/out")"
  # The refusal comes with the turn taken: the turn's lock (kept by design) is all it made.
  diff <(echo "$before") <(snapshot | grep -v '/run/quorvane-install\.lock ') \
    || fail "$what at the lock: the refused run changed something (above)"
done <<'EOF'
a FIFO|mkfifo "$C/case/run/quorvane/wardkeep.lock"
a link to a file out of the tree|ln -s "$C/outside" "$C/case/run/quorvane/wardkeep.lock"
a link to nothing yet|ln -s "$C/made-through-the-link" "$C/case/run/quorvane/wardkeep.lock"
EOF
}

# A purge removes only what the install recorded.
group_recorded() {
root_fixtures
echo "== --uninstall --purge removes only what the install recorded: not through links, not by the registry file's names"
find "$C" -mindepth 1 -delete
rm -f "$MARKER"
# Below a sticky folder (like /tmp) the tree's folder of root's is taken.
mkdir -m 1777 "$C/sticky"
R3=$C/sticky/tree
install_into "$R3" >"$T/out" 2>&1 || { cat "$T/out"; fail "install below a sticky folder failed"; exit 1; }
# A link on the way to recorded parts: refused, nothing removed.
mkdir -p "$C/other/Quorvane/Talvo Agent"
echo keep >"$C/other/Quorvane/Talvo Agent/file"
mv "$R3/var/lib" "$C/lib-aside"
ln -s "$C/other" "$R3/var/lib"
before=$(snapshot)
set +e
"$SRC/tools/install.sh" --uninstall --purge --root "$R3" >"$T/out" 2>&1
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "--purge through var/lib a link: exit $rc: $(cat "$T/out")"
grep -qF "refused: $R3/var/lib is a link" "$T/out" || fail "--purge through var/lib a link: $(cat "$T/out")"
diff <(echo "$before") <(snapshot) || fail "the refused --purge changed something (above)"
rm "$R3/var/lib"
mv "$C/lib-aside" "$R3/var/lib"
# Links where recorded parts are and inside them, a Traylamp of the user's
# one of them leads to, folders of the tree the install did not make, and
# registry names for those and for folders out of the tree.
mkdir -m 0700 "$VICTIM"
plant_tray "$VICTIM"
chown -R "$NOBODY:$NOBODY" "$VICTIM"
mkdir "$C/outside"
echo keep >"$C/outside/file"
mkdir -p "$R3/var/lib/Keep/Me"
echo keep >"$R3/var/lib/Keep/Me/file"
sed -i -e 's|^"CompanyName"="Quorvane"|"CompanyName"=".."|' -e 's|^"ProductName"="Talvo Agent"|"ProductName"="../../../../outside"|' \
  -e 's|^"CompanyName"="Veltrix"|"CompanyName"="Keep"|' -e 's|^"ProductName"="Lucenta"|"ProductName"="Me"|' \
  "$R3/etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg"
grep -q '"CompanyName"="Keep"' "$R3/etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg" || fail "the registry file was not planted"
rm -rf "$R3/var/lib/Veltrix/Lucenta"
ln -s "$C/outside" "$R3/var/lib/Veltrix/Lucenta"
ln -s "$C/outside" "$R3/var/lib/Quorvane/Talvo Agent/Data/out"
mkdir -p "$R3/var/lib/Quorvane/Trailsift/Collection"
ln -s "$C/outside" "$R3/var/lib/Quorvane/Trailsift/Collection/AgentLogs"
rm -rf "$R3/opt/quorvane/agent"
ln -s "$VICTIM/opt/quorvane/agent" "$R3/opt/quorvane/agent"
"$SRC/tools/install.sh" --uninstall --purge --root "$R3" >"$T/out" 2>&1 || fail "--purge with planted links: $(cat "$T/out")"
[ ! -e "$MARKER" ] || fail "--purge ran the Traylamp a link led to"
[ "$(cat "$C/outside/file" 2>/dev/null)" = keep ] || fail "--purge removed a file outside the tree"
[ -x "$VICTIM/opt/quorvane/agent/Traylamp" ] || fail "--purge removed the user's files through a link"
[ "$(stat -c '%u %a' "$VICTIM")" = "$NOBODY 700" ] || fail "--purge changed the user's folder"
left=$(purge_left "$R3")
expected=$(printf '%s\n' ./var ./var/lib ./var/lib/Keep ./var/lib/Keep/Me ./var/lib/Keep/Me/file)
[ "$left" = "$expected" ] || fail "--purge with planted links left: $left"

echo "== a tree from before manifests: the registry file's names only when root's alone may write it"
# The layout an earlier installer made, its registry file a user's.
for d in opt/quorvane/agent "var/lib/Quorvane/Talvo Agent/Data" var/lib/Veltrix/Lucenta/Cfg run/quorvane \
         etc/quorvane/registry etc/systemd/system; do
  mkdir -p "$R3/$d"
done
touch "$R3/opt/quorvane/agent/wardkeep" "$R3/etc/systemd/system/wardkeep.service"
printf '[HKEY_LOCAL_MACHINE\\Software\\Quorvane\\Norvik]\n"CompanyName"="Keep"\n"ProductName"="Me"\n' \
  >"$R3/etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg"
chown "$NOBODY" "$R3/etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg"
"$SRC/tools/install.sh" --uninstall --purge --root "$R3" >"$T/out" 2>&1 || fail "--purge without a manifest: $(cat "$T/out")"
grep -q 'with the default names: not reading .*HKEY_LOCAL_MACHINE.reg (.* belongs to nobody' "$T/out" \
  || fail "--purge without a manifest does not say it took the default names: $(cat "$T/out")"
left=$(purge_left "$R3")
[ "$left" = "$expected" ] || fail "--purge without a manifest left: $left"
}

# Locks of earlier installs and the turn's lock, held or open to others.
group_held() {
echo "== as root: a user's lock on an earlier install's lock file holds up neither an install nor --uninstall --purge"
R4=$T/held
install_into "$R4" >"$T/out" 2>&1 || { cat "$T/out"; fail "install before the held lock failed"; exit 1; }
lock=$R4/etc/quorvane/.install.lock
while IFS='|' read -r run how; do
  # A removal of its own install each time (one of a tree holding none
  # changes nothing).
  if [ "$run" != install ] && [ ! -e "$R4/etc/quorvane/install-manifest" ]; then
    install_into "$R4" >"$T/out" 2>&1 || { cat "$T/out"; fail "install before $run failed"; continue; }
  fi
  # The lock file as an earlier install left it, readable by all.
  mkdir -p "$R4/etc/quorvane"
  rm -f "$lock"
  : >"$lock"
  chmod 0644 "$lock"
  # And the one of the install before this one's lock, root's.
  : >"$R4/etc/quorvane/install.lock"
  hold setpriv --reuid="$NOBODY" --regid="$NOBODY" --clear-groups flock "$how" -o "$lock" \
    || { fail "$run: nobody could not hold the lock $how: $(cat "$T/holder")"; continue; }
  set +e
  if [ "$run" = install ]; then
    timeout 600 "$SRC/tools/install.sh" --build "$BUILD" --root "$R4" >"$T/out" 2>&1
  else
    # shellcheck disable=SC2086
    timeout 600 "$SRC/tools/install.sh" $run --root "$R4" >"$T/out" 2>&1
  fi
  rc=$?
  set -e
  let_go
  [ "$rc" -eq 0 ] || fail "$run while nobody holds the lock $how: exit $rc, expected 0: $(cat "$T/out")"
  if [ "$run" = install ]; then
    grep -qxF "install.sh: installed into $R4" "$T/out" || fail "$run while nobody holds the lock $how: $(cat "$T/out")"
    [ "$(stat -c '%a %U' "$R4/run/quorvane-install.lock")" = "600 root" ] \
      || fail "$run: the lock is $(stat -c '%a %U' "$R4/run/quorvane-install.lock")"
    [ ! -e "$R4/etc/quorvane/install.lock" ] || fail "$run: the lock file of the install before is still there"
    [ ! -e "$lock" ] || fail "$run: the earlier install's lock file is still there"
  else
    left=$(purge_left "$R4")
    [ -z "$left" ] || fail "$run while nobody holds the lock $how left: $left"
  fi
done <<EOF
install|--shared
install|--exclusive
--uninstall --purge|--shared
--uninstall --purge|--exclusive
EOF

# A flock of nobody's on the turn's lock, through a descriptor root opened.
hold_as_nobody() {
  # shellcheck disable=SC2016 # perl's own variables
  setpriv --reuid="$NOBODY" --regid="$NOBODY" --clear-groups perl -e \
    'use Fcntl ":flock"; open(my $f, "<&=", 9) or die; flock($f, LOCK_EX) or die; $| = 1; print "$$\n"; sleep 600' \
    9<"$L4" >"$T/holder" &
  HOLDER=$!
  others+=("$HOLDER")
  wait_for_line "$T/holder" . "$HOLDER" || fail "nobody could not hold $L4"
}
echo "== as root: a turn's lock others may open, or that another user holds, is refused, never waited on"
L4=$R4/run/quorvane-install.lock
while IFS='|' read -r what setup said; do
  eval "$setup"
  set +e
  timeout 60 "$SRC/tools/install.sh" --uninstall --purge --root "$R4" >"$T/out" 2>&1
  rc=$?
  set -e
  if [ -n "$HOLDER" ]; then kill "$HOLDER" 2>/dev/null || :; wait "$HOLDER" 2>/dev/null || :; HOLDER=; fi
  chown root:root "$L4"
  chmod 0600 "$L4"
  [ "$rc" -eq 1 ] || fail "$what: exit $rc, expected 1: $(cat "$T/out")"
  grep -qF "$said" "$T/out" || fail "$what: not refused clearly: $(cat "$T/out")"
  if grep -q '; waiting for it$' "$T/out"; then fail "$what: it waited: $(cat "$T/out")"; fi
done <<EOF2
a lock others may open|chmod 0644 "\$L4"|install.sh: $L4 may be opened by others than root (root 644)
a lock of a user's|chown $NOBODY "\$L4"|install.sh: refused: $L4 belongs to nobody (uid $NOBODY), not to root
a lock a user holds on a descriptor root handed on|hold_as_nobody|holds $L4, which only root opens: not waiting for it
EOF2
}

# Agents started while a purge runs, from each moment of the removal a row
# names on: one about every 0.2 s while it runs (fewer while five of them
# run) and a few once it ended.
# Every third opens the lock file 2 s before it locks it (so that some
# open it before the removal takes it away and lock it once the removal
# ended), and every third is held up 0.1 s at each folder it makes on the
# way. Each unlinkat and rmdir of the removal is slowed by 0.1 s. Only
# the calls slowed stop under strace (seccomp), so the rest runs at speed.
group_race() {
echo "== as root: an agent started while --uninstall --purge runs does not outlive it"
if ! command -v strace >/dev/null; then
  echo "strace is missing: the removal cannot be slowed, and agents started during it are not tried"
  return 0
fi
R5=$T/race
L5=$R5/run/quorvane/wardkeep.lock
install_into "$R5" >"$T/out" 2>&1 || { cat "$T/out"; fail "install before the race failed"; exit 1; }
# Started from a copy, as the folder goes; /run as after a boot.
cp -a "$R5/opt/quorvane/agent" "$T/agent-copy"
rm -rf "$R5/run/quorvane"
cp -a "$R5" "$T/race-whole"
mapfile -t race_parts < <(present "$R5")
gone() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
held() { # file
  local ino
  ino=$(stat -c %i -- "$1" 2>/dev/null) || return 1
  grep -q "FLOCK .*:$ino " /proc/locks
}
# Until COMMAND succeeds or the removal has ended.
until_removal() { # command...
  while ! "$@"; do
    kill -0 "$remover" 2>/dev/null || return 0
    sleep 0.02
  done
}
# Agent N, as its unit runs it (umask 077), its pid in racer.N.pid.
start_agent() { # n
  local how=() asan=${ASAN_OPTIONS:-}
  case $(($1 % 3)) in
    1) how=(strace --seccomp-bpf -f -o /dev/null -e trace=flock -e inject=flock:delay_enter=2000000) ;;
    2) how=(strace --seccomp-bpf -f -o /dev/null -e trace=mkdir -e inject=mkdir:delay_exit=100000) ;;
  esac
  # LeakSanitizer cannot work under ptrace.
  [ ${#how[@]} -eq 0 ] || asan="${asan:+$asan:}detect_leaks=0"
  # shellcheck disable=SC2016 # the little shell's own $$ and $@
  (cd "$T" && umask 077 && exec "${how[@]}" sh -c 'echo "$$" >"$0"; exec "$@"' "$T/racer.$1.pid" \
    env -u NOTIFY_SOCKET ASAN_OPTIONS="$asan" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$T/no-bus" QUORVANE_ROOT="$R5" \
    "$T/agent-copy/wardkeep" --foreground-log) >/dev/null 2>"$T/racer.$1" &
  racers+=("$!")
  others+=("$!")
}
# The agent first: a tracer killed lets its agent go on. (A tracer that
# ended saw its agent end.)
end_racers() {
  local i
  for i in "${!racers[@]}"; do
    if kill -0 "${racers[i]}" 2>/dev/null; then kill -KILL "$(cat "$T/racer.$i.pid" 2>/dev/null)" 2>/dev/null || :; fi
    kill -KILL "${racers[i]}" 2>/dev/null || :
    wait "${racers[i]}" 2>/dev/null || :
  done
}
racers=()
trap 'end_racers; end_started' EXIT
while IFS='|' read -r what moment; do
  rm -rf "$R5" "$T"/racer.*
  cp -a "$T/race-whole" "$R5"
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace --seccomp-bpf -f -o /dev/null \
    -e trace=unlinkat,rmdir -e inject=unlinkat,rmdir:delay_enter=100000 \
    "$SRC/tools/install.sh" --uninstall --purge --root "$R5" >"$T/out" 2>&1 &
  remover=$!
  others+=("$remover")
  eval "$moment"
  racers=()
  while kill -0 "$remover" 2>/dev/null && [ ${#racers[@]} -lt 1000 ]; do
    # At most five at once (and the removal), so that on a busy machine
    # they do not crowd the removal out.
    if [ "$(jobs -rp | wc -l)" -le 5 ]; then start_agent ${#racers[@]}; fi
    sleep 0.2
  done
  rc=0
  wait "$remover" || rc=$?
  during=${#racers[@]}
  # And some once it ended.
  for _ in 1 2 3; do start_agent ${#racers[@]}; done
  # Each start either ended (BAD: how, when not as it should) or runs its
  # engine (RUNNING: the pids).
  running=()
  bad=()
  for i in "${!racers[@]}"; do
    wait_for_line "$T/racer.$i" '\[CServiceHost\] running' "${racers[i]}" || :
    if kill -0 "${racers[i]}" 2>/dev/null; then
      running+=("$(cat "$T/racer.$i.pid" 2>/dev/null)")
      continue
    fi
    erc=0
    wait "${racers[i]}" || erc=$?
    # 6: the lock held (or taken away); 4: no settings, or the folder went.
    if [ "$erc" -ne 6 ] && [ "$erc" -ne 4 ]; then bad+=("agent $i ended $erc: $(cat "$T/racer.$i")"); fi
    if grep -q '\[CServiceHost\]' "$T/racer.$i"; then bad+=("agent $i went past its lock: $(cat "$T/racer.$i")"); fi
  done
  echo "$what: $during agents started during the removal and 3 after it, ${#running[@]} running after it (exit $rc)"
  [ "$during" -gt 0 ] || fail "$what: no agent was started during the removal: $(cat "$T/out")"
  if grep -E '^(rm|rmdir|find|flock|stat): |: line [0-9]+: ' "$T/out"; then fail "$what: a raw line (above)"; fi
  if [ "$rc" -eq 0 ]; then
    [ ${#running[@]} -eq 0 ] || fail "$what: the removal said it was done while agents of the tree run: pids ${running[*]}: $(cat "$T/out")"
    [ ${#bad[@]} -eq 0 ] || fail "$what: $(printf '%s\n' "${bad[@]}")"
    grep -qxF "install.sh: uninstalled from $R5" "$T/out" || fail "$what: the removal did not say it was done: $(cat "$T/out")"
    left=$(purge_left "$R5")
    [ -z "$left" ] || fail "$what: the removal with agents starting left: $left"
  elif [ ${#running[@]} -eq 1 ] && grep -qF "refused: the agent of $R5 runs: wardkeep (pid ${running[0]}) holds $L5;" "$T/out"; then
    # One took the lock before the removal did: nothing was removed (the
    # agent made its run folder again).
    lost=$(comm -23 <(printf '%s\n' "${race_parts[@]}" | sort) <(present "$R5" | sort))
    [ -z "$lost" ] || fail "$what: the refused removal removed $lost"
  else
    fail "$what: the removal failed ($rc) with ${#running[@]} agents running (${running[*]}): $(cat "$T/out")"
  fi
  end_racers
done <<'EOF'
as it starts|:
once it holds the agent's lock|until_removal held "$L5"
once the registry is gone|until_removal gone "$R5/etc/quorvane/registry"
once the agent's lock is gone|until_removal held "$L5"; until_removal gone "$L5"
EOF
}

# The groups run side by side, each in a folder of its own below T (its
# files, its roots but R), its output into its log, printed in order once
# all have ended; a group that ended early (exit) counts as a failure.
CASE_GROUPS=(bad_input records first settings earlier turns_slowed turns_held)
CASE_GROUPS+=(no_install odd_names odd_units second_check)
if [ -n "$AS_ROOT" ]; then
  CASE_GROUPS+=(cases recorded held race)
else
  echo "not root: the checks of what root trusts are not run"
fi
# QV_INSTALL_GROUPS: only these groups (names as above, blank-separated),
# to repeat one by hand (QV_INSTALL_GROUPS=race).
if [ -n "${QV_INSTALL_GROUPS:-}" ]; then read -ra CASE_GROUPS <<<"$QV_INSTALL_GROUPS"; fi
for group in "${CASE_GROUPS[@]}"; do
  (
    T=$T/$group
    mkdir -m 0755 "$T"
    agent=
    others=()
    trap end_started EXIT
    "group_$group"
    echo "$FAILS" >"$T/fails"
  ) >"$T/$group.log" 2>&1 &
  group_pids+=("$!")
done
wait "${group_pids[@]}" || :
for group in "${CASE_GROUPS[@]}"; do
  cat "$T/$group.log"
  FAILS=$((FAILS + $(cat "$T/$group/fails" 2>/dev/null || echo 1)))
done
[ "$FAILS" -eq 0 ] || { echo "$FAILS failure(s)"; exit 1; }
echo "install checks passed"
