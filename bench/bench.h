#pragma once
// Benchmark harness. A case measures our implementation in this process and the
// reference in a child process (this program run again with --reference NAME), so
// that the reference's algorithm names never meet ours in one process.
//
//   VQ_BENCH(kuznyechik_ecb_8k, "MB/s", [] { return ours(); }, [] { return reference(); });
//
// Each function returns a figure where larger is better (MB/s, operations per second).

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace vqbench {

struct Case {
  std::string name;
  std::string unit;
  std::function<double()> ours;
  std::function<double()> reference;  // may be empty: no reference counterpart
};

int registerCase(Case c);

// Whether the run takes the portable paths everywhere (--portable).
bool portableForced();

// Whether cases time on CPU clocks (--cpu-time); a case whose work runs in a child of its
// own reads that child's clock.
bool cpuTime();

// Runs `body` repeatedly for about `seconds` and returns calls per second.
double rate(const std::function<void()>& body, double seconds = 0.5);

// Throughput in MB/s (10^6 bytes) of a body that processes `bytes` per call.
inline double mbps(const std::function<void()>& body, size_t bytes, double seconds = 0.5) {
  return rate(body, seconds) * static_cast<double>(bytes) / 1e6;
}

}  // namespace vqbench

#define VQ_BENCH_CAT2(a, b) a##b
#define VQ_BENCH_CAT(a, b) VQ_BENCH_CAT2(a, b)
#define VQ_BENCH(name, unit, ours, reference) \
  static const int VQ_BENCH_CAT(vq_bench_reg_, __LINE__) = ::vqbench::registerCase({#name, unit, ours, reference})
