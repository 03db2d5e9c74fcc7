#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the benchmarks need.
# Idempotent: only missing packages are installed, and apt-get update runs at most once.
set -euo pipefail

packages=(
  # toolchain and test
  g++ cmake ninja-build ccache pkg-config libssl-dev
  # the fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang-14 libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # Boost 1.81, only the components the code uses
  libboost1.81-dev libboost-fiber1.81-dev libboost-context1.81-dev
  libboost-log1.81-dev libboost-program-options1.81-dev libboost-thread1.81-dev
  libboost-system1.81-dev libboost-url1.81-dev libboost-iostreams1.81-dev
  libboost-filesystem1.81-dev libboost-serialization1.81-dev libboost-regex1.81-dev
  libboost-date-time1.81-dev
  # host interface and formats
  libp11-kit-dev
  libthrift-dev thrift-compiler python3-thrift nlohmann-json3-dev libjsoncpp-dev
  # independent peers for tests and benchmarks
  openssl libengine-gost-openssl nettle-bin softhsm2 opensc curl
  # the browser of the end-to-end test (tests/e2e)
  chromium
  # time zones for the log time-stamp tests
  tzdata
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
