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
