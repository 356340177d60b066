#!/usr/bin/env bash
# systemd-analyze verify takes the unit without a word: a misspelt key or a
# bad value is only a warning to systemd, so any output fails the test.
set -euo pipefail
UNIT=$1
PROGRAM=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is missing (Debian package systemd)"
  exit 77
fi
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
# The program as it is built: verify checks that ExecStart can run.
sed "s|^ExecStart=.*|ExecStart=$PROGRAM|" "$UNIT" >"$T/wardkeep.service"
out=$(systemd-analyze verify "$T/wardkeep.service" 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then
  echo "systemd-analyze verify complained:"
  echo "$out"
  exit 1
fi
for key in Type=notify Restart=on-failure UMask=0077 LimitCORE=0 RestartForceExitStatus=75; do
  grep -qx "$key" "$UNIT" || { echo "missing: $key"; exit 1; }
done
stop=$(sed -n 's/^TimeoutStopSec=//p' "$UNIT")
[ "${stop:-0}" -gt 30 ] || { echo "TimeoutStopSec=$stop does not outlast the engine's 30-s stop"; exit 1; }
# systemd's default start limit of 90 s would kill a slow but sound start.
start=$(sed -n 's/^TimeoutStartSec=//p' "$UNIT")
[ "${start:-0}" -gt 90 ] || { echo "TimeoutStartSec=$start is not above systemd's default 90 s"; exit 1; }

# The boot-time entries make the lock folder and the inspection program's
# lock, which any user must be able to open.
TMPFILES=$(dirname "$UNIT")/quorvane.tmpfiles
LOCK=$T/tree/run/quorvane/Lookglass-E8E08FF4-F4BF-C04E-58F9-DA4260C856D1.lock
if [ "$(id -u)" -ne 0 ]; then
  echo "unit accepted (the tmpfiles entries are checked as root only: they give files to root)"
  exit 0
fi
mkdir -p "$T/tree"
out=$(systemd-tmpfiles --create --root="$T/tree" "$TMPFILES" 2>&1) || { echo "systemd-tmpfiles: $out"; exit 1; }
[ -z "$out" ] || { echo "systemd-tmpfiles complained: $out"; exit 1; }
[ "$(stat -c '%a %U' "$T/tree/run/quorvane")" = "755 root" ] || { echo "/run/quorvane: $(stat -c '%a %U' "$T/tree/run/quorvane")"; exit 1; }
[ "$(stat -c '%a %U %s' "$LOCK")" = "644 root 0" ] || { echo "inspection lock: $(stat -c '%a %U %s' "$LOCK" 2>&1)"; exit 1; }
echo "unit accepted"
