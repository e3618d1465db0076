#!/usr/bin/env bash
# Runs the Windows launcher under Wine on a virtual X display: its progress window must open, and
# since the install cannot finish there (the carried service is not a Windows program), the window
# must show the failed state and setup.log must hold "ERROR [ZDB-xxxxxx] ...". A screenshot is
# checked at known pixels of the window.
# With a third argument, the Windows platform checks program runs first in the same prefix.
#   wine_window_test.sh LAUNCHER_EXE WORK_FOLDER [PLATFORM_CHECKS_EXE]
set -euo pipefail

exe=$1
work=$2
checks=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX="$work/prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installers, no menu entries on the host.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

xvfb_pid=""
launcher_pid=""
cleanup() {
  if [ -n "$launcher_pid" ]; then kill "$launcher_pid" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# A free display number, written by Xvfb itself.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

# A fresh prefix: slow the first time, so it gets its own bound.
start=$(date +%s)
timeout 240 wineboot -i >"$work/wineboot.log" 2>&1 || { echo "wineboot failed"; tail -20 "$work/wineboot.log"; exit 1; }
timeout 60 wineserver -w || true
echo "prefix created in $(( $(date +%s) - start )) s"

if [ -n "$checks" ]; then
  echo "--- Windows platform checks"
  timeout 120 wine "$checks" 2>"$work/checks.err" | tr -d '\r'
fi

user_dir=$(ls -d "$WINEPREFIX/drive_c/users/"*/ | grep -v Public | head -n1)
setup_log="$user_dir/AppData/Local/ZandrelDeviceBridge/data/setup.log"

# The service's port, so that nothing on the machine is disturbed.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ZANDREL_BRIDGE_PORT=$port wine "$exe" >"$work/wine.log" 2>&1 &
launcher_pid=$!

# The failure is logged by the worker; the window repaints right after.
for _ in $(seq 1 600); do
  if [ -f "$setup_log" ] && grep -q "ERROR \[ZDB-" "$setup_log"; then break; fi
  sleep 0.2
done
echo "--- setup.log"
cat "$setup_log" 2>/dev/null || true
grep -Eq "ERROR \[ZDB-[0-9A-F]{6}\] install application: release payload is incomplete" "$setup_log"
grep -q "Launcher 0.7.4 started (launchOnly=false background=false)" "$setup_log"

# Screenshots until the painted failed window is seen (the repaint is asynchronous).
for attempt in $(seq 1 50); do
  import -window root "$work/screen.png" 2>/dev/null || true
  if python3 "$here/check_window_pixels.py" "$work/screen.png" >"$work/pixels.log" 2>&1; then
    cat "$work/pixels.log"
    echo "window checked on attempt $attempt"
    exit 0
  fi
  sleep 0.3
done
cat "$work/pixels.log"
echo "the failed progress window was not seen"
exit 1
