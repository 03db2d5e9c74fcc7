/*
 * Wraps a GOST primitives hash object in the engine's digester interface. A new digester creates a
 * hash for the NID's algorithm in the engine's crypto context and initializes it, and wrap then
 * allocates the instance that holds it. The vtable is filled once behind an atomic flag and routes
 * update, final, clone and free to that hash. Clone copies the hash state, so the two digesters go
 * on independently. The instance owns its hash: free runs the base finish, destroys the hash and
 * releases the instance.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "crypto/params.h"
#include "engine.h"
#include "soft/key.h"
#include "vq_crypt/hash.h"
#include "vqengine/errors.h"

namespace {

zq_eng_soft_digester_inst* fields(zq_eng_digester* self) {
  return static_cast<zq_eng_soft_digester_inst*>(self->instance);
}

// A second call finds the instance already null and returns, so freeing twice does nothing.
void digester_free(zq_eng_digester* self) {
  if (!self->instance) return;
  zq_eng_digester_finish(self);
  vq_crypt_hash_destroy(fields(self)->hash);
  OPENSSL_free(self->instance);
  self->instance = nullptr;
}

int digester_update(zq_eng_digester* self, const void* data, size_t len) {
  vq_crypt_hash_update(fields(self)->hash, static_cast<const uint8_t*>(data), len);
  return 1;
}

int digester_final(zq_eng_digester* self, unsigned char* out, size_t len) {
  size_t room = len;
  const int rc = vq_crypt_hash_final(fields(self)->hash, out, &room);
  if (rc != VQ_CRYPT_OK) {
    ZQENGerr(zq_eng_convert_crypt_err(rc));
    return 0;
  }
  return 1;
}

// Takes ownership of `hash` on every path. If the vtable or the allocation is missing, it destroys
// the hash and returns the all-null pair, so callers must not destroy the hash again.
zq_eng_digester wrap(vq_crypt_hash* hash) {
  const zq_eng_digester_vtable* vtable = zq_eng_soft_digester_vtable_get();
  auto* d = vtable
                ? static_cast<zq_eng_soft_digester_inst*>(OPENSSL_zalloc(sizeof(zq_eng_soft_digester_inst)))
                : nullptr;
  if (!d) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    vq_crypt_hash_destroy(hash);
    return {nullptr, nullptr};
  }
  d->hash = hash;
  return {vtable, d};
}

zq_eng_digester digester_clone(zq_eng_digester* self) {
  vq_crypt_hash* copy = nullptr;
  const int rc = vq_crypt_hash_copy(fields(self)->hash, &copy);
  if (rc != VQ_CRYPT_OK) {
    ZQENGerr(zq_eng_convert_crypt_err(rc));
    return zq_eng_digester_new_null();
  }
  zq_eng_digester clone = wrap(copy);
  // On failure wrap has already destroyed the copy, so only the null digester is left to return.
  return clone.instance ? clone : zq_eng_digester_new_null();
}

void vtable_init(zq_eng_digester_vtable* vtable) {
  zq_eng_digester_vtable_init(vtable);
  vtable->free = digester_free;
  vtable->clone = digester_clone;
  vtable->update = digester_update;
  vtable->final = digester_final;
}

}  // namespace

const zq_eng_digester_vtable* zq_eng_soft_digester_vtable_get() {
  static zq_eng_digester_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, vtable_init);
}

// Yields the all-null pair when the engine has no crypto context or when creation or init fails. A
// hash that was created but failed init is destroyed before that return.
zq_eng_digester zq_eng_soft_digester_new(int hash_nid) {
  vq_crypt_ctx* ctx = zq_eng_get0_crypt();
  if (!ctx) return {nullptr, nullptr};
  vq_crypt_hash* hash = nullptr;
  int rc = vq_crypt_hash_create(ctx, zq_eng_get_hash_alg_from_nid(hash_nid), &hash);
  if (rc == VQ_CRYPT_OK) rc = vq_crypt_hash_init(hash);
  if (rc != VQ_CRYPT_OK) {
    vq_crypt_hash_destroy(hash);
    ZQENGerr(zq_eng_convert_crypt_err(rc));
    return {nullptr, nullptr};
  }
  return wrap(hash);
}
