// MGM (R 1323565.1.026-2019): counter encryption and the multilinear authentication sum,
// with GF(2^n) multiplication by carry-less multiply when the processor has it.
#include <cstdint>
#include <cstring>
#include <functional>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VQ_CRYPT_HAVE_CLMUL 1
#endif

#include "cipher_internal.h"
#include "util.h"
#include "vq_crypt/cipher.h"
#include "vq_crypt/modes.h"

using namespace vq_crypt;

namespace {

// Field elements are big-endian n-byte numbers read as integers: bit i is the
// coefficient of x^i.

// sum ^= the 256-bit product (p3 p2 p1 p0, most significant first) reduced modulo
// x^128 + x^7 + x^2 + x + 1: the upper half is added shifted left by 0, 1, 2 and 7 bits,
// and the bits pushed past x^127 are folded once more the same way.
inline void reduce_add128(uint64_t p0, uint64_t p1, uint64_t p2, uint64_t p3, uint8_t* sum) {
  p2 ^= (p3 >> 63) ^ (p3 >> 62) ^ (p3 >> 57);
  const uint64_t hi = p1 ^ p3 ^ (p3 << 1) ^ (p2 >> 63) ^ (p3 << 2) ^ (p2 >> 62) ^ (p3 << 7) ^ (p2 >> 57);
  const uint64_t lo = p0 ^ p2 ^ (p2 << 1) ^ (p2 << 2) ^ (p2 << 7);
  store_be64(sum, load_be64(sum) ^ hi);
  store_be64(sum + 8, load_be64(sum + 8) ^ lo);
}

// The low 64 bits of the carry-less product, from integer products of the operands
// thinned to every fourth bit: below bit 64 a column of such a product sums at most 15
// ones, so its carries never reach the next column that is kept.
inline uint64_t clmul_low(uint64_t x, uint64_t y) {
  constexpr uint64_t m0 = 0x1111111111111111ULL, m1 = m0 << 1, m2 = m0 << 2, m3 = m0 << 3;
  const uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
  const uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
  const uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
  const uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
  const uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
  const uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
  return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

inline uint64_t reverse_bits(uint64_t x) {
  x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
  x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
  return __builtin_bswap64(x);
}

// (hi, lo) = x (x) y; the high half is the low half of the product of the reversed
// operands, reversed.
struct Clmul {
  uint64_t hi, lo;
};

inline Clmul clmul64(uint64_t x, uint64_t y) {
  return {reverse_bits(clmul_low(reverse_bits(x), reverse_bits(y))) >> 1, clmul_low(x, y)};
}

// sum ^= sum over i of H_i (x) block_i for k pairs of 16-byte blocks, with Karatsuba's
// three half-size products and one reduction for all of them (reduction is linear).
void gf128_mul_add_portable(const uint8_t* hs, const uint8_t* blocks, size_t k, uint8_t* sum) {
  uint64_t p0 = 0, p1 = 0, p2 = 0, p3 = 0;
  for (size_t i = 0; i < k; ++i, hs += 16, blocks += 16) {
    const uint64_t a1 = load_be64(hs), a0 = load_be64(hs + 8);
    const uint64_t b1 = load_be64(blocks), b0 = load_be64(blocks + 8);
    const Clmul low = clmul64(a0, b0), high = clmul64(a1, b1), mid = clmul64(a0 ^ a1, b0 ^ b1);
    p0 ^= low.lo;
    p1 ^= low.hi ^ mid.lo ^ low.lo ^ high.lo;
    p2 ^= high.lo ^ mid.hi ^ low.hi ^ high.hi;
    p3 ^= high.hi;
  }
  reduce_add128(p0, p1, p2, p3, sum);
}

// The same for 8-byte blocks: the 128-bit sum of products, its high word times 0x1B folded
// twice (x^64 = x^4 + x^3 + x + 1).
void gf64_mul_add_portable(const uint8_t* hs, const uint8_t* blocks, size_t k, uint8_t* sum) {
  uint64_t lo = 0, hi = 0;
  for (size_t i = 0; i < k; ++i, hs += 8, blocks += 8) {
    const Clmul p = clmul64(load_be64(hs), load_be64(blocks));
    lo ^= p.lo;
    hi ^= p.hi;
  }
  const uint64_t over = (hi >> 63) ^ (hi >> 61) ^ (hi >> 60);
  lo ^= hi ^ (hi << 1) ^ (hi << 3) ^ (hi << 4);
  lo ^= over ^ (over << 1) ^ (over << 3) ^ (over << 4);
  store_be64(sum, load_be64(sum) ^ lo);
}

}  // namespace

#ifdef VQ_CRYPT_HAVE_CLMUL

// The carry-less 128-bit value and its operations, compiled for PCLMULQDQ only.
typedef __m128i vq_crypt_clmul_uint128;

#define VQ_CRYPT_CLMUL_TARGET __attribute__((target("pclmul")))

namespace {

VQ_CRYPT_CLMUL_TARGET inline vq_crypt_clmul_uint128 vq_crypt_clmul_uint128_init(uint64_t high, uint64_t low) {
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}
VQ_CRYPT_CLMUL_TARGET inline vq_crypt_clmul_uint128 vq_crypt_clmul_uint128_init_be(const uint8_t* bytes) {
  return vq_crypt_clmul_uint128_init(load_be64(bytes), load_be64(bytes + 8));
}
VQ_CRYPT_CLMUL_TARGET inline uint64_t vq_crypt_clmul_uint128_get_high(vq_crypt_clmul_uint128 v) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}
VQ_CRYPT_CLMUL_TARGET inline uint64_t vq_crypt_clmul_uint128_get_low(vq_crypt_clmul_uint128 v) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(v));
}
VQ_CRYPT_CLMUL_TARGET inline vq_crypt_clmul_uint128 vq_crypt_clmul_uint128_xor(vq_crypt_clmul_uint128 a,
                                                                               vq_crypt_clmul_uint128 b) {
  return _mm_xor_si128(a, b);
}
VQ_CRYPT_CLMUL_TARGET inline vq_crypt_clmul_uint128 vq_crypt_clmul00(vq_crypt_clmul_uint128 a,
                                                                     vq_crypt_clmul_uint128 b) {
  return _mm_clmulepi64_si128(a, b, 0x00);
}
VQ_CRYPT_CLMUL_TARGET inline vq_crypt_clmul_uint128 vq_crypt_clmul01(vq_crypt_clmul_uint128 a,
                                                                     vq_crypt_clmul_uint128 b) {
  return _mm_clmulepi64_si128(a, b, 0x01);
}
VQ_CRYPT_CLMUL_TARGET inline vq_crypt_clmul_uint128 vq_crypt_clmul10(vq_crypt_clmul_uint128 a,
                                                                     vq_crypt_clmul_uint128 b) {
  return _mm_clmulepi64_si128(a, b, 0x10);
}
VQ_CRYPT_CLMUL_TARGET inline vq_crypt_clmul_uint128 vq_crypt_clmul11(vq_crypt_clmul_uint128 a,
                                                                     vq_crypt_clmul_uint128 b) {
  return _mm_clmulepi64_si128(a, b, 0x11);
}

// sum ^= sum over i of H_i (x) C_i for k pairs of 16-byte blocks. Reduction is linear, so
// the 256-bit products are added up first and folded once: x^128 = x^7 + x^2 + x + 1.
VQ_CRYPT_CLMUL_TARGET void gf128_mul_add_clmul(const uint8_t* hs, const uint8_t* blocks, size_t k,
                                               uint8_t* sum) {
  vq_crypt_clmul_uint128 low = _mm_setzero_si128(), mid = _mm_setzero_si128(), high = _mm_setzero_si128();
  for (size_t i = 0; i < k; ++i) {
    const vq_crypt_clmul_uint128 a = vq_crypt_clmul_uint128_init_be(hs + 16 * i);
    const vq_crypt_clmul_uint128 b = vq_crypt_clmul_uint128_init_be(blocks + 16 * i);
    low = vq_crypt_clmul_uint128_xor(low, vq_crypt_clmul00(a, b));
    high = vq_crypt_clmul_uint128_xor(high, vq_crypt_clmul11(a, b));
    mid = vq_crypt_clmul_uint128_xor(
        mid, vq_crypt_clmul_uint128_xor(vq_crypt_clmul01(a, b), vq_crypt_clmul10(a, b)));
  }
  // Product words p3 p2 p1 p0, most significant first.
  reduce_add128(vq_crypt_clmul_uint128_get_low(low),
                vq_crypt_clmul_uint128_get_high(low) ^ vq_crypt_clmul_uint128_get_low(mid),
                vq_crypt_clmul_uint128_get_low(high) ^ vq_crypt_clmul_uint128_get_high(mid),
                vq_crypt_clmul_uint128_get_high(high), sum);
}

// The same for 8-byte blocks: the 128-bit sum of products, its high word times 0x1B folded
// twice (x^64 = x^4 + x^3 + x + 1).
VQ_CRYPT_CLMUL_TARGET void gf64_mul_add_clmul(const uint8_t* hs, const uint8_t* blocks, size_t k,
                                              uint8_t* sum) {
  vq_crypt_clmul_uint128 acc = _mm_setzero_si128();
  for (size_t i = 0; i < k; ++i) {
    acc = vq_crypt_clmul_uint128_xor(
        acc, vq_crypt_clmul00(vq_crypt_clmul_uint128_init(0, load_be64(hs + 8 * i)),
                              vq_crypt_clmul_uint128_init(0, load_be64(blocks + 8 * i))));
  }
  const vq_crypt_clmul_uint128 poly = vq_crypt_clmul_uint128_init(0, 0x1B);
  const vq_crypt_clmul_uint128 f1 =
      vq_crypt_clmul00(vq_crypt_clmul_uint128_init(0, vq_crypt_clmul_uint128_get_high(acc)), poly);
  const vq_crypt_clmul_uint128 f2 =
      vq_crypt_clmul00(vq_crypt_clmul_uint128_init(0, vq_crypt_clmul_uint128_get_high(f1)), poly);
  const uint64_t r = vq_crypt_clmul_uint128_get_low(acc) ^ vq_crypt_clmul_uint128_get_low(f1) ^
                     vq_crypt_clmul_uint128_get_low(f2);
  store_be64(sum, load_be64(sum) ^ r);
}

}  // namespace

#endif  // VQ_CRYPT_HAVE_CLMUL

namespace {

// sum ^= sum over i of H_i (x) block_i for k pairs of n-byte big-endian field elements.
void gf_mul_add(vq_crypt_cipher* c, const uint8_t* hs, const uint8_t* blocks, size_t k, uint8_t* sum) {
  const size_t n = c->block_size;
#ifdef VQ_CRYPT_HAVE_CLMUL
  if (c->ctx->clmul != 0) {
    if (n == 16)
      gf128_mul_add_clmul(hs, blocks, k, sum);
    else
      gf64_mul_add_clmul(hs, blocks, k, sum);
    return;
  }
#endif
  if (n == 16)
    gf128_mul_add_portable(hs, blocks, k, sum);
  else
    gf64_mul_add_portable(hs, blocks, k, sum);
}

// Adds 1 to the big-endian half [p, p + half) of a counter, modulo 2^(8 half).
inline void increment_half(uint8_t* p, size_t half) {
  if (half == 8)
    store_be64(p, load_be64(p) + 1);
  else
    store_be32(p, load_be32(p) + 1);
}

// Writes successive values of an MGM counter whose half at `moving` (0 left, n/2 right)
// counts and whose other half stays; the counter in the state is advanced at the end.
class HalfCounter {
 public:
  HalfCounter(uint8_t* counter, size_t n, size_t moving)
      : counter_(counter), n_(n), moving_(moving), fixed_(n / 2 - moving) {
    value_ = n == 16 ? load_be64(counter + moving) : load_be32(counter + moving);
  }
  ~HalfCounter() { store(counter_ + moving_); }
  HalfCounter(const HalfCounter&) = delete;
  HalfCounter& operator=(const HalfCounter&) = delete;
  void operator()(uint8_t* block) {
    std::memcpy(block + fixed_, counter_ + fixed_, n_ / 2);
    store(block + moving_);
    ++value_;
  }

 private:
  void store(uint8_t* p) const {
    if (n_ == 16)
      store_be64(p, value_);
    else
      store_be32(p, static_cast<uint32_t>(value_));
  }
  uint8_t* counter_;
  size_t n_, moving_, fixed_;
  uint64_t value_;
};

// Absorbs whole blocks: the H values E(Z_i) of a batch are made back to back, then
// multiplied in.
void absorb_blocks(vq_crypt_cipher* c, const uint8_t* data, size_t blocks) {
  const size_t n = c->block_size;
  uint8_t hs[kBatchBytes];
  uint8_t* sum = c->mode_state + VQ_CRYPT_MGM_SUM;
  {
    HalfCounter z(c->mode_state + VQ_CRYPT_MGM_Z, n, 0);  // Z counts in its left half
    while (blocks != 0) {
      size_t k = sizeof hs / n;
      if (k > blocks) k = blocks;
      encrypt_counter_batch(c, hs, k * n, z);
      gf_mul_add(c, hs, data, k, sum);
      data += k * n;
      blocks -= k;
    }
  }
  wipe(hs, sizeof hs);
}

void mac_step(vq_crypt_cipher* c, const uint8_t* block) {
  uint8_t h[16];
  uint8_t* z = c->mode_state + VQ_CRYPT_MGM_Z;
  c->encrypt_block(c->key_context, z, h);
  increment_half(z, c->block_size / 2);  // Z counts in its left half
  gf_mul_add(c, h, block, 1, c->mode_state + VQ_CRYPT_MGM_SUM);
  wipe(h, sizeof h);
}

void mgm_ctr_enc_step(vq_crypt_cipher* c, const uint8_t* in, size_t k, uint8_t* out) {
  const size_t n = c->block_size;
  uint8_t* y = c->mode_state + VQ_CRYPT_MGM_Y;
  c->encrypt_block(c->key_context, y, c->keystream);
  increment_half(y + n / 2, n / 2);  // Y counts in its right half
  for (size_t i = 0; i < k; ++i) out[i] = static_cast<uint8_t>(in[i] ^ c->keystream[i]);
}

// The counter encryption of MGM: Y counts in its right half.
void mgm_keystream(vq_crypt_cipher* c, const uint8_t* in, size_t len, uint8_t* out) {
  if (c->segment_size == c->block_size) {
    finish_keystream_block(c, in, len, out, mgm_ctr_enc_step);
    HalfCounter y(c->mode_state + VQ_CRYPT_MGM_Y, c->block_size, c->block_size / 2);
    run_batches(c, in, len, out, std::ref(y));
  }
  vq_crypt_do_stream_cipher_mode(c, in, len, out, mgm_ctr_enc_step, vq_crypt_xor_add_step);
}

void add_total(vq_crypt_cipher* c, size_t len) {
  uint8_t* total = c->mode_state + VQ_CRYPT_MGM_TOTAL_LEN;
  store_ne64(total, load_ne64(total) + len);
}

}  // namespace

namespace vq_crypt {

void mgm_setup(vq_crypt_cipher* c, const uint8_t* nonce, const uint8_t* aad, size_t aad_len) {
  const size_t n = c->block_size;
  uint8_t* y = c->mode_state + VQ_CRYPT_MGM_Y;
  std::memset(c->mode_state, 0, VQ_CRYPT_CIPHER_MODE_STATE_SIZE);
  std::memcpy(y, nonce, n);
  y[0] |= 0x80;
  c->encrypt_block(c->key_context, y, c->mode_state + VQ_CRYPT_MGM_Z);
  y[0] &= 0x7F;
  c->encrypt_block(c->key_context, y, y);
  store_ne64(c->mode_state + VQ_CRYPT_MGM_TOTAL_LEN, aad_len);
  store_ne64(c->mode_state + VQ_CRYPT_MGM_AAD_LEN, aad_len);
  if (aad_len != 0) vq_crypt_cipher_mode_mgm_update_data(c, aad, aad_len, 1);
}

}  // namespace vq_crypt

extern "C" {

int vq_crypt_clmul_is_supported(void) {
#ifdef VQ_CRYPT_HAVE_CLMUL
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 1) return 0;
  __cpuid(1, eax, ebx, ecx, edx);
  return (ecx & (1u << 1)) != 0 ? 1 : 0;  // PCLMULQDQ
#else
  return 0;
#endif
}

void vq_crypt_cipher_mode_mgm_update_data(vq_crypt_cipher* cipher, const uint8_t* data, size_t len,
                                          int last) {
  const size_t n = cipher->block_size;
  uint8_t* pending = cipher->mode_state + VQ_CRYPT_MGM_PENDING;
  size_t fill = static_cast<size_t>(load_ne64(cipher->mode_state + VQ_CRYPT_MGM_PENDING_LEN));
  if (fill != 0) {
    size_t k = n - fill;
    if (k > len) k = len;
    std::memcpy(pending + fill, data, k);
    fill += k;
    data += k;
    len -= k;
    if (fill == n) {
      mac_step(cipher, pending);
      fill = 0;
    }
  }
  if (len >= n) {
    absorb_blocks(cipher, data, len / n);
    data += len - len % n;
    len %= n;
  }
  if (len != 0) {
    std::memcpy(pending + fill, data, len);
    fill += len;
  }
  if (last && fill != 0) {
    std::memset(pending + fill, 0, n - fill);
    mac_step(cipher, pending);
    fill = 0;
  }
  store_ne64(cipher->mode_state + VQ_CRYPT_MGM_PENDING_LEN, fill);
}

void vq_crypt_cipher_mode_mgm_encrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out) {
  uint8_t* const written = out;
  const size_t total = len;
  mgm_keystream(cipher, in, len, out);
  vq_crypt_cipher_mode_mgm_update_data(cipher, written, total, 0);
  add_total(cipher, total);
}

void vq_crypt_cipher_mode_mgm_decrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out) {
  vq_crypt_cipher_mode_mgm_update_data(cipher, in, len, 0);
  add_total(cipher, len);
  mgm_keystream(cipher, in, len, out);
}

}  // extern "C"
