#!/usr/bin/env bash
# Sourced: a private wine prefix and an Xvfb display for the Windows tests.
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$PWD/build/wineprefix}"
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ -z "${KV_XVFB_PID:-}" ]; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  export KV_XVFB_PID=$!
  export DISPLAY=$display
  trap 'kill $KV_XVFB_PID 2>/dev/null || true; wineserver -k 2>/dev/null || true' EXIT
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
# A crash prints its backtrace and ends the process instead of waiting in
# the debugger's dialog, so a crashing test fails at once.
if ! grep -q '"ShowCrashDialog"=dword:00000000' "$WINEPREFIX/user.reg" 2>/dev/null; then
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
  wineserver -w
fi
