/*
 * Registers benchmark cases, runs those whose name contains the filter, and prints our figure
 * beside a reference figure and their ratio. The reference figure comes from a second run of this
 * executable with --reference NAME, which prints only that case's reference result, so each
 * reference runs in a fresh process. rate times a body in growing batches on the wall clock, or on
 * the process CPU clock when --cpu-time is given, and that flag is passed on to the child.
 */
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../crypt/src/dispatch.h"
#include "bench.h"

namespace vqbench {

namespace {
std::vector<Case>& registry() {
  // A function-local static, so registrations made by static initialisers in other files find the
  // vector already constructed, whatever their order.
  static std::vector<Case> cases;
  return cases;
}

bool gCpuTime = false;
bool gPortable = false;

// Seconds on the wall clock, or on this process's CPU clock with --cpu-time.
double now() {
  if (gCpuTime) {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The reference figure, measured by a child run of this program.
double referenceFigure(const std::string& self, const std::string& name) {
  // Path and name are single-quoted for the shell that popen runs. The child uses the same clock
  // as this run.
  std::string cmd = "'" + self + "'" + (gCpuTime ? " --cpu-time" : "") + " --reference '" + name + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return -1;
  double v = -1;
  // The child prints a single number. If nothing can be read, for example when the child exits 1
  // for an unknown name, the result is -1.
  if (std::fscanf(p.get(), "%lf", &v) != 1) return -1;
  return v;
}

std::string selfPath(const char* argv0) {
  char buf[4096];
  // readlink does not add a terminator, so one byte is kept free for it. If the link cannot be
  // read, argv[0] is used.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return argv0;
  buf[n] = 0;
  return buf;
}
}  // namespace

bool portableForced() { return gPortable; }

bool cpuTime() { return gCpuTime; }

int registerCase(Case c) {
  registry().push_back(std::move(c));
  return 0;
}

double rate(const std::function<void()>& body, double seconds) {
  // One untimed call first keeps first-use costs out of the measurement.
  body();  // warm-up
  size_t calls = 0, batch = 1;
  const double start = now();
  double elapsed = 0;
  while (elapsed < seconds) {
    for (size_t i = 0; i < batch; ++i) body();
    calls += batch;
    elapsed = now() - start;
    // Batches double while under a twentieth of the budget, which keeps clock reads rare for fast
    // bodies. With seconds = 1, batches keep doubling until a check finds at least 0.05 s elapsed,
    // then stay fixed.
    if (elapsed < seconds / 20) batch *= 2;
  }
  // The rate uses the actual elapsed time, which can pass seconds by up to one batch.
  return static_cast<double>(calls) / elapsed;
}

}  // namespace vqbench

namespace {

const char kUsage[] =
    "usage: vq_bench [--portable] [--cpu-time] [FILTER]\n"
    "  Runs the cases whose name contains FILTER (all without it) and prints our figure,\n"
    "  the reference's (measured by a child run of this program) and their ratio.\n"
    "  --portable  our primitives take their portable paths wherever they would pick one by\n"
    "              processor features (Streebog without AVX-512 VBMI and GFNI, MGM without\n"
    "              carry-less multiplication), as on processors without those instructions\n"
    "  --cpu-time  time on the process's CPU clock instead of the wall clock: steadier on a\n"
    "              busy machine; cases that wait for another process then read higher\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace vqbench;
  std::string filter, reference;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--portable") {
      gPortable = true;
    } else if (arg == "--cpu-time") {
      gCpuTime = true;
    } else if (arg == "--reference" && i + 1 < argc) {
      reference = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg.empty() || arg[0] == '-' || !filter.empty()) {
      std::fputs(kUsage, stderr);
      return 2;
    } else {
      filter = arg;
    }
  }
  // Child mode: prints the named case's reference figure and exits. An unknown name, or a case
  // without a reference, exits 1 with no output.
  if (!reference.empty()) {
    for (const auto& c : registry())
      if (c.name == reference && c.reference) {
        std::printf("%.6g\n", c.reference());
        return 0;
      }
    return 1;
  }
  // Reference children return above before this point, so portable paths apply only to our side.
  if (gPortable) vq_crypt::force_portable(true);
  std::string self = selfPath(argv[0]);
  std::printf("%-36s %14s %14s %8s  %s\n", "case", "ours", "reference", "ratio", "unit");
  for (const auto& c : registry()) {
    if (!filter.empty() && c.name.find(filter) == std::string::npos) continue;
    double ours = c.ours();
    // Our figure is measured before the child starts, so the two runs never compete for the
    // machine.
    double ref = c.reference ? referenceFigure(self, c.name) : -1;
    // A reference of zero or below, including the -1 for failure, prints as "-" with no ratio.
    if (ref > 0)
      std::printf("%-36s %14.2f %14.2f %7.2fx  %s\n", c.name.c_str(), ours, ref, ours / ref, c.unit.c_str());
    else
      std::printf("%-36s %14.2f %14s %8s  %s\n", c.name.c_str(), ours, "-", "-", c.unit.c_str());
    std::fflush(stdout);
  }
  return 0;
}
