#!/usr/bin/env bash
# Checks the layout of every source file with clang-format, builds every
# preset and runs every suite: unit tests on Linux (plain, ASan+UBSan, TSan),
# clang-tidy over the project's sources, the same tests under wine for 32-bit
# Windows, the 64-bit Windows build, the fuzzers for a bounded time, the
# end-to-end tests, and the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=${KV_JOBS:-2}
fuzz_seconds=${KV_FUZZ_SECONDS:-20}
step() { printf '\n==== %s\n' "$*"; }

build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

step "format: every source file as clang-format lays it out"
find rtl net http shell service tools tests fuzz bench -name '*.cpp' -o -name '*.h' |
  sort | xargs clang-format --dry-run --Werror

step "linux: build and unit tests"
build linux
ctest --test-dir build/linux --output-on-failure

step "clang-tidy: the checks of .clang-tidy on the project's own sources"
# Product sources only (tests and generated code excluded), over the Linux
# preset's compile commands, bounded in time.
timeout 1200 run-clang-tidy -p build/linux -j "$jobs" -quiet \
  "^$PWD/(rtl|net|http|tls|shell|service|tools)/.*\.cpp$" > build/clang-tidy.log 2>&1 || {
  grep -E "(warning|error):" build/clang-tidy.log | sort -u || true
  echo "clang-tidy found problems (build/clang-tidy.log)"
  exit 1
}

step "linux-asan: AddressSanitizer + UndefinedBehaviorSanitizer"
build linux-asan
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
  ctest --test-dir build/linux-asan --output-on-failure

step "linux-tsan: ThreadSanitizer"
build linux-tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/linux-tsan --output-on-failure

step "mingw32: build and unit tests under wine"
build mingw32
(
  source scripts/wine-env.sh
  ctest --test-dir build/mingw32 --output-on-failure
)

step "mingw64: build"
build mingw64

step "fuzz: libFuzzer targets, ${fuzz_seconds}s each"
build fuzz
for f in build/fuzz/bin/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=fuzz/corpus/${name#fuzz_}
  echo "-- $name"
  "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=1024 -max_len=8192 -print_final_stats=0 \
    "$corpus" $( [ -d "$seeds" ] && echo "$seeds" ) 2>&1 | tail -n 2
done

if [ -x tests/e2e/run.sh ]; then
  step "end-to-end tests"
  tests/e2e/run.sh
fi

step "packages: the Debian package and the Windows zip in throwaway roots"
tests/package/run.sh

step "all suites passed"
