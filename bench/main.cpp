#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"

namespace vqbench {

namespace {
std::vector<Case>& registry() {
  static std::vector<Case> cases;
  return cases;
}

// The reference figure, measured by a child run of this program.
double referenceFigure(const std::string& self, const std::string& name) {
  std::string cmd = "'" + self + "' --reference '" + name + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return -1;
  double v = -1;
  if (std::fscanf(p.get(), "%lf", &v) != 1) return -1;
  return v;
}

std::string selfPath(const char* argv0) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return argv0;
  buf[n] = 0;
  return buf;
}
}  // namespace

int registerCase(Case c) {
  registry().push_back(std::move(c));
  return 0;
}

double rate(const std::function<void()>& body, double seconds) {
  using clock = std::chrono::steady_clock;
  body();  // warm-up
  size_t calls = 0, batch = 1;
  auto start = clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    for (size_t i = 0; i < batch; ++i) body();
    calls += batch;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
    if (elapsed < seconds / 20) batch *= 2;
  }
  return static_cast<double>(calls) / elapsed;
}

}  // namespace vqbench

int main(int argc, char** argv) {
  using namespace vqbench;
  if (argc == 3 && std::strcmp(argv[1], "--reference") == 0) {
    for (const auto& c : registry())
      if (c.name == argv[2] && c.reference) {
        std::printf("%.6g\n", c.reference());
        return 0;
      }
    return 1;
  }
  std::string filter = argc == 2 ? argv[1] : "";
  std::string self = selfPath(argv[0]);
  std::printf("%-36s %14s %14s %8s  %s\n", "case", "ours", "reference", "ratio", "unit");
  for (const auto& c : registry()) {
    if (!filter.empty() && c.name.find(filter) == std::string::npos) continue;
    double ours = c.ours();
    double ref = c.reference ? referenceFigure(self, c.name) : -1;
    if (ref > 0)
      std::printf("%-36s %14.2f %14.2f %7.2fx  %s\n", c.name.c_str(), ours, ref, ours / ref, c.unit.c_str());
    else
      std::printf("%-36s %14.2f %14s %8s  %s\n", c.name.c_str(), ours, "-", "-", c.unit.c_str());
    std::fflush(stdout);
  }
  return 0;
}
