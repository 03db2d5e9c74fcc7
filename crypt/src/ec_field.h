// Fixed-size field arithmetic behind the curve code. N is the word count (4 or 8).
// Everything here is branch-free on the values: carries and comparisons become masks.
#ifndef VQ_CRYPT_EC_FIELD_H
#define VQ_CRYPT_EC_FIELD_H

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "vq_crypt/ec.h"

namespace vq_ec {

using u64 = uint64_t;
using u128 = unsigned __int128;

// Add and subtract with carry: the processor's carry flag where the compiler exposes it,
// which keeps multi-word chains to one instruction per word.
inline unsigned char adc(unsigned char c, u64 a, u64 b, u64* out) {
#if defined(__x86_64__)
  unsigned long long o;
  c = _addcarry_u64(c, a, b, &o);
  *out = o;
  return c;
#else
  u128 t = static_cast<u128>(a) + b + c;
  *out = static_cast<u64>(t);
  return static_cast<unsigned char>(t >> 64);
#endif
}

inline unsigned char sbb(unsigned char c, u64 a, u64 b, u64* out) {
#if defined(__x86_64__)
  unsigned long long o;
  c = _subborrow_u64(c, a, b, &o);
  *out = o;
  return c;
#else
  u128 t = static_cast<u128>(a) - b - c;
  *out = static_cast<u64>(t);
  return static_cast<unsigned char>((t >> 64) & 1);
#endif
}

template <int N>
inline void copy(u64* r, const u64* a) {
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) r[i] = a[i];
}

template <int N>
inline void set_zero(u64* r) {
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) r[i] = 0;
}

// All ones when a == 0, else 0.
template <int N>
inline u64 zero_mask(const u64* a) {
  u64 acc = 0;
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) acc |= a[i];
  return ((acc | (0 - acc)) >> 63) - 1;
}

template <int N>
inline u64 equal_mask(const u64* a, const u64* b) {
  u64 acc = 0;
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) acc |= a[i] ^ b[i];
  return ((acc | (0 - acc)) >> 63) - 1;
}

// r = mask ? a : r.
template <int N>
inline void select(u64* r, const u64* a, u64 mask) {
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) r[i] ^= (r[i] ^ a[i]) & mask;
}

template <int N>
inline u64 add(u64* r, const u64* a, const u64* b) {
  unsigned char carry = 0;
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) carry = adc(carry, a[i], b[i], &r[i]);
  return carry;
}

template <int N>
inline u64 sub(u64* r, const u64* a, const u64* b) {
  unsigned char borrow = 0;
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) borrow = sbb(borrow, a[i], b[i], &r[i]);
  return borrow;
}

// r = a + b mod p for a, b < p.
template <int N>
inline void add_mod(u64* r, const u64* a, const u64* b, const u64* p) {
  u64 s[N], d[N];
  u64 carry = add<N>(s, a, b);
  u64 borrow = sub<N>(d, s, p);
  // Keep the difference when the sum carried out or did not go below p.
  u64 use_d = 0 - (carry | (borrow ^ 1));
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) r[i] = (d[i] & use_d) | (s[i] & ~use_d);
}

// r = a - b mod p for a, b < p.
template <int N>
inline void sub_mod(u64* r, const u64* a, const u64* b, const u64* p) {
  u64 d[N], m[N];
  u64 borrow = sub<N>(d, a, b);
  u64 mask = 0 - borrow;
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) m[i] = p[i] & mask;
  add<N>(r, d, m);
}

// r = a / 2 mod p (p odd): (a + p) / 2 when a is odd, the carry becoming the top bit.
template <int N>
inline void half_mod(u64* r, const u64* a, const u64* p) {
  u64 m[N], t[N];
  u64 mask = 0 - (a[0] & 1);
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) m[i] = p[i] & mask;
  u64 carry = add<N>(t, a, m);
#pragma GCC unroll 16
  for (int i = 0; i < N - 1; ++i) r[i] = (t[i] >> 1) | (t[i + 1] << 63);
  r[N - 1] = (t[N - 1] >> 1) | (carry << 63);
}

// r (2N words) = a * b, product scanning: each column's products are summed into a
// 128-bit accumulator with a third word counting its overflows.
template <int N>
__attribute__((always_inline)) inline void mul(u64* r, const u64* a, const u64* b) {
  u128 acc = 0;
  u64 over = 0;
#pragma GCC unroll 16
  for (int k = 0; k < 2 * N - 1; ++k) {
#pragma GCC unroll 16
    for (int i = (k < N ? 0 : k - N + 1); i <= (k < N ? k : N - 1); ++i) {
      u128 pr = static_cast<u128>(a[i]) * b[k - i];
      acc += pr;
      over += acc < pr;
    }
    r[k] = static_cast<u64>(acc);
    acc = (acc >> 64) | (static_cast<u128>(over) << 64);
    over = 0;
  }
  r[2 * N - 1] = static_cast<u64>(acc);
}

// r (2N words) = a * a: each cross product once, the column's sum doubled, then the
// square of the middle word added.
template <int N>
__attribute__((always_inline)) inline void sqr(u64* r, const u64* a) {
  u128 acc = 0;
  u64 over = 0;
#pragma GCC unroll 16
  for (int k = 0; k < 2 * N - 1; ++k) {
    u128 cross = 0;
    u64 cover = 0;
#pragma GCC unroll 16
    for (int i = (k < N ? 0 : k - N + 1), j = k - i; i < j; ++i, --j) {
      u128 pr = static_cast<u128>(a[i]) * a[j];
      cross += pr;
      cover += cross < pr;
    }
    cover = (cover << 1) | static_cast<u64>(cross >> 127);
    cross <<= 1;
    if ((k & 1) == 0) {
      u128 pr = static_cast<u128>(a[k / 2]) * a[k / 2];
      cross += pr;
      cover += cross < pr;
    }
    acc += cross;
    over += cover + (acc < cross);
    r[k] = static_cast<u64>(acc);
    acc = (acc >> 64) | (static_cast<u128>(over) << 64);
    over = 0;
  }
  r[2 * N - 1] = static_cast<u64>(acc);
}

// Subtracts p once when r >= p.
template <int N>
inline void reduce_once(u64* r, const u64* p) {
  u64 d[N];
  u64 borrow = sub<N>(d, r, p);
  select<N>(r, d, borrow - 1);
}

// -m^-1 mod 2^64 for an odd m.
inline u64 mont_neg_inv(u64 m0) {
  u64 inv = m0;  // correct to 3 bits; each step doubles them
  for (int i = 0; i < 5; ++i) inv *= 2 - m0 * inv;
  return 0 - inv;
}

// r = a b 2^(-64N) mod m for an odd m, a < 2^(64N) and b < m (so that the result
// needs at most one subtraction). Fixed flow.
template <int N>
inline void mont_mul(u64* r, const u64* a, const u64* b, const u64* m, u64 m_inv) {
  u64 t[N + 2] = {0};
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) {
    u64 carry = 0;
    for (int j = 0; j < N; ++j) {
      u128 s = static_cast<u128>(a[j]) * b[i] + t[j] + carry;
      t[j] = static_cast<u64>(s);
      carry = static_cast<u64>(s >> 64);
    }
    u128 s = static_cast<u128>(t[N]) + carry;
    t[N] = static_cast<u64>(s);
    t[N + 1] = static_cast<u64>(s >> 64);
    u64 f = t[0] * m_inv;
    s = static_cast<u128>(f) * m[0] + t[0];
    carry = static_cast<u64>(s >> 64);
    for (int j = 1; j < N; ++j) {
      s = static_cast<u128>(f) * m[j] + t[j] + carry;
      t[j - 1] = static_cast<u64>(s);
      carry = static_cast<u64>(s >> 64);
    }
    s = static_cast<u128>(t[N]) + carry;
    t[N - 1] = static_cast<u64>(s);
    t[N] = t[N + 1] + static_cast<u64>(s >> 64);
  }
  u64 d[N];
  u64 borrow = sub<N>(d, t, m);
  // Keep t - m unless t (with its top word) is below m.
  u64 keep_d = 0 - (static_cast<u64>(t[N] != 0) | (borrow ^ 1));
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) r[i] = (d[i] & keep_d) | (t[i] & ~keep_d);
}

}  // namespace vq_ec

#endif  // VQ_CRYPT_EC_FIELD_H
