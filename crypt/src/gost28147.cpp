// GOST 28147-89 and Magma with masked subkeys.
//
// A subkey K is kept only as two additive shares per mask polarity (A = NOT K - R,
// B = K - R'), and each round picks its pair by indexing with a random round mask
// M of 0 or all ones. The half that enters a round is held XOR its round mask.

#include <cstring>

#include "cipher_internal.h"
#include "util.h"
#include "vq_crypt/block.h"
#include "vq_crypt/sbox.h"

namespace {

using vq_crypt::load_be32;
using vq_crypt::load_le32;
using vq_crypt::load_ne32;
using vq_crypt::store_be32;
using vq_crypt::store_le32;

// Word offsets of the key context.
constexpr size_t kSharesA = 1024;
constexpr size_t kSharesB = 1032;
constexpr size_t kRandom = 1040;    // R_0..R_15
constexpr size_t kMaskSeed = 1056;  // zero between operations
constexpr size_t kMasks = 1057;     // M_0..M_31, then M_32 = 0
constexpr size_t kWords = VQ_CRYPT_GOST28147_KEY_CONTEXT_WORDS;
constexpr size_t kContextSize = VQ_CRYPT_GOST28147_KEY_CONTEXT_SIZE;
static_assert(kContextSize == 4360, "layout of the 64-bit key context");

inline uint32_t* words(void* key_context) {
  return static_cast<uint32_t*>(key_context);
}

// other XOR f(v), where f(v) = S(v) <<< 11 is the OR of T0..T3 at the bytes of v. The
// four table words cover disjoint bits, so XOR combines them as OR does; the byte that
// takes two instructions to extract comes in last, one step off the round's chain.
inline uint32_t xor_f(const uint32_t* t, uint32_t other, uint32_t v) {
  return ((other ^ t[v >> 24]) ^ (t[512 + ((v >> 8) & 255)] ^ t[768 + (v & 255)])) ^
         t[256 + ((v >> 16) & 255)];
}

// x + K_k for the masked half xm = x XOR m, with m the round mask (0 or all ones).
// The share pair is selected by the mask's low bit: A with R_k for all ones, B with
// R_(8+k) for zero; no branch depends on key or data.
inline uint32_t round_addend(const uint32_t* w, uint32_t m, unsigned k) {
  // The pair B lies 8 words (32 bytes) past the pair A, and so does R_(8+k) past R_k:
  // the byte offset is ~m & 32, one operation off the mask, and both loads share it.
  const auto* base = reinterpret_cast<const uint8_t*>(w) + (~m & 32u);
  uint32_t c = load_ne32(base + 4 * (kSharesA + k)) + load_ne32(base + 4 * (kRandom + k)) - m;
  // Keep the addend whole so that the compiler does not spread its parts over the
  // round's dependency chain.
  __asm__("" : "+r"(c));
  return c;
}

inline uint32_t masked_add(const uint32_t* w, uint32_t xm, uint32_t m, unsigned k) {
  return (xm + round_addend(w, m, k)) ^ m;
}

// Runs the rounds of `order` over the unmasked halves: n1 enters round 0. On return
// n1 is the input half of the last round and n2 the half that round made.
template <size_t Rounds>
inline void run_rounds(const uint32_t* w, const uint8_t (&order)[Rounds], uint32_t& n1, uint32_t& n2) {
  const uint32_t* m = w + kMasks;
  // a enters round i masked with M_i; b enters round i + 1 masked with M_(i+1).
  uint32_t a = n1 ^ m[0];
  uint32_t b = n2 ^ m[1];
#pragma GCC unroll 32
  for (size_t i = 0; i < Rounds; ++i) {
    // The old input half next enters round i + 2; the half not used by any further
    // round leaves unmasked.
    const uint32_t next2 = (i + 2 <= Rounds) ? m[i + 2] : 0;
    const uint32_t new_b = a ^ m[i] ^ next2;
    a = xor_f(w, b, masked_add(w, a, m[i], order[i]));
    b = new_b;
  }
  // a holds the half made by the last round, masked with M_Rounds: zero after 32
  // rounds, a random share after the 16 of the MAC transform. b is unmasked.
  n2 = a ^ m[Rounds];
  n1 = b;
}

// The same rounds over N independent blocks in lockstep; the rounds of one block form a
// strict chain, so overlapping blocks is what hides the lookup latency.
template <size_t N, size_t Rounds>
inline void run_rounds_n(const uint32_t* w, const uint8_t (&order)[Rounds], uint32_t (&n1)[N],
                         uint32_t (&n2)[N]) {
  const uint32_t* m = w + kMasks;
  uint32_t a[N], b[N];
  for (size_t j = 0; j < N; ++j) {
    a[j] = n1[j] ^ m[0];
    b[j] = n2[j] ^ m[1];
  }
  // Unrolled, the subkey order and the mask offsets become constants: a run of blocks is
  // bound by its instruction count, not by latency.
#pragma GCC unroll 32
  for (size_t i = 0; i < Rounds; ++i) {
    const uint32_t mi = m[i];
    const uint32_t next2 = (i + 2 <= Rounds) ? m[i + 2] : 0;
    const uint32_t c = round_addend(w, mi, order[i]);
    for (size_t j = 0; j < N; ++j) {
      const uint32_t new_b = a[j] ^ mi ^ next2;
      a[j] = xor_f(w, b[j], (a[j] + c) ^ mi);
      b[j] = new_b;
    }
  }
  for (size_t j = 0; j < N; ++j) {
    n2[j] = a[j] ^ m[Rounds];
    n1[j] = b[j];
  }
}

constexpr uint8_t kEncOrder[32] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
                                   0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr uint8_t kDecOrder[32] = {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0,
                                   7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr uint8_t kMacOrder[16] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};

// Draws new round masks and random parts R. The shares then no longer match the key:
// the key schedule recomputes them, gen_mask shifts them.
int draw_masks(vq_crypt_ctx* ctx, uint32_t* w) {
  int rc = vq_crypt_ctr_drbg_get_random(ctx, reinterpret_cast<uint8_t*>(w + kMaskSeed), 4);
  if (rc != VQ_CRYPT_OK) return rc;
  const uint32_t seed = load_le32(reinterpret_cast<const uint8_t*>(w + kMaskSeed));
  for (unsigned j = 0; j < 32; ++j) w[kMasks + j] = ((seed >> j) & 1) ? 0u : 0xffffffffu;
  w[kMaskSeed] = 0;
  w[kMasks + 32] = 0;
  return vq_crypt_ctr_drbg_get_random(ctx, reinterpret_cast<uint8_t*>(w + kRandom), 64);
}

template <bool BigEndian>
int key_schedule(vq_crypt_cipher* cipher, const uint8_t key[32]) {
  uint32_t* w = words(cipher->key_context);
  if ((cipher->key_change_counter & 7) == 0) {
    const int rc = draw_masks(cipher->ctx, w);
    if (rc != VQ_CRYPT_OK) return rc;
  }
  for (unsigned i = 0; i < 8; ++i) {
    const uint32_t k = BigEndian ? load_be32(key + 4 * i) : load_le32(key + 4 * i);
    w[kSharesA + i] = ~k - w[kRandom + i];
    w[kSharesB + i] = k - w[kRandom + 8 + i];
  }
  return VQ_CRYPT_OK;
}

// GOST 28147-89: N1 = bytes 0-3, N2 = bytes 4-7, little-endian.
template <size_t Rounds>
void gost_block(void* key_context, const uint8_t (&order)[Rounds], const uint8_t* in, uint8_t* out) {
  uint32_t n1 = load_le32(in), n2 = load_le32(in + 4);
  run_rounds(words(key_context), order, n1, n2);
  store_le32(out, n1);
  store_le32(out + 4, n2);
}

// Magma: N1 (a0) = bytes 4-7, N2 (a1) = bytes 0-3, big-endian.
void magma_block(void* key_context, const uint8_t (&order)[32], const uint8_t* in, uint8_t* out) {
  uint32_t n1 = load_be32(in + 4), n2 = load_be32(in);
  run_rounds(words(key_context), order, n1, n2);
  store_be32(out, n2);
  store_be32(out + 4, n1);
}

template <bool BigEndian, size_t N>
void blocks_n(const uint32_t* w, const uint8_t (&order)[32], const uint8_t* in, uint8_t* out) {
  uint32_t n1[N], n2[N];
  for (size_t j = 0; j < N; ++j) {
    const uint8_t* p = in + 8 * j;
    n1[j] = BigEndian ? load_be32(p + 4) : load_le32(p);
    n2[j] = BigEndian ? load_be32(p) : load_le32(p + 4);
  }
  run_rounds_n<N>(w, order, n1, n2);
  for (size_t j = 0; j < N; ++j) {
    uint8_t* p = out + 8 * j;
    if (BigEndian) {
      store_be32(p, n2[j]);
      store_be32(p + 4, n1[j]);
    } else {
      store_le32(p, n1[j]);
      store_le32(p + 4, n2[j]);
    }
  }
}

template <bool BigEndian>
void blocks(void* key_context, const uint8_t (&order)[32], const uint8_t* in, uint8_t* out, size_t count) {
  const uint32_t* w = words(key_context);
  for (; count >= 4; count -= 4, in += 32, out += 32) blocks_n<BigEndian, 4>(w, order, in, out);
  if (count >= 2) {
    blocks_n<BigEndian, 2>(w, order, in, out);
    count -= 2;
    in += 16;
    out += 16;
  }
  for (; count > 0; --count, in += 8, out += 8) {
    if (BigEndian) {
      magma_block(key_context, order, in, out);
    } else {
      gost_block(key_context, order, in, out);
    }
  }
}

// Keeps the compiler from hoisting the round addends of a chain out of its loop: they hold
// the subkeys and would otherwise sit in registers or on the stack between blocks.
inline const uint32_t* per_block(const uint32_t* w) {
  __asm__ volatile("" : "+r"(w));
  return w;
}

int create(vq_crypt_ctx* ctx, const uint8_t* sbox, unsigned cipher_id, vq_crypt_block_fn enc,
           vq_crypt_block_fn dec, vq_crypt_key_schedule_fn schedule, vq_crypt_cipher** out) {
  auto* cipher = static_cast<vq_crypt_cipher*>(ctx->malloc(sizeof(vq_crypt_cipher)));
  if (cipher == nullptr) return VQ_CRYPT_ERR_NO_MEMORY;
  auto* w = static_cast<uint32_t*>(ctx->malloc(kContextSize));
  if (w == nullptr) {
    ctx->free(cipher);
    return VQ_CRYPT_ERR_NO_MEMORY;
  }
  std::memset(cipher, 0, sizeof *cipher);
  std::memset(w, 0, kContextSize);
  vq_crypt_gost28147_set_sbox(w, sbox);
  cipher->key_context = w;
  cipher->block_size = 8;
  cipher->encrypt_block = enc;
  cipher->decrypt_block = dec;
  cipher->key_schedule = schedule;
  cipher->key_cleanup = vq_crypt_gost28147_key_cleanup;
  cipher->cipher_id = cipher_id;
  cipher->state = 0;
  cipher->sub_cipher = nullptr;
  cipher->ctx = ctx;
  *out = cipher;
  return VQ_CRYPT_OK;
}

}  // namespace

extern "C" {

int vq_crypt_gost28147_gen_mask(vq_crypt_ctx* ctx, void* key_context) {
  if (ctx == nullptr || key_context == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  uint32_t* w = words(key_context);
  // Shift each share by the change of its random part, so that A + R and B + R' keep
  // their values and the key itself is never formed.
  uint32_t old_r[16];
  std::memcpy(old_r, w + kRandom, sizeof old_r);
  const int rc = draw_masks(ctx, w);
  if (rc == VQ_CRYPT_OK) {
    for (unsigned i = 0; i < 8; ++i) {
      w[kSharesA + i] += old_r[i] - w[kRandom + i];
      w[kSharesB + i] += old_r[8 + i] - w[kRandom + 8 + i];
    }
  } else {
    std::memcpy(w + kRandom, old_r, sizeof old_r);  // a partial draw must not break the key
  }
  vq_crypt::wipe(old_r, sizeof old_r);
  return rc;
}

int vq_crypt_gost28147_key_schedule_masked(vq_crypt_cipher* cipher, const uint8_t key[32]) {
  return key_schedule<false>(cipher, key);
}

int vq_crypt_magma_key_schedule_masked(vq_crypt_cipher* cipher, const uint8_t key[32]) {
  return key_schedule<true>(cipher, key);
}

void vq_crypt_gost28147_encrypt_block_masked(void* key_context, const uint8_t* in, uint8_t* out) {
  gost_block(key_context, kEncOrder, in, out);
}

void vq_crypt_gost28147_decrypt_block_masked(void* key_context, const uint8_t* in, uint8_t* out) {
  gost_block(key_context, kDecOrder, in, out);
}

void vq_crypt_magma_encrypt_block_masked(void* key_context, const uint8_t* in, uint8_t* out) {
  magma_block(key_context, kEncOrder, in, out);
}

void vq_crypt_magma_decrypt_block_masked(void* key_context, const uint8_t* in, uint8_t* out) {
  magma_block(key_context, kDecOrder, in, out);
}

void vq_crypt_gost28147_encrypt_blocks_masked(void* key_context, const uint8_t* in, uint8_t* out,
                                              size_t blocks) {
  ::blocks<false>(key_context, kEncOrder, in, out, blocks);
}

void vq_crypt_gost28147_decrypt_blocks_masked(void* key_context, const uint8_t* in, uint8_t* out,
                                              size_t blocks) {
  ::blocks<false>(key_context, kDecOrder, in, out, blocks);
}

void vq_crypt_magma_encrypt_blocks_masked(void* key_context, const uint8_t* in, uint8_t* out, size_t blocks) {
  ::blocks<true>(key_context, kEncOrder, in, out, blocks);
}

void vq_crypt_magma_decrypt_blocks_masked(void* key_context, const uint8_t* in, uint8_t* out, size_t blocks) {
  ::blocks<true>(key_context, kDecOrder, in, out, blocks);
}

void vq_crypt_gost28147_mac(void* key_context, uint8_t block[8]) {
  uint32_t n1 = load_le32(block), n2 = load_le32(block + 4);
  // Sixteen rounds end in the swapped order of an unfinished cipher; the caller sees
  // the halves as the MAC mode defines them (N1 first), with the round-16 mask removed.
  run_rounds(words(key_context), kMacOrder, n1, n2);
  store_le32(block, n2);
  store_le32(block + 4, n1);
}

void vq_crypt_gost28147_key_cleanup(void* key_context) {
  if (key_context == nullptr) return;
  vq_crypt::wipe(words(key_context) + kSharesA, (kWords - kSharesA) * sizeof(uint32_t));
}

void* vq_crypt_gost28147_copy_context(vq_crypt_malloc_fn malloc_fn, const void* key_context) {
  if (malloc_fn == nullptr || key_context == nullptr) return nullptr;
  void* copy = malloc_fn(kContextSize);
  if (copy != nullptr) std::memcpy(copy, key_context, kContextSize);
  return copy;
}

int vq_crypt_gost28147_create_context(vq_crypt_ctx* ctx, unsigned cipher_id, vq_crypt_cipher** out) {
  const uint8_t* sbox = vq_crypt_gost28147_get_sbox(static_cast<int>(cipher_id));
  if (sbox == nullptr) return VQ_CRYPT_ERR_BAD_ALG;
  if (ctx == nullptr || out == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  return create(ctx, sbox, cipher_id, vq_crypt_gost28147_encrypt_block_masked,
                vq_crypt_gost28147_decrypt_block_masked, vq_crypt_gost28147_key_schedule_masked, out);
}

int vq_crypt_magma_create_context(vq_crypt_ctx* ctx, vq_crypt_cipher** out) {
  if (ctx == nullptr || out == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  return create(ctx, sbox_gost28147_tc26_Z, VQ_CRYPT_CIPHER_MAGMA, vq_crypt_magma_encrypt_block_masked,
                vq_crypt_magma_decrypt_block_masked, vq_crypt_magma_key_schedule_masked, out);
}

}  // extern "C"

namespace vq_crypt {

void gost28147_encrypt_chain(void* key_context, uint8_t acc[8], const uint8_t* in, uint8_t* out,
                             size_t blocks) {
  uint32_t n1 = load_le32(acc), n2 = load_le32(acc + 4);
  for (; blocks != 0; --blocks, in += 8) {
    n1 ^= load_le32(in);
    n2 ^= load_le32(in + 4);
    run_rounds(per_block(words(key_context)), kEncOrder, n1, n2);
    if (out != nullptr) {
      store_le32(out, n1);
      store_le32(out + 4, n2);
      out += 8;
    }
  }
  store_le32(acc, n1);
  store_le32(acc + 4, n2);
}

void magma_encrypt_chain(void* key_context, uint8_t acc[8], const uint8_t* in, uint8_t* out, size_t blocks) {
  uint32_t n1 = load_be32(acc + 4), n2 = load_be32(acc);
  for (; blocks != 0; --blocks, in += 8) {
    n1 ^= load_be32(in + 4);
    n2 ^= load_be32(in);
    run_rounds(per_block(words(key_context)), kEncOrder, n1, n2);
    if (out != nullptr) {
      store_be32(out, n2);
      store_be32(out + 4, n1);
      out += 8;
    }
  }
  store_be32(acc, n2);
  store_be32(acc + 4, n1);
}

void gost28147_mac_chain(void* key_context, uint8_t acc[8], const uint8_t* in, size_t blocks) {
  // The halves leave the 16 rounds swapped, as vq_crypt_gost28147_mac stores them.
  uint32_t n1 = load_le32(acc), n2 = load_le32(acc + 4);
  for (; blocks != 0; --blocks, in += 8) {
    uint32_t a = n1 ^ load_le32(in), b = n2 ^ load_le32(in + 4);
    run_rounds(per_block(words(key_context)), kMacOrder, a, b);
    n1 = b;
    n2 = a;
  }
  store_le32(acc, n1);
  store_le32(acc + 4, n2);
}

}  // namespace vq_crypt
