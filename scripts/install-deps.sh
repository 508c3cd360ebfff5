#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run. Idempotent:
# packages already present are left alone; apt-get runs only when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git ninja-build ccache
  # the Debian package and its checks
  debhelper devscripts lintian fakeroot dpkg-dev
  # libraries
  libboost1.74-dev librabbitmq-dev prometheus-cpp-dev libprotobuf-dev protobuf-compiler
  golang-github-prometheus-client-model-dev libyaml-cpp-dev libfmt-dev libspdlog-dev
  zlib1g-dev libzstd-dev libssl-dev libcrypt-dev ca-certificates openssl
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # the thread-safety analysis (clang 14 cannot compile <source_location> with libstdc++ 12)
  clang-16
  # real peers and tools used by the tests and the quickstart
  rabbitmq-server amqp-tools prometheus prometheus-node-exporter wrk chromium
  python3 python3-pika curl procps iproute2 man-db zsh bash-completion lsof strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
