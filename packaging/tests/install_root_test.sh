#!/usr/bin/env bash
# tools/install.sh into the machine's own "/", as an administrator runs it,
# inside a private mount namespace: overlays over /etc, /opt, /var and
# /usr whose upper layers lie in a scratch tmpfs, and an empty tmpfs (0755)
# on /run, so no systemd is seen and nothing leaves the namespace. /etc/xdg
# is an empty tmpfs too: a machine without /etc/xdg/autostart, whose
# folder the install makes and the removal takes away again. What the
# machine holds of the agent's own (an install, or the machine key the
# inspection program made in /etc/quorvane) is hidden from the namespace by
# a whiteout in the upper layers, so the runs see a machine without it and
# never touch it.
# An install, a second install (an upgrade), --uninstall, an install and
# --uninstall --purge: each ends 0 and says nothing but its own lines; the
# upgrade changes nothing; the uninstall leaves the data and settings and
# names them; the purge lists what it removed and leaves in the upper
# layers nothing but the system folders it wrote in, as they were, and in
# /run nothing but the turn's lock.
# Around them: runs on a system that lacks what they need or has something
# else in its place (no /proc, no /dev/null or a file or link there, a
# folder at /dev/fd), each refused at once, naming all of it, with nothing
# changed; and an empty --root, a usage error (exit 2) from "/" and from a
# tree, with nothing changed.
# The clone and the build folder may lie anywhere (under /tmp, say): a
# folder the test covers with an empty tmpfs gets them bound back at their
# own paths.
# Skips (77) only where a mount namespace, an overlay or a whiteout cannot
# be made, naming it.
set -euo pipefail
SRC=$1
BUILD=$2

skip() { echo "skipped: $*"; exit 77; }

# ---- What stays where it lies ----
# KEEP: the clone, the build folder and the tree the rows work on, as real
# paths, none below another; MADE: the folders made in a covering tmpfs to
# bind them back in, which the checks of what a run left skip.
KEEP=()
MADE=()
keep() { # path...
  local p k all=()
  for p in "$@"; do
    if p=$(realpath -e -- "$p" 2>&1); then all+=("$p"); fi
  done
  for p in "${all[@]}"; do
    for k in "${all[@]}"; do
      if [[ "$p" == "$k/"* ]]; then continue 2; fi
    done
    KEEP+=("$p")
  done
}

# A mount made by the caller at NEW, with what KEEP has below TARGET bound
# back in it at its own path (folders missing on the way made, in MADE),
# to be moved onto TARGET by place: all at once, so that no mount hides
# what the next one binds: one that would hide another's goes after it.
PREPARED=()
declare -A PLACED_DEV=()  # target -> the device of the mount moved onto it
prepare() { # target new
  local k rel path part
  local -a parts
  PLACED_DEV[$1]=$(stat -c %d -- "$2")
  for k in "${KEEP[@]}"; do
    [[ "$k" == "$1/"* ]] || continue
    rel=${k#"$1/"}
    IFS=/ read -r -a parts <<<"$rel"
    path=$2
    for part in "${parts[@]}"; do
      path+=/$part
      if [ ! -d "$path" ]; then mkdir -m 0755 "$path"; MADE+=("$1${path#"$2"}"); fi
    done
    mount -n --rbind "$k" "$path"
  done
  PREPARED+=("$2" "$1")
}
place() {
  local i j
  while [ ${#PREPARED[@]} -gt 0 ]; do
    for ((i = 0; i < ${#PREPARED[@]}; i += 2)); do
      for ((j = 0; j < ${#PREPARED[@]}; j += 2)); do
        if [ "$j" -ne "$i" ] && [[ "${PREPARED[j]}" == "${PREPARED[i + 1]}/"* ]]; then continue 2; fi
      done
      break
    done
    mount -n --move "${PREPARED[i]}" "${PREPARED[i + 1]}"
    PREPARED=("${PREPARED[@]:0:i}" "${PREPARED[@]:i+2}")
  done
}

# An empty tmpfs over each DIR (given as DIR:MODE), holding only what KEEP
# has below it; each is made in a new folder in SCRATCH.
cover() { # scratch dir:mode...
  local scratch=$1 spec new
  shift
  for spec in "$@"; do
    new=$(mktemp -d -p "$scratch")
    mount -n -t tmpfs -o "mode=${spec##*:}" tmpfs "$new"
    prepare "$(realpath -e -- "${spec%:*}")" "$new"
  done
  place
}

# A path as a find pattern that matches only itself.
pattern() { # path
  local s=$1 out='' c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case "$c" in '*' | '?' | '[' | \\) out+="\\$c" ;; *) out+=$c ;; esac
  done
  printf '%s' "$out"
}

# What DIR holds, as find's -printf FORMAT for the entries that match
# TEST..., but for KEEP and MADE; DIR shows VIEW (an overlay's upper layer
# shows the overlay's folder).
listing() { # dir view format test...
  local dir=$1 view=$2 format=$3 k
  local -a args=()
  shift 3
  for k in "${KEEP[@]}"; do
    if [[ "$k" == "$view/"* ]]; then args+=(-path "$(pattern "$dir/${k#"$view/"}")" -prune -o); fi
  done
  for k in "${MADE[@]}"; do
    if [[ "$k" == "$view/"* ]]; then args+=(-path "$(pattern "$dir/${k#"$view/"}")" -o); fi
  done
  find "$dir" -mindepth 1 "${args[@]}" "$@" -printf "$format"
}

# ---- A run on a system that lacks what it needs ----
# In a namespace of its own: empty tmpfs over /tmp and /run, and for the
# rows that set /dev up, over /dev, which then holds /dev/fd and /dev/null
# as the row says; for the rows without /proc an empty tmpfs there too.
# Prints "rc N", the run's lines ("out ..."), and what is in /tmp and /run
# afterwards ("tmp ...", "run ...") and, where /dev is the row's, what
# changed there ("dev ..."). Nothing here goes through /dev/null or
# /dev/fd, which the row may lack.
if [ "${3:-}" = --bare ]; then
  T=$4 KIND=$5
  shift 5
  keep "$SRC" "$BUILD" "$T/tree"
  covers=(/tmp:1777 /run:0755)
  [ "$KIND" = no-proc ] || covers+=(/dev:0755)
  cover "$T" "${covers[@]}"
  case "$KIND" in
    no-proc) ;;
    fd-folder) mkdir -m 0755 /dev/fd ;;
    *) ln -s /proc/self/fd /dev/fd ;;
  esac
  case "$KIND" in
    null-file) printf 'fourteen bytes' >/dev/null ;;
    null-link)
      printf 'the file the link names\n' >/dev/named
      ln -s /dev/named /dev/null ;;
    null-zero) mknod -m 0666 /dev/null c 1 5 ;;
    fd-folder) mknod -m 0666 /dev/null c 1 3 ;;
  esac
  case "$KIND" in no-proc*) mount -n -t tmpfs -o mode=0755 tmpfs /proc ;; esac
  dev() {
    [ "$KIND" != no-proc ] || return 0
    listing /dev /dev '%y %m %s %p %l\n' | sort
    find /dev -type f -exec md5sum {} +
  }
  before=$(dev)
  rc=0
  out=$("$SRC/tools/install.sh" "$@" 2>&1) || rc=$?
  echo "rc $rc"
  printf '%s\n' "$out" | sed 's/^/out /'
  listing /tmp /tmp '%p\n' | sed 's/^/tmp /'
  listing /run /run '%p\n' | sed 's/^/run /'
  after=$(dev)
  if [ "$before" != "$after" ]; then
    printf '%s\n' "$before" | sed 's/^/dev before: /'
    printf '%s\n' "$after" | sed 's/^/dev after: /'
  fi
  exit 0
fi

if [ "${3:-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: a mount namespace needs root (this runs as $(id -un))"
    exit 77
  fi
  if ! out=$(unshare -m --propagation private true 2>&1); then
    echo "skipped: no mount namespace can be made here: $out"
    exit 77
  fi
  # Not below a folder the namespace lays an overlay over.
  T=$(mktemp -d -p /tmp qv-install-root.XXXXXX)
  trap 'rm -rf "$T"' EXIT
  rc=0
  unshare -m --propagation private bash "$0" "$SRC" "$BUILD" --inside "$T" || rc=$?
  exit "$rc"
fi

# ---- Inside the namespace ----
T=$4
L=$T/layers
DIRS=(etc opt var usr)
err=$(mount -n -t tmpfs -o mode=0700 tmpfs "$T" 2>&1) || skip "no tmpfs can be mounted on $T: $err"
mkdir "$L" "$T/covers"
case "$(realpath -e -- "$T")/" in
  /etc/* | /opt/* | /var/* | /usr/*) skip "the scratch folder $T lies below a folder the namespace lays an overlay over" ;;
esac
keep "$SRC" "$BUILD"

# The agent's own parts a machine may hold, each hidden by a whiteout in
# the upper layer (made before the overlay is mounted) where the machine
# has it; /etc/xdg and /run are covered whole below.
OURS=(etc/quorvane etc/systemd/system/wardkeep.service etc/tmpfiles.d/quorvane.conf opt/quorvane
      var/lib/Quorvane var/lib/Veltrix usr/share/dbus-1/interfaces/Wardline.SysTrayAppComm.xml)
for p in /etc/systemd/system/*.wants/wardkeep.service; do
  if [ -e "$p" ] || [ -L "$p" ]; then OURS+=("${p#/}"); fi
done
HIDDEN=()
declare -A IS_HIDDEN=()
hide() { # path below /, without the first "/"
  local d=${1%%/*} part up path
  local -a parts
  up=$L/$d.upper
  path=/$d
  IFS=/ read -r -a parts <<<"${1#*/}"
  # The folders on the way, as the machine has them (the overlay merges
  # them with its own).
  for part in "${parts[@]:0:${#parts[@]}-1}"; do
    path+=/$part
    up+=/$part
    if [ ! -d "$up" ]; then
      mkdir "$up"
      chown --reference="$path" "$up"
      chmod --reference="$path" "$up"
    fi
  done
  err=$(mknod "$up/${parts[-1]}" c 0 0 2>&1) \
    || skip "the machine's /$1 cannot be hidden from the namespace (no whiteout in the overlay's upper layer: $err)"
  HIDDEN+=("/$1")
  IS_HIDDEN[/$1]=1
}
for d in "${DIRS[@]}"; do
  if [ ! -d "/$d" ] || [ -L "/$d" ]; then skip "/$d is not a folder, so no overlay can be made over it"; fi
  # The machine's own folder, seen from here on below the overlay.
  mkdir "$L/$d.lower" "$L/$d.upper" "$L/$d.work" "$L/$d.merged"
  mount -n --bind "/$d" "$L/$d.lower"
  chown --reference="/$d" "$L/$d.upper"
  chmod --reference="/$d" "$L/$d.upper"
  for p in "${OURS[@]}"; do
    if [[ "$p" == "$d/"* ]] && { [ -e "/$p" ] || [ -L "/$p" ]; }; then hide "$p"; fi
  done
  err=$(mount -n -t overlay overlay -o "lowerdir=$L/$d.lower,upperdir=$L/$d.upper,workdir=$L/$d.work" "$L/$d.merged" 2>&1) \
    || skip "no overlay can be made over /$d: $err"
  prepare "/$d" "$L/$d.merged"
done
place
covers=(/run:0755)
if [ -d /etc/xdg ]; then covers=(/etc/xdg:0755 /run:0755); fi
cover "$T/covers" "${covers[@]}"
# Never a step outside the namespace's own layers (each folder shows the
# mount made for it, whatever the machine had mounted there before).
for d in "${DIRS[@]}" run; do
  [ "$(stat -c %d -- "/$d")" = "${PLACED_DEV[/$d]}" ] || { echo "FAIL: /$d is not the namespace's own mount"; exit 1; }
done
for p in "${HIDDEN[@]}"; do
  if [ -e "$p" ] || [ -L "$p" ]; then skip "the machine's $p cannot be hidden from the namespace"; fi
done
[ ${#HIDDEN[@]} -eq 0 ] || echo "hidden from the namespace, as the machine holds them: ${HIDDEN[*]}"

FAILS=0
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
OUT=$T/out
BEGIN=$(date +%s)

# One run of the installer, which must end 0 with only its own lines.
run() { # what args...
  local what=$1 start rc=0
  shift
  start=$(date +%s%N)
  "$SRC/tools/install.sh" "$@" >"$OUT" 2>&1 || rc=$?
  echo "== $what: exit $rc, $((($(date +%s%N) - start) / 1000000)) ms"
  sed 's/^/   | /' "$OUT"
  [ "$rc" -eq 0 ] || fail "$what ended $rc"
  local bad
  bad=$(grep -v -e '^install\.sh: ' -e '^  /' "$OUT" || :)
  [ -z "$bad" ] || fail "$what wrote lines not its own: $bad"
}
said() { # what pattern
  grep -q -- "$2" "$OUT" || fail "$1: no line matching '$2'"
}

# What the runs left: each upper layer and /run (type, mode, owner, path;
# a file's digest).
state() {
  local d
  for d in "${DIRS[@]}"; do
    listing "$L/$d.upper" "/$d" "%y %m %u %g /$d/%P\n" | sort
    listing "$L/$d.upper" "/$d" "/$d/%P\0" -type f | sort -z | (cd / && xargs -0 -r md5sum)
  done
  listing /run /run '%y %m %u %g /run/%P\n' | sort
}

# Nothing of ours in the upper layers: only folders the machine has below
# (written in, so copied up), with their type, mode and owner unchanged,
# and the whiteouts that hid the machine's own parts. A file, another
# whiteout (a removed file of the machine's) or a new folder is left over.
nothing_of_ours() { # what
  local d line up low
  for d in "${DIRS[@]}"; do
    while IFS= read -r -d '' line; do
      up=$(stat -c '%F %a %u %g' -- "$L/$d.upper/$line")
      if [ -n "${IS_HIDDEN[/$d/$line]:-}" ] \
        && [ "$(stat -c '%F %t %T' -- "$L/$d.upper/$line")" = "character special file 0 0" ]; then
        continue
      fi
      low=$(stat -c '%F %a %u %g' -- "$L/$d.lower/$line" 2>/dev/null) || low=missing
      if [ "${up%% *}" != directory ] || [ "$up" != "$low" ]; then
        fail "$1: /$d/$line is left: $up (the machine's: $low)"
      fi
    done < <(listing "$L/$d.upper" "/$d" '%P\0')
  done
}

AGENT=/opt/quorvane/agent
BASE="/var/lib/Quorvane/Talvo Agent"
PARTS=("$AGENT/wardkeep" "$AGENT/Traylamp" /etc/systemd/system/wardkeep.service /etc/tmpfiles.d/quorvane.conf
       /etc/xdg/autostart/quorvane-traylamp.desktop /usr/share/dbus-1/interfaces/Wardline.SysTrayAppComm.xml)
whole_install() { # what
  local p
  for p in "${PARTS[@]}" "$BASE/Data" /var/lib/Veltrix/Lucenta/Cfg/SysTrayConfig.ecs /run/quorvane \
           /etc/quorvane/install-manifest /run/quorvane-install.lock; do
    [ -e "$p" ] || fail "$1: $p is missing"
  done
  # The machine's own unit and entries: the shipped ones, not a tree's.
  diff -q "$SRC/packaging/wardkeep.service" /etc/systemd/system/wardkeep.service >/dev/null \
    || fail "$1: the unit is not the shipped one: $(diff "$SRC/packaging/wardkeep.service" /etc/systemd/system/wardkeep.service)"
  cmp -s "$SRC/packaging/quorvane.tmpfiles" /etc/tmpfiles.d/quorvane.conf || fail "$1: the tmpfiles entry differs"
  cmp -s "$SRC/packaging/quorvane-traylamp.desktop" /etc/xdg/autostart/quorvane-traylamp.desktop \
    || fail "$1: the autostart entry is not the shipped one"
  # Folders the machine had are none of ours; the one it lacked is.
  if grep -E '^uninstall empty (etc|etc/systemd|etc/systemd/system|opt|var|var/lib|run|usr|usr/share)$' \
       /etc/quorvane/install-manifest; then
    fail "$1: the manifest lists a folder the machine had"
  fi
  grep -qx 'uninstall empty etc/xdg/autostart' /etc/quorvane/install-manifest \
    || fail "$1: the manifest does not list /etc/xdg/autostart, which the install made"
}
# A tree with an install, which the rows below must leave as it is (a
# file written or replaced changes its time or inode).
TREE=$T/tree
tree_state() {
  (cd "$TREE" && find . -printf '%y %m %u %g %s %i %T@ %p\n' | sort)
}

# A run on a system that lacks what it needs, or has something else in its
# place (see --bare above): an install into a fresh tree and a purge of
# TREE, each refused at once (exit 1) in one line of its own that names
# every PATTERN, changing nothing: not the tree, not /dev, /tmp or /run,
# not the machine's folders.
bare() { # kind pattern...
  local kind=$1 what out p start
  local -a args
  shift
  for what in "an install" "a purge"; do
    if [ "$what" = "an install" ]; then args=(--build "$BUILD" --root "$T/fresh"); else args=(--uninstall --purge --root "$TREE"); fi
    state >"$T/before-bare"
    tree_state >"$T/tree-before"
    start=$(date +%s%N)
    out=$(unshare -m --propagation private bash "$0" "$SRC" "$BUILD" --bare "$T" "$kind" "${args[@]}" 2>&1) || :
    echo "== $what, $kind: $((($(date +%s%N) - start) / 1000000)) ms"
    printf '   | %s\n' "${out//$'\n'/$'\n'   | }"
    grep -qx 'rc 1' <<<"$out" || fail "$what, $kind: not refused with exit 1"
    if [ "$(grep -c '^out ' <<<"$out")" -ne 1 ] || ! grep -q '^out install\.sh: ' <<<"$out"; then
      fail "$what, $kind: not the one line of its own"
    fi
    for p in "$@" '; nothing was changed$'; do
      grep -q "^out install\.sh: .*$p" <<<"$out" || fail "$what, $kind: no word of '$p'"
    done
    if grep -qE '^(tmp|run|dev) ' <<<"$out"; then fail "$what, $kind: made or changed what is above outside the tree"; fi
    state >"$T/after-bare"
    diff "$T/before-bare" "$T/after-bare" || fail "$what, $kind: changed the machine's folders (above)"
    tree_state >"$T/tree-after"
    diff "$T/tree-before" "$T/tree-after" >"$T/diff" || fail "$what, $kind: changed the tree: $(head -n 20 "$T/diff")"
  done
}

# An empty --root from FOLDER: a usage error (exit 2) that changes nothing.
empty_root() { # what folder args...
  local what=$1 dir=$2 rc=0 before=
  shift 2
  state >"$T/before-empty"
  tree_state >"$T/tree-before"
  # "/" is the layers and /run, which state() shows.
  [ "$dir" = / ] || before=$(cd "$dir" && find . | sort)
  (cd "$dir" && "$SRC/tools/install.sh" --root "" "$@") >"$OUT" 2>&1 || rc=$?
  echo "== $what: exit $rc"
  sed 's/^/   | /' "$OUT"
  [ "$rc" -eq 2 ] || fail "$what: exit $rc, not 2"
  said "$what" '^install\.sh: --root: an empty root is not taken'
  said "$what" '^usage: '
  state >"$T/after-empty"
  diff "$T/before-empty" "$T/after-empty" || fail "$what: changed the machine's folders (above)"
  tree_state >"$T/tree-after"
  diff "$T/tree-before" "$T/tree-after" >"$T/diff" || fail "$what: changed the tree: $(head -n 20 "$T/diff")"
  if [ "$dir" != / ] && [ "$before" != "$(cd "$dir" && find . | sort)" ]; then fail "$what: changed $dir"; fi
}

run "install into a tree" --build "$BUILD" --root "$TREE"
said "install into a tree" "^install\.sh: installed into $TREE\$"
bare no-proc '/proc is not mounted here .*mount -t proc proc /proc'
bare no-proc-no-null '/proc is not mounted here .*mount -t proc proc /proc' 'there is no /dev/null (mknod -m 666 /dev/null c 1 3'
bare no-null 'there is no /dev/null (mknod -m 666 /dev/null c 1 3'
bare null-file '/dev/null is a file of 14 bytes, not the null device'
bare null-link '/dev/null is a link to /dev/named, not the null device'
bare null-zero '/dev/null is the character device 1:5, not the null device'
bare fd-folder "/dev/fd is a folder, not the kernel's view of the run's descriptors"
mkdir "$T/empty"
empty_root "an install with an empty --root from a folder" "$T/empty" --build "$BUILD"
empty_root "a purge with an empty --root from a tree" "$TREE" --uninstall --purge
empty_root "an install with an empty --root from /" / --build "$BUILD"

run "install into /" --build "$BUILD"
said "install into /" '^install\.sh: systemd is not running here'
said "install into /" '^install\.sh: installed into /$'
whole_install "install into /"
state >"$T/installed"

empty_root "a purge with an empty --root from /" / --uninstall --purge

run "a second install into / (upgrade)" --build "$BUILD"
said "upgrade" '^install\.sh: installed into /$'
whole_install "upgrade"
state >"$T/upgraded"
diff "$T/installed" "$T/upgraded" >"$T/diff" || fail "the upgrade changed the tree: $(head -n 20 "$T/diff")"

run "--uninstall of /" --uninstall
said "--uninstall" '^install\.sh: uninstalled from /$'
said "--uninstall" '^install\.sh: kept the agent.s data and settings'
said "--uninstall" '^  /etc/quorvane$'
for p in "${PARTS[@]}" /opt/quorvane /etc/xdg/autostart; do
  [ ! -e "$p" ] || fail "--uninstall left $p"
done
for p in /etc/quorvane/install-manifest "$BASE/Data" /run/quorvane; do
  [ -e "$p" ] || fail "--uninstall removed $p"
done

run "install into / again" --build "$BUILD"
whole_install "install again"
state >"$T/again"
diff "$T/installed" "$T/again" >"$T/diff" || fail "the install after --uninstall differs: $(head -n 20 "$T/diff")"

run "--uninstall --purge of /" --uninstall --purge
said "--purge" '^install\.sh: uninstalled from /$'
said "--purge" '^install\.sh: removed the agent.s data and settings as well'
said "--purge" "^  $BASE\$"
nothing_of_ours "--purge"
left=$(listing /run /run '%P\n' | sort | tr '\n' ' ')
[ "$left" = "quorvane-install.lock " ] || fail "--purge left in /run more than the turn's lock: $left"
if [ -d /etc/xdg ]; then
  left=$(listing /etc/xdg /etc/xdg '%P\n' | tr '\n' ' ')
  [ -z "$left" ] || fail "--purge left in /etc/xdg: $left"
fi

echo "install into /: $(($(date +%s) - BEGIN)) s"
[ "$FAILS" -eq 0 ] || { echo "$FAILS failure(s)"; exit 1; }
echo "install into / checks passed"
