#include "testhooks.h"

#include <atomic>
#include <cstdio>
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
  if (!g_tracing) return;
  char line[96];
  std::snprintf(line, sizeof line, "%s 0x%lx\n", function, static_cast<unsigned long>(rv));
  std::lock_guard<std::mutex> g(g_mu);
  g_trace += line;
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
