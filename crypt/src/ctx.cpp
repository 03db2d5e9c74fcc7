// Library context and the CTR_DRBG of SP 800-90A (with derivation function, no
// prediction resistance) on Kuznyechik.

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dispatch.h"
#include "drbg.h"
#include "ec_field_mulx.h"
#include "hash_internal.h"
#include "util.h"
#include "vq_crypt/block.h"
#include "vq_crypt/ctx.h"

namespace {

using vq_crypt::wipe;

// 32 bytes of Kuznyechik key plus a 16-byte V.
constexpr size_t kSeedLength = 48;
constexpr size_t kBlock = 16;
// Attempts of the rng callback per reseed before the system source is used instead.
constexpr int kMaxReseedRngCalls = 10;
// 32 bytes of entropy, 8 of nonce and these 8 bytes fill the 48-byte seed exactly, as
// vq_crypt_ctr_drbg_init requires.
constexpr uint8_t kPersonalization[8] = {'v', 'q', '_', 'c', 'r', 'y', 'p', 't'};

// Read when a context is created, to decide clmul.
std::atomic<bool> gPortable{false};

// v += 1 as one 128-bit big-endian integer.
void increment(uint8_t v[kBlock]) {
  // Walks from the last byte and stops at the first byte that does not wrap to zero. An all-0xff
  // block becomes all zeros.
  for (size_t i = kBlock; i-- > 0;) {
    if (++v[i] != 0) break;
  }
}

void encrypt(vq_crypt_ctr_drbg* drbg, const uint8_t in[kBlock], uint8_t out[kBlock]) {
  vq_crypt_kuznechik_encrypt_block(drbg->schedule, in, out);
}

// Block_Cipher_df for 48 bytes in and out, in place.
void ctr_drbg_df(vq_crypt_ctr_drbg* drbg, uint8_t seed[kSeedLength]) {
  // The derivation key is the bytes 0, 1, ..., 31. It replaces the DRBG's schedule until the
  // restore at the end.
  uint8_t key[32];
  for (unsigned i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i);
  vq_crypt_kuznechik_key_schedule(drbg->schedule, key);

  // S = L || N || input || 0x80 || zero padding: exactly four blocks.
  uint8_t s[4 * kBlock] = {};
  // L and N are both 48 as 32-bit big-endian values. 8 + 48 + 1 = 57 bytes are then zero-padded to
  // 64.
  vq_crypt::store_be32(s, kSeedLength);
  vq_crypt::store_be32(s + 4, kSeedLength);
  std::memcpy(s + 8, seed, kSeedLength);
  s[8 + kSeedLength] = 0x80;

  uint8_t temp[kSeedLength];
  // Three BCC chains, with IV_i = i in the first four bytes, give 48 bytes: the first 32 become
  // the key and the last 16 become X.
  for (uint32_t i = 0; i < 3; ++i) {
    uint8_t chain[kBlock] = {};
    vq_crypt::store_be32(chain, i);  // IV_i; chaining value 0 XOR IV_i
    encrypt(drbg, chain, chain);
    for (size_t b = 0; b < sizeof s; b += kBlock) {
      for (size_t k = 0; k < kBlock; ++k) chain[k] ^= s[b + k];
      encrypt(drbg, chain, chain);
    }
    std::memcpy(temp + kBlock * i, chain, kBlock);
    wipe(chain, sizeof chain);
  }

  vq_crypt_kuznechik_key_schedule(drbg->schedule, temp);
  uint8_t* x = temp + 32;
  // X is encrypted in place three times, and each result fills the next 16 bytes of the seed.
  for (size_t i = 0; i < 3; ++i) {
    encrypt(drbg, x, x);
    std::memcpy(seed + kBlock * i, x, kBlock);
  }
  // Restores the schedule of the DRBG's own key, which the encryptions in ctr_drbg_update rely on.
  vq_crypt_kuznechik_key_schedule(drbg->schedule, drbg->key);
  wipe(s, sizeof s);
  wipe(temp, sizeof temp);
}

// Three increments of V each give one encrypted block. These are XORed with `provided` when it is
// not null, then split into the new 32-byte key and the new 16-byte V, and the key is rescheduled.
void ctr_drbg_update(vq_crypt_ctr_drbg* drbg, const uint8_t* provided) {
  uint8_t temp[kSeedLength];
  for (size_t i = 0; i < 3; ++i) {
    increment(drbg->v);
    encrypt(drbg, drbg->v, temp + kBlock * i);
  }
  if (provided != nullptr) {
    for (size_t i = 0; i < kSeedLength; ++i) temp[i] ^= provided[i];
  }
  std::memcpy(drbg->key, temp, sizeof drbg->key);
  std::memcpy(drbg->v, temp + sizeof drbg->key, sizeof drbg->v);
  vq_crypt_kuznechik_key_schedule(drbg->schedule, drbg->key);
  wipe(temp, sizeof temp);
}

// Runs under the DRBG mutex. The first 32 seed bytes come from rng, or from the system source
// after 10 failed calls. The last 16 come from the system source.
void reseed(vq_crypt_ctx* ctx) {
  uint8_t seed[kSeedLength];
  bool have_entropy = false;
  for (int i = 0; i < kMaxReseedRngCalls && !have_entropy; ++i) have_entropy = ctx->rng(seed, 32) == 0;
  if (!have_entropy) vq_crypt::get_system_random(seed, 32);
  vq_crypt::get_system_random(seed + 32, 16);  // additional input
  ctr_drbg_df(&ctx->drbg, seed);
  ctr_drbg_update(&ctx->drbg, seed);
  wipe(seed, sizeof seed);
  ctx->drbg.reseed_counter = 1;
}

// free is read before the wipe clears it.
void release(vq_crypt_ctx* ctx) {
  vq_crypt_free_fn free_fn = ctx->free;
  wipe(ctx, sizeof *ctx);
  free_fn(ctx);
}

void* system_malloc(size_t size) {
  return std::malloc(size);
}
void system_free(void* pointer) {
  std::free(pointer);
}

}  // namespace

namespace vq_crypt {

// Affects contexts created later (clmul is read at create) and the Streebog and curve field paths.
void force_portable(bool portable) {
  gPortable.store(portable, std::memory_order_relaxed);
  streebog_force_portable(portable);
  vq_ec::mulx_words_force_portable(portable);
}

}  // namespace vq_crypt

extern "C" {

int vq_crypt_ctr_drbg_init(const uint8_t* entropy, size_t entropy_length, const uint8_t* nonce,
                           size_t nonce_length, const uint8_t* personalization, size_t personalization_length,
                           vq_crypt_ctr_drbg* drbg) {
  if (drbg == nullptr || (entropy == nullptr && entropy_length != 0) ||
      (nonce == nullptr && nonce_length != 0) ||
      (personalization == nullptr && personalization_length != 0)) {
    return VQ_CRYPT_ERR_BAD_ARGUMENT;
  }
  // The three inputs must add up to exactly 48 bytes, for example 32 + 8 + 8.
  if (entropy_length > kSeedLength || nonce_length > kSeedLength - entropy_length ||
      personalization_length != kSeedLength - entropy_length - nonce_length) {
    return VQ_CRYPT_ERR_INVALID_LENGTH;
  }
  // Zeroes the record, so the derivation and update start from an all-zero key and V.
  std::memset(drbg, 0, sizeof *drbg);
  uint8_t seed[kSeedLength];
  if (entropy_length != 0) std::memcpy(seed, entropy, entropy_length);
  if (nonce_length != 0) std::memcpy(seed + entropy_length, nonce, nonce_length);
  if (personalization_length != 0) {
    std::memcpy(seed + entropy_length + nonce_length, personalization, personalization_length);
  }
  ctr_drbg_df(drbg, seed);  // key and v are still zero, as the instantiation wants
  ctr_drbg_update(drbg, seed);
  wipe(seed, sizeof seed);
  drbg->reseed_counter = 1;

  // The mutex comes last; if it fails the whole record is wiped.
  const int err = pthread_mutex_init(&drbg->mutex, nullptr);
  if (err != 0) {
    wipe(drbg, sizeof *drbg);
    return err == ENOMEM ? VQ_CRYPT_ERR_NO_MEMORY : VQ_CRYPT_ERR_INTERNAL;
  }
  return VQ_CRYPT_OK;
}

void vq_crypt_ctr_drbg_deinit(vq_crypt_ctr_drbg* drbg) {
  if (drbg == nullptr) return;
  pthread_mutex_destroy(&drbg->mutex);
  wipe(drbg, sizeof *drbg);
}

// rng2 falls back to rng. malloc and free are given together or not at all. Without rng there is
// no DRBG and no mutex.
int vq_crypt_create(const vq_crypt_callbacks* callbacks, vq_crypt_ctx** out) {
  if (callbacks == nullptr || out == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (callbacks->rng == nullptr && callbacks->rng2 != nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if ((callbacks->malloc == nullptr) != (callbacks->free == nullptr)) return VQ_CRYPT_ERR_BAD_ARGUMENT;

  const vq_crypt_malloc_fn malloc_fn = callbacks->malloc != nullptr ? callbacks->malloc : system_malloc;
  const vq_crypt_free_fn free_fn = callbacks->free != nullptr ? callbacks->free : system_free;
  auto* ctx = static_cast<vq_crypt_ctx*>(malloc_fn(sizeof(vq_crypt_ctx)));
  if (ctx == nullptr) return VQ_CRYPT_ERR_NO_MEMORY;
  std::memset(ctx, 0, sizeof *ctx);
  ctx->rng = callbacks->rng;
  ctx->rng2 = callbacks->rng2 != nullptr ? callbacks->rng2 : callbacks->rng;
  ctx->malloc = malloc_fn;
  ctx->free = free_fn;

  if (ctx->rng != nullptr) {
    uint8_t entropy[32];
    uint8_t nonce[8];
    // A non-zero return from rng fails creation and frees the context.
    if (ctx->rng(entropy, sizeof entropy) != 0) {
      wipe(entropy, sizeof entropy);
      release(ctx);
      return VQ_CRYPT_ERR_RNG;
    }
    vq_crypt::get_system_random(nonce, sizeof nonce);
    const int rc = vq_crypt_ctr_drbg_init(entropy, sizeof entropy, nonce, sizeof nonce, kPersonalization,
                                          sizeof kPersonalization, &ctx->drbg);
    wipe(entropy, sizeof entropy);
    wipe(nonce, sizeof nonce);
    if (rc != VQ_CRYPT_OK) {
      release(ctx);
      return rc;
    }
  }
  ctx->clmul = !gPortable.load(std::memory_order_relaxed) && vq_crypt_clmul_is_supported() ? 1 : 0;
  *out = ctx;
  return VQ_CRYPT_OK;
}

void vq_crypt_destroy(vq_crypt_ctx* ctx) {
  if (ctx == nullptr) return;
  // The mutex exists only when rng was given.
  if (ctx->rng != nullptr) pthread_mutex_destroy(&ctx->drbg.mutex);
  release(ctx);  // wipes the DRBG record with the rest of the context
}

int vq_crypt_ctr_drbg_get_random(vq_crypt_ctx* ctx, uint8_t* out, size_t length) {
  if (ctx == nullptr || (out == nullptr && length != 0)) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  // Without rng there is no generator and no initialised mutex.
  if (ctx->rng == nullptr) return VQ_CRYPT_ERR_RNG_NOT_INITIALIZED;
  vq_crypt_ctr_drbg* drbg = &ctx->drbg;
  // A failed lock returns before any output is written.
  if (pthread_mutex_lock(&drbg->mutex) != 0) return VQ_CRYPT_ERR_INTERNAL;

  // The reseed is checked once per request, and the counter grows once per request whatever its
  // length.
  if (drbg->reseed_counter > vq_crypt::kDrbgReseedInterval) reseed(ctx);
  for (; length >= kBlock; length -= kBlock, out += kBlock) {
    increment(drbg->v);
    encrypt(drbg, drbg->v, out);
  }
  // A partial tail uses one more block, of which only `length` bytes are kept. For example, 20
  // bytes take one full block and 4 bytes of a second.
  if (length > 0) {
    uint8_t block[kBlock];
    increment(drbg->v);
    encrypt(drbg, drbg->v, block);
    std::memcpy(out, block, length);
    wipe(block, sizeof block);
  }
  // After each request the key and V are renewed with no extra input.
  ctr_drbg_update(drbg, nullptr);
  ++drbg->reseed_counter;

  pthread_mutex_unlock(&drbg->mutex);
  return VQ_CRYPT_OK;
}

}  // extern "C"
