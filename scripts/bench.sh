#!/usr/bin/env bash
# The benchmark: installs what is missing, builds, and runs the GOST benchmark, which
# prints our throughput next to the reference implementation's, measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# A build directory of its own: scripts/test.sh configures build/ with another build type,
# and sharing it would rebuild everything at each switch.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j "$(nproc)"
if [[ -x build-release/bin/vq_bench ]]; then
  exec build-release/bin/vq_bench "$@"
fi
echo "bench: the benchmark is not built yet; the test suite is the only thing to run (scripts/test.sh)"
