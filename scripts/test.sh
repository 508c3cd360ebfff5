#!/usr/bin/env bash
# Installs what is needed, then builds and tests four trees:
#   build        g++, everything (benchmarks and corpus replays included): the whole suite
#   build-asan   g++ under AddressSanitizer and UndefinedBehaviorSanitizer: the whole suite
#   build-tsan   g++ under ThreadSanitizer: the suites whose code runs on several threads
#                (the broker client, the scrape cycle, the HTTP server, the launcher, end
#                to end)
#   build-clang  clang-16 with -Wthread-safety -Werror: the libraries and the exporter, so
#                that every GUARDED_BY, REQUIRES and EXCLUDES is checked
# checks the style of every source (clang-format against .clang-format, and the naming table
# of CONTRIBUTING.md with clang-tidy over the compile commands of build/),
# and then builds the Debian package (dist/) and checks it on this machine: lintian,
# install, the installed binary's quickstart, upgrade, remove, purge (scripts/check-package.sh).
# Every step runs even when an earlier one failed; the status says whether all passed, and
# the time of each step is printed at the end.
#
# Environment: SKELVAR_TEST_STEPS, a space-separated subset of
# "install normal style asan tsan clang package" (default: all of them).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
steps=" ${SKELVAR_TEST_STEPS:-install normal style asan tsan clang package} "
jobs="$(nproc)"

status=0
summary=()
# run NAME COMMAND...: runs one step, records its time and outcome.
run() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "=== test.sh: $name"
  "$@" || rc=$?
  local took=$((SECONDS - start))
  summary+=("$(printf '%-28s %4dm%02ds  %s' "$name" $((took / 60)) $((took % 60)) \
    "$([ $rc -eq 0 ] && echo ok || echo "FAILED ($rc)")")")
  if [ $rc -ne 0 ]; then status=1; fi
}
wants() { [[ $steps == *" $1 "* ]]; }

# ctest starts the entries that took longest in the previous run first, so that the short
# ones fill the other slot instead of the run ending on one long entry; a fresh tree has no
# previous run, so it is told which entries are the long ones (ctest rewrites the file with
# the measured times afterwards).
seed_costs() {
  local file="$1/Testing/Temporary/CTestCostData.txt"
  [ -f "$file" ] && return 0
  mkdir -p "$(dirname "$file")"
  cat >"$file" <<'COSTS'
skelvar_broker_tests 1 860
skelvar_e2e_test 1 570
skelvar_cluster_test 1 310
skelvar_quickstart_once 1 60
---
COSTS
}
ctest_in() {
  local dir=$1
  shift
  seed_costs "$dir"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@"
}

asan_ctest() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest_in build-asan --timeout 900
}

# TSan writes its reports to files, one a process, so that a report from a child (the
# exporter that the end-to-end tests start) is seen even when the test reads that child's
# output; any report fails the step. Kernels that randomise mmap over more than 28 bits
# leave no room for TSan's shadow memory: those runs go without randomisation.
tsan_ctest() {
  local dir=build-tsan logs="$root/build-tsan/tsan-reports"
  rm -rf "$logs" && mkdir -p "$logs"
  local wrap=()
  if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
    wrap=(setarch "$(uname -m)" -R)
  fi
  local options="second_deadlock_stack=1 log_path=$logs/tsan"
  if [ -f scripts/tsan.supp ]; then options+=" suppressions=$root/scripts/tsan.supp"; fi
  seed_costs "$dir"
  local rc=0
  # The two broker-bound binaries side by side, then the cases of the other two.
  TSAN_OPTIONS="$options" "${wrap[@]}" ctest --test-dir "$dir" --output-on-failure \
    -j"$jobs" --timeout 1200 -R '^(skelvar_broker_tests|skelvar_e2e_test)$' || rc=1
  TSAN_OPTIONS="$options" "${wrap[@]}" ctest --test-dir "$dir" --output-on-failure \
    -j"$jobs" --timeout 600 -L '^(skelvar_app_tests|skelvar_http_tests|skelvar_processing_tests)$' || rc=1
  if compgen -G "$logs/tsan.*" >/dev/null; then
    echo "tsan: reports in $logs:"
    cat "$logs"/tsan.*
    rc=1
  fi
  return $rc
}

if wants install; then run install scripts/install-deps.sh; fi

if wants normal; then
  run "normal: build" scripts/build.sh build -DSKELVAR_BENCH=ON
  run "normal: ctest" ctest_in build --timeout 600
fi

if wants style; then
  run "style: format" scripts/check-format.sh
  # The names are read from the normal tree's compile commands (configured if missing).
  if [ ! -f build/compile_commands.json ]; then scripts/build.sh build -DSKELVAR_BENCH=ON; fi
  run "style: names" scripts/check-names.sh build
fi

if wants asan; then
  # No benchmarks: they are built and run in the normal tree. Line tables are enough for
  # the sanitizers' stacks and cost less to write than full debug information.
  run "asan: build" scripts/build.sh build-asan -DSKELVAR_SANITIZE=address
  run "asan: ctest" asan_ctest
fi

if wants tsan; then
  tsan_targets=(skelvar_broker_tests skelvar_app_tests skelvar_e2e_test skelvar_http_tests
                skelvar_processing_tests skelvar_exporter)
  run "tsan: build" scripts/build.sh build-tsan -DSKELVAR_SANITIZE=thread -- "${tsan_targets[@]}"
  run "tsan: ctest" tsan_ctest
fi

if wants clang; then
  run "clang-16 thread safety: build" env CC=clang-16 CXX=clang++-16 \
    scripts/build.sh build-clang -DBUILD_TESTING=OFF -DSKELVAR_THREAD_SAFETY=ON
fi

if wants package; then
  package_deb=""
  # The package's path is the last line package.sh prints.
  build_package() {
    local out
    out="$(scripts/package.sh)" || return
    package_deb="$(tail -1 <<<"$out")"
  }
  run "package: build" build_package
  if [ -n "$package_deb" ]; then
    run "package: checks" scripts/check-package.sh "$package_deb"
  fi
fi

echo "=== test.sh: summary"
printf '%s\n' "${summary[@]}"
exit $status
