#!/usr/bin/env bash
# Builds the Debian package skelvar-exporter_<version>_<arch>.deb from the working tree
# (tracked files and new ones git does not ignore, as they are on disk) and prints the
# .deb's absolute path on its last line.
#
# dpkg-buildpackage writes its results into the parent of the tree it builds, so the tree
# is copied to dist/src/skelvar-exporter/ first; the results (.deb, -dbgsym .deb,
# .buildinfo, .changes) are then moved to dist/. Both are git-ignored. ccache, when on
# PATH, caches the compilations across runs (the copy keeps one path, so they hit).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

dist="$root/dist"
src="$dist/src/skelvar-exporter"
rm -rf "$dist/src"
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
  tar -c --null -T - | tar -x -C "$src"

version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
arch="$(dpkg-architecture -q DEB_HOST_ARCH)"
rm -f "$dist"/skelvar-exporter*_"$version"_* "$dist"/skelvar-exporter_"$version".*

if command -v ccache >/dev/null && [ "${CCACHE_DISABLE:-}" != "1" ]; then
  # debhelper gives the build a HOME of its own, so the cache is named here; CMake takes
  # the launchers from the environment.
  export CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir)}"
  export CCACHE_BASEDIR="$src"
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=$(nproc)}"

(cd "$src" && dpkg-buildpackage -us -uc -b) >&2

for f in "$dist/src"/skelvar-exporter*_"$version"_*; do
  mv "$f" "$dist/"
done
rm -rf "$dist/src"
deb="$dist/skelvar-exporter_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "package: $deb was not built" >&2; exit 1; }
echo "$deb"
