#!/usr/bin/env bash
# Installs the agent: every deliverable in <root>/opt/quorvane/agent/, the
# service unit, the registry values, the machine folders with their owner
# and mode, the install seed policy, the server's CA as a trust anchor, the
# production logging configuration, the tray's sealed configuration and its
# registered interface; or takes it away again.
#
#   tools/install.sh [--root DIR] [--server URL] [--ca FILE] [--build DIR]
#   tools/install.sh --uninstall [--root DIR] [--purge]
#
#   --root DIR    machine root (default "/"); anything else is a tree for
#                 QUORVANE_ROOT=DIR, whose unit is laid out but never given
#                 to systemd; an empty DIR is a usage error, never taken as
#                 the current folder
#   --server URL  the management server: written as UPDATE_PLC SERVER into
#                 <root>/etc/quorvane/install-policy.xml (replacing that file)
#   --ca FILE     PEM file of the CA that signed the server's certificate;
#                 its certificates (nothing else of the file) become
#                 <root>/opt/quorvane/agent/server-ca.pem
#   --build DIR   build folder to take the deliverables from (default
#                 build-rel); configured and built when it has none (by
#                 root only as $SUDO_USER or in a checkout of root's)
#   --uninstall   stops and disables the unit (root "/" only), removes the
#                 deliverables, the unit, the tmpfiles entry, the autostart
#                 entry and the tray's interface file; the data folders and
#                 <root>/etc/quorvane stay (it says where). While an agent
#                 of the root runs (holds <root>/run/quorvane/wardkeep.lock)
#                 it is refused, naming that process, with nothing removed;
#                 otherwise it holds that lock itself from its first step
#                 to its last (making the folder when /run lost it), so no
#                 agent starts meanwhile, and one that starts as the lock
#                 goes fails the removal, named
#   --purge       with --uninstall: removes those as well (it says which);
#                 <root>/run/quorvane-install.lock stays (see below). The
#                 registry goes while the agent's lock is held, before the
#                 lock: wardkeep reads it only once it holds its lock, so
#                 one that starts as the lock goes never runs and takes
#                 away what it made (the removal waits for one it sees)
#   A removal finding neither a manifest (see below) nor a program or the
#   registry file of an install made before manifests changes nothing, and
#   says so: folders, <root>/run/quorvane or a lock are no install.
#
# It needs /proc, /dev/fd (the kernel's view of the run's descriptors, a
# link to /proc/self/fd) and /dev/null (the null device, character device
# 1:3); a chroot made for an image may lack them or hold something else
# there. It looks at them before it touches anything, and where one is
# missing or something else it ends at once, having changed nothing,
# naming each and how to provide it (mount -t proc proc /proc), never
# taking another root than the one named.
#
# Running it again gives the same tree: files are replaced by rename (each
# written first at ".<name>.new" beside it, where whatever stands goes
# first, never followed), folders keep what they hold, registry names an
# administrator changed stay and a seed or anchor not given again is
# kept. Logs/logconfig.xml is replaced only while it is the file an install
# put there; the tray's sealed configuration is made only when there is
# none. A file of the tree it reads is read only when it is a plain file:
# anything else there (a link, a FIFO, a folder) is named, never read.
# Only the root "/" calls systemd. Two runs into one root, installs and
# removals alike, take turns (flock on <root>/run/quorvane-install.lock,
# a file only the tree's owner may open, so no other user can hold a run
# up), the turn taken before a run looks at what it will change; one that
# waits names the run it waits for, then checks and does its whole work on
# what that one left. TERM, HUP or INT end a run that waits at once, with
# nothing changed. A run killed anywhere (-9 too, or by a signal to its
# whole process group) lets go of its turn only once the programs it
# started end, and the next run finishes what it left: an install lays out
# the whole tree, a removal removes the rest (a purge killed once its
# manifest's folder went, by <root>/run/quorvane-install.rest). No run
# removes the lock or <root>/run: a purge leaves them (on a machine /run
# is a tmpfs, empty after a boot).
#
# Run as root it works only through folders of root's that neither group nor
# others may write, from "/" down to each part it writes, runs or removes (a
# sticky folder such as /tmp is taken above the tree); anything else is
# refused before a thing is changed or run. The install records what it
# made or owns in <root>/etc/quorvane/install-manifest (root's, 0600), and
# --uninstall removes only what that file lists; a folder listed to go
# when empty goes only so (or a link in its place: a file there is kept,
# named), and no line removes the turn's lock or <root>/run. A manifest or
# rest file that is not a plain file or holds a line of another form is
# refused, like a folder, before anything is made (one seen only once the
# run has its turn is refused naming what the run made: the tree's folder
# and those above it, <root>/run, the turn's lock).
# Exit: 0 done, 1 failed or refused, 2 usage or bad input.
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
QV_NAME=install.sh
# shellcheck source=tools/lib/demo-common.sh
. "$SRC/tools/lib/demo-common.sh"
ROOT=/
SERVER=
CA=
BUILD=$SRC/build-rel
BUILD_GIVEN=
UNINSTALL=
PURGE=
IS_ROOT=
if [ "$(id -u)" -eq 0 ]; then IS_ROOT=1; fi

COMPANY=Quorvane
PRODUCT="Talvo Agent"
# The tray's key; its values default to these in the tray as well.
TRAY_COMPANY=Veltrix
TRAY_PRODUCT=Lucenta
CORRIVON='HKLM\Software\Quorvane\Corrivon'
NORVIK='HKLM\Software\Quorvane\Norvik'
# The machine's registry store, below the root.
REGISTRY_FILE=etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg
# The tray's interface description (Traylamp -RegServer), below the root.
TRAY_INTERFACE=usr/share/dbus-1/interfaces/Wardline.SysTrayAppComm.xml
# The logging configuration every program reads in its log folder, and the
# copy of what was shipped beside the deliverables: the one in Logs/ is
# replaced only while it equals that copy.
LOGCONFIG=logconfig.xml
LOGCONFIG_SHIPPED=logconfig.default.xml
# The inspection program's single-instance lock: any user's copy opens it,
# and only root may make files in /run/quorvane.
INSPECTION_LOCK=Lookglass-E8E08FF4-F4BF-C04E-58F9-DA4260C856D1.lock
# The company folder the collector's default task file gathers into
# ($ALLUSERS_APPDATA_DIR/Quorvane/Trailsift/Collection), whatever the
# registry names.
COLLECTOR_COMPANY=Quorvane
# What the install made or owns, below the root (see "The manifest").
MANIFEST_FILE=etc/quorvane/install-manifest

usage() {
  echo "usage: tools/install.sh [--root DIR] [--server URL] [--ca FILE] [--build DIR]" >&2
  echo "       tools/install.sh --uninstall [--root DIR] [--purge]" >&2
  exit 2
}
fail() {
  echo "install.sh: $*" >&2
  exit 1
}
bad_input() {
  echo "install.sh: $*" >&2
  exit 2
}

parse_args() {
  while [ $# -gt 0 ]; do
    case "$1" in
      --root)
        [ $# -ge 2 ] || usage
        # An unset variable in a caller's script must never mean "here".
        [ -n "$2" ] || { echo "install.sh: --root: an empty root is not taken (the machine itself is /)" >&2; usage; }
        ROOT=$2
        shift 2 ;;
      --server) [ $# -ge 2 ] || usage; SERVER=$2; shift 2 ;;
      --ca) [ $# -ge 2 ] || usage; CA=$2; shift 2 ;;
      --build) [ $# -ge 2 ] || usage; BUILD=$2; BUILD_GIVEN=1; shift 2 ;;
      --uninstall) UNINSTALL=1; shift ;;
      --purge) PURGE=1; shift ;;
      -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
      *) echo "install.sh: unknown argument: $1" >&2; usage ;;
    esac
  done
  if [ -n "$UNINSTALL" ]; then
    if [ -n "$SERVER$CA$BUILD_GIVEN" ]; then
      echo "install.sh: --uninstall takes only --root and --purge" >&2
      usage
    fi
  elif [ -n "$PURGE" ]; then
    echo "install.sh: --purge goes with --uninstall" >&2
    usage
  fi
  return 0
}

# ---- What root trusts ----
# Run as root, the installer acts only through folders no other user can
# change. From "/" down to every part it writes, runs or removes, each
# folder must be a real folder (not a link) of root's that neither group
# nor others may write (write given to a named user or group by an ACL shows
# as group write in the mode). Once that holds for every folder from "/"
# down to a part, no other user can rename, replace or add an entry on the
# way, so the path cannot change between the check and the use: that is why
# checking the names once (each folder's result is kept in TRUSTED) is
# enough and no walk by descriptor is needed here.
# The one exception is a folder above the tree (never the tree's own folder
# or one in it) that others may write but that has the sticky bit, like
# /tmp: there no user can rename or remove an entry of root's, so with the
# entry below it root's the path holds just as well.
# A folder the installer makes it makes one component at a time (mkdir
# without -p), which fails on any entry already there, a link included;
# what is there is then checked, so an entry a user planted first is
# refused, never used. Anything refused ends the run with exit 1; before
# the install or removal begins, every folder it will use that exists is
# checked, and so are the records of earlier runs it takes on (the
# manifest, the rest file: refuse_record), by check_tree and plan_removal,
# once before the run's turn is taken
# (refuse_early), so a refusal changes and runs nothing, and again with the
# turn taken, when a refusal leaves at most the tree's folders an install
# made for it, <root>/run and the turn's lock, and names what it made.
# Run as another user, the installer works in that user's own tree, and
# none of this applies.
declare -A TRUSTED=()  # path -> "<mode in hex> <group id>" once checked
# Why the last check failed.
WHY=

owner_name() { # uid
  local name
  if name=$(id -nu -- "$1" 2>/dev/null); then printf '%s (uid %s)' "$name" "$1"; else printf 'uid %s' "$1"; fi
}

# Whether PATH, a folder lying strictly above the tree, may be a sticky one.
above_tree() { # path
  [ -n "$ROOT" ] && [ "$1" != "$ROOT" ] && [[ "$ROOT" == "${1%/}/"* ]]
}

# One folder by its mode and owner (not those above it); sets WHY when not.
folder_ok() { # path mode uid sticky-allowed
  local type=$(($2 & 8#170000))
  if [ "$type" -eq $((8#120000)) ]; then WHY="$1 is a link"; return 1; fi
  if [ "$type" -ne $((8#040000)) ]; then WHY="$1 is not a folder"; return 1; fi
  if [ "$3" -ne 0 ]; then WHY="$1 belongs to $(owner_name "$3"), not to root"; return 1; fi
  if (($2 & 8#022)) && ! { [ -n "$4" ] && (($2 & 8#1000)); }; then
    WHY=$(printf '%s may be written by others than root (mode %04o)' "$1" $(($2 & 8#7777)))
    return 1
  fi
  return 0
}

parent_of() { # path
  local parent=${1%/*}
  printf '%s' "${parent:-/}"
}

# 0: PATH (absolute, without "." or "..") and every folder above it are
# folders root trusts (above); 1: one of them is missing; 2: one is not
# trusted (WHY says which and why). Always 0 when not run as root.
trusted() { # path
  [ -n "$IS_ROOT" ] || return 0
  local path=$1 parent info hex uid gid sticky=
  if [ -n "${TRUSTED[$path]:-}" ]; then return 0; fi
  if [ "$path" != / ]; then
    parent=${path%/*}
    trusted "${parent:-/}" || return
  fi
  if [ -n "${STATS[$path]:-}" ]; then
    info=${STATS[$path]}
    [ "$info" != - ] || return 1
  else
    info=$(stat -c '%f %u %g' -- "$path" 2>/dev/null) || return 1
  fi
  read -r hex uid gid <<<"$info"
  if above_tree "$path"; then sticky=1; fi
  folder_ok "$path" $((16#$hex)) "$uid" "$sticky" || return 2
  TRUSTED[$path]="$hex $gid"
}

# STATS: what one stat gave for many folders at once (prime_stats), path
# -> "<mode in hex> <uid> <gid>", "-" when missing; trusted takes it in
# place of a stat of its own. Only while a check runs that makes nothing
# (check_folders, plan_removal), which forgets it at its end: each program
# started costs more than the check itself. What that check found missing
# stays in MISSING, only for new_dir to go straight to its mkdir (which
# fails on anything there, and what is there is checked then).
declare -A STATS=() MISSING=()
prime_stats() { # path...
  [ -n "$IS_ROOT" ] || return 0
  local p q out line rest
  local -A want=()
  for p in "$@"; do
    [[ "$p" == /* && "$p" != *$'\n'* ]] || continue
    q=$p
    while [ -z "${want[$q]:-}" ] && [ -z "${TRUSTED[$q]:-}" ] && [ -z "${STATS[$q]:-}" ]; do
      want[$q]=1
      [ "$q" != / ] || break
      q=${q%/*}
      q=${q:-/}
    done
  done
  [ ${#want[@]} -gt 0 ] || return 0
  out=$(stat -c '%f %u %g %n' -- "${!want[@]}" 2>/dev/null) || :
  for p in "${!want[@]}"; do STATS[$p]=-; done
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    rest=${line#* * * }
    [ -n "${want[$rest]:-}" ] || continue
    STATS[$rest]=${line%" $rest"}
  done <<<"$out"
}

# The run ends here, refused (exit 1); before the run's work begins, with
# what it made so far, if anything.
refuse() {
  local made=
  if [ -z "$WORK_BEGUN" ] && [ $((${#ROOT_MADE[@]} + ${#TURN_MADE[@]})) -gt 0 ]; then made=" $(unchanged)"; fi
  echo "install.sh: refused: $WHY. Run as root, tools/install.sh works only through folders of root's that neither group nor others may write, from / down to what it changes (a sticky folder such as /tmp only above the tree)$made" >&2
  exit 1
}

# What a refusal before the run's work begins (WORK_BEGUN) leaves changed:
# the tree's own folders an install made for it (ROOT_MADE), <root>/run
# and the turn's lock, when this run made them (TURN_MADE), and nothing
# else.
ROOT_MADE=()
TURN_MADE=()
WORK_BEGUN=
unchanged() {
  local said=
  if [ ${#ROOT_MADE[@]} -gt 0 ]; then said="$(joined "${ROOT_MADE[@]}"), made for the root"; fi
  if [ ${#TURN_MADE[@]} -gt 0 ]; then
    said+="${said:+, and }$(joined "${TURN_MADE[@]}"), made for runs to take turns on"
  fi
  printf '(nothing was changed%s)' "${said:+ but for $said}"
}
joined() { # item...
  local out=$1 item
  shift
  for item in "$@"; do out+=", $item"; done
  printf '%s' "$out"
}

# The run ends here, refused (exit 1), on a record of an earlier run (the
# manifest, the rest file) that it cannot take as it is.
refuse_record() { # why
  echo "install.sh: refused: $* $(unchanged)" >&2
  exit 1
}

# As trusted, but a folder that is not trusted ends the run.
need() { # path
  local rc=0
  trusted "$1" || rc=$?
  [ "$rc" -ne 2 ] || refuse
  return "$rc"
}

# 0: FILE is a plain file (not a link) of root's that neither group nor
# others may write, in folders root trusts; 1: it or a folder is missing;
# 2: not so (WHY). Always 0 when not run as root.
trusted_file() { # path
  [ -n "$IS_ROOT" ] || return 0
  local info hex uid mode parent=${1%/*}
  trusted "${parent:-/}" || return
  info=$(stat -c '%f %u' -- "$1" 2>/dev/null) || return 1
  read -r hex uid <<<"$info"
  mode=$((16#$hex))
  if [ $((mode & 8#170000)) -ne $((8#100000)) ]; then WHY="$1 is not a plain file"; return 2; fi
  if [ "$uid" -ne 0 ]; then WHY="$1 belongs to $(owner_name "$uid"), not to root"; return 2; fi
  if ((mode & 8#022)); then
    WHY=$(printf '%s may be written by others than root (mode %04o)' "$1" $((mode & 8#7777)))
    return 2
  fi
  return 0
}

# The root's text: no quoting or specifier characters (the tree's unit
# names it).
check_root_text() { # path
  [[ "$1" =~ [\"\\%[:cntrl:]] ]] && bad_input "--root: \", \\, % and control characters are not taken: $1"
  return 0
}

# The parts of a path between its "/"s (empty ones included, but for one
# after a last "/"), into the caller's array. Bash alone: nothing it could
# fail on (a process substitution needs /dev/fd) ever splits a path into
# fewer parts.
# shellcheck disable=SC2034 # split_into is the caller's array
split_path() { # array-name path
  local -n split_into=$1
  local rest=$2
  split_into=()
  while [[ "$rest" == */* ]]; do
    split_into+=("${rest%%/*}")
    rest=${rest#*/}
  done
  if [ -n "$rest" ]; then split_into+=("$rest"); fi
}

# RESOLVED: the absolute path PATH with "." and ".." taken away and each
# link on the way replaced by what it names (what realpath -m gives). Run as
# root, each folder passed through is checked as above (a sticky one is
# taken here, the check of the tree refuses it where it may not be), and a
# link is followed only when it is root's, inside folders so checked: a
# link of a user's is refused, never followed. Missing parts are taken as
# they are written.
RESOLVED=
resolve_root() { # absolute-path
  local cur=/ next c info hex uid mode links=0 target
  local -a todo more
  if [ -z "$IS_ROOT" ]; then
    RESOLVED=$(realpath -m -- "$1")
    return 0
  fi
  info=$(stat -c '%f %u' -- /)
  read -r hex uid <<<"$info"
  folder_ok / $((16#$hex)) "$uid" "" || refuse
  split_path todo "$1"
  while [ ${#todo[@]} -gt 0 ]; do
    c=${todo[0]}
    todo=("${todo[@]:1}")
    case "$c" in
      ''|.) continue ;;
      ..) cur=$(parent_of "$cur"); continue ;;
    esac
    next=${cur%/}/$c
    if ! info=$(stat -c '%f %u' -- "$next" 2>/dev/null); then
      cur=$next
      continue
    fi
    read -r hex uid <<<"$info"
    mode=$((16#$hex))
    if [ $((mode & 8#170000)) -eq $((8#120000)) ]; then
      if [ "$uid" -ne 0 ]; then WHY="$next is a link of $(owner_name "$uid")"; refuse; fi
      links=$((links + 1))
      [ "$links" -le 40 ] || bad_input "--root: too many links in $1"
      target=$(readlink -- "$next")
      [[ "$target" == /* ]] && cur=/
      split_path more "$target"
      todo=("${more[@]}" "${todo[@]}")
    else
      folder_ok "$next" "$mode" "$uid" 1 || refuse
      cur=$next
    fi
  done
  RESOLVED=$cur
}

# What the run needs of the system it runs on, looked at before anything
# else and only looked at (no redirection, nothing opened, made or
# followed for writing): /proc (runs take turns through /proc/locks);
# /dev/fd, the kernel's view of the run's own descriptors (a link to
# /proc/self/fd), through which the turn's lock is taken; and /dev/null,
# which runs write into, only as the null device (character device 1:3):
# a file or a link there would be emptied. A chroot made for an image
# often lacks them or has something else in their place; the run then ends
# at once, having touched nothing, naming all of it.
check_system() {
  local wrong=() what w proc=1
  if [ ! -r /proc/locks ] || [ ! -d /proc/self/fd ]; then
    proc=
    wrong+=("/proc is not mounted here (no /proc/locks, no /proc/self/fd), and runs into a root take turns through it: mount it (mount -t proc proc /proc)")
  fi
  if ! what=$(stat -c '%F' -- /dev/fd 2>&1); then
    wrong+=("there is no /dev/fd (ln -s /proc/self/fd /dev/fd)")
  elif [ -n "$proc" ] && [ /dev/fd/ -ef /proc/self/fd/ ]; then
    :
  elif [ -z "$proc" ] && [ "$what" = "symbolic link" ] && [[ "$(readlink -- /dev/fd)" =~ ^/proc/self/fd/?$ ]]; then
    : # the link a mounted /proc makes work
  else
    wrong+=("/dev/fd is $(entry_text /dev/fd "$what"), not the kernel's view of the run's descriptors (move it aside; ln -s /proc/self/fd /dev/fd)")
  fi
  if ! what=$(stat -c '%F %t:%T' -- /dev/null 2>&1); then
    wrong+=("there is no /dev/null (mknod -m 666 /dev/null c 1 3, or mount -t devtmpfs devtmpfs /dev)")
  elif [ "$what" != "character special file 1:3" ]; then
    wrong+=("/dev/null is $(entry_text /dev/null "$what"), not the null device, character device 1:3 (move it aside; mknod -m 666 /dev/null c 1 3)")
  fi
  [ ${#wrong[@]} -gt 0 ] || return 0
  what=
  for w in "${wrong[@]}"; do what+="$w; "; done
  fail "${what}then run this again; nothing was changed"
}

# What stat's "%F[ major:minor]" found at PATH, in words.
entry_text() { # path stat-text
  case "$2" in
    "symbolic link"*) printf 'a link to %s' "$(readlink -- "$1")" ;;
    "character special file "*) printf 'the character device %s' "${2##* }" ;;
    "block special file "*) printf 'the block device %s' "${2##* }" ;;
    "regular empty file"*) printf 'an empty file' ;;
    "regular file"*) printf 'a file of %s bytes' "$(stat -c %s -- "$1")" ;;
    directory*) printf 'a folder' ;;
    *) printf 'a %s' "${2% *:*}" ;;
  esac
}

# The root as an absolute path without a trailing "/" ("" for "/").
settle_root() {
  case "$ROOT" in /*) ;; *) ROOT=$PWD/$ROOT ;; esac
  check_root_text "$ROOT"
  if [ -z "$IS_ROOT" ] && [ "$(realpath -m -- "$ROOT")" = / ]; then
    fail "changing / needs root (run it with sudo)"
  fi
  resolve_root "$ROOT"
  # Worked out twice, by the walk above and by realpath: a root the two do
  # not agree on is never taken (least of all "/" for a tree).
  if [ "$RESOLVED" != "$(realpath -m -- "$ROOT" 2>/dev/null)" ]; then
    fail "cannot work out the root $ROOT (the walk gave ${RESOLVED:-nothing}, realpath $(realpath -m -- "$ROOT" 2>&1 || :)); nothing was changed"
  fi
  ROOT=$RESOLVED
  [ "$ROOT" = / ] && ROOT=
  check_root_text "$ROOT"
  if [ -z "$IS_ROOT" ]; then
    echo "install.sh: not root: the tree belongs to $(id -un); the agent trusts only root's seed and anchor" >&2
  fi
  return 0
}

check_server() {
  [ -z "$SERVER" ] && return 0
  local scheme authority
  if [[ "$SERVER" =~ [[:space:][:cntrl:]] ]] || ! [[ "$SERVER" =~ ^(https?)://([^/?#]+)(.*)$ ]]; then
    bad_input "--server: not an http(s) URL: $SERVER"
  fi
  scheme=${BASH_REMATCH[1]}
  authority=${BASH_REMATCH[2]}
  # "user@host": a credential in clear in the seed, and a host that is not
  # the one it seems to be.
  [[ "$authority" == *@* ]] && bad_input "--server: no user or password in the URL: $SERVER"
  # The agent refuses plain http to anything but this machine.
  if [ "$scheme" = http ] && ! [[ "$authority" =~ ^127\.0\.0\.1(:[0-9]+)?$ ]]; then
    bad_input "--server: plain http is refused by the agent except to 127.0.0.1: $SERVER"
  fi
  return 0
}

# The certificates of the CA file, nothing else (a key in it stays behind).
CA_PEM=
check_ca() {
  [ -z "$CA" ] && return 0
  if [ ! -f "$CA" ] || [ ! -r "$CA" ]; then bad_input "--ca: cannot read $CA"; fi
  CA_PEM=$(awk '/^-----BEGIN CERTIFICATE-----/{keep=1} keep{print} /^-----END CERTIFICATE-----/{keep=0}' "$CA")
  [ -n "$CA_PEM" ] || bad_input "--ca: no PEM certificate in $CA"
  openssl x509 -noout <<<"$CA_PEM" 2>/dev/null || bad_input "--ca: the certificate in $CA does not parse"
}

build_if_missing() {
  if [ -f "$BUILD/CMakeCache.txt" ] && [ -x "$BUILD/bin/qvregset" ] && [ -x "$BUILD/bin/wardkeep" ]; then
    qv_warn_if_stale "$BUILD"
  else
    qv_build "$BUILD" qv_agent
  fi
}

# A name stored in the machine's registry file, read as text (no build is
# needed to take the agent away), or DEFAULT when there is none. Only a
# plain folder name is given. Read only from a file check_tree or
# removal_names found trusted, and only when it is a plain file.
stored_name() { # key value-name default
  local v
  if odd_file "$ROOT/$REGISTRY_FILE"; then
    printf '%s' "$3"
    return 0
  fi
  v=$(KEY=${1#HKLM\\} NAME=$2 awk '
    BEGIN { want = "[hkey_local_machine\\" tolower(ENVIRON["KEY"]) "]"; prefix = "\"" ENVIRON["NAME"] "\"=\"" }
    { sub(/[ \t\r]+$/, "") }
    /^\[/ { inside = (tolower($0) == want); next }
    inside && index($0, prefix) == 1 && substr($0, length($0)) == "\"" {
      print substr($0, length(prefix) + 1, length($0) - length(prefix) - 1); exit
    }' "$ROOT/$REGISTRY_FILE" 2>/dev/null) || v=
  case "$v" in
    ''|.|..|*/*|*\\*|*\"*|*[[:cntrl:]]*) printf '%s' "$3" ;;
    *) printf '%s' "$v" ;;
  esac
}

# NAMES: the four folder names (company, product, tray company, tray
# product) from the registry file, or the defaults where it names none.
NAMES=()
names_from_registry() {
  NAMES=("$(stored_name "$CORRIVON" CompanyName "$COMPANY")" "$(stored_name "$CORRIVON" ProductName "$PRODUCT")"
         "$(stored_name "$NORVIK" CompanyName "$TRAY_COMPANY")" "$(stored_name "$NORVIK" ProductName "$TRAY_PRODUCT")")
}

# Before an install changes or runs anything: every folder it may write in
# that is there already (the tree, the folders above it, and below it those
# of the layout, the data folders by the names the registry file holds)
# must be trusted, and so must the registry file, whose names make folders;
# the records of earlier runs it takes on (the manifest, the rest file)
# must be ones it can take.
check_tree() {
  if [ -n "$IS_ROOT" ]; then check_folders; fi
  # Its names make folders, and qvregset writes it: only a plain file (run
  # as root, check_folders refused anything else already).
  if odd_file "$ROOT/$REGISTRY_FILE"; then
    refuse_record "$ROOT/$REGISTRY_FILE is $ODD, not the registry file an install writes: look at it, and remove it"
  fi
  # Read only to be checked: what they hold is taken once the manifest is
  # opened.
  ( if manifest_there; then load_manifest; fi
    load_rest ) || exit
}

check_folders() {
  local d reg=$ROOT/$REGISTRY_FILE base tray rc=0
  local -a layout=(etc etc/quorvane etc/quorvane/registry etc/systemd etc/systemd/system etc/xdg etc/xdg/autostart
                   etc/tmpfiles.d opt opt/quorvane opt/quorvane/agent opt/quorvane/agent/SystemTrayIcons
                   var var/lib run run/quorvane usr usr/share usr/share/dbus-1 usr/share/dbus-1/interfaces)
  prime_stats "${layout[@]/#/$ROOT/}"
  need "${ROOT:-/}" || :
  for d in "${layout[@]}"; do
    need "$ROOT/$d" || :
  done
  if [ -e "$reg" ] || [ -L "$reg" ]; then
    trusted_file "$reg" || rc=$?
    [ "$rc" -ne 2 ] || refuse
  fi
  names_from_registry
  base=$ROOT/var/lib/${NAMES[0]}/${NAMES[1]}
  tray=$ROOT/var/lib/${NAMES[2]}/${NAMES[3]}
  local -a data=("$base" "$base/Logs" "$base/Data" "$base/Policies" "$base/__download" "$base/Staging"
                 "$base/Cfg" "$base/Cfg/BgJobs" "$tray" "$tray/Cfg" "$tray/cfg")
  prime_stats "${data[@]}"
  for d in "${data[@]}"; do
    need "$d" || :
  done
  for d in "${!STATS[@]}"; do
    if [ "${STATS[$d]}" = - ]; then MISSING[$d]=1; fi
  done
  STATS=()
  return 0
}

# ---- The manifest ----
# <root>/etc/quorvane/install-manifest, root's, 0600: what the install made
# or owns below the root, one entry a line, "<when> <kind> <path below the
# root>", in the order the install made them. --uninstall removes the
# "uninstall" entries, with --purge every entry; kind "file" is a file,
# "tree" a folder with all it holds, "empty" a folder removed only while it
# is empty (a folder above ours that the install made, or a company
# folder). It grows at each install (an entry is written before
# the install goes on) and is replaced by rename, so it is never half
# written. A removal takes the manifest (and the folders holding it) away
# last of all: one killed on its way leaves it for the next run.
MANIFEST_HEADER='# tools/install.sh: what the install made or owns below its root, one line
# each: "<when> <kind> <path below the root>". --uninstall removes the
# "uninstall" lines, --uninstall --purge every line: "file" a file, "tree" a
# folder and all it holds, "empty" a folder only while it is empty. A link
# where one of these should be is removed as a link, never followed.'
declare -A RECORDED=()
ENTRIES=()
MANIFEST_OPEN=

# A manifest line: a known when and kind, and a path that stays below the
# root (relative, no empty, "." or ".." part, no control character).
valid_entry() { # line
  [[ "$1" =~ ^(uninstall|purge)\ (file|tree|empty)\ (.+)$ ]] || return 1
  local rel=${BASH_REMATCH[3]}
  [[ "$rel" != /* && "$rel" != */ && "$rel" != *//* && "/$rel/" != */./* && "/$rel/" != */../* ]] \
    && ! [[ "$rel" =~ [[:cntrl:]] ]]
}

add_entry() { # line
  if [ -n "${RECORDED[$1]:-}" ]; then return 1; fi
  RECORDED[$1]=1
  ENTRIES+=("$1")
}

# The name a file is written under before it is renamed into place:
# ".<name>.new" beside it, in the same folder (that rename is atomic);
# TEMP: that name.
TEMP=
temp_name() { # file
  TEMP=${1%/*}/.${1##*/}.new
}

# Whatever stands at a temporary name (one a killed run left, or anything
# else: a link, a folder, a FIFO) goes before the name is written, never
# followed: rm takes a link as a link and walks a folder by descriptor,
# on this file system only. The name is then made anew (O_EXCL), so
# nothing written there lands elsewhere.
clear_temp() { # path
  [ -e "$1" ] || [ -L "$1" ] || return 0
  rm -rf --one-file-system -- "$1" 2>/dev/null || :
  if [ -e "$1" ] || [ -L "$1" ]; then fail "cannot remove $1, which stands where a file is written before it goes into place"; fi
}

# ODD: what stands at PATH when it is there but not a plain file (a link
# is one, whatever it leads to); 0 then, 1 for a plain file or nothing.
# A file the run reads is read only when it is plain: a FIFO would hold
# the run (and its turn) up, a link would lead the read elsewhere.
ODD=
odd_file() { # path
  ODD=
  if [ -L "$1" ]; then
    ODD="a link"
  elif [ -d "$1" ]; then
    ODD="a folder"
  elif [ -e "$1" ] && [ ! -f "$1" ]; then
    ODD="neither a file nor a folder (a FIFO, a socket or a device)"
  fi
  [ -n "$ODD" ]
}

# A file put in place by rename, with nothing but a file to replace: a
# folder there is refused (rename would fail, mv would move the file into
# it), a link is replaced, never followed.
rename_into_place() { # temp file
  if [ -d "$2" ] && [ ! -L "$2" ]; then
    rm -f -- "$1"
    fail "cannot put $2 in place: it is a folder, where the install puts a file; look at it, and remove it"
  fi
  mv -fT -- "$1" "$2"
}

# FILE with TEXT, written beside it (0600 from its start) and renamed into
# place, so it is never half written. The umask is the run's own (022,
# set in main) again afterwards.
write_private() { # file text
  local tmp rc=0
  temp_name "$1"
  tmp=$TEMP
  clear_temp "$tmp"
  umask 077
  (set -C && printf '%s' "$2" >"$tmp") 2>/dev/null || rc=$?
  umask 022
  [ "$rc" -eq 0 ] || fail "cannot write $tmp"
  rename_into_place "$tmp" "$1"
}

save_manifest() {
  local text
  printf -v text '%s\n' "$MANIFEST_HEADER" "${ENTRIES[@]}"
  write_private "$ROOT/$MANIFEST_FILE" "$text"
}

# Records a part the install made or owns (PATH absolute, below the root).
record() { # when kind path
  add_entry "$1 $2 ${3#"$ROOT/"}" || return 0
  if [ -n "$MANIFEST_OPEN" ]; then save_manifest; fi
}

# The manifest's entries into ENTRIES; a line of another form ends the run.
load_manifest() {
  local line n=0 file=$ROOT/$MANIFEST_FILE
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    case "$line" in ''|'#'*) continue ;; esac
    valid_entry "$line" || refuse_record "$file, line $n: not an entry of an install manifest: $line"
    add_entry "$line" || :
  done <"$file"
}

# 0 when the manifest is there (checked), 1 when it is not; anything but
# a plain file in its place ends the run, refused.
manifest_there() {
  local file=$ROOT/$MANIFEST_FILE rc=0
  [ -e "$file" ] || [ -L "$file" ] || return 1
  if [ -L "$file" ] || [ ! -f "$file" ]; then
    refuse_record "$file is not a plain file, as a manifest an install writes is: look at it, and remove it"
  fi
  trusted_file "$file" || rc=$?
  [ "$rc" -ne 2 ] || refuse
  return 0
}

# <root>/run/quorvane-install.rest: what a purge still has to remove once
# the manifest went (the manifest's folder and the empty folders above it,
# as manifest lines), written just before that folder is emptied and
# removed once they are gone. It lies beside the turn's lock, which no run removes: a purge
# killed in between leaves it, and the next run finishes by it (a removal
# removes those folders, an install records them in its new manifest as
# its own).
REST_FILE=run/quorvane-install.rest
REST=()

# The rest file's lines into REST when it is there (checked); anything else
# in its place, or a line of another form, ends the run, refused.
load_rest() {
  local file=$ROOT/$REST_FILE line n=0 rc=0
  REST=()
  need "$ROOT/run" || return 0
  [ -e "$file" ] || [ -L "$file" ] || return 0
  if odd_file "$file"; then
    refuse_record "$file is $ODD, not the file a purge leaves there: look at it, and remove it"
  fi
  trusted_file "$file" || rc=$?
  [ "$rc" -ne 2 ] || refuse
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    if ! [[ "$line" == "uninstall empty "* ]] || ! valid_entry "$line"; then
      refuse_record "$file, line $n: not a folder a removal left: $line"
    fi
    REST+=("$line")
  done <"$file"
}

save_rest() { # path...
  local path text=
  for path in "$@"; do text+="uninstall empty ${path#"$ROOT/"}"$'\n'; done
  write_private "$ROOT/$REST_FILE" "$text"
}

# What an install made before there were manifests, in the order it made
# it: its fixed layout with the names given; in a tree, the folders above
# ours as well (it removed those when empty).
LEGACY_ABOVE=(etc etc/systemd etc/systemd/system etc/xdg etc/xdg/autostart opt var var/lib run
              usr usr/share usr/share/dbus-1 usr/share/dbus-1/interfaces)
legacy_entries() { # company product tray-company tray-product
  local d
  if [ -n "$ROOT" ]; then
    for d in "${LEGACY_ABOVE[@]}"; do printf 'uninstall empty %s\n' "$d"; done
  fi
  printf '%s\n' "purge tree etc/quorvane" "uninstall empty opt/quorvane" "uninstall tree opt/quorvane/agent" \
    "uninstall file etc/systemd/system/wardkeep.service" "uninstall file etc/xdg/autostart/quorvane-traylamp.desktop" \
    "purge empty var/lib/$1" "purge tree var/lib/$1/$2" "purge empty var/lib/$3" "purge tree var/lib/$3/$4" \
    "purge tree run/quorvane" "uninstall file $TRAY_INTERFACE" \
    "purge empty var/lib/$COLLECTOR_COMPANY" "purge tree var/lib/$COLLECTOR_COMPANY/Trailsift"
  if [ -z "$ROOT" ]; then echo "uninstall file etc/tmpfiles.d/quorvane.conf"; fi
}

# The manifest, once its folder is made and locked: read when there is one;
# a tree an earlier install made without one (a program of its or its
# registry file is there: legacy_install_there) starts with what that
# install made; then the entries
# recorded so far are added.
open_manifest() {
  local pending=("${ENTRIES[@]}") line added=
  ENTRIES=()
  RECORDED=()
  if manifest_there; then
    load_manifest
  else
    added=1
    if legacy_install_there; then
      names_from_registry
      while IFS= read -r line; do add_entry "$line" || :; done < <(legacy_entries "${NAMES[@]}")
      echo "install.sh: ${ROOT:-/} holds an install made before install manifests: its layout is recorded in $ROOT/$MANIFEST_FILE"
    fi
  fi
  # Folders above ours that a purge killed on its way left: an earlier
  # install made them, so this one owns them (but for one it records
  # otherwise, the manifest's own folder).
  load_rest
  for line in "${REST[@]}"; do
    if ! recorded_path "${line#* * }" "${pending[@]}" && add_entry "$line"; then added=1; fi
  done
  for line in "${pending[@]}"; do
    if add_entry "$line"; then added=1; fi
  done
  MANIFEST_OPEN=1
  if [ -n "$added" ]; then save_manifest; fi
  if [ ${#REST[@]} -gt 0 ]; then rm -f -- "$ROOT/$REST_FILE"; fi
}

# 0 when REL is the path of one of ENTRIES or of a line given.
recorded_path() { # rel line...
  local rel=$1 line
  shift
  for line in "${ENTRIES[@]}" "$@"; do [ "${line#* * }" != "$rel" ] || return 0; done
  return 1
}

# ---- Folders and files ----
# OWNER_ARGS: root's for root, the caller's otherwise.
OWNER_ARGS=()
set_owner() {
  if [ -n "$IS_ROOT" ]; then OWNER_ARGS=(-o root -g root); fi
}

# A folder, made when missing: one component (mkdir, no -p) in a folder
# checked first; mkdir fails on any entry there, a link included, and what
# is there afterwards must pass the check. MADE: set when this made it.
MADE=
new_dir() { # path mode
  MADE=
  if [ -z "$IS_ROOT" ]; then
    [ ! -d "$1" ] || return 0
    if mkdir -m "$2" -- "$1" 2>"$WORK/mkdir.err"; then MADE=1; fi
    [ -d "$1" ] || fail "cannot make $1: $(cat "$WORK/mkdir.err")"
    return 0
  fi
  local parent=${1%/*}
  parent=${parent:-/}
  if [ -n "${MISSING[$1]:-}" ]; then
    unset 'MISSING[$1]'
  elif need "$1"; then
    return 0
  fi
  need "$parent" || fail "cannot make $1: $parent is missing"
  if mkdir -m "$2" -- "$1" 2>"$WORK/mkdir.err"; then MADE=1; fi
  unset 'STATS[$1]'
  need "$1" || fail "cannot make $1: $(cat "$WORK/mkdir.err")"
}

# A folder of ours: made when missing, its owner and mode set every time,
# and only once it is checked (a folder of someone else's is refused, never
# taken over).
own_dir() { # path mode
  local hex gid
  new_dir "$1" "$2"
  if [ -z "$IS_ROOT" ]; then
    chmod "$2" -- "$1"
    return 0
  fi
  # Checked, so root's: only the group and mode may need setting.
  read -r hex gid <<<"${TRUSTED[$1]}"
  if [ "$gid" -ne 0 ]; then chgrp root -- "$1"; fi
  if [ $((16#$hex & 8#7777)) -ne $((8#$2)) ]; then
    chmod "$2" -- "$1"
    printf -v hex '%x' $(((16#$hex & ~8#7777) | 8#$2))
    TRUSTED[$1]="$hex 0"
  fi
}
# A system folder above ours: made when missing, never changed. One this
# install makes is recorded, to go again when it is empty (in "/" too: a
# machine without /etc/xdg/autostart, say, gets none back from a removal).
# Each part is recorded before it is made, so that a run killed in
# between leaves nothing a removal does not know of.
sys_dir() { # path
  if [ ! -e "$1" ] && [ ! -L "$1" ]; then record uninstall empty "$1"; fi
  new_dir "$1" 0755
}
# The tree's folder and those above it, made one by one where missing; not
# recorded (an uninstall leaves them). Those it made (ROOT_MADE) are named
# by a refusal that comes before the install begins.
make_root() {
  local path='' c
  local -a parts
  split_path parts "${ROOT#/}"
  for c in "${parts[@]}"; do
    path=$path/$c
    new_dir "$path" 0755
    if [ -n "$MADE" ]; then ROOT_MADE+=("$path"); fi
  done
  need "${ROOT:-/}" || fail "cannot make ${ROOT:-/}"
}
# A file replaced by rename, so a running program keeps its old copy.
# install makes the temporary file anew (O_EXCL), once whatever stood at
# its name went.
put_file() { # source target mode
  local tmp
  temp_name "$2"
  tmp=$TEMP
  clear_temp "$tmp"
  install -T -m "$3" "${OWNER_ARGS[@]}" -- "$1" "$tmp"
  rename_into_place "$tmp" "$2"
}
# Text written the same way.
TEXTS=0
put_text() { # text target mode
  local tmp=$WORK/text.$((TEXTS += 1))
  printf '%s\n' "$1" >"$tmp"
  put_file "$tmp" "$2" "$3"
}

# ---- Locks ----
# The pids holding a flock on FILE, one a line: /proc/locks by the file's
# device and inode (waiters, "->", left out). Read in one go: read
# piecemeal while other locks come and go, the kernel may give a line
# twice. A pid there is the process that took the lock; it may have ended
# while a descriptor it passed on keeps the lock.
lock_holder_pids() { # file
  local info dev ino major minor locks kind pid id hmajor hminor hino
  info=$(stat -c '%d %i' -- "$1" 2>/dev/null) || return 0
  read -r dev ino <<<"$info"
  major=$((((dev >> 8) & 0xfff) | ((dev >> 32) & ~0xfff)))
  minor=$(((dev & 0xff) | ((dev >> 12) & ~0xff)))
  locks=$(cat /proc/locks 2>/dev/null) || return 0
  while read -r _ kind _ _ pid id _; do
    [ "$kind" = FLOCK ] || continue
    IFS=: read -r hmajor hminor hino <<<"$id"
    [[ "$hmajor$hminor" =~ ^[0-9a-f]+$ ]] || continue
    if [ "$hino" = "$ino" ] && [ $((16#$hmajor)) -eq "$major" ] && [ $((16#$hminor)) -eq "$minor" ]; then
      printf '%s\n' "$pid"
    fi
  done <<<"$locks" | sort -un
}

# A process as "name (pid N)"; the flock program, which holds a lock for
# the program that started it, names that one as well.
process_name() { # pid
  local name parent
  if ! name=$(cat -- "/proc/$1/comm" 2>/dev/null); then
    printf 'a process (pid %s)' "$1"
    return 0
  fi
  printf '%s (pid %s)' "$name" "$1"
  parent=$(awk '$1 == "PPid:" { print $2 }' "/proc/$1/status" 2>/dev/null) || parent=
  if [ "$name" = flock ] && [ -n "$parent" ] && [ "$parent" -gt 1 ]; then
    printf ' for %s (pid %s)' "$(cat -- "/proc/$parent/comm" 2>/dev/null || echo 'a process')" "$parent"
  fi
}

# The processes holding a flock on FILE, as "name (pid N), ...".
lock_holders() { # file
  local pid out=
  for pid in $(lock_holder_pids "$1"); do out+=${out:+, }$(process_name "$pid"); done
  printf '%s' "$out"
}

# <root>/run/quorvane-install.lock: the lock two runs into one root take
# turns on, installs and removals alike, from before a run looks at what it
# will change to its end. It lies in the root's runtime folder, which no
# removal takes away (a tree part never holds it; an "empty" part fails
# while the lock is there), and no run ever removes it, so every run locks
# the same file whatever the one before did or where it was killed. It is
# made O_EXCL, 0600, in folders only the tree's owner (root) may write, so
# no one else ever held a descriptor of it. (Earlier installs locked
# <root>/etc/quorvane/install.lock, and before that a ".install.lock"
# there readable by all: both are no longer used, and go.) The lock is
# held by a flock program of this run's that lets go when the run ends
# (its input closes, even when the run is killed), so that /proc/locks
# names a live holder to a run that waits. Its input is open in the
# programs this run starts as well: a run killed while one of them works
# (an "rm -rf" of a removal, say) keeps its turn until that one ends. The
# holder ignores INT, TERM, HUP and QUIT: a signal to the run's process
# group (timeout(1), a service manager's stop, a closed terminal) ends the
# run at once, but never its turn while a program it started still works.
INSTALL_LOCK=run/quorvane-install.lock
OLD_INSTALL_LOCKS=(etc/quorvane/install.lock etc/quorvane/.install.lock)
# The write end of the holder's input, once the lock is held (open to the
# run's end, never written).
INSTALL_LOCK_FEED=
# A holder that has not got the lock yet (ended with the run, by KILL:
# it ignores the rest).
INSTALL_LOCK_WAITER=

# 0 when FILE is a plain file of the running user's that only that user
# may open.
private_file() { # path
  local info
  [ -f "$1" ] && [ ! -L "$1" ] || return 1
  info=$(stat -c '%u %a' -- "$1" 2>/dev/null) || return 1
  [ "${info%% *}" -eq "$(id -u)" ] && [ $((8#${info#* } & 8#077)) -eq 0 ]
}

# Starts a holder of FILE (flock with FLOCK-ARGS, on descriptor 9, which
# its own shell opened, so this shell keeps no descriptor of the file for
# its children to inherit); 0 once it holds it, its input then on a
# descriptor children inherit (INSTALL_LOCK_FEED), 1 when it could not (it
# has ended then). Ignored signals stay ignored through exec, in flock
# and in the programs holding the lock for it.
try_install_lock() { # file flock-args...
  local file=$1 line out feed pid
  shift
  coproc INSTALL_LOCK_HOLDER {
    trap '' INT TERM HUP QUIT
    { exec 9<"$file"; } 2>/dev/null || exit 1
    exec flock "$@" -- /dev/fd/9 sh -c 'echo held; exec cat >/dev/null' 2>/dev/null
  }
  pid=$INSTALL_LOCK_HOLDER_PID
  INSTALL_LOCK_WAITER=$pid
  feed=${INSTALL_LOCK_HOLDER[1]:-}
  out=${INSTALL_LOCK_HOLDER[0]:-}
  if [ -n "$out" ] && { read -r -u "$out" line; } 2>/dev/null && [ "$line" = held ]; then
    INSTALL_LOCK_WAITER=
    # Opened anew: a copy made with >& would keep the coproc descriptor's
    # close-on-exec flag, and no child would get it.
    # shellcheck disable=SC2034
    exec {INSTALL_LOCK_FEED}>"/proc/self/fd/$feed"
    return 0
  fi
  INSTALL_LOCK_WAITER=
  if [ -n "$feed" ]; then { exec {feed}>&-; } 2>/dev/null || :; fi
  wait "$pid" 2>/dev/null || :
  return 1
}

# The run's turn, taken for the rest of the run: <root>/run made when
# missing (RUN_MADE: by this run), the lock in it made when missing and
# held. A run that holds it is waited for, once named; a holder of
# another user's (which only a descriptor root handed on could be) is
# refused, never waited on. What was checked before is forgotten: a run
# that held the turn meanwhile may have changed anything.
RUN_MADE=
take_turn() {
  local lock=$ROOT/$INSTALL_LOCK rc=0 pid uid holders err='it went as it was made'
  new_dir "$ROOT/run" 0755
  RUN_MADE=$MADE
  if [ -n "$RUN_MADE" ]; then TURN_MADE+=("$ROOT/run"); fi
  if [ ! -e "$lock" ] && [ ! -L "$lock" ]; then
    if err=$( (umask 077 && set -C && : >"$lock") 2>&1); then TURN_MADE+=("$lock"); fi
  fi
  trusted_file "$lock" || rc=$?
  [ "$rc" -ne 2 ] || refuse
  if [ "$rc" -ne 0 ] || { [ ! -e "$lock" ] && [ ! -L "$lock" ]; }; then
    fail "cannot make $lock: ${err##*: }"
  fi
  if ! private_file "$lock"; then
    fail "$lock may be opened by others than $(id -un) ($(stat -c '%U %a' -- "$lock" 2>/dev/null)): remove it, and the next run makes it again, 0600"
  fi
  if ! try_install_lock "$lock" -n; then
    holders=$(lock_holders "$lock")
    for pid in $(lock_holder_pids "$lock"); do
      uid=$(awk '$1 == "Uid:" { print $3 }' "/proc/$pid/status" 2>/dev/null) || uid=
      if [ -n "$uid" ] && [ "$uid" -ne "$(id -u)" ]; then
        fail "$holders holds $lock, which only $(id -un) opens: not waiting for it"
      fi
    done
    echo "install.sh: another install or removal in ${ROOT:-/} runs: ${holders:-a process not listed in /proc/locks} holds $lock; waiting for it"
    try_install_lock "$lock" || fail "cannot lock $lock: the flock program ended without it; run it again"
  fi
  TRUSTED=()
  STATS=()
  MISSING=()
}

# Before the turn is taken: a tree root may not change is refused with
# nothing made or run. Nothing else of this look is kept (CHECK runs in a
# subshell), and whatever else fails in it (a run holding the turn may be
# changing the tree) is looked at again once the turn is taken; how it
# ended is kept in EARLY_RC (0 when it ended well).
EARLY_RC=0
refuse_early() { # check
  local out
  EARLY_RC=0
  if out=$( ("$1") 2>&1 >/dev/null); then return 0; else EARLY_RC=$?; fi
  if [[ "$out" == *"install.sh: refused: "* ]]; then
    grep '^install\.sh: refused: ' <<<"$out" >&2
    exit 1
  fi
  return 0
}

# The locks of earlier installs, no longer used.
drop_old_locks() {
  local old
  for old in "${OLD_INSTALL_LOCKS[@]}"; do
    if need "$(parent_of "$ROOT/$old")"; then rm -f -- "$ROOT/$old" 2>/dev/null || :; fi
  done
}

# The install's first steps, its turn taken: the tree checked afresh,
# <root>/etc/quorvane made and the manifest opened. <root>/run is recorded
# as the other folders above ours are, when this run made it (it stays
# while it holds the lock).
begin_install() {
  check_tree
  WORK_BEGUN=1
  if [ -n "$RUN_MADE" ]; then record uninstall empty "$ROOT/run"; fi
  sys_dir "$ROOT/etc"
  record purge tree "$ROOT/etc/quorvane"
  own_dir "$ROOT/etc/quorvane" 0755
  drop_old_locks
  open_manifest
}

install_deliverables() {
  local stage=$WORK/stage dir f mode manifest=$BUILD/install_manifest.txt had_manifest=
  [ -e "$manifest" ] && had_manifest=1
  if ! cmake --install "$BUILD" --prefix "$stage" >"$WORK/cmake-install.log" 2>&1; then
    cat "$WORK/cmake-install.log" >&2
    fail "cmake --install $BUILD failed (is every deliverable built? cmake --build $BUILD --target qv_agent)"
  fi
  # Not left behind as root's in someone's build folder.
  [ -n "$had_manifest" ] || rm -f -- "$manifest"
  dir=$(sed -n 's/^QV_INSTALL_DIR:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
  [ -d "$stage/${dir:-bin}" ] || fail "nothing installed from $BUILD"
  sys_dir "$ROOT/opt"
  record uninstall empty "$ROOT/opt/quorvane"
  own_dir "$ROOT/opt/quorvane" 0755
  record uninstall tree "$AGENT"
  own_dir "$AGENT" 0755
  for f in "$stage/${dir:-bin}"/*; do
    mode=0644
    [ -x "$f" ] && mode=0755
    put_file "$f" "$AGENT/${f##*/}" "$mode"
  done
}

install_unit() {
  local line text=
  while IFS= read -r line; do
    if [ -n "$ROOT" ] && [[ "$line" == ExecStart=* ]]; then
      # A unit for the tree: its program and its machine root.
      line="ExecStart=\"$AGENT/wardkeep\""$'\n'"Environment=\"QUORVANE_ROOT=$ROOT\""
    fi
    text+=$line$'\n'
  done <"$SRC/packaging/wardkeep.service"
  text=${text%$'\n'}
  sys_dir "$ROOT/etc"
  sys_dir "$ROOT/etc/systemd"
  sys_dir "$ROOT/etc/systemd/system"
  record uninstall file "$ROOT/etc/systemd/system/wardkeep.service"
  put_text "$text" "$ROOT/etc/systemd/system/wardkeep.service" 0644
}

# qvregset runs from the build folder, on a registry folder checked above.
regset() {
  QUORVANE_ROOT=${ROOT:-/} "$BUILD/bin/qvregset" "$@"
}

# A registry name that makes a folder: one plain name, as the agent accepts.
reg_name() { # key value-name
  local v
  v=$(regset --get "$1" "$2") || fail "cannot read $1 $2"
  case "$v" in ''|.|..|*/*|*[[:cntrl:]]*) fail "$1 $2 \"$v\" cannot name a folder" ;; esac
  printf '%s' "$v"
}

install_registry() {
  own_dir "$ROOT/etc/quorvane" 0755
  own_dir "$ROOT/etc/quorvane/registry" 0755
  # Its readers append names to it: a folder, so it ends with "/".
  regset "$CORRIVON" InstallDir "${ROOT}/opt/quorvane/agent/" || fail "cannot write $CORRIVON"
  regset --if-missing "$CORRIVON" CompanyName "$COMPANY" ProductName "$PRODUCT" || fail "cannot write $CORRIVON"
  regset --if-missing "$NORVIK" CompanyName "$TRAY_COMPANY" ProductName "$TRAY_PRODUCT" || fail "cannot write $NORVIK"
  chmod 0644 "$ROOT/$REGISTRY_FILE"
}

# BASE: the agent's data folder; TRAY: the tray's (set by install_folders).
BASE=
TRAY=
install_folders() {
  local company product base tray
  company=$(reg_name "$CORRIVON" CompanyName)
  product=$(reg_name "$CORRIVON" ProductName)
  base=$ROOT/var/lib/$company/$product
  BASE=$base
  sys_dir "$ROOT/var"
  sys_dir "$ROOT/var/lib"
  record purge empty "$ROOT/var/lib/$company"
  own_dir "$ROOT/var/lib/$company" 0755
  record purge tree "$base"
  own_dir "$base" 0755
  own_dir "$base/Logs" 0755
  own_dir "$base/Data" 0700
  own_dir "$base/Policies" 0755
  own_dir "$base/__download" 0755
  own_dir "$base/Staging" 0700
  own_dir "$base/Cfg" 0700
  own_dir "$base/Cfg/BgJobs" 0700
  # The collector's runs gather into Trailsift/Collection there (its task
  # file names the folder): not made here, but data of the agent's that
  # --purge takes away.
  record purge empty "$ROOT/var/lib/$COLLECTOR_COMPANY"
  record purge tree "$ROOT/var/lib/$COLLECTOR_COMPANY/Trailsift"
  company=$(reg_name "$NORVIK" CompanyName)
  product=$(reg_name "$NORVIK" ProductName)
  tray=$ROOT/var/lib/$company/$product
  TRAY=$tray
  record purge empty "$ROOT/var/lib/$company"
  own_dir "$ROOT/var/lib/$company" 0755
  record purge tree "$tray"
  own_dir "$tray" 0755
  # Every tray, whatever its user, reads the sealed file in it; only root
  # may change what is there.
  own_dir "$tray/Cfg" 0755
  move_old_tray_cfg "$tray"
  sys_dir "$ROOT/run"
  record purge tree "$ROOT/run/quorvane"
  own_dir "$ROOT/run/quorvane" 0755
  install_inspection_lock
}

# An earlier install made the tray's folder as "cfg": what it holds moves to
# "Cfg", where nothing already there is replaced; a name in both stays
# behind in "cfg", which is then kept and named.
move_old_tray_cfg() { # tray-folder
  local old=$1/cfg new=$1/Cfg entry name left=()
  if [ -L "$old" ]; then
    rm -f -- "$old"
    return 0
  fi
  [ -d "$old" ] || return 0
  need "$old" || return 0
  shopt -s nullglob dotglob
  for entry in "$old"/*; do
    name=${entry##*/}
    if [ -e "$new/$name" ] || [ -L "$new/$name" ]; then
      left+=("$name")
    else
      mv -- "$entry" "$new/$name"
    fi
  done
  shopt -u nullglob dotglob
  if [ ${#left[@]} -eq 0 ]; then
    rmdir -- "$old"
    echo "install.sh: moved the tray's old folder $old into $new"
  else
    echo "install.sh: warning: kept $old: ${left[*]} is in $new as well (the tray reads $new)" >&2
  fi
}

# Made once, then only its owner and mode set: a new file in its place would
# let a second copy run beside one holding the old file's lock.
install_inspection_lock() {
  local lock=$ROOT/run/quorvane/$INSPECTION_LOCK
  [ -L "$lock" ] && rm -f -- "$lock"
  [ -e "$lock" ] || : >>"$lock"
  if [ -n "$IS_ROOT" ]; then chown root:root -- "$lock"; fi
  chmod 0644 -- "$lock"
}

# /run is emptied at each boot: systemd-tmpfiles makes the folder and the
# lock again. Only the machine's own root has a boot to survive.
install_tmpfiles() {
  [ -n "$ROOT" ] && return 0
  sys_dir /etc/tmpfiles.d
  record uninstall file /etc/tmpfiles.d/quorvane.conf
  put_file "$SRC/packaging/quorvane.tmpfiles" /etc/tmpfiles.d/quorvane.conf 0644
}

# The tray starts in every desktop session (XDG autostart); one in a tree
# names the tree's program and its machine root.
desktop_quote() {
  local v=${1//\\/\\\\}
  v=${v//\"/\\\"}
  v=${v//\`/\\\`}
  v=${v//\$/\\\$}
  printf '"%s"' "$v"
}

install_autostart() {
  local line text=
  while IFS= read -r line; do
    if [ -n "$ROOT" ] && [[ "$line" == Exec=* ]]; then
      line="Exec=env $(desktop_quote "QUORVANE_ROOT=$ROOT") $(desktop_quote "$AGENT/Traylamp")"
    fi
    text+=$line$'\n'
  done <"$SRC/packaging/quorvane-traylamp.desktop"
  text=${text%$'\n'}
  sys_dir "$ROOT/etc"
  sys_dir "$ROOT/etc/xdg"
  sys_dir "$ROOT/etc/xdg/autostart"
  record uninstall file "$ROOT/etc/xdg/autostart/quorvane-traylamp.desktop"
  put_text "$text" "$ROOT/etc/xdg/autostart/quorvane-traylamp.desktop" 0644
}

xml_escape() {
  sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g' -e "s/'/\&apos;/g" <<<"$1"
}

install_seed() {
  [ -z "$SERVER" ] && return 0
  local text
  text="<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<Policies>
  <Policy DefName=\"UPDATE_PLC\">
    <Param Name=\"SERVER\" Value=\"$(xml_escape "$SERVER")\"/>
  </Policy>
</Policies>"
  put_text "$text" "$ROOT/etc/quorvane/install-policy.xml" 0600
}

install_ca() {
  [ -z "$CA_PEM" ] && return 0
  put_text "$CA_PEM" "$AGENT/server-ca.pem" 0644
}

# The production logging configuration: INFO, rotating compressed files.
# One in Logs/ is replaced only while it equals what an earlier install
# put there (the copy beside the deliverables); any other is the
# administrator's and stays. Either is read only when it is a plain file:
# anything else there stays, named.
install_logconfig() {
  local shipped=$SRC/packaging/$LOGCONFIG target=$BASE/Logs/$LOGCONFIG reference=$AGENT/$LOGCONFIG_SHIPPED
  if [ ! -e "$target" ] && [ ! -L "$target" ]; then
    put_file "$shipped" "$target" 0644
  elif odd_file "$target"; then
    echo "install.sh: warning: kept $target: it is $ODD, not the file an install put there (not read); the shipped one is $reference" >&2
  elif cmp -s -- "$target" "$shipped"; then
    :
  elif ! odd_file "$reference" && [ -f "$reference" ] && cmp -s -- "$target" "$reference"; then
    put_file "$shipped" "$target" 0644
  else
    echo "install.sh: kept $target (not the file an install put there); the shipped one is $reference"
  fi
  put_file "$shipped" "$reference" 0644
}

# The tray's skin and icon, beside the program that reads them.
install_tray_files() {
  put_file "$SRC/packaging/tray/Traylamp.skn" "$AGENT/Traylamp.skn" 0644
  own_dir "$AGENT/SystemTrayIcons" 0755
  put_file "$SRC/packaging/tray/SystemTrayIcons/Traylamp.ico" "$AGENT/SystemTrayIcons/Traylamp.ico" 0644
}

# 0 when root may run the tray program of the tree: a plain file of root's
# no one else may write, in folders all root's up to "/" (trusted_file);
# 1 when it is missing; 2 when not (WHY).
tray_program_ok() {
  local rc=0
  trusted_file "$AGENT/Traylamp" || rc=$?
  if [ "$rc" -eq 0 ] && [ ! -x "$AGENT/Traylamp" ]; then rc=1; fi
  return "$rc"
}

# The tray program run for the installer: no desktop, and its own log (of
# the running user) in this run's scratch folder.
traylamp() {
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_STATE_HOME="$WORK/state" QUORVANE_ROOT="${ROOT:-/}" "$AGENT/Traylamp" "$@"
}

# The tray's configuration, sealed by root so that every tray reads it and
# no one changes it. A sealed file there (an administrator's own) is kept;
# a plain one is sealed as it is.
install_tray_config() {
  local plain=$TRAY/Cfg/SysTrayConfig.xml sealed=$TRAY/Cfg/SysTrayConfig.ecs rc=0
  if [ -e "$sealed" ] || [ -L "$sealed" ]; then
    return 0
  fi
  if [ ! -e "$plain" ] && [ ! -L "$plain" ]; then
    put_file "$SRC/packaging/tray/SysTrayConfig.xml" "$plain" 0644
  fi
  if [ -z "$IS_ROOT" ]; then
    echo "install.sh: not root: the tray configuration $plain stays plain (Traylamp -sealconfig needs root); trays of $(id -un) read it as it is"
    return 0
  fi
  tray_program_ok || rc=$?
  [ "$rc" -ne 2 ] || refuse
  [ "$rc" -eq 0 ] || fail "$AGENT/Traylamp is missing"
  traylamp -sealconfig "$plain" >"$WORK/seal.log" 2>&1 \
    || fail "the tray configuration could not be sealed: $(cat "$WORK/seal.log")"
}

# The tray's interface description, written again at each install: it is
# the one of the tray installed now. Its folders are made (or checked)
# here, so that the program makes none.
register_tray() {
  local rc=0
  if [ -z "$IS_ROOT" ]; then
    echo "install.sh: not root: the tray's interface is not registered (Traylamp -RegServer needs root): $ROOT/$TRAY_INTERFACE is missing"
    return 0
  fi
  sys_dir "$ROOT/usr"
  sys_dir "$ROOT/usr/share"
  sys_dir "$ROOT/usr/share/dbus-1"
  sys_dir "$ROOT/usr/share/dbus-1/interfaces"
  record uninstall file "$ROOT/$TRAY_INTERFACE"
  tray_program_ok || rc=$?
  [ "$rc" -ne 2 ] || refuse
  [ "$rc" -eq 0 ] || fail "$AGENT/Traylamp is missing"
  traylamp -RegServer >"$WORK/register.log" 2>&1 \
    || fail "the tray's interface could not be registered: $(cat "$WORK/register.log")"
  [ -f "$ROOT/$TRAY_INTERFACE" ] || fail "Traylamp -RegServer made no $ROOT/$TRAY_INTERFACE"
}

start_service() {
  [ -n "$ROOT" ] && return 0
  if [ ! -d /run/systemd/system ]; then
    echo "install.sh: systemd is not running here: wardkeep.service installed, not started"
    return 0
  fi
  systemd-tmpfiles --create /etc/tmpfiles.d/quorvane.conf
  systemctl daemon-reload
  systemctl enable wardkeep.service
  systemctl restart wardkeep.service
}

# ---- Taking it away ----
# Set once systemd stopped the unit.
UNIT_STOPPED=
stop_service_for_removal() {
  [ -n "$ROOT" ] && return 0
  [ -d /run/systemd/system ] || return 0
  if systemctl cat wardkeep.service >/dev/null 2>&1; then
    systemctl disable --now wardkeep.service || fail "cannot stop and disable wardkeep.service"
    UNIT_STOPPED=1
  fi
}

# wardkeep holds a flock on this file for its whole life. The removal holds
# it too (descriptor 8), from before anything is removed to the end of the
# run: an agent of the root that holds it already keeps the tree from being
# taken away, and one that starts meanwhile finds it taken and ends (exit
# 6, which the unit does not restart) before it makes a folder.
AGENT_LOCK_DIR=run/quorvane
AGENT_LOCK=$AGENT_LOCK_DIR/wardkeep.lock
# Set when this run made the lock file; the folders on its way this run
# made. They go again at the end.
AGENT_LOCK_MADE=
AGENT_DIRS_MADE=()

# The run ends here, refused (exit 1): LOCK is held, so the agent runs.
refuse_running() { # lock
  local holders how="stop it first"
  holders=$(lock_holders "$1")
  [ -n "$UNIT_STOPPED" ] && how="it still runs after wardkeep.service was stopped; stop it first"
  echo "install.sh: refused: the agent of ${ROOT:-/} runs: ${holders:-a process not listed in /proc/locks} holds $1; $how (nothing was removed)" >&2
  exit 1
}

# Takes the agent's lock for the rest of the run, or refuses while the agent
# runs. /run is emptied at each boot, so with the agent stopped its folder
# may be missing, and an agent started during the removal would make it:
# it is made here as the agent and tmpfiles make it (root's, 0755; anything
# else in its place is refused). The lock is opened only as a plain file
# in folders root trusts (need, trusted_file), where no one else can put a
# link or a FIFO in its place; a missing one is made (0600, O_EXCL, which
# fails on anything in its place, a link included).
hold_agent_lock() {
  local dir=$ROOT/$AGENT_LOCK_DIR lock=$ROOT/$AGENT_LOCK rc=0 folder
  for folder in "$(parent_of "$dir")" "$dir"; do
    new_dir "$folder" 0755
    if [ -n "$MADE" ]; then AGENT_DIRS_MADE+=("$folder"); fi
  done
  if [ ! -e "$lock" ] && [ ! -L "$lock" ] && (umask 077 && set -C && : >"$lock") 2>/dev/null; then
    AGENT_LOCK_MADE=1
  fi
  trusted_file "$lock" || rc=$?
  [ "$rc" -ne 2 ] || refuse
  [ "$rc" -ne 1 ] || fail "cannot make $lock: cannot keep an agent of ${ROOT:-/} from starting (nothing was removed)"
  if [ -L "$lock" ] || [ ! -f "$lock" ]; then
    fail "$lock is not a plain file: cannot tell whether the agent of ${ROOT:-/} runs (nothing was removed)"
  fi
  if ! { exec 8<"$lock"; } 2>/dev/null; then
    # Another user's agent in this user's tree: only its holder can be seen.
    if [ -n "$(lock_holders "$lock")" ]; then refuse_running "$lock"; fi
    echo "install.sh: warning: $(id -un) cannot open $lock: an agent of ${ROOT:-/} that starts during the removal is not kept out" >&2
    return 0
  fi
  flock -n 8 || refuse_running "$lock"
}

# 0 when PATH is a folder hold_agent_lock made.
made_for_lock() { # path
  local folder
  for folder in "${AGENT_DIRS_MADE[@]}"; do [ "$folder" != "$1" ] || return 0; done
  return 1
}

# The run ends here, failed (exit 1): once the lock was gone an agent of
# the root started and made it again; it runs on without what was removed.
agent_came_back() { # lock
  local holders='' n
  # Named once it holds the lock, which it takes right after making it.
  for ((n = 0; n < 20; n++)); do
    holders=$(lock_holders "$1")
    [ -z "$holders" ] || break
    sleep 0.1
  done
  echo "install.sh: an agent of ${ROOT:-/} started as the removal ended: ${holders:-a process that made $1 again} holds $1 and runs without what was removed; stop it, then run the removal again" >&2
  exit 1
}

# 0 when PART ("kind path") is among the removal's parts that follow.
has_part() { # part "kind path"...
  local want=$1 line
  shift
  for line in "$@"; do [ "$line" != "$want" ] || return 0; done
  return 1
}

# The folders on the way to LOCK (its own and the one above) that a "tree"
# part of the removal holds lose all else they hold, the upper first; they
# go into the caller's COVERED.
# shellcheck disable=SC2004 # into is the caller's associative array
clear_to_lock() { # covered-name lock "kind path"...
  local -n into=$1
  local lock=$2 dir line folder keep entry
  shift 2
  dir=$(parent_of "$lock")
  local -a chain=("$(parent_of "$dir")" "$dir")
  for line in "$@"; do
    [ "${line%% *}" = tree ] || continue
    for folder in "${chain[@]}"; do
      if [[ "$folder/" == "${line#* }/"* ]]; then into[$folder]=1; fi
    done
  done
  for folder in "${chain[@]}"; do
    [ -n "${into[$folder]:-}" ] || continue
    keep=${lock#"$folder/"}
    keep=${keep%%/*}
    while IFS= read -r -d '' entry; do
      remove_part tree "$entry"
    done < <(find "$folder" -mindepth 1 -maxdepth 1 ! -name "$keep" -print0)
  done
}

# The agent's lock and the folders on its way go last, the lock held
# until then. LAST: the removal's parts ("kind path") at or above the
# lock's folder; a folder goes when a tree part holds it (all else it
# holds goes first), when it is a part that goes while empty, or when this
# run made it (<root>/run, which holds the turn's lock, stays). An agent
# that starts once the lock is gone makes it again, folders and all, and
# runs: so what went (AGENT_GONE) is looked at once more at the end
# (agent_stayed_away), and any of it back fails the removal, naming the
# agent.
AGENT_GONE=()
AGENT_MUST=()
let_go_agent_lock() { # "kind path"...
  local dir=$ROOT/$AGENT_LOCK_DIR lock=$ROOT/$AGENT_LOCK line folder goes
  local -a chain=("$dir" "$(parent_of "$dir")")
  local -A covered=()
  clear_to_lock covered "$lock" "$@"
  if [ -n "${covered[$dir]:-}$AGENT_LOCK_MADE" ] && [ -f "$lock" ] && [ ! -L "$lock" ]; then
    rm -f -- "$lock"
    AGENT_GONE+=("$lock")
  fi
  for folder in "${chain[@]}"; do
    if [ -n "${covered[$folder]:-}" ] || made_for_lock "$folder"; then AGENT_MUST+=("$folder"); fi
  done
  for folder in "${chain[@]}"; do
    goes=
    if [ -n "${covered[$folder]:-}" ] || made_for_lock "$folder" || has_part "empty $folder" "$@"; then goes=1; fi
    # One that stays keeps those above it.
    if [ -z "$goes" ] || ! rmdir -- "$folder" 2>/dev/null; then break; fi
    AGENT_GONE+=("$folder")
  done
  return 0
}

agent_stayed_away() {
  local entry back=
  for entry in "${AGENT_GONE[@]}"; do
    if [ -e "$entry" ] || [ -L "$entry" ]; then back=1; fi
  done
  if [ -n "$back" ]; then
    if ! settings_gone; then agent_came_back "$ROOT/$AGENT_LOCK"; fi
    agents_gave_up
  fi
  for entry in "${AGENT_MUST[@]}"; do
    [ -e "$entry" ] || continue
    # One starting as it went, which takes it away again (above).
    if settings_gone && only_agent_lock "$entry"; then continue; fi
    fail "cannot remove $entry: $(what_is_in "$entry")"
  done
  return 0
}

# wardkeep reads the machine's registry only once it holds its lock, and
# without it ends, taking away the lock file and the folder it made for it
# (Discard). So a purge takes the registry away while it holds the lock,
# before the lock goes (the manifest's folder, which holds it, goes after
# the lock): an agent that starts once the lock went finds no settings,
# never runs and leaves nothing.
take_settings_away() { # "kind path"... (the parts that go after the lock)
  local line settings=${REGISTRY_FILE%/*}
  for line in "$@"; do
    if [ "${line%% *}" = tree ] && holds "$settings" "${line#* }"; then
      remove_part tree "$ROOT/$settings"
      return 0
    fi
  done
}

# 0 when the tree has no registry file: no agent of it runs.
settings_gone() {
  [ ! -e "$ROOT/$REGISTRY_FILE" ] && [ ! -L "$ROOT/$REGISTRY_FILE" ]
}

# 0 when FOLDER holds nothing but the agent's lock (or nothing).
only_agent_lock() { # folder
  [ -z "$(find "$1" -mindepth 1 -maxdepth 1 ! -path "$ROOT/$AGENT_LOCK" -print -quit 2>/dev/null)" ]
}

# What keeps FOLDER from going, in a few words.
what_is_in() { # folder
  local first
  first=$(find "$1" -mindepth 1 -maxdepth 1 -print -quit 2>/dev/null) || :
  if [ -n "$first" ]; then
    printf 'it still holds %s' "$first"
  else
    printf 'it is empty, but could not be removed (a mount point, or a file system that does not let go of it)'
  fi
}

# With the settings gone, an agent that made the lock again once it went
# ends at once: each is waited for, and a lock file one of them made but
# never held (it lost the lock to this run) goes, held, as the first did;
# then the folders that went go again. One that keeps its lock runs (an
# agent older than this check) and fails the removal, named. Agents that
# start later still take away what they make.
agents_gave_up() {
  local lock=$ROOT/$AGENT_LOCK entry held named
  unset 'TRUSTED[$ROOT/$AGENT_LOCK_DIR]'
  if trusted_file "$lock" && [ -f "$lock" ] && [ ! -L "$lock" ] && { exec 7<"$lock"; } 2>/dev/null; then
    # Bounded only for an agent that does not end.
    flock -w 60 7 || agent_came_back "$lock"
    held=$(stat -L -c '%d %i' /dev/fd/7 2>/dev/null) || :
    named=$(stat -c '%d %i' -- "$lock" 2>/dev/null) || :
    if [ -n "$held" ] && [ "$held" = "$named" ]; then rm -f -- "$lock"; fi
    exec 7<&-
  fi
  for entry in "${AGENT_GONE[@]}"; do
    if [ -d "$entry" ] && [ ! -L "$entry" ]; then rmdir -- "$entry" 2>/dev/null || :; fi
  done
}

# -UnregServer while the program is still there, and only when root may run
# it (tray_program_ok); the manifest's entry removes the file in any case.
unregister_tray() {
  local rc=0
  [ -n "$IS_ROOT" ] || return 0
  tray_program_ok || rc=$?
  case "$rc" in
    0) traylamp -UnregServer >"$WORK/unregister.log" 2>&1 \
         || echo "install.sh: warning: Traylamp -UnregServer failed: $(cat "$WORK/unregister.log")" >&2 ;;
    2) echo "install.sh: warning: not running $AGENT/Traylamp -UnregServer: $WHY" >&2 ;;
  esac
  return 0
}

# The names for a tree installed before manifests: from its registry file
# only when that file and every folder above it are root's and no one else
# may write them, the defaults otherwise. NAMES_SAID says which.
NAMES_SAID=
removal_names() {
  local reg=$ROOT/$REGISTRY_FILE rc=0 said
  said="no install manifest ($ROOT/$MANIFEST_FILE): removing the layout of an install made before manifests, with"
  [ -e "$reg" ] || [ -L "$reg" ] || rc=1
  if [ "$rc" -eq 0 ] && odd_file "$reg"; then
    WHY="it is $ODD"
    rc=2
  fi
  if [ "$rc" -eq 0 ]; then trusted_file "$reg" || rc=$?; fi
  NAMES=("$COMPANY" "$PRODUCT" "$TRAY_COMPANY" "$TRAY_PRODUCT")
  case "$rc" in
    0) names_from_registry
       NAMES_SAID="$said the names in $reg" ;;
    1) NAMES_SAID="$said the default names ($reg is missing)" ;;
    *) NAMES_SAID="$said the default names: not reading $reg ($WHY)" ;;
  esac
}

# 0 when the tree holds an install made before manifests, known only by
# its own files: a program of its (a plain file in its agent folder) or
# its registry file (a plain file), each in folders root trusts. Folders
# of its layout, those above ours, <root>/run/quorvane or a lock there
# (an agent or a removal makes them) are no proof of one.
legacy_install_there() {
  local reg=$ROOT/$REGISTRY_FILE
  if trusted "$(parent_of "$reg")" && [ -f "$reg" ] && ! odd_file "$reg"; then return 0; fi
  trusted "$AGENT" && [ -d "$AGENT" ] && [ ! -L "$AGENT" ] \
    && [ -n "$(find "$AGENT" -mindepth 1 -maxdepth 1 -type f -print -quit 2>/dev/null)" ]
}

# What a removal that finds nothing to remove says, and how it ends.
NOTHING_THERE=
nothing_to_uninstall() {
  echo "install.sh: nothing to uninstall in ${ROOT:-/}: no install manifest ($ROOT/$MANIFEST_FILE), and no program in $AGENT or registry file $ROOT/$REGISTRY_FILE of an install made before manifests $(unchanged)"
}

# A recorded part taken away, never followed: a link in its place is
# removed as a link. rm -rf walks a folder by descriptor and never goes
# into a link (GNU rm), nor here into another file system. An "empty" part
# removes an empty folder or a link, and nothing else: a file there is
# kept, named. No part removes the turn's lock or <root>/run, whatever a
# damaged manifest or rest file says. A file goes with what stands at its
# temporary name (the copy an install killed while it wrote the file left,
# or anything else there).
remove_part() { # kind path
  if [ "$1" = file ]; then
    temp_name "$2"
    clear_temp "$TEMP"
  fi
  [ -e "$2" ] || [ -L "$2" ] || return 0
  if [ "$2" = "$ROOT/run" ]; then return 0; fi
  if [ "$2" = "$ROOT/$INSTALL_LOCK" ]; then
    echo "install.sh: warning: kept $2: runs into ${ROOT:-/} take turns on it" >&2
    return 0
  fi
  if holds "$INSTALL_LOCK" "$2"; then
    echo "install.sh: warning: kept $2: it holds $ROOT/$INSTALL_LOCK, which runs into ${ROOT:-/} take turns on" >&2
    return 0
  fi
  case "$1" in
    file)
      if [ -d "$2" ] && [ ! -L "$2" ]; then
        echo "install.sh: warning: kept $2: a folder where the install put a file" >&2
        return 0
      fi
      rm -f -- "$2" ;;
    tree) rm -rf --one-file-system -- "$2" 2>"$WORK/rm.err" || : ;;
    empty)
      if [ -L "$2" ]; then
        rm -f -- "$2"
      elif [ -d "$2" ]; then
        rmdir -- "$2" 2>/dev/null || :
      else
        echo "install.sh: warning: kept $2: not a folder, where the install recorded one that goes when empty" >&2
      fi
      return 0 ;;
  esac
  if [ -e "$2" ] || [ -L "$2" ]; then fail "cannot remove $2: $(why_kept "$2")"; fi
}

# Why a tree removed with rm -rf is there still, in a few words, from rm's
# first complaint ($WORK/rm.err) and what is left.
why_kept() { # path
  local said why=
  said=$(head -n 1 -- "$WORK/rm.err" 2>/dev/null) || :
  case "$said" in
    *"different device"*|*"Device or resource busy"*)
      why="a file system is mounted below it; unmount it, then run the removal again" ;;
    *"Directory not empty"*) why="something was written into it as it was removed; once that has ended, run the removal again" ;;
    *"Operation not permitted"*|*"Permission denied"*|*"Read-only file system"*)
      why="the system does not let it go (an immutable file or a read-only file system?)" ;;
  esac
  if [ -d "$1" ] && [ ! -L "$1" ]; then
    printf '%s%s' "$(what_is_in "$1")" "${why:+: $why}"
  else
    printf '%s' "${why:-it is still there}"
  fi
}

# ENTRIES: what the removal takes away (the manifest's, or the layout of
# an install made before manifests), every folder above each part checked.
plan_removal() {
  local line parent
  local -a parents=()
  ENTRIES=()
  RECORDED=()
  NAMES_SAID=
  NOTHING_THERE=
  need "$ROOT/etc/quorvane" || :
  LEGACY_PLAN=
  if manifest_there; then
    load_manifest
  else
    removal_names
    while IFS= read -r line; do add_entry "$line" || :; done < <(legacy_entries "${NAMES[@]}")
    LEGACY_PLAN=1
  fi
  load_rest
  for line in "${ENTRIES[@]}" "${REST[@]}"; do
    parent=$ROOT/${line#* * }
    parent=${parent%/*}
    parents+=("${parent:-/}")
  done
  prime_stats "${parents[@]}" "$ROOT/$AGENT_LOCK_DIR"
  for parent in "${parents[@]}"; do need "$parent" || :; done
  need "$ROOT/$AGENT_LOCK_DIR" || :
  STATS=()
  # Looked for only through folders found trusted above.
  if [ -n "$NAMES_SAID" ] && ! legacy_install_there; then
    ENTRIES=()
    RECORDED=()
    LEGACY_PLAN=
    NAMES_SAID=
    if [ ${#REST[@]} -gt 0 ]; then
      NAMES_SAID="no install manifest ($ROOT/$MANIFEST_FILE): finishing a purge killed on its way, by what it left in $ROOT/$REST_FILE"
    else
      NOTHING_THERE=1
    fi
  fi
  for line in "${REST[@]}"; do add_entry "$line" || :; done
}

# A removal of an install made before manifests first writes its layout
# into a manifest, as a removal of a later install finds one: a purge takes
# the registry file, by which such an install is known, away early (see
# take_settings_away), and one killed after that is finished by the next
# run only through the manifest.
LEGACY_PLAN=
record_legacy_plan() {
  [ -n "$LEGACY_PLAN" ] || return 0
  local folder=$ROOT/${MANIFEST_FILE%/*}
  if need "$folder" && [ -d "$folder" ] && [ ! -L "$folder" ]; then save_manifest; fi
}

# The removal's look before its turn: exit 3 when there is nothing to
# remove.
plan_removal_early() {
  plan_removal
  [ -z "$NOTHING_THERE" ] || exit 3
}

# The parts holding the manifest ("kind path"), the last to go, and the
# empty folders above them. What tells a later run that there is an
# install to finish goes last: first all else such a folder holds, then
# the registry file (the mark of an install made before manifests), then
# the manifest, then the folders; the rest file names those folders before
# any of it goes. So a removal killed on its way leaves the manifest (or
# that registry file) while anything else of the part is there, and once
# they went, the rest file names what is left; the next run finishes it,
# and never takes what is left for an install of its own.
remove_journal() { # above-folder... -- "kind path"...
  local -a above=() folders=()
  local line path dir=
  while [ $# -gt 0 ] && [ "$1" != -- ]; do above+=("$1"); shift; done
  shift
  for line in "$@"; do
    [ "${line%% *}" = tree ] || continue
    # The part's folder, and those in it on the way to the manifest.
    path=$(parent_of "$ROOT/$MANIFEST_FILE")
    while [[ "$path/" == "${line#* }/"* ]]; do
      folders+=("$path")
      path=$(parent_of "$path")
    done
  done
  if [ $((${#folders[@]} + ${#above[@]})) -gt 0 ]; then save_rest "${folders[@]}" "${above[@]}"; fi
  for line in "$@"; do
    path=${line#* }
    if [ "${line%% *}" = tree ] && [ -d "$path" ] && [ ! -L "$path" ]; then
      clear_but "$path" "$ROOT/$REGISTRY_FILE" "$ROOT/$MANIFEST_FILE"
      if [[ "$ROOT/$REGISTRY_FILE" == "$path/"* ]]; then
        remove_part tree "$ROOT/$REGISTRY_FILE"
        # And the folders that held it alone, which the rest file does not
        # name.
        dir=$(parent_of "$ROOT/$REGISTRY_FILE")
        while [[ "$dir" == "$path/"* ]] && ! holds "$MANIFEST_FILE" "$dir"; do
          rmdir -- "$dir" 2>/dev/null || break
          dir=$(parent_of "$dir")
        done
      fi
      remove_part tree "$ROOT/$MANIFEST_FILE"
    fi
    remove_part "${line%% *}" "$path"
  done
  remove_empties "${above[@]}"
}

# Everything FOLDER holds but the paths given and the folders on the way
# to them (emptied the same way), never followed.
clear_but() { # folder keep...
  local folder=$1 entry keep way
  shift
  while IFS= read -r -d '' entry; do
    way=
    for keep in "$@"; do
      if [ "$entry" = "$keep" ]; then way=keep; elif [ -z "$way" ] && [[ "$keep" == "$entry/"* ]]; then way=into; fi
    done
    case "$way" in
      keep) ;;
      into) if [ -d "$entry" ] && [ ! -L "$entry" ]; then clear_but "$entry" "$@"; else remove_part tree "$entry"; fi ;;
      *) remove_part tree "$entry" ;;
    esac
  done < <(find "$folder" -mindepth 1 -maxdepth 1 -print0)
}

# 0 when PATH is FILE (below the root) or a folder holding it.
holds() { # file path
  [ "$2" = "$ROOT/$1" ] || [[ "$ROOT/$1" == "$2/"* ]]
}

# The folders that go only when empty, the deepest first; none may be
# given (printf would still print one empty line).
remove_empties() { # path...
  local path
  [ $# -gt 0 ] || return 0
  while IFS= read -r path; do
    if [ -n "$path" ]; then remove_part empty "$path"; fi
  done < <(printf '%s\n' "$@" | awk '{ print length($0) "\t" $0 }' | sort -rn -s -k1,1 | cut -f2-)
}

uninstall() {
  local line when kind rel path i kept=() empties=() files=() last=() journal=() above=() there=() purged=()
  if ! need "${ROOT:-/}" || [ ! -d "${ROOT:-/}" ]; then
    echo "install.sh: nothing to uninstall: ${ROOT:-/} is missing"
    return 0
  fi
  # A tree holding nothing to remove is left as it is. Every run makes the
  # turn's lock before it changes anything and no run removes it: without
  # it, no run has been at work here.
  refuse_early plan_removal_early
  if [ "$EARLY_RC" -eq 3 ] && [ ! -e "$ROOT/$INSTALL_LOCK" ] && [ ! -L "$ROOT/$INSTALL_LOCK" ]; then
    nothing_to_uninstall
    return 0
  fi
  take_turn
  plan_removal
  if [ -n "$NOTHING_THERE" ]; then
    nothing_to_uninstall
    return 0
  fi
  WORK_BEGUN=1
  if [ -n "$NAMES_SAID" ]; then echo "install.sh: $NAMES_SAID"; fi
  record_legacy_plan

  stop_service_for_removal
  hold_agent_lock
  unregister_tray
  # Files and trees, the last made first; then the folders that go only
  # when empty, the deepest first.
  for ((i = ${#ENTRIES[@]} - 1; i >= 0; i--)); do
    line=${ENTRIES[i]}
    when=${line%% *}
    rel=${line#* * }
    kind=${line#* }
    kind=${kind%% *}
    path=$ROOT/$rel
    if [ "$when" = purge ] && [ -z "$PURGE" ]; then continue; fi
    if [ "$kind" != empty ] && holds "$INSTALL_LOCK" "$path"; then
      echo "install.sh: warning: kept $path: it holds $ROOT/$INSTALL_LOCK, which runs into ${ROOT:-/} take turns on" >&2
      continue
    fi
    if [ "$when" = purge ] && { [ -e "$path" ] || [ -L "$path" ]; } && ! made_for_lock "$path"; then
      there=("$path" "${there[@]}")
    fi
    if [[ "$ROOT/$AGENT_LOCK" == "$path/"* ]]; then
      # The agent's lock stays where it is, held, until all else is gone.
      last+=("$kind $path")
    elif [ "$kind" != empty ] && holds "$MANIFEST_FILE" "$path"; then
      # So does the manifest, to the very end: a removal killed on its way
      # leaves it, and the next run knows what is still there.
      journal+=("$kind $path")
    elif [ "$kind" = empty ]; then
      empties+=("$path")
    else
      files+=("$kind $path")
    fi
  done
  for line in "${files[@]}"; do remove_part "${line%% *}" "${line#* }"; done
  remove_empties "${empties[@]}"
  if [ -n "$PURGE" ]; then take_settings_away "${journal[@]}"; fi
  let_go_agent_lock "${last[@]}"
  if [ -z "$ROOT" ] && [ -d /run/systemd/system ]; then systemctl daemon-reload; fi
  agent_stayed_away
  # The manifest's folder, and then the folders above it that go when
  # empty, which held it until now.
  if [ ${#journal[@]} -gt 0 ]; then
    for path in "${empties[@]}"; do
      if holds "$MANIFEST_FILE" "$path"; then above+=("$path"); fi
    done
    remove_journal "${above[@]}" -- "${journal[@]}"
  fi
  # With what stands at its temporary name (the copy a purge killed while
  # it wrote the file left, or anything else).
  temp_name "$ROOT/$REST_FILE"
  clear_temp "$TEMP"
  rm -f -- "$ROOT/$REST_FILE"

  for path in "${there[@]}"; do
    if [ ! -e "$path" ] && [ ! -L "$path" ]; then purged+=("$path"); fi
  done
  if [ -z "$PURGE" ]; then
    for line in "${ENTRIES[@]}"; do
      [[ "$line" == "purge tree "* ]] || continue
      path=$ROOT/${line#purge tree }
      if [ -e "$path" ] || [ -L "$path" ]; then kept+=("$path"); fi
    done
  fi
  echo "install.sh: uninstalled from ${ROOT:-/}"
  if [ ${#kept[@]} -gt 0 ]; then
    echo "install.sh: kept the agent's data and settings (--purge removes them):"
    printf '  %s\n' "${kept[@]}"
  fi
  if [ ${#purged[@]} -gt 0 ]; then
    echo "install.sh: removed the agent's data and settings as well (--purge):"
    printf '  %s\n' "${purged[@]}"
  fi
  return 0
}

# The scratch folder goes, and a holder still waiting for the turn with it
# (the run took nothing, so it lets go of nothing).
end_run() {
  if [ -n "$INSTALL_LOCK_WAITER" ]; then kill -KILL "$INSTALL_LOCK_WAITER" 2>/dev/null || :; fi
  rm -rf "$WORK"
}

main() {
  # Asked to end, a run ends there, even while it waits for its turn (a
  # trapped signal breaks the wait); the run that follows finishes what
  # it left.
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 131' QUIT
  parse_args "$@"
  # Nothing is redirected, opened or made before this.
  check_system
  # How a run that waits for this one names it, rather than "bash".
  { printf '%s' "$QV_NAME" >/proc/self/comm; } 2>/dev/null || :
  settle_root
  set_owner
  umask 022
  # The run's scratch folder (the staged deliverables, the tray's log): for
  # root in /tmp, whatever TMPDIR says, where no user can rename or replace
  # root's 0700 folder.
  if [ -n "$IS_ROOT" ]; then WORK=$(mktemp -d -p /tmp quorvane-install.XXXXXX); else WORK=$(mktemp -d); fi
  trap end_run EXIT
  AGENT=$ROOT/opt/quorvane/agent
  if [ -n "$UNINSTALL" ]; then
    uninstall
    return 0
  fi
  check_server
  check_ca
  refuse_early check_tree
  make_root
  take_turn
  begin_install
  build_if_missing
  install_deliverables
  install_tray_files
  install_unit
  install_autostart
  install_registry
  install_folders
  install_logconfig
  install_tmpfiles
  install_seed
  install_ca
  install_tray_config
  register_tray
  start_service
  echo "install.sh: installed into ${ROOT:-/}"
}

main "$@"
