#!/usr/bin/env bash
# Installs the Debian packages of the sets named (default: all three). Idempotent: packages
# already present are left alone; apt-get runs only when something is missing.
#
#   scripts/install-deps.sh [run] [build] [test]
#
#   run    what the quickstart needs besides the build: a broker, Prometheus for its graphs
#          and dashboard, the publisher (python3-pika), curl
#   build  the compiler and the libraries of the exporter alone (BUILD_TESTING=OFF), and
#          go-md2man, which `cmake --install` makes the man pages of section 5 with
#   test   everything else scripts/test.sh uses: the test libraries, clang for the lock
#          analysis and the fuzz targets, the Debian packaging tools and lintian, and the
#          real peers and tools the tests drive
set -euo pipefail

run=(
  rabbitmq-server prometheus python3 python3-pika curl ca-certificates
)
build=(
  build-essential cmake pkg-config ninja-build ccache git
  libboost1.74-dev librabbitmq-dev prometheus-cpp-dev libyaml-cpp-dev libfmt-dev
  libspdlog-dev zlib1g-dev libzstd-dev libssl-dev libcrypt-dev go-md2man
)
test=(
  # the test and benchmark libraries; protobuf is the reference of the exposition tests
  libgtest-dev libgmock-dev libbenchmark-dev libprotobuf-dev protobuf-compiler
  golang-github-prometheus-client-model-dev
  # fuzzing, and the thread-safety analysis (clang 14 cannot compile <source_location>
  # with libstdc++ 12)
  clang libclang-rt-14-dev clang-16
  # the style checks: formatting and the naming table
  clang-format-16 clang-tidy-16
  # the Debian package and its checks
  debhelper devscripts lintian fakeroot dpkg-dev man-db
  # real peers and tools used by the tests
  rabbitmq-server amqp-tools prometheus prometheus-node-exporter wrk chromium openssl
  python3 python3-pika curl procps iproute2 zsh bash-completion lsof strace
)

sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(run build test)
packages=()
for set in "${sets[@]}"; do
  case "$set" in
    run) packages+=("${run[@]}") ;;
    build) packages+=("${build[@]}") ;;
    test) packages+=("${test[@]}") ;;
    *) echo "install-deps: unknown set '$set' (run, build, test)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages of ${sets[*]} present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
