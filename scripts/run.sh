#!/usr/bin/env bash
# Builds the product for Linux and runs it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "${KV_JOBS:-2}"
exe=build/linux/bin/kelvimoran
if [ ! -x "$exe" ]; then
  echo "kelvimoran: the executable is not built yet; the libraries and their tests are." >&2
  exit 1
fi
exec "$exe"
