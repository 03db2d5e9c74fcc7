// Kuznyechik (GOST R 34.12-2015, 128-bit block) with masked round keys, and the
// unmasked form that the DRBG runs on.
//
// Blocks are handled as two native 64-bit words: bytes 0-7 and 8-15 in memory
// order. Each round is 16 lookups into each of two tables whose entries already
// combine the substitution with the linear layer.

#include <cstring>

#include "kuznechik_tables.h"
#include "util.h"
#include "vq_crypt/block.h"

namespace {

using vq_crypt::load_ne64;
using vq_crypt::store_ne64;

// Byte offsets of the key context.
constexpr size_t kEncKeys = 0;      // K_1..K_10 (each XOR E_i when masked)
constexpr size_t kDecKeys = 160;    // L^-1(K_i) for i = 2..9 (each XOR F_i when masked)
constexpr size_t kEncMasks = 288;   // E_1..E_10
constexpr size_t kDecMasks = 448;   // F_2..F_9
constexpr size_t kContextSize = VQ_CRYPT_KUZNECHIK_KEY_CONTEXT_SIZE;
static_assert(kContextSize == 592, "layout of the Kuznyechik key context");

struct Block {
  uint64_t lo, hi;
};

inline Block load(const uint8_t* p) { return {load_ne64(p), load_ne64(p + 8)}; }
inline void store(uint8_t* p, Block b) {
  store_ne64(p, b.lo);
  store_ne64(p + 8, b.hi);
}
inline Block operator^(Block a, Block b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }

inline unsigned byte_at(uint64_t w, unsigned j) {
  return static_cast<unsigned>(w >> (8 * vq_crypt::kuz::kNativeShift[j])) & 0xff;
}

// The 16 lookups of one table pair: T01/T23 at entry 256*j + X_j for every byte j.
inline Block table_transform(const uint64_t* t01, const uint64_t* t23, Block x) {
  uint64_t lo = 0, hi = 0;
  for (unsigned j = 0; j < 8; ++j) {
    const unsigned a = 256 * j + byte_at(x.lo, j);
    const unsigned b = 256 * (j + 8) + byte_at(x.hi, j);
    lo ^= t01[a] ^ t01[b];
    hi ^= t23[a] ^ t23[b];
  }
  return {lo, hi};
}

// LS(in XOR round_key).
inline Block lsx_transform(Block round_key, Block in) {
  return table_transform(vq_crypt_kuznechik_ls_table_01, vq_crypt_kuznechik_ls_table_23, in ^ round_key);
}

// LS(a XOR b XOR mask): the mask of a stored value is removed only inside the lookup.
inline Block lsx_transform_with_mask(Block mask, Block a, Block b) {
  return table_transform(vq_crypt_kuznechik_ls_table_01, vq_crypt_kuznechik_ls_table_23, a ^ b ^ mask);
}

// L^-1(S^-1(in)).
inline Block inv_ls_transform(Block in) {
  return table_transform(vq_crypt_kuznechik_inv_ls_table_01, vq_crypt_kuznechik_inv_ls_table_23, in);
}

inline Block apply_sbox(const uint8_t* sbox, Block x) {
  uint8_t b[16];
  store(b, x);
  for (uint8_t& v : b) v = sbox[v];
  Block r = load(b);
  vq_crypt::wipe(b, sizeof b);
  return r;
}

// L^-1 of a block; linear, so it may be applied to masked values and masks alike.
inline Block inv_l(Block x) { return inv_ls_transform(apply_sbox(vq_crypt_kuznechik_sbox, x)); }

inline Block iter_const(unsigned i) { return load(vq_crypt_kuznechik_iter_const[i]); }

uint8_t* bytes(void* key_context) { return static_cast<uint8_t*>(key_context); }

}  // namespace

extern "C" {

void vq_crypt_kuznechik_key_schedule(void* schedule, const uint8_t key[32]) {
  uint8_t* ks = bytes(schedule);
  Block a1 = load(key), a0 = load(key + 16);
  store(ks + kEncKeys, a1);
  store(ks + kEncKeys + 16, a0);
  for (unsigned group = 0; group < 4; ++group) {
    for (unsigned step = 0; step < 8; ++step) {
      const Block next = lsx_transform(iter_const(8 * group + step), a1) ^ a0;
      a0 = a1;
      a1 = next;
    }
    store(ks + kEncKeys + 32 * (group + 1), a1);
    store(ks + kEncKeys + 32 * (group + 1) + 16, a0);
  }
  for (unsigned i = 1; i <= 8; ++i) {
    store(ks + kDecKeys + 16 * (i - 1), inv_l(load(ks + kEncKeys + 16 * i)));
  }
}

void vq_crypt_kuznechik_encrypt_block(void* schedule, const uint8_t in[16], uint8_t out[16]) {
  const uint8_t* k = bytes(schedule) + kEncKeys;
  Block x = load(in);
  for (unsigned i = 0; i < 9; ++i) x = lsx_transform(load(k + 16 * i), x);
  store(out, x ^ load(k + 144));
}

int vq_crypt_kuznechik_key_schedule_masked(vq_crypt_cipher* cipher, const uint8_t key[32]) {
  uint8_t* ks = bytes(cipher->key_context);
  if ((cipher->key_change_counter & 7) == 0) {
    int rc = vq_crypt_ctr_drbg_get_random(cipher->ctx, ks + kEncMasks, 160);
    if (rc != VQ_CRYPT_OK) return rc;
    rc = vq_crypt_ctr_drbg_get_random(cipher->ctx, ks + kDecMasks, 128);
    if (rc != VQ_CRYPT_OK) return rc;
  }
  auto mask = [ks](unsigned i) { return load(ks + kEncMasks + 16 * (i - 1)); };  // E_i

  // The running pair (a1, a0) is held XOR (m1, m0); a Feistel step swaps which mask
  // goes with which half, so after the eight steps of a group they are back in place.
  Block a1 = load(key) ^ mask(1), a0 = load(key + 16) ^ mask(2);
  store(ks + kEncKeys, a1);
  store(ks + kEncKeys + 16, a0);
  for (unsigned group = 0; group < 4; ++group) {
    const unsigned first = 2 * group + 1;  // index of the pair the group starts from
    Block m1 = mask(first), m0 = mask(first + 1);
    for (unsigned step = 0; step < 8; ++step) {
      const Block next = lsx_transform_with_mask(m1, a1, iter_const(8 * group + step)) ^ a0;
      a0 = a1;
      a1 = next;
      const Block t = m0;
      m0 = m1;
      m1 = t;
    }
    // Move to the masks of the new keys without unmasking.
    a1 = a1 ^ (mask(first) ^ mask(first + 2));
    a0 = a0 ^ (mask(first + 1) ^ mask(first + 3));
    store(ks + kEncKeys + 16 * (first + 1), a1);
    store(ks + kEncKeys + 16 * (first + 2), a0);
  }
  // L^-1(K_i) XOR F_i = L^-1(K_i XOR E_i) XOR L^-1(E_i) XOR F_i, by linearity.
  for (unsigned i = 2; i <= 9; ++i) {
    const Block masked = load(ks + kEncKeys + 16 * (i - 1));
    const Block f = load(ks + kDecMasks + 16 * (i - 2));
    store(ks + kDecKeys + 16 * (i - 2), inv_l(masked) ^ inv_l(mask(i)) ^ f);
  }
  return VQ_CRYPT_OK;
}

void vq_crypt_kuznechik_encrypt_block_masked(void* key_context, const uint8_t* in, uint8_t* out) {
  const uint8_t* ks = bytes(key_context);
  const uint8_t* k = ks + kEncKeys;
  const uint8_t* e = ks + kEncMasks;
  Block x = load(in);
  for (unsigned i = 0; i < 9; ++i) x = lsx_transform_with_mask(load(e + 16 * i), load(k + 16 * i), x);
  store(out, x ^ load(k + 144) ^ load(e + 144));
}

void vq_crypt_kuznechik_decrypt_block_masked(void* key_context, const uint8_t* in, uint8_t* out) {
  const uint8_t* ks = bytes(key_context);
  Block x = load(in) ^ load(ks + kEncKeys + 144) ^ load(ks + kEncMasks + 144);
  x = inv_ls_transform(apply_sbox(vq_crypt_kuznechik_sbox, x));
  for (unsigned i = 9; i >= 2; --i) {
    x = inv_ls_transform(x) ^ load(ks + kDecKeys + 16 * (i - 2)) ^ load(ks + kDecMasks + 16 * (i - 2));
  }
  x = apply_sbox(vq_crypt_kuznechik_inv_sbox, x);
  store(out, x ^ load(ks + kEncKeys) ^ load(ks + kEncMasks));
}

void vq_crypt_kuznechik_key_cleanup(void* key_context) { vq_crypt::wipe(key_context, kContextSize); }

void* vq_crypt_kuznechik_copy_context(vq_crypt_malloc_fn malloc_fn, const void* key_context) {
  if (malloc_fn == nullptr || key_context == nullptr) return nullptr;
  void* copy = malloc_fn(kContextSize);
  if (copy != nullptr) std::memcpy(copy, key_context, kContextSize);
  return copy;
}

int vq_crypt_kuznechik_create_context(vq_crypt_ctx* ctx, vq_crypt_cipher** out) {
  if (ctx == nullptr || out == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  auto* cipher = static_cast<vq_crypt_cipher*>(ctx->malloc(sizeof(vq_crypt_cipher)));
  if (cipher == nullptr) return VQ_CRYPT_ERR_NO_MEMORY;
  void* key_context = ctx->malloc(kContextSize);
  if (key_context == nullptr) {
    ctx->free(cipher);
    return VQ_CRYPT_ERR_NO_MEMORY;
  }
  std::memset(cipher, 0, sizeof *cipher);
  std::memset(key_context, 0, kContextSize);
  cipher->key_context = key_context;
  cipher->block_size = 16;
  cipher->encrypt_block = vq_crypt_kuznechik_encrypt_block_masked;
  cipher->decrypt_block = vq_crypt_kuznechik_decrypt_block_masked;
  cipher->key_schedule = vq_crypt_kuznechik_key_schedule_masked;
  cipher->key_cleanup = vq_crypt_kuznechik_key_cleanup;
  cipher->cipher_id = VQ_CRYPT_CIPHER_KUZNECHIK;
  cipher->state = 0;
  cipher->sub_cipher = nullptr;
  cipher->ctx = ctx;
  *out = cipher;
  return VQ_CRYPT_OK;
}

}  // extern "C"
