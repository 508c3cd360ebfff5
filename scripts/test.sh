#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in a normal build and once
# under AddressSanitizer with UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

status=0
scripts/build.sh build -DSKELVAR_BENCH=ON
(cd build && ctest --output-on-failure -j2 --timeout 600) || status=1

scripts/build.sh build-asan -DSKELVAR_SANITIZE=address
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j2 --timeout 900) || status=1

exit $status
