#include "testhooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "vqpkcs11/softtoken_test.h"

namespace vqp11::testhooks {

namespace {
std::mutex g_mu;
std::map<std::string, std::deque<CK_RV>> g_injections;
std::atomic<bool> g_any{false};  // keeps the common path free of the lock
std::atomic<bool> g_tracing{false};
std::string g_trace;

// VQPKCS11_TRACE=FILE appends every call to FILE, for modules loaded by other programs.
class TraceFile {
 public:
  TraceFile() {
    const char* path = std::getenv("VQPKCS11_TRACE");
    if (path && *path) fd_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  ~TraceFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  bool open() const { return fd_ >= 0; }
  // One write per line: lines of concurrent calls and processes never interleave.
  void write(const char* line, size_t len) const {
    if (fd_ >= 0 && ::write(fd_, line, len) < 0) {
      // A trace that cannot be written must not change the call's result.
    }
  }

 private:
  int fd_ = -1;
};
const TraceFile g_traceFile;
}  // namespace

void inject(const std::string& function, CK_RV rv) {
  std::lock_guard<std::mutex> g(g_mu);
  g_injections[function].push_back(rv);
  g_any = true;
}

bool take(const char* function, CK_RV& rv) {
  if (!g_any) return false;
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_injections.find(function);
  if (it == g_injections.end()) return false;
  rv = it->second.front();
  it->second.pop_front();
  if (it->second.empty()) g_injections.erase(it);
  g_any = !g_injections.empty();
  return true;
}

void record(const char* function, CK_RV rv) {
  // Every call passes here: without a trace it formats nothing.
  if (!g_traceFile.open() && !g_tracing) return;
  char line[96];
  int n = std::snprintf(line, sizeof line, "%s 0x%lx\n", function, static_cast<unsigned long>(rv));
  if (n < 0) return;
  size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
  g_traceFile.write(line, len);
  if (!g_tracing) return;
  std::lock_guard<std::mutex> g(g_mu);
  g_trace.append(line, len);
}

}  // namespace vqp11::testhooks

using namespace vqp11::testhooks;

extern "C" __attribute__((visibility("default"))) void vqpkcs11_test_inject(const char* function, unsigned long rv) {
  if (function) inject(function, rv);
}

extern "C" __attribute__((visibility("default"))) void vqpkcs11_test_trace(int enable) {
  std::lock_guard<std::mutex> g(g_mu);
  g_tracing = enable != 0;
  if (enable) g_trace.clear();
}

extern "C" __attribute__((visibility("default"))) size_t vqpkcs11_test_trace_read(char* buffer, size_t size) {
  std::lock_guard<std::mutex> g(g_mu);
  if (buffer && size >= g_trace.size()) std::memcpy(buffer, g_trace.data(), g_trace.size());
  return g_trace.size();
}

extern "C" __attribute__((visibility("default"))) void vqpkcs11_test_reset(void) {
  std::lock_guard<std::mutex> g(g_mu);
  g_injections.clear();
  g_any = false;
  g_trace.clear();
}
