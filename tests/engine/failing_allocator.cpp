/*
 * Installs malloc-based OpenSSL allocation hooks at load time that count live blocks in g_live and
 * can make one chosen allocation fail, picked by g_fail_at.
 */
#include "failing_allocator.h"

#include <cstdlib>

#include <openssl/crypto.h>

namespace vqtest {

std::atomic<long> g_fail_at{-1};
std::atomic<long> g_count{0};
std::atomic<long> g_live{0};

}  // namespace vqtest

namespace {

using vqtest::g_count;
using vqtest::g_fail_at;
using vqtest::g_live;

// While g_fail_at is non-negative every call is counted, and only the call whose index equals it
// fails.
bool refuse() { return g_fail_at.load() >= 0 && g_count.fetch_add(1) == g_fail_at.load(); }

void* test_malloc(size_t n, const char*, int) {
  if (refuse()) return nullptr;
  void* p = std::malloc(n);
  if (p) ++g_live;
  return p;
}
void* test_realloc(void* p, size_t n, const char*, int) {
  if (refuse()) return nullptr;
  void* q = std::realloc(p, n);
  // A realloc of null is a new block; resizing an existing one leaves the count as it was.
  if (!p && q) ++g_live;
  return q;
}
void test_free(void* p, const char*, int) {
  if (p) --g_live;
  std::free(p);
}

// Must run before OpenSSL's first allocation.
__attribute__((constructor(101))) void install_allocator() {
  CRYPTO_set_mem_functions(test_malloc, test_realloc, test_free);
}

}  // namespace
