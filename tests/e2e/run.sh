#!/usr/bin/env bash
# End-to-end tests of both executables: the Linux build directly, the 32-bit
# Windows build under wine. Each run lives in a private network namespace so
# that port 80 is free.
set -euo pipefail
cd "$(dirname "$0")/../.."
linux_bin=${KV_LINUX_BIN:-build/linux/bin}
mingw_bin=${KV_MINGW_BIN:-build/mingw32/bin}

echo "-- Linux executable"
KV_BIN=$linux_bin python3 tests/e2e/e2e.py

echo "-- hostile clients against the Linux executable"
KV_BIN=$linux_bin python3 tests/e2e/hostile.py

echo "-- Windows executable under wine"
# One namespace for all wine cases: wine's server process owns the sockets
# of wine programs, so it must live in the namespace of the test.
KV_BIN=$mingw_bin unshare -n bash -c '
  set -euo pipefail
  ip link set lo up
  source scripts/wine-env.sh
  wineserver -k 2>/dev/null || true
  KV_WINE=1 KV_SAME_NAMESPACE=1 python3 tests/e2e/e2e.py
  echo "-- hostile clients against the Windows executable"
  # The attacks that hold connections open or end them early, where the
  # Windows waits differ from the Linux ones; about a minute. Not yet among
  # them: a burst of twice MaxConnections silent sockets, behind which the
  # first real request waits seconds under wine while the listener evicts
  # its way through the queue.
  KV_WINE=1 KV_SAME_NAMESPACE=1 timeout 180 python3 tests/e2e/hostile.py \
    slowloris resets_mid_request half_closed tls_silent
  echo "-- pop-up closer on real windows"
  dir=$(mktemp -d)
  cp "$KV_BIN"/kelvimoran.exe "$KV_BIN"/kelvimoran-ctl.exe "$KV_BIN"/pqx.dat "$dir"
  wine "$KV_BIN"/popup_windows.exe "$(winepath -w "$dir")"
  rm -rf "$dir"
'
