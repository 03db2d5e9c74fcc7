// Field reductions of the curve records, inlined into the point arithmetic.
#ifndef VQ_CRYPT_EC_REDUCE_H
#define VQ_CRYPT_EC_REDUCE_H

#include "ec_field.h"

namespace vq_ec {

inline constexpr u64 kP256m617[4] = {0xfffffffffffffd97ULL, ~0ULL, ~0ULL, ~0ULL};
inline constexpr u64 kP512m569[8] = {0xfffffffffffffdc7ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL};
inline constexpr u64 kP255p3225[4] = {0x0000000000000c99ULL, 0, 0, 0x8000000000000000ULL};
inline constexpr u64 kP511p111[8] = {0x000000000000006fULL, 0, 0, 0, 0, 0, 0, 0x8000000000000000ULL};
inline constexpr u64 kPCryptoProC[4] = {0x7998f7b9022d759bULL, 0xcf846e86789051d3ULL, 0xab1ec85e6b41c8aaULL,
                                       0x9b9f605f5a858107ULL};
// floor(2^512 / kPCryptoProC)
inline constexpr u64 kMuCryptoProC[5] = {0xedc283cdd217b5a2ULL, 0xbac48fc06398ae59ULL, 0x405384d55f9f3b73ULL,
                                        0xa51f176161f1d734ULL, 0x0000000000000001ULL};

// p = 2^(64N) - c: x = H 2^(64N) + L is congruent to L + c H; the carry out of N words
// is folded the same way until none is left, then p is subtracted once if needed.
template <int N>
__attribute__((always_inline)) inline void fast_mod_reduction_minus_c(const u64* in, u64* out, u64 c, const u64* p) {
  u64 r[N];
  // r = L + c H in one multiply-accumulate pass; the carry word ends below 2^11.
  u64 top = 0;
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) {
    u128 t = static_cast<u128>(in[N + i]) * c + in[i] + top;
    r[i] = static_cast<u64>(t);
    top = static_cast<u64>(t >> 64);
  }
  // Fold the top word: top c < 2^21. A carry out of this leaves r below 2^21, so the
  // second fold of c cannot carry again.
  unsigned char c3 = adc(0, r[0], top * c, &r[0]);
#pragma GCC unroll 16
  for (int i = 1; i < N; ++i) c3 = adc(c3, r[i], 0, &r[i]);
  r[0] += (0 - static_cast<u64>(c3)) & c;
  // r >= p exactly when r + c carries out of N words; then r + c is r - p.
  u64 d[N];
  unsigned char c4 = adc(0, r[0], c, &d[0]);
#pragma GCC unroll 16
  for (int i = 1; i < N; ++i) c4 = adc(c4, r[i], 0, &d[i]);
  select<N>(r, d, 0 - static_cast<u64>(c4));
  (void)p;
  copy<N>(out, r);
}

// p = 2^(64N-1) + c: x = H 2^(64N-1) + L is congruent to L - c H, a signed value; its
// part above bit 64N-1 (t, never positive) is folded once more as -t c.
template <int N>
__attribute__((always_inline)) inline void fast_mod_reduction_plus_c(const u64* in, u64* out, u64 c, const u64* p) {
  u64 h[N + 1], ch[N + 1], r[N + 1];
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) h[i] = (in[N - 1 + i] >> 63) | (in[N + i] << 1);
  h[N] = in[2 * N - 1] >> 63;
  u64 carry = 0;
#pragma GCC unroll 16
  for (int i = 0; i <= N; ++i) {
    u128 t = static_cast<u128>(h[i]) * c + carry;
    ch[i] = static_cast<u64>(t);
    carry = static_cast<u64>(t >> 64);
  }
  // r = L - c H over N + 1 words, two's complement.
  unsigned char borrow = 0;
#pragma GCC unroll 16
  for (int i = 0; i < N - 1; ++i) borrow = sbb(borrow, in[i], ch[i], &r[i]);
  borrow = sbb(borrow, in[N - 1] & 0x7fffffffffffffffULL, ch[N - 1], &r[N - 1]);
  sbb(borrow, 0, ch[N], &r[N]);
  // t = r >> (64N - 1), arithmetic; |t| < 2^15 and t <= 0.
  int64_t t = static_cast<int64_t>((r[N] << 1) | (r[N - 1] >> 63));
  r[N - 1] &= 0x7fffffffffffffffULL;
  unsigned char c2 = adc(0, r[0], static_cast<u64>(-t) * c, &r[0]);
#pragma GCC unroll 16
  for (int i = 1; i < N; ++i) c2 = adc(c2, r[i], 0, &r[i]);
  reduce_once<N>(r, p);
  copy<N>(out, r);
}

// Barrett reduction for a prime of no special form: the same remainder as a long
// division, with a fixed flow.
inline void barrett_reduction4(const u64* in, u64* out, const u64* p, const u64* mu) {
  // Fully unrolled: the words stay in registers instead of going through memory.
  u64 q2[10] = {0};
#pragma GCC unroll 5
  for (int i = 0; i < 5; ++i) {  // q1 = in >> 192 (5 words), q2 = q1 * mu
    u64 carry = 0;
#pragma GCC unroll 5
    for (int j = 0; j < 5; ++j) {
      u128 t = static_cast<u128>(in[3 + i]) * mu[j] + q2[i + j] + carry;
      q2[i + j] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
    q2[i + 5] = carry;
  }
  const u64* q3 = q2 + 5;
  u64 r2[5] = {0};  // q3 * p mod 2^320
#pragma GCC unroll 5
  for (int i = 0; i < 5; ++i) {
    u64 carry = 0;
    for (int j = 0; j < 4 && i + j < 5; ++j) {
      u128 t = static_cast<u128>(q3[i]) * p[j] + r2[i + j] + carry;
      r2[i + j] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
    if (i + 4 < 5) r2[i + 4] = carry;
  }
  u64 r[5];
  sub<5>(r, in, r2);
  // r < 3p: at most two subtractions.
  u64 pp[5] = {p[0], p[1], p[2], p[3], 0};
#pragma GCC unroll 2
  for (int k = 0; k < 2; ++k) {
    u64 d[5];
    u64 borrow = sub<5>(d, r, pp);
    select<5>(r, d, borrow - 1);
  }
  copy<4>(out, r);
}


__attribute__((always_inline)) inline void reduce_256m617(const u64* in, u64* out) { fast_mod_reduction_minus_c<4>(in, out, 617, kP256m617); }
__attribute__((always_inline)) inline void reduce_512m569(const u64* in, u64* out) { fast_mod_reduction_minus_c<8>(in, out, 569, kP512m569); }
__attribute__((always_inline)) inline void reduce_255p3225(const u64* in, u64* out) { fast_mod_reduction_plus_c<4>(in, out, 3225, kP255p3225); }
__attribute__((always_inline)) inline void reduce_511p111(const u64* in, u64* out) { fast_mod_reduction_plus_c<8>(in, out, 111, kP511p111); }
inline void reduce_cryptopro_c(const u64* in, u64* out) { barrett_reduction4(in, out, kPCryptoProC, kMuCryptoProC); }

}  // namespace vq_ec

#endif  // VQ_CRYPT_EC_REDUCE_H
