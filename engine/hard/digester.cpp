// The token digester: keeps the whole input and hashes it in one C_Digest per attached
// session at final; every token must give the same digest.

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "hard/key.h"
#include "vqengine/errors.h"

namespace {

// Largest digest in bytes that final accepts; each token's result is written into a stack buffer
// of this size.
constexpr size_t kMaxDigest = 64;

zq_eng_hard_digester_inst* fields(zq_eng_digester* self) {
  return static_cast<zq_eng_hard_digester_inst*>(self->instance);
}

// Releases every attached dealer and resets the array, so count and capacity both return to zero.
void release_dealers(zq_eng_hard_digester_inst* d) {
  for (size_t i = 0; i < d->count; ++i) zq_eng_release(&d->dealers[i]);
  OPENSSL_free(d->dealers);
  d->dealers = nullptr;
  d->count = d->capacity = 0;
}

// A null instance returns at once, so a second call after instance was cleared does nothing; base
// finish runs before the dealers and buffer go.
void digester_free(zq_eng_digester* self) {
  if (!self->instance) return;
  zq_eng_hard_digester_inst* d = fields(self);
  zq_eng_digester_finish(self);
  release_dealers(d);
  zq_eng_release(&d->input);
  OPENSSL_free(d);
  self->instance = nullptr;
}

// Only appends to the copy-on-write buffer; no token sees the data until final.
int digester_update(zq_eng_digester* self, const void* data, size_t len) {
  zq_eng_cow_buffer* input = &fields(self)->input;
  return input->vtable->add(input, data, len);
}

// out is zeroed first, and again on a token mismatch. Every attached dealer hashes the whole
// buffered input with hash_nid and must produce exactly len bytes; the first result is copied and
// each later one compared. Example: two sessions, len 32: dealer 0 gives 32 bytes into out, dealer
// 1 must give the same 32 bytes.
int digester_final(zq_eng_digester* self, unsigned char* out, size_t len) {
  zq_eng_hard_digester_inst* d = fields(self);
  memset(out, 0, len);
  // With no session attached there is no token to hash on.
  if (d->count == 0) {
    ZQENGerr(ZQENG_R_SESSION_NOT_SET);
    return 0;
  }
  if (len > kMaxDigest) {
    ZQENGerr(ZQENG_R_WRONG_DIGEST_LEN);
    return 0;
  }
  const auto* data = static_cast<const unsigned char*>(d->input.vtable->get_ptr(&d->input));
  const size_t data_len = d->input.vtable->get_len(&d->input);
  for (size_t i = 0; i < d->count; ++i) {
    unsigned char digest[kMaxDigest];
    size_t produced = sizeof digest;
    zq_eng_p11_gost_dealer* dealer = &d->dealers[i];
    if (!dealer->vtable->digest(dealer, d->hash_nid, data, data_len, digest, &produced)) return 0;
    if (produced != len) {
      ZQENGerr(ZQENG_R_WRONG_DIGEST_LEN);
      return 0;
    }
    if (i == 0) {
      memcpy(out, digest, len);
    } else if (memcmp(out, digest, len) != 0) {
      memset(out, 0, len);
      ZQENGerr(ZQENG_R_WRONG_DATA_FROM_TOKEN);
      return 0;
    }
  }
  return 1;
}

// Wraps the session in a new dealer and appends it; capacity doubles from 1 (1, 2, 4, ...). On
// realloc failure the new dealer is released and the existing array is left as it was.
int digester_add1_p11_sess(zq_eng_digester* self, zq_eng_p11_sess session) {
  zq_eng_hard_digester_inst* d = fields(self);
  zq_eng_p11_gost_dealer dealer = zq_eng_p11_gost_dealer_new(session);
  if (!dealer.instance) return 0;
  if (d->count == d->capacity) {
    const size_t capacity = d->capacity ? d->capacity * 2 : 1;
    auto* grown = static_cast<zq_eng_p11_gost_dealer*>(
        OPENSSL_realloc(d->dealers, capacity * sizeof(zq_eng_p11_gost_dealer)));
    if (!grown) {
      zq_eng_release(&dealer);
      ZQENGerr(ERR_R_MALLOC_FAILURE);
      return 0;
    }
    d->dealers = grown;
    d->capacity = capacity;
  }
  d->dealers[d->count++] = dealer;
  return 1;
}

// Declared ahead because the vtable setup below refers to it before its definition.
zq_eng_digester digester_clone(zq_eng_digester* self);

void digester_vtable_init(zq_eng_hard_digester_vtable* vtable) {
  zq_eng_digester_vtable_init(vtable);
  vtable->free = digester_free;
  vtable->clone = digester_clone;
  vtable->update = digester_update;
  vtable->final = digester_final;
  vtable->add1_p11_sess = digester_add1_p11_sess;
}

// Builds a separate record: copies hash_nid, clones the input buffer, allocates the same capacity
// and clones each dealer. count rises only after each clone succeeds, so digester_free on failure
// releases exactly the clones made.
zq_eng_digester digester_clone(zq_eng_digester* self) {
  zq_eng_hard_digester_inst* src = fields(self);
  const zq_eng_hard_digester_vtable* vtable = zq_eng_hard_digester_vtable_get();
  auto* d = vtable ? static_cast<zq_eng_hard_digester_inst*>(OPENSSL_zalloc(sizeof(zq_eng_hard_digester_inst)))
                   : nullptr;
  if (!d) return zq_eng_digester_new_null();
  zq_eng_digester copy = {vtable, d};
  d->hash_nid = src->hash_nid;
  d->input = src->input.vtable->clone(&src->input);
  if (src->capacity)
    d->dealers = static_cast<zq_eng_p11_gost_dealer*>(OPENSSL_zalloc(src->capacity * sizeof(zq_eng_p11_gost_dealer)));
  // The dealers array may stay null only when the source had capacity zero.
  bool ok = d->input.instance && (d->dealers || !src->capacity);
  if (ok) d->capacity = src->capacity;
  for (size_t i = 0; ok && i < src->count; ++i) {
    d->dealers[i] = src->dealers[i].vtable->clone(&src->dealers[i]);
    ok = d->dealers[i].instance != nullptr;
    if (ok) d->count = i + 1;
  }
  if (!ok) {
    digester_free(&copy);
    return zq_eng_digester_new_null();
  }
  return copy;
}

}  // namespace

// Filled once under the atomic flag; callers treat a null result as failure.
const zq_eng_hard_digester_vtable* zq_eng_hard_digester_vtable_get() {
  static zq_eng_hard_digester_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, digester_vtable_init);
}

// Starts with an empty buffer and no sessions, so final fails until add1_p11_sess has attached at
// least one.
zq_eng_digester zq_eng_hard_digester_new(int hash_nid) {
  const zq_eng_hard_digester_vtable* vtable = zq_eng_hard_digester_vtable_get();
  auto* d = vtable ? static_cast<zq_eng_hard_digester_inst*>(OPENSSL_zalloc(sizeof(zq_eng_hard_digester_inst)))
                   : nullptr;
  if (!d) return {nullptr, nullptr};
  d->input = zq_eng_cow_buffer_new();
  if (!d->input.instance) {
    OPENSSL_free(d);
    return {nullptr, nullptr};
  }
  d->hash_nid = hash_nid;
  return {vtable, d};
}
