/*
 * Keeps one process-wide OpenSSL lock that is taken only for writing. Lock and unlock return 0
 * before create and after destroy.
 */
#include <openssl/crypto.h>

#include "util/object.h"

namespace {
CRYPTO_RWLOCK* g_mutex = nullptr;
}

int zq_eng_class_create() {
  g_mutex = CRYPTO_THREAD_lock_new();
  return g_mutex != nullptr;
}

int zq_eng_class_destroy() {
  CRYPTO_THREAD_lock_free(g_mutex);
  g_mutex = nullptr;
  return 1;
}

int zq_eng_class_lock() { return g_mutex != nullptr && CRYPTO_THREAD_write_lock(g_mutex) == 1; }

int zq_eng_class_unlock() { return g_mutex != nullptr && CRYPTO_THREAD_unlock(g_mutex) == 1; }
