#!/usr/bin/env bash
# Installs the agent: every deliverable in <root>/opt/quorvane/agent/, the
# service unit, the registry values, the machine folders with their owner
# and mode, the install seed policy and the server's CA as a trust anchor.
#
#   tools/install.sh [--root DIR] [--server URL] [--ca FILE] [--build DIR]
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
#
# Running it again gives the same tree: files are replaced by rename,
# folders keep what they hold, registry names an administrator changed stay
# and a seed or anchor not given again is kept. Only the root "/" calls
# systemd (daemon-reload, enable, restart). Two runs into one root take
# turns (flock on <root>/etc/quorvane/.install.lock).
# Exit: 0 installed, 1 failed, 2 usage or bad input.
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
QV_NAME=install.sh
# shellcheck source=tools/lib/demo-common.sh
. "$SRC/tools/lib/demo-common.sh"
ROOT=/
SERVER=
CA=
BUILD=$SRC/build-rel

COMPANY=Quorvane
PRODUCT="Talvo Agent"
# The tray's key; its values default to these in the tray as well.
TRAY_COMPANY=Veltrix
TRAY_PRODUCT=Lucenta
CORRIVON='HKLM\Software\Quorvane\Corrivon'
NORVIK='HKLM\Software\Quorvane\Norvik'
# The inspection program's single-instance lock: any user's copy opens it,
# and only root may make files in /run/quorvane.
INSPECTION_LOCK=Lookglass-E8E08FF4-F4BF-C04E-58F9-DA4260C856D1.lock

usage() {
  echo "usage: tools/install.sh [--root DIR] [--server URL] [--ca FILE] [--build DIR]" >&2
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
      --build) [ $# -ge 2 ] || usage; BUILD=$2; shift 2 ;;
      -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
      *) echo "install.sh: unknown argument: $1" >&2; usage ;;
    esac
  done
}

# The root as an absolute path without a trailing "/" ("" for "/").
settle_root() {
  case "$ROOT" in /*) ;; *) ROOT=$PWD/$ROOT ;; esac
  ROOT=$(realpath -m -- "$ROOT")
  [ "$ROOT" = / ] && ROOT=
  # The tree's unit names the root: no quoting or specifier characters.
  [[ "$ROOT" =~ [\"\\%[:cntrl:]] ]] && bad_input "--root: \", \\, % and control characters are not taken: $ROOT"
  if [ "$(id -u)" -ne 0 ]; then
    [ -z "$ROOT" ] && fail "installing into / needs root (run it with sudo)"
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

install_folders() {
  local company product base tray
  company=$(reg_name "$CORRIVON" CompanyName)
  product=$(reg_name "$CORRIVON" ProductName)
  base=$ROOT/var/lib/$company/$product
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
  own_dir "$ROOT/var/lib/$company" 0755
  own_dir "$tray" 0755
  own_dir "$tray/cfg" 0755
  sys_dir "$ROOT/run"
  own_dir "$ROOT/run/quorvane" 0755
  install_inspection_lock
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

main() {
  parse_args "$@"
  settle_root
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
  install_unit
  install_autostart
  install_registry
  install_folders
  install_tmpfiles
  install_seed
  install_ca
  start_service
  echo "install.sh: installed into ${ROOT:-/}"
}

main "$@"
