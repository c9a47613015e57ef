#!/usr/bin/env bash
# Builds the product for Linux and runs it in the foreground (Ctrl-C ends it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "${KV_JOBS:-2}" --target kelvimoran kelvimoran-ctl
exe=build/linux/bin/kelvimoran

"$exe" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' INT TERM HUP
echo "kelvimoran runs (pid $pid); it answers on http://127.0.0.1/ about 3 s after start."
echo "build/linux/bin/kelvimoran-ctl popup on|off|reload|stop|status controls it."
started=$SECONDS
status=0
wait $pid || status=$?
while kill -0 $pid 2>/dev/null; do wait $pid || status=$?; done
# The program reports nothing itself: an end within seconds of the start
# means it could not serve.
if [ $((SECONDS - started)) -le 6 ]; then
  if build/linux/bin/kelvimoran-ctl status >/dev/null 2>&1; then
    echo "kelvimoran: another instance is already running." >&2
  else
    echo "kelvimoran ended at start-up. Binding 127.0.0.1:80 needs root or the bind capability" >&2
    echo "(sudo setcap cap_net_bind_service=+ep $exe), port 80 must be free, and pqx.dat" >&2
    echo "must lie beside the executable." >&2
  fi
  exit 1
fi
exit $status
