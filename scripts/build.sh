#!/usr/bin/env bash
# Configures and builds one tree.
#
#   scripts/build.sh [BUILD_DIR] [cmake args...] [-- target...]
#
# Targets after `--` are built instead of everything. ccache, when on PATH, caches the
# compilations (set CCACHE_DISABLE=1 to bypass it); Ninja, when present, drives a tree that
# is configured for the first time.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
args=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then
    shift
    targets=("$@")
    break
  fi
  args+=("$1")
  shift
done
if command -v ccache >/dev/null; then
  # Paths relative to the checkout in the cache keys, so another clone of it hits too. The
  # compiler then sees relative source paths, which the logger joins to the checkout again
  # (src/logging/CMakeLists.txt); that holds only for a build directory inside the checkout.
  mkdir -p "$dir"
  case "$(cd "$dir" && pwd -P)/" in
    "$(pwd -P)"/*) export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd -P)}" ;;
  esac
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# A tree keeps the generator it was first configured with.
if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  args+=(-G Ninja)
fi
cmake -S . -B "$dir" "${args[@]}" >/dev/null
build=(cmake --build "$dir" -j"$(nproc)")
if [ ${#targets[@]} -gt 0 ]; then build+=(--target "${targets[@]}"); fi
"${build[@]}"
