// HMAC (RFC 2104) over the four hash types.

#include <cstring>

#include "util.h"
#include "vq_crypt/hash.h"

namespace {

// Restarts the hash with (key block XOR fill) as its first block.
void hmac_padding(vq_crypt_hmac* hmac, int fill) {
  // Sized for the larger 64-byte block; only block_size bytes are filled and hashed.
  uint8_t block[64];
  for (size_t i = 0; i < hmac->block_size; ++i) block[i] = static_cast<uint8_t>(hmac->key_block[i] ^ fill);
  vq_crypt_hash_init(hmac->hash);
  vq_crypt_hash_update(hmac->hash, block, hmac->block_size);
  vq_crypt::wipe(block, sizeof block);
}

}  // namespace

extern "C" {

// The zeroing leaves keyed at 0 and key_block empty. Streebog types 1 and 2 get a 64-byte block,
// the GOST R 34.11-94 types 32.
int vq_crypt_hmac_create(vq_crypt_ctx* ctx, int type, vq_crypt_hmac** out) {
  if (ctx == nullptr || out == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  auto* hmac = static_cast<vq_crypt_hmac*>(ctx->malloc(sizeof(vq_crypt_hmac)));
  if (hmac == nullptr) return VQ_CRYPT_ERR_NO_MEMORY;
  std::memset(hmac, 0, sizeof *hmac);
  const int rc = vq_crypt_hash_create(ctx, type, &hmac->hash);
  if (rc != VQ_CRYPT_OK) {
    ctx->free(hmac);
    return rc;
  }
  hmac->ctx = ctx;
  hmac->block_size = type == 1 || type == 2 ? 64 : 32;
  hmac->keyed = 0;
  *out = hmac;
  return VQ_CRYPT_OK;
}

int vq_crypt_hmac_init(vq_crypt_hmac* hmac, const uint8_t* key, size_t key_length) {
  if (hmac == nullptr || key == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (key_length == 0) return VQ_CRYPT_ERR_INVALID_LENGTH;
  // Cleared first, so a failure below leaves the object unkeyed until a later init succeeds.
  hmac->keyed = 0;
  size_t used = key_length;
  if (key_length > hmac->block_size) {
    int rc = vq_crypt_hash_init(hmac->hash);
    if (rc != VQ_CRYPT_OK) return rc;
    vq_crypt_hash_update(hmac->hash, key, key_length);
    // used starts as the buffer capacity and hash_final replaces it with the digest size; e.g. a
    // 100-byte key under Streebog-256 becomes its 32-byte digest and bytes 32..63 are zeroed
    // below.
    used = sizeof hmac->key_block;
    rc = vq_crypt_hash_final(hmac->hash, hmac->key_block, &used);
    if (rc != VQ_CRYPT_OK) return rc;
  } else {
    std::memcpy(hmac->key_block, key, key_length);
  }
  std::memset(hmac->key_block + used, 0, sizeof hmac->key_block - used);
  hmac_padding(hmac, 0x36);
  hmac->keyed = 1;
  return VQ_CRYPT_OK;
}

void vq_crypt_hmac_update(vq_crypt_hmac* hmac, const uint8_t* data, size_t length) {
  if (hmac == nullptr || !hmac->keyed) return;
  vq_crypt_hash_update(hmac->hash, data, length);
}

int vq_crypt_hmac_final(vq_crypt_hmac* hmac, uint8_t* out, size_t* length) {
  if (hmac == nullptr || length == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (!hmac->keyed) return VQ_CRYPT_ERR_NOT_INITIALIZED;
  if (out == nullptr) {
    *length = hmac->hash->digest_size;
    return VQ_CRYPT_OK;
  }
  uint8_t inner[64];
  // A short buffer fails here before any state changes, so keyed stays set and the caller can
  // retry; on success *length holds the digest size for the outer pass.
  int rc = vq_crypt_hash_final(hmac->hash, inner, length);  // checks the caller's capacity
  if (rc != VQ_CRYPT_OK) return rc;
  hmac_padding(hmac, 0x5C);
  vq_crypt_hash_update(hmac->hash, inner, hmac->hash->digest_size);
  vq_crypt::wipe(inner, sizeof inner);
  rc = vq_crypt_hash_final(hmac->hash, out, length);
  if (rc != VQ_CRYPT_OK) return rc;
  // Cleared after the outer digest, so another MAC needs vq_crypt_hmac_init with the key again.
  hmac->keyed = 0;
  return VQ_CRYPT_OK;
}

void vq_crypt_hmac_destroy(vq_crypt_hmac* hmac) {
  if (hmac == nullptr) return;
  // Saved because the wipe below clears hmac->ctx.
  vq_crypt_ctx* ctx = hmac->ctx;
  vq_crypt_hash_destroy(hmac->hash);
  vq_crypt::wipe(hmac, sizeof *hmac);
  ctx->free(hmac);
}

}  // extern "C"
