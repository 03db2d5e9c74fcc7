#!/usr/bin/env bash
# The benchmark: installs what is missing, builds, and runs the GOST benchmark, which
# prints our throughput next to the reference implementation's, measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"
if [[ -x build/bin/vq_bench ]]; then
  exec build/bin/vq_bench "$@"
fi
echo "bench: the benchmark is not built yet; the test suite is the only thing to run (scripts/test.sh)"
