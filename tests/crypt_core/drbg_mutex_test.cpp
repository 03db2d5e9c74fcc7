// Lock failures of the DRBG under a scripted pthread_mutex_init / pthread_mutex_lock
// (this binary defines them and forwards to the C library unless a failure is due).

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "drbg.h"
#include "vq_crypt/ctx.h"

namespace {

// Both are thread_local, so a scripted failure only affects calls on the thread that set it. They
// are cleared when used, so only one call fails.
thread_local int t_initError = 0;  // next pthread_mutex_init fails with this
thread_local int t_lockError = 0;  // next pthread_mutex_lock fails with this

template <class Fn>
Fn next(const char* name) {
  // RTLD_NEXT finds the next definition after this binary, which is the C library's real function.
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Because this extern "C" definition lives in the test binary, the library's mutex calls come
// here. A pending error is cleared and then returned without calling the real function.
extern "C" int pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* a) {
  if (const int e = t_initError) {
    t_initError = 0;
    return e;
  }
  // The real function is looked up once and kept in a function-local static.
  static auto real = next<int (*)(pthread_mutex_t*, const pthread_mutexattr_t*)>("pthread_mutex_init");
  return real(m, a);
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  if (const int e = t_lockError) {
    t_lockError = 0;
    return e;
  }
  static auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
  return real(m);
}

namespace {

// Always succeeds with a fixed fill, so context creation never depends on system entropy.
int fixedRng(void* buffer, size_t length) {
  std::memset(buffer, 7, length);
  return 0;
}

// Counts live allocations on this thread. Freeing null is not counted.
thread_local int t_live = 0;
void* countingMalloc(size_t n) {
  ++t_live;
  return std::malloc(n);
}
void countingFree(void* p) {
  if (p != nullptr) --t_live;
  std::free(p);
}

TEST(DrbgLocks, MutexCreationFailureCodes) {
  struct Case {
    int error;
    int expected;
  } cases[] = {
      {ENOMEM, VQ_CRYPT_ERR_NO_MEMORY}, {EAGAIN, VQ_CRYPT_ERR_INTERNAL}, {EPERM, VQ_CRYPT_ERR_INTERNAL}};
  // ENOMEM maps to NO_MEMORY and any other init error maps to INTERNAL. In each case no context is
  // returned and every allocation is released.
  for (const Case& c : cases) {
    vq_crypt_callbacks cb{fixedRng, nullptr, countingMalloc, countingFree};
    vq_crypt_ctx* ctx = nullptr;
    t_initError = c.error;
    EXPECT_EQ(vq_crypt_create(&cb, &ctx), c.expected) << c.error;
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(t_live, 0) << "context not released";
  }
}

TEST(DrbgLocks, LockFailureGeneratesNothing) {
  vq_crypt_callbacks cb{fixedRng, nullptr, nullptr, nullptr};
  vq_crypt_ctx* ctx = nullptr;
  ASSERT_EQ(vq_crypt_create(&cb, &ctx), VQ_CRYPT_OK);
  uint8_t v[16];
  // Takes a copy of v so the test can show that a failed lock leaves the state untouched.
  std::memcpy(v, ctx->drbg.v, sizeof v);
  uint8_t out[8] = {};
  // Only the next lock fails, so the second request at 568 gets the lock and succeeds.
  t_lockError = EINVAL;
  EXPECT_EQ(vq_crypt_ctr_drbg_get_random(ctx, out, sizeof out), VQ_CRYPT_ERR_INTERNAL);
  EXPECT_EQ(std::memcmp(v, ctx->drbg.v, sizeof v), 0);
  // It is still 1, the value after instantiation, so the failed request was not counted.
  EXPECT_EQ(ctx->drbg.reseed_counter, 1u);
  EXPECT_EQ(vq_crypt_ctr_drbg_get_random(ctx, out, sizeof out), VQ_CRYPT_OK);
  vq_crypt_destroy(ctx);
}

}  // namespace
