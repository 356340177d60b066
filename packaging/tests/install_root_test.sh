#!/usr/bin/env bash
# tools/install.sh into the machine's own "/", as an administrator runs it,
# inside a private mount namespace: overlays over /etc, /opt, /var and
# /usr whose upper layers lie in a scratch tmpfs, and an empty tmpfs (0755)
# on /run, so no systemd is seen and nothing leaves the namespace. /etc/xdg
# is an empty tmpfs too: a machine without /etc/xdg/autostart, whose
# folder the install makes and the removal takes away again.
# An install, a second install (an upgrade), --uninstall, an install and
# --uninstall --purge: each ends 0 and says nothing but its own lines; the
# upgrade changes nothing; the uninstall leaves the data and settings and
# names them; the purge lists what it removed and leaves in the upper
# layers nothing but the system folders it wrote in, as they were, and in
# /run nothing but the turn's lock.
# Skips (77) only where a mount namespace or an overlay cannot be made.
set -euo pipefail
SRC=$1
BUILD=$2

if [ "${3:-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: a mount namespace needs root (this runs as $(id -un))"
    exit 77
  fi
  if ! out=$(unshare -m --propagation private true 2>&1); then
    echo "skipped: no mount namespace can be made here: $out"
    exit 77
  fi
  T=$(mktemp -d)
  trap 'rm -rf "$T"' EXIT
  rc=0
  unshare -m --propagation private bash "$0" "$SRC" "$BUILD" --inside "$T" || rc=$?
  exit "$rc"
fi

# ---- Inside the namespace ----
T=$4
L=$T/layers
DIRS=(etc opt var usr)
skip() { echo "skipped: $*"; exit 77; }
err=$(mount -t tmpfs -o mode=0700 tmpfs "$T" 2>&1) || skip "no tmpfs can be mounted on $T: $err"
mkdir "$L"
for d in "${DIRS[@]}"; do
  if [ ! -d "/$d" ] || [ -L "/$d" ]; then skip "/$d is not a folder, so no overlay can be made over it"; fi
  # The machine's own folder, seen from here on below the overlay.
  mkdir "$L/$d.lower" "$L/$d.upper" "$L/$d.work"
  mount --bind "/$d" "$L/$d.lower"
  chown --reference="/$d" "$L/$d.upper"
  chmod --reference="/$d" "$L/$d.upper"
  err=$(mount -t overlay overlay -o "lowerdir=$L/$d.lower,upperdir=$L/$d.upper,workdir=$L/$d.work" "/$d" 2>&1) \
    || skip "no overlay can be made over /$d: $err"
done
if [ -d /etc/xdg ]; then mount -t tmpfs -o mode=0755 tmpfs /etc/xdg; fi
# The last mount: mount(8) keeps notes in /run/mount.
mount -t tmpfs -o mode=0755 tmpfs /run
# Never a step outside the namespace's own layers.
for d in "${DIRS[@]}"; do
  [ "$(findmnt -n -o FSTYPE --mountpoint "/$d")" = overlay ] || { echo "FAIL: /$d is not the overlay"; exit 1; }
done
[ "$(findmnt -n -o FSTYPE --mountpoint /run)" = tmpfs ] || { echo "FAIL: /run is not the tmpfs"; exit 1; }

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
# a file's digest), and /etc/xdg.
state() {
  local d
  for d in "${DIRS[@]}"; do
    (cd "$L/$d.upper" && find . -mindepth 1 -printf "%y %m %u %g /$d/%P\n" | sort)
    (cd "$L/$d.upper" && find . -type f -printf "/$d/%P\0" | sort -z | (cd / && xargs -0 -r md5sum))
  done
  (cd /run && find . -mindepth 1 -printf '%y %m %u %g /run/%P\n' | sort)
}

# Nothing of ours in the upper layers: only folders the machine has below
# (written in, so copied up), with their type, mode and owner unchanged.
# A file, a whiteout (a removed file of the machine's) or a new folder is
# left over.
nothing_of_ours() { # what
  local d line
  for d in "${DIRS[@]}"; do
    while IFS= read -r -d '' line; do
      local rel=${line#./} up low
      up=$(stat -c '%F %a %u %g' -- "$L/$d.upper/$rel")
      low=$(stat -c '%F %a %u %g' -- "$L/$d.lower/$rel" 2>/dev/null) || low=missing
      if [ "${up%% *}" != directory ] || [ "$up" != "$low" ]; then
        fail "$1: /$d/$rel is left: $up (the machine's: $low)"
      fi
    done < <(cd "$L/$d.upper" && find . -mindepth 1 -print0)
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

# Without /proc (a chroot made for an image often has none, so no /dev/fd
# either): a run into a tree, in a namespace of its own with /proc, /run
# and /tmp hidden, either installs into the tree or ends at once, saying
# how to mount /proc; it never turns into a run into "/", never makes a
# thing outside the tree and never prints a shell's own error line.
no_proc() { # what args...
  local what=$1 out
  shift
  state >"$T/before-no-proc"
  # shellcheck disable=SC2016 # expanded by the namespace's own shell
  out=$(unshare -m --propagation private bash -c '
    mount -n -t tmpfs -o mode=1777 tmpfs /tmp && mount -n -t tmpfs -o mode=0755 tmpfs /run &&
      mount -n -t tmpfs -o mode=0755 tmpfs /proc || exit 99
    mkdir -m 0755 /tmp/t
    rc=0
    "$0" "$@" --root /tmp/t/tree >/tmp/t/out 2>&1 || rc=$?
    echo "rc $rc"
    sed "s/^/out /" /tmp/t/out
    (cd /tmp && find . -mindepth 1 ! -path ./t ! -path ./t/out ! -path ./t/tree ! -path "./t/tree/*" | sed "s/^/tmp /")
    (cd /run && find . -mindepth 1 | sed "s/^/run /")
    if [ -e /tmp/t/tree/opt/quorvane/agent/wardkeep ]; then echo installed; fi' "$SRC/tools/install.sh" "$@" 2>&1) || :
  echo "== $what, without /proc:"
  printf '   | %s\n' "${out//$'\n'/$'\n'   | }"
  if grep -q '^rc 0$' <<<"$out"; then
    grep -qx installed <<<"$out" || grep -q -- '--uninstall' <<<"$*" || fail "$what without /proc: exit 0, and no install in the tree"
  else
    grep -qx 'rc 1' <<<"$out" || fail "$what without /proc: not exit 1 or 0"
    grep -q '^out install\.sh: /proc is not mounted here .*mount -t proc proc /proc' <<<"$out" \
      || fail "$what without /proc: no word of what is missing and how to mount it"
  fi
  if grep '^out ' <<<"$out" | grep -v '^out install\.sh: '; then fail "$what without /proc: lines not its own (above)"; fi
  if grep -E '^(tmp|run) ' <<<"$out"; then fail "$what without /proc: made the above outside the tree"; fi
  state >"$T/after-no-proc"
  diff "$T/before-no-proc" "$T/after-no-proc" || fail "$what without /proc: changed the machine's folders (above)"
}
no_proc "an install into a tree" --build "$BUILD"
no_proc "a purge of a tree" --uninstall --purge

run "install into /" --build "$BUILD"
said "install into /" '^install\.sh: systemd is not running here'
said "install into /" '^install\.sh: installed into /$'
whole_install "install into /"
state >"$T/installed"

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
left=$(cd /run && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$left" = "./quorvane-install.lock " ] || fail "--purge left in /run more than the turn's lock: $left"
left=$(cd /etc/xdg && find . -mindepth 1 | tr '\n' ' ')
[ -z "$left" ] || fail "--purge left in /etc/xdg: $left"

echo "install into /: $(($(date +%s) - BEGIN)) s"
[ "$FAILS" -eq 0 ] || { echo "$FAILS failure(s)"; exit 1; }
echo "install into / checks passed"
