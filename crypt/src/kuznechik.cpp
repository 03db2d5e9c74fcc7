// Kuznyechik (GOST R 34.12-2015, 128-bit block) with masked round keys, and the
// unmasked form that the DRBG runs on.
//
// A round is 16 table lookups whose entries already combine the substitution with the
// linear layer. The portable form holds a block as two native 64-bit words (bytes 0-7
// and 8-15 in memory order) and reads the two half tables; on x86-64 a block
// lives in a vector register and each lookup is one 16-byte load from the side-by-side
// copy of those tables.

#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "cipher_internal.h"
#include "kuznechik_tables.h"
#include "util.h"
#include "vq_crypt/block.h"

// The round helpers are small but many; the rounds are only fast when they all
// dissolve into one straight function.
#define VQ_ALWAYS_INLINE __attribute__((always_inline)) inline

namespace {

using vq_crypt::load_ne64;
using vq_crypt::store_ne64;

// Byte offsets of the key context.
constexpr size_t kEncKeys = 0;     // K_1..K_10 (each XOR E_i when masked)
constexpr size_t kDecKeys = 160;   // L^-1(K_i) for i = 2..9 (each XOR F_i when masked)
constexpr size_t kEncMasks = 288;  // E_1..E_10
constexpr size_t kDecMasks = 448;  // F_2..F_9
constexpr size_t kContextSize = VQ_CRYPT_KUZNECHIK_KEY_CONTEXT_SIZE;
static_assert(kContextSize == 592, "layout of the Kuznyechik key context");

struct Block {
  uint64_t lo, hi;
};

VQ_ALWAYS_INLINE Block load(const uint8_t* p) {
  return {load_ne64(p), load_ne64(p + 8)};
}
VQ_ALWAYS_INLINE void store(uint8_t* p, Block b) {
  store_ne64(p, b.lo);
  store_ne64(p + 8, b.hi);
}
VQ_ALWAYS_INLINE Block operator^(Block a, Block b) {
  return {a.lo ^ b.lo, a.hi ^ b.hi};
}

VQ_ALWAYS_INLINE unsigned byte_at(uint64_t w, unsigned j) {
  return static_cast<unsigned>(w >> (8 * vq_crypt::kuz::kNativeShift[j])) & 0xff;
}

// The 16 lookups of one table pair: T01/T23 at entry 256*j + X_j for every byte j.
VQ_ALWAYS_INLINE Block table_transform(const uint64_t* t01, const uint64_t* t23, Block x) {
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
VQ_ALWAYS_INLINE Block lsx_transform(Block round_key, Block in) {
  return table_transform(vq_crypt_kuznechik_ls_table_01, vq_crypt_kuznechik_ls_table_23, in ^ round_key);
}

// LS(a XOR b XOR mask): the mask of a stored value is removed only inside the lookup.
VQ_ALWAYS_INLINE Block lsx_transform_with_mask(Block mask, Block a, Block b) {
  return table_transform(vq_crypt_kuznechik_ls_table_01, vq_crypt_kuznechik_ls_table_23, a ^ b ^ mask);
}

// L^-1(S^-1(in)).
VQ_ALWAYS_INLINE Block inv_ls_transform(Block in) {
  return table_transform(vq_crypt_kuznechik_inv_ls_table_01, vq_crypt_kuznechik_inv_ls_table_23, in);
}

// Bytewise substitution of a native word, in registers: a stack copy of the state
// next to the output would give a round key away.
VQ_ALWAYS_INLINE uint64_t sub_word(const uint8_t* sbox, uint64_t w) {
  uint64_t r = 0;
  for (unsigned j = 0; j < 8; ++j) r |= static_cast<uint64_t>(sbox[(w >> (8 * j)) & 0xff]) << (8 * j);
  return r;
}

VQ_ALWAYS_INLINE Block apply_sbox(const uint8_t* sbox, Block x) {
  return {sub_word(sbox, x.lo), sub_word(sbox, x.hi)};
}

// L^-1 of a block; linear, so it may be applied to masked values and masks alike.
VQ_ALWAYS_INLINE Block inv_l(Block x) {
  return inv_ls_transform(apply_sbox(vq_crypt_kuznechik_sbox, x));
}

VQ_ALWAYS_INLINE Block iter_const(unsigned i) {
  return load(vq_crypt_kuznechik_iter_const[i]);
}

// Block operations over one representation of a block. Portable: two 64-bit words and
// the tables split into halves. Sse2: one vector register and the side-by-side tables,
// so that each lookup is a single 16-byte load. Both give the same results.
struct Portable {
  using V = Block;
  VQ_ALWAYS_INLINE static V load(const uint8_t* p) { return ::load(p); }
  VQ_ALWAYS_INLINE static void store(uint8_t* p, V v) { ::store(p, v); }
  VQ_ALWAYS_INLINE static V x(V a, V b) { return a ^ b; }
  VQ_ALWAYS_INLINE static V ls(V v) {
    return table_transform(vq_crypt_kuznechik_ls_table_01, vq_crypt_kuznechik_ls_table_23, v);
  }
  VQ_ALWAYS_INLINE static V inv_ls(V v) { return inv_ls_transform(v); }
  VQ_ALWAYS_INLINE static V sub(const uint8_t* sbox, V v) { return apply_sbox(sbox, v); }
};

#if defined(__SSE2__) && defined(__x86_64__)
struct Sse2 {
  using V = __m128i;
  VQ_ALWAYS_INLINE static V load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  VQ_ALWAYS_INLINE static void store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  VQ_ALWAYS_INLINE static V x(V a, V b) { return _mm_xor_si128(a, b); }
  // Entry of byte j of the word w in sub-table j: the byte is extracted already scaled
  // by the entry size (shift and mask), which saves a step on the round's chain.
  template <unsigned J>
  VQ_ALWAYS_INLINE static V entry(const vq_crypt::kuz::Entry* t, uint64_t w) {
    constexpr unsigned kShift = 8 * (J % 8);
    const uint64_t offset = (kShift >= 4 ? (w >> (kShift - 4)) : (w << 4)) & 0xff0;
    const auto* base = reinterpret_cast<const uint8_t*>(t + 256 * J);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(base + offset));
  }
  // The bytes come straight from the two halves (no shift chain) and the 16 entries are
  // combined as a balanced tree: a round costs one load plus four XORs of latency.
  VQ_ALWAYS_INLINE static V lookup(const vq_crypt::kuz::Entry* t, V v) {
    const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(v));
    const uint64_t hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
    const V a0 = _mm_xor_si128(entry<0>(t, lo), entry<1>(t, lo));
    const V a1 = _mm_xor_si128(entry<2>(t, lo), entry<3>(t, lo));
    const V a2 = _mm_xor_si128(entry<4>(t, lo), entry<5>(t, lo));
    const V a3 = _mm_xor_si128(entry<6>(t, lo), entry<7>(t, lo));
    const V b0 = _mm_xor_si128(entry<8>(t, hi), entry<9>(t, hi));
    const V b1 = _mm_xor_si128(entry<10>(t, hi), entry<11>(t, hi));
    const V b2 = _mm_xor_si128(entry<12>(t, hi), entry<13>(t, hi));
    const V b3 = _mm_xor_si128(entry<14>(t, hi), entry<15>(t, hi));
    return _mm_xor_si128(_mm_xor_si128(_mm_xor_si128(a0, a1), _mm_xor_si128(a2, a3)),
                         _mm_xor_si128(_mm_xor_si128(b0, b1), _mm_xor_si128(b2, b3)));
  }
  VQ_ALWAYS_INLINE static V ls(V v) { return lookup(vq_crypt::kuz::kLsTable, v); }
  VQ_ALWAYS_INLINE static V inv_ls(V v) { return lookup(vq_crypt::kuz::kInvLsTable, v); }
  VQ_ALWAYS_INLINE static V sub(const uint8_t* sbox, V v) {
    const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(v));
    const uint64_t hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
    return _mm_set_epi64x(static_cast<long long>(sub_word(sbox, hi)),
                          static_cast<long long>(sub_word(sbox, lo)));
  }
};
using Fast = Sse2;
#else
using Fast = Portable;
#endif

template <class B>
void encrypt_plain(const uint8_t* ks, const uint8_t* in, uint8_t* out) {
  const uint8_t* k = ks + kEncKeys;
  typename B::V v = B::load(in);
  for (unsigned i = 0; i < 9; ++i) v = B::ls(B::x(v, B::load(k + 16 * i)));
  B::store(out, B::x(v, B::load(k + 144)));
}

template <class B>
void encrypt_masked(const uint8_t* ks, const uint8_t* in, uint8_t* out) {
  const uint8_t* k = ks + kEncKeys;
  const uint8_t* e = ks + kEncMasks;
  typename B::V v = B::load(in);
  for (unsigned i = 0; i < 9; ++i) v = B::ls(B::x(v, B::x(B::load(k + 16 * i), B::load(e + 16 * i))));
  B::store(out, B::x(v, B::x(B::load(k + 144), B::load(e + 144))));
}

// N independent blocks in lockstep: their lookups overlap, hiding the load latency.
template <class B, size_t N>
void encrypt_masked_n(const uint8_t* ks, const uint8_t* in, uint8_t* out) {
  const uint8_t* k = ks + kEncKeys;
  const uint8_t* e = ks + kEncMasks;
  typename B::V v[N];
  for (size_t b = 0; b < N; ++b) v[b] = B::load(in + 16 * b);
  for (unsigned i = 0; i < 9; ++i) {
    const typename B::V km = B::load(k + 16 * i), em = B::load(e + 16 * i);
#pragma GCC unroll 4
    for (size_t b = 0; b < N; ++b) v[b] = B::ls(B::x(B::x(v[b], km), em));
  }
  const typename B::V km = B::load(k + 144), em = B::load(e + 144);
  for (size_t b = 0; b < N; ++b) B::store(out + 16 * b, B::x(B::x(v[b], km), em));
}

template <class B, size_t N>
void decrypt_masked_n(const uint8_t* ks, const uint8_t* in, uint8_t* out) {
  typename B::V v[N];
  const typename B::V k10 = B::load(ks + kEncKeys + 144), e10 = B::load(ks + kEncMasks + 144);
  for (size_t b = 0; b < N; ++b) {
    v[b] = B::inv_ls(B::sub(vq_crypt_kuznechik_sbox, B::x(B::x(B::load(in + 16 * b), k10), e10)));
  }
  for (unsigned i = 9; i >= 2; --i) {
    const size_t off = 16 * (i - 2);
    const typename B::V dk = B::load(ks + kDecKeys + off), fm = B::load(ks + kDecMasks + off);
#pragma GCC unroll 4
    for (size_t b = 0; b < N; ++b) v[b] = B::x(B::x(B::inv_ls(v[b]), dk), fm);
  }
  const typename B::V k1 = B::load(ks + kEncKeys), e1 = B::load(ks + kEncMasks);
  for (size_t b = 0; b < N; ++b)
    B::store(out + 16 * b, B::x(B::x(B::sub(vq_crypt_kuznechik_inv_sbox, v[b]), k1), e1));
}

template <class B>
void decrypt_masked(const uint8_t* ks, const uint8_t* in, uint8_t* out) {
  typename B::V v = B::x(B::x(B::load(in), B::load(ks + kEncKeys + 144)), B::load(ks + kEncMasks + 144));
  v = B::inv_ls(B::sub(vq_crypt_kuznechik_sbox, v));
  for (unsigned i = 9; i >= 2; --i) {
    const size_t off = 16 * (i - 2);
    v = B::x(B::x(B::inv_ls(v), B::load(ks + kDecKeys + off)), B::load(ks + kDecMasks + off));
  }
  v = B::sub(vq_crypt_kuznechik_inv_sbox, v);
  B::store(out, B::x(B::x(v, B::load(ks + kEncKeys)), B::load(ks + kEncMasks)));
}

// A chain of dependent blocks (CBC, OMAC): acc = E(acc XOR in_i). The state stays in a
// register; the last round key of one block and the first of the next are added in one
// step, off the chain. The key pointer is renewed per block so that no round key is kept
// across blocks.
template <class B>
void encrypt_chain_masked(const uint8_t* ks, uint8_t* acc, const uint8_t* in, uint8_t* out, size_t blocks) {
  // v is the state before the last round key.
  typename B::V v = B::x(B::load(acc), B::x(B::load(ks + kEncKeys + 144), B::load(ks + kEncMasks + 144)));
  for (; blocks != 0; --blocks, in += 16) {
    __asm__ volatile("" : "+r"(ks));
    const uint8_t* k = ks + kEncKeys;
    const uint8_t* e = ks + kEncMasks;
    const typename B::V last = B::x(B::load(k + 144), B::load(e + 144));
    typename B::V t = B::x(B::x(B::load(in), B::x(B::load(k), B::load(e))), last);
    t = B::ls(B::x(v, t));
    for (unsigned i = 1; i < 9; ++i) t = B::ls(B::x(t, B::x(B::load(k + 16 * i), B::load(e + 16 * i))));
    v = t;
    if (out != nullptr) {
      B::store(out, B::x(v, last));
      out += 16;
    }
  }
  __asm__ volatile("" : "+r"(ks));
  B::store(acc, B::x(v, B::x(B::load(ks + kEncKeys + 144), B::load(ks + kEncMasks + 144))));
}

uint8_t* bytes(void* key_context) {
  return static_cast<uint8_t*>(key_context);
}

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
  encrypt_plain<Fast>(bytes(schedule), in, out);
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
  encrypt_masked<Fast>(bytes(key_context), in, out);
}

void vq_crypt_kuznechik_decrypt_block_masked(void* key_context, const uint8_t* in, uint8_t* out) {
  decrypt_masked<Fast>(bytes(key_context), in, out);
}

void vq_crypt_kuznechik_encrypt_blocks_masked(void* key_context, const uint8_t* in, uint8_t* out,
                                              size_t blocks) {
  const uint8_t* ks = bytes(key_context);
  for (; blocks >= 4; blocks -= 4, in += 64, out += 64) encrypt_masked_n<Fast, 4>(ks, in, out);
  if (blocks >= 2) {
    encrypt_masked_n<Fast, 2>(ks, in, out);
    blocks -= 2;
    in += 32;
    out += 32;
  }
  if (blocks != 0) encrypt_masked<Fast>(ks, in, out);
}

void vq_crypt_kuznechik_decrypt_blocks_masked(void* key_context, const uint8_t* in, uint8_t* out,
                                              size_t blocks) {
  const uint8_t* ks = bytes(key_context);
  for (; blocks >= 4; blocks -= 4, in += 64, out += 64) decrypt_masked_n<Fast, 4>(ks, in, out);
  if (blocks >= 2) {
    decrypt_masked_n<Fast, 2>(ks, in, out);
    blocks -= 2;
    in += 32;
    out += 32;
  }
  if (blocks != 0) decrypt_masked<Fast>(ks, in, out);
}

void vq_crypt_kuznechik_key_cleanup(void* key_context) {
  vq_crypt::wipe(key_context, kContextSize);
}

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

namespace vq_crypt {

void kuznechik_encrypt_chain(void* key_context, uint8_t acc[16], const uint8_t* in, uint8_t* out,
                             size_t blocks) {
  encrypt_chain_masked<Fast>(bytes(key_context), acc, in, out, blocks);
}

namespace kuz {

void encrypt_block_portable(const void* schedule, const uint8_t in[16], uint8_t out[16]) {
  encrypt_plain<Portable>(static_cast<const uint8_t*>(schedule), in, out);
}
void encrypt_block_masked_portable(const void* key_context, const uint8_t* in, uint8_t* out) {
  encrypt_masked<Portable>(static_cast<const uint8_t*>(key_context), in, out);
}
void decrypt_block_masked_portable(const void* key_context, const uint8_t* in, uint8_t* out) {
  decrypt_masked<Portable>(static_cast<const uint8_t*>(key_context), in, out);
}

}  // namespace kuz
}  // namespace vq_crypt
