#!/usr/bin/env bash
# Builds the release packages: "zip" the Windows 32-bit release zip, "deb"
# the Debian package; both when no argument is given. Prints their paths.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(zip deb)
for kind in "${kinds[@]}"; do
  case $kind in
  zip) preset=package-win32 ;;
  deb) preset=package-deb ;;
  *) echo "usage: scripts/package.sh [zip|deb]..." >&2; exit 2 ;;
  esac
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "${KV_JOBS:-2}"
  (cd "build/$preset" && cpack >/dev/null)
  ls "$PWD/build/$preset/packages/"kelvimoran*."$kind"
done
