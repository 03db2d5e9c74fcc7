// The hash object: one interface over GOST R 34.11-94 and Streebog.

#include <cstring>

#include "util.h"
#include "vq_crypt/hash.h"

namespace {

// One row of dispatch data per hash type: state_size is the byte count wiped before a state is
// freed, the three pointers are copied into each hash object, and digest_size is the output length
// in bytes.
struct Family {
  size_t state_size;
  vq_crypt_hash_init_fn init;
  vq_crypt_hash_update_fn update;
  vq_crypt_hash_final_fn final;
  size_t digest_size;
};

// These adapters cast the opaque state back to its concrete type, so both families fit the single
// set of function-pointer signatures kept in kFamilies.
void gost94Update(void* s, const uint8_t* d, size_t n) {
  vq_crypt_gost3411_update(static_cast<vq_crypt_gost3411_state*>(s), d, n);
}
void gost94Final(void* s, uint8_t* out) { vq_crypt_gost3411_final(static_cast<vq_crypt_gost3411_state*>(s), out); }
void streebogUpdate(void* s, const uint8_t* d, size_t n) {
  vq_crypt_streebog_update(static_cast<vq_crypt_streebog_state*>(s), d, n);
}
void streebogFinal(void* s, uint8_t* out) { vq_crypt_streebog_final(static_cast<vq_crypt_streebog_state*>(s), out); }

// Indexed by hash type.
const Family kFamilies[4] = {
    {sizeof(vq_crypt_gost3411_state),
     [](void* s) { vq_crypt_gost3411_init_cp(static_cast<vq_crypt_gost3411_state*>(s)); }, gost94Update,
     gost94Final, 32},
    {sizeof(vq_crypt_streebog_state),
     [](void* s) { vq_crypt_streebog_init256(static_cast<vq_crypt_streebog_state*>(s)); }, streebogUpdate,
     streebogFinal, 32},
    {sizeof(vq_crypt_streebog_state),
     [](void* s) { vq_crypt_streebog_init512(static_cast<vq_crypt_streebog_state*>(s)); }, streebogUpdate,
     streebogFinal, 64},
    {sizeof(vq_crypt_gost3411_state),
     [](void* s) { vq_crypt_gost3411_init_test(static_cast<vq_crypt_gost3411_state*>(s)); }, gost94Update,
     gost94Final, 32},
};

// Returns null for any type outside 0..3; callers test this before fill, which dereferences the
// result unchecked.
inline const Family* family(int type) { return type >= 0 && type < 4 ? &kFamilies[type] : nullptr; }

// Types 0 and 3 share the GOST R 34.11-94 state and every other value gets a Streebog state, so
// the type must already be validated.
void* allocState(vq_crypt_ctx* ctx, int type) {
  // The family creators take only the allocator.
  if (type == 0 || type == 3) return vq_crypt_gost3411_create_context(ctx->malloc);
  return vq_crypt_streebog_create_context(ctx->malloc);
}

void* copyState(vq_crypt_ctx* ctx, int type, const void* state) {
  if (type == 0 || type == 3)
    return vq_crypt_gost3411_copy_context(ctx->malloc, static_cast<const vq_crypt_gost3411_state*>(state));
  return vq_crypt_streebog_copy_context(ctx->malloc, static_cast<const vq_crypt_streebog_state*>(state));
}

void fill(vq_crypt_hash* h, vq_crypt_ctx* ctx, int type, void* state) {
  const Family* f = family(type);
  h->ctx = ctx;
  h->type = type;
  h->state = state;
  h->init = f->init;
  h->update = f->update;
  h->final = f->final;
  h->digest_size = f->digest_size;
}

}  // namespace

extern "C" {

// The wrapper is allocated before the type check and freed on an unknown type or a failed state
// allocation. The init pointer is never called here, so vq_crypt_hash_init must come before the
// first update.
int vq_crypt_hash_create(vq_crypt_ctx* ctx, int type, vq_crypt_hash** out) {
  if (ctx == nullptr || out == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  auto* h = static_cast<vq_crypt_hash*>(ctx->malloc(sizeof(vq_crypt_hash)));
  if (h == nullptr) return VQ_CRYPT_ERR_NO_MEMORY;
  if (family(type) == nullptr) {
    ctx->free(h);
    return VQ_CRYPT_ERR_BAD_ALG;
  }
  void* state = allocState(ctx, type);
  if (state == nullptr) {
    ctx->free(h);
    return VQ_CRYPT_ERR_NO_MEMORY;
  }
  fill(h, ctx, type, state);
  *out = h;
  return VQ_CRYPT_OK;
}

int vq_crypt_hash_copy(const vq_crypt_hash* source, vq_crypt_hash** out) {
  // *out is read for the aliasing test, so it must hold a readable pointer value even though it is
  // overwritten on success.
  if (source == nullptr || out == nullptr || *out == source) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  const Family* f = family(source->type);
  if (f == nullptr) return VQ_CRYPT_ERR_BAD_ALG;
  vq_crypt_ctx* ctx = source->ctx;
  void* state = copyState(ctx, source->type, source->state);
  if (state == nullptr) return VQ_CRYPT_ERR_NO_MEMORY;
  auto* h = static_cast<vq_crypt_hash*>(ctx->malloc(sizeof(vq_crypt_hash)));
  if (h == nullptr) {
    // The copied state may hold message data, so it is wiped with the family size before being
    // freed.
    vq_crypt::wipe(state, f->state_size);
    ctx->free(state);
    return VQ_CRYPT_ERR_NO_MEMORY;
  }
  fill(h, ctx, source->type, state);
  *out = h;
  return VQ_CRYPT_OK;
}

void vq_crypt_hash_destroy(vq_crypt_hash* hash) {
  if (hash == nullptr) return;
  // ctx is read first because the wipe below also clears hash->ctx.
  vq_crypt_ctx* ctx = hash->ctx;
  const Family* f = family(hash->type);
  if (hash->state != nullptr) {
    if (f != nullptr) vq_crypt::wipe(hash->state, f->state_size);
    ctx->free(hash->state);
  }
  vq_crypt::wipe(hash, sizeof *hash);
  ctx->free(hash);
}

// Needed before the first update and again after every successful final, which wipes the state.
int vq_crypt_hash_init(vq_crypt_hash* hash) {
  if (hash == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  hash->init(hash->state);
  return VQ_CRYPT_OK;
}

void vq_crypt_hash_update(vq_crypt_hash* hash, const uint8_t* data, size_t length) {
  if (hash == nullptr || data == nullptr || length == 0) return;
  hash->update(hash->state, data, length);
}

int vq_crypt_hash_final(vq_crypt_hash* hash, uint8_t* out, size_t* length) {
  if (hash == nullptr || length == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  const size_t capacity = *length;
  *length = hash->digest_size;
  if (out == nullptr) return VQ_CRYPT_OK;
  if (capacity < hash->digest_size) return VQ_CRYPT_ERR_INVALID_LENGTH;
  hash->final(hash->state, out);  // wipes the state
  return VQ_CRYPT_OK;
}

void vq_crypt_hash_single(int type, const uint8_t* data, size_t length, uint8_t* out) {
  switch (type) {
    case 0: vq_crypt_gost3411_single_cp(data, length, out); break;
    case 1: vq_crypt_streebog_single(0, data, length, out); break;
    case 2: vq_crypt_streebog_single(1, data, length, out); break;
    case 3: vq_crypt_gost3411_single_test(data, length, out); break;
    // Unknown types leave out untouched.
    default: break;
  }
}

}  // extern "C"
