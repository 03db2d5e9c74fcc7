/*
 * Implements the engine's mutex class over an OpenSSL CRYPTO_RWLOCK. The class table is filled
 * once through zq_eng_vtable_fill, and zq_eng_mtx_new allocates the instance and its lock. lock,
 * unlock and free then reach the lock only through the handle's instance pointer. A handle with no
 * instance makes lock and unlock return 0 and free do nothing. Any construction failure returns
 * the all-null pair.
 */
#include "util/mtx.h"

#include <openssl/err.h>

#include "vqengine/errors.h"

const zq_eng_mtx_vtable* zq_eng_mtx_vtable_get() {
  static zq_eng_mtx_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, zq_eng_mtx_vtable_init);
}

void zq_eng_mtx_vtable_init(zq_eng_mtx_vtable* vtable) {
  vtable->free = zq_eng_mtx_free;
  vtable->lock = zq_eng_mtx_lock;
  vtable->unlock = zq_eng_mtx_unlock;
}

zq_eng_mtx zq_eng_mtx_new_null() { return {zq_eng_mtx_vtable_get(), nullptr}; }

zq_eng_mtx zq_eng_mtx_new() {
  const zq_eng_mtx_vtable* vtable = zq_eng_mtx_vtable_get();
  if (!vtable) return {nullptr, nullptr};
  auto* inst = static_cast<zq_eng_mtx_inst*>(OPENSSL_malloc(sizeof(zq_eng_mtx_inst)));
  if (!inst) return {nullptr, nullptr};
  inst->lock = CRYPTO_THREAD_lock_new();
  if (!inst->lock) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    OPENSSL_free(inst);
    return {nullptr, nullptr};
  }
  return {vtable, inst};
}

void zq_eng_mtx_free(zq_eng_mtx* self) {
  if (!self->instance) return;
  CRYPTO_THREAD_lock_free(self->instance->lock);
  OPENSSL_free(self->instance);
  self->instance = nullptr;
}

int zq_eng_mtx_lock(zq_eng_mtx* self) {
  // Only the write lock is taken, so the read-write lock acts as an exclusive mutex; a result
  // other than 1 from OpenSSL reads as failure.
  return self->instance && CRYPTO_THREAD_write_lock(self->instance->lock) == 1;
}

int zq_eng_mtx_unlock(zq_eng_mtx* self) {
  return self->instance && CRYPTO_THREAD_unlock(self->instance->lock) == 1;
}
