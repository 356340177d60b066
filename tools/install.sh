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
#                 to systemd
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
#                 <root>/etc/quorvane stay (it says where)
#   --purge       with --uninstall: removes those as well
#
# Running it again gives the same tree: files are replaced by rename,
# folders keep what they hold, registry names an administrator changed stay
# and a seed or anchor not given again is kept. Logs/logconfig.xml is
# replaced only while it is the file an install put there; the tray's sealed
# configuration is made only when there is none. Only the root "/" calls
# systemd. Two runs into one root take turns (flock on
# <root>/etc/quorvane/.install.lock).
# Exit: 0 done, 1 failed, 2 usage or bad input.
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

COMPANY=Quorvane
PRODUCT="Talvo Agent"
# The tray's key; its values default to these in the tray as well.
TRAY_COMPANY=Veltrix
TRAY_PRODUCT=Lucenta
CORRIVON='HKLM\Software\Quorvane\Corrivon'
NORVIK='HKLM\Software\Quorvane\Norvik'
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
      --root) [ $# -ge 2 ] || usage; ROOT=$2; shift 2 ;;
      --server) [ $# -ge 2 ] || usage; SERVER=$2; shift 2 ;;
      --ca) [ $# -ge 2 ] || usage; CA=$2; shift 2 ;;
      --build) [ $# -ge 2 ] || usage; BUILD=$2; BUILD_GIVEN=1; shift 2 ;;
      --uninstall) UNINSTALL=1; shift ;;
      --purge) PURGE=1; shift ;;
      -h|--help) sed -n '2,35p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

# The root as an absolute path without a trailing "/" ("" for "/").
settle_root() {
  case "$ROOT" in /*) ;; *) ROOT=$PWD/$ROOT ;; esac
  ROOT=$(realpath -m -- "$ROOT")
  [ "$ROOT" = / ] && ROOT=
  # The tree's unit names the root: no quoting or specifier characters.
  [[ "$ROOT" =~ [\"\\%[:cntrl:]] ]] && bad_input "--root: \", \\, % and control characters are not taken: $ROOT"
  if [ "$(id -u)" -ne 0 ]; then
    [ -z "$ROOT" ] && fail "changing / needs root (run it with sudo)"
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

# One installer at a time into a root, from here to the end.
take_install_lock() {
  sys_dir "${ROOT:-/}"
  sys_dir "$ROOT/etc"
  own_dir "$ROOT/etc/quorvane" 0755
  exec 9>>"$ROOT/etc/quorvane/.install.lock"
  if ! flock -n 9; then
    echo "install.sh: another install into ${ROOT:-/} runs; waiting for it"
    flock 9
  fi
}

# OWNER_ARGS: root's for root, the caller's otherwise.
OWNER_ARGS=()
set_owner() {
  if [ "$(id -u)" -eq 0 ]; then OWNER_ARGS=(-o root -g root); fi
}

# A folder of ours: made when missing, its owner and mode set every time.
own_dir() {
  install -d -m "$2" "${OWNER_ARGS[@]}" -- "$1"
}
# A system folder above ours: made when missing, never changed.
sys_dir() {
  [ -d "$1" ] || install -d -m 0755 "${OWNER_ARGS[@]}" -- "$1"
}
# A file replaced by rename, so a running program keeps its old copy.
put_file() { # source target mode
  local tmp
  tmp="$(dirname -- "$2")/.$(basename -- "$2").new"
  install -m "$3" "${OWNER_ARGS[@]}" -- "$1" "$tmp"
  mv -f -- "$tmp" "$2"
}
# Text written the same way.
put_text() { # text target mode
  local tmp
  tmp=$(mktemp "$WORK/text.XXXXXX")
  printf '%s\n' "$1" >"$tmp"
  put_file "$tmp" "$2" "$3"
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
  own_dir "$ROOT/opt/quorvane" 0755
  own_dir "$AGENT" 0755
  for f in "$stage/${dir:-bin}"/*; do
    mode=0644
    [ -x "$f" ] && mode=0755
    put_file "$f" "$AGENT/$(basename -- "$f")" "$mode"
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
  put_text "$text" "$ROOT/etc/systemd/system/wardkeep.service" 0644
}

regset() {
  QUORVANE_ROOT=${ROOT:-/} "$BUILD/bin/qvregset" "$@"
}

# A registry name that makes a folder: one plain name, as the agent accepts.
reg_name() { # key value-name
  local v
  v=$(regset --get "$1" "$2") || fail "cannot read $1 $2"
  case "$v" in ''|.|..|*/*) fail "$1 $2 \"$v\" cannot name a folder" ;; esac
  printf '%s' "$v"
}

install_registry() {
  own_dir "$ROOT/etc/quorvane" 0755
  own_dir "$ROOT/etc/quorvane/registry" 0755
  # Its readers append names to it: a folder, so it ends with "/".
  regset "$CORRIVON" InstallDir "${ROOT}/opt/quorvane/agent/" || fail "cannot write $CORRIVON"
  regset --if-missing "$CORRIVON" CompanyName "$COMPANY" ProductName "$PRODUCT" || fail "cannot write $CORRIVON"
  regset --if-missing "$NORVIK" CompanyName "$TRAY_COMPANY" ProductName "$TRAY_PRODUCT" || fail "cannot write $NORVIK"
  chmod 0644 "$ROOT/etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg"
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
  own_dir "$ROOT/var/lib/$company" 0755
  own_dir "$base" 0755
  own_dir "$base/Logs" 0755
  own_dir "$base/Data" 0700
  own_dir "$base/Policies" 0755
  own_dir "$base/__download" 0755
  own_dir "$base/Staging" 0700
  own_dir "$base/Cfg" 0700
  own_dir "$base/Cfg/BgJobs" 0700
  company=$(reg_name "$NORVIK" CompanyName)
  product=$(reg_name "$NORVIK" ProductName)
  tray=$ROOT/var/lib/$company/$product
  TRAY=$tray
  own_dir "$ROOT/var/lib/$company" 0755
  own_dir "$tray" 0755
  # Every tray, whatever its user, reads the sealed file in it; only root
  # may change what is there.
  own_dir "$tray/Cfg" 0755
  move_old_tray_cfg "$tray"
  sys_dir "$ROOT/run"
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
  shopt -s nullglob dotglob
  for entry in "$old"/*; do
    name=$(basename -- "$entry")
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
  [ "$(id -u)" -eq 0 ] && chown root:root -- "$lock"
  chmod 0644 -- "$lock"
}

# /run is emptied at each boot: systemd-tmpfiles makes the folder and the
# lock again. Only the machine's own root has a boot to survive.
install_tmpfiles() {
  [ -n "$ROOT" ] && return 0
  sys_dir /etc/tmpfiles.d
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
# administrator's and stays.
install_logconfig() {
  local shipped=$SRC/packaging/$LOGCONFIG target=$BASE/Logs/$LOGCONFIG reference=$AGENT/$LOGCONFIG_SHIPPED
  if [ ! -e "$target" ] && [ ! -L "$target" ]; then
    put_file "$shipped" "$target" 0644
  elif cmp -s -- "$target" "$shipped"; then
    :
  elif [ -f "$target" ] && [ ! -L "$target" ] && [ -f "$reference" ] && cmp -s -- "$target" "$reference"; then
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

# The tray program run for the installer: no desktop, and its own log (of
# the running user) in this run's scratch folder.
traylamp() {
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_STATE_HOME="$WORK/state" QUORVANE_ROOT="${ROOT:-/}" "$AGENT/Traylamp" "$@"
}

# The tray's configuration, sealed by root so that every tray reads it and
# no one changes it. A sealed file there (an administrator's own) is kept;
# a plain one is sealed as it is.
install_tray_config() {
  local plain=$TRAY/Cfg/SysTrayConfig.xml sealed=$TRAY/Cfg/SysTrayConfig.ecs
  if [ -e "$sealed" ] || [ -L "$sealed" ]; then
    return 0
  fi
  if [ ! -e "$plain" ] && [ ! -L "$plain" ]; then
    put_file "$SRC/packaging/tray/SysTrayConfig.xml" "$plain" 0644
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "install.sh: not root: the tray configuration $plain stays plain (Traylamp -sealconfig needs root); trays of $(id -un) read it as it is"
    return 0
  fi
  traylamp -sealconfig "$plain" >"$WORK/seal.log" 2>&1 \
    || fail "the tray configuration could not be sealed: $(cat "$WORK/seal.log")"
}

# The tray's interface description, written again at each install: it is
# the one of the tray installed now.
register_tray() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "install.sh: not root: the tray's interface is not registered (Traylamp -RegServer needs root): $ROOT/$TRAY_INTERFACE is missing"
    return 0
  fi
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

# A name the installer stored in the machine's registry file (the file's
# text: no build is needed to take the agent away), or the default when it
# cannot be read. Only a plain folder name is given.
stored_name() { # key value-name default
  local v
  v=$(KEY=${1#HKLM\\} NAME=$2 awk '
    BEGIN { want = "[hkey_local_machine\\" tolower(ENVIRON["KEY"]) "]"; prefix = "\"" ENVIRON["NAME"] "\"=\"" }
    { sub(/[ \t\r]+$/, "") }
    /^\[/ { inside = (tolower($0) == want); next }
    inside && index($0, prefix) == 1 && substr($0, length($0)) == "\"" {
      print substr($0, length(prefix) + 1, length($0) - length(prefix) - 1); exit
    }' "$ROOT/etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg" 2>/dev/null) || v=
  case "$v" in
    ''|.|..|*/*|*\\*|*\"*) printf '%s' "$3" ;;
    *) printf '%s' "$v" ;;
  esac
}

stop_service_for_removal() {
  [ -n "$ROOT" ] && return 0
  [ -d /run/systemd/system ] || return 0
  if systemctl cat wardkeep.service >/dev/null 2>&1; then
    systemctl disable --now wardkeep.service || fail "cannot stop and disable wardkeep.service"
  fi
}

# -UnregServer while the program is still there; the file is gone after it
# in any case.
unregister_tray() {
  local file=$ROOT/$TRAY_INTERFACE
  if [ "$(id -u)" -eq 0 ] && [ -x "$AGENT/Traylamp" ]; then
    traylamp -UnregServer >"$WORK/unregister.log" 2>&1 \
      || echo "install.sh: warning: Traylamp -UnregServer failed: $(cat "$WORK/unregister.log")" >&2
  fi
  rm -f -- "$file"
  [ ! -e "$file" ] || fail "cannot remove $file"
}

# Empty folders above ours that an install into a tree made: the tree is
# left as it was before. The machine's own are never touched.
remove_empty_tree_folders() {
  local d
  [ -n "$ROOT" ] || return 0
  for d in usr/share/dbus-1/interfaces usr/share/dbus-1 usr/share usr \
           etc/systemd/system etc/systemd etc/xdg/autostart etc/xdg etc \
           opt var/lib var run; do
    if [ -d "$ROOT/$d" ] && [ ! -L "$ROOT/$d" ]; then rmdir -- "$ROOT/$d" 2>/dev/null || true; fi
  done
  return 0
}

uninstall() {
  local company product tray_company tray_product base tray d kept=()
  if [ -d "$ROOT/etc/quorvane" ]; then
    exec 9>>"$ROOT/etc/quorvane/.install.lock"
    if ! flock -n 9; then
      echo "install.sh: another install into ${ROOT:-/} runs; waiting for it"
      flock 9
    fi
  fi
  company=$(stored_name "$CORRIVON" CompanyName "$COMPANY")
  product=$(stored_name "$CORRIVON" ProductName "$PRODUCT")
  tray_company=$(stored_name "$NORVIK" CompanyName "$TRAY_COMPANY")
  tray_product=$(stored_name "$NORVIK" ProductName "$TRAY_PRODUCT")
  base=$ROOT/var/lib/$company/$product
  tray=$ROOT/var/lib/$tray_company/$tray_product

  stop_service_for_removal
  unregister_tray
  rm -rf -- "$AGENT"
  rmdir -- "$ROOT/opt/quorvane" 2>/dev/null || true
  rm -f -- "$ROOT/etc/systemd/system/wardkeep.service" "$ROOT/etc/xdg/autostart/quorvane-traylamp.desktop"
  if [ -z "$ROOT" ]; then
    rm -f -- /etc/tmpfiles.d/quorvane.conf
    [ -d /run/systemd/system ] && systemctl daemon-reload
  fi

  if [ -n "$PURGE" ]; then
    rm -rf -- "$base" "$tray" "$ROOT/run/quorvane" "$ROOT/etc/quorvane"
    for d in "$ROOT/var/lib/$company" "$ROOT/var/lib/$tray_company"; do
      rmdir -- "$d" 2>/dev/null || true
    done
  else
    for d in "$base" "$tray" "$ROOT/run/quorvane" "$ROOT/etc/quorvane"; do
      [ -e "$d" ] && kept+=("$d")
    done
  fi
  remove_empty_tree_folders
  echo "install.sh: uninstalled from ${ROOT:-/}"
  if [ ${#kept[@]} -gt 0 ]; then
    echo "install.sh: kept the agent's data and settings (--purge removes them):"
    printf '  %s\n' "${kept[@]}"
  fi
  return 0
}

main() {
  parse_args "$@"
  settle_root
  if [ -n "$UNINSTALL" ]; then
    set_owner
    umask 022
    WORK=$(mktemp -d)
    trap 'rm -rf "$WORK"' EXIT
    AGENT=$ROOT/opt/quorvane/agent
    uninstall
    return 0
  fi
  check_server
  check_ca
  set_owner
  umask 022
  take_install_lock
  build_if_missing
  WORK=$(mktemp -d)
  trap 'rm -rf "$WORK"' EXIT
  AGENT=$ROOT/opt/quorvane/agent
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
