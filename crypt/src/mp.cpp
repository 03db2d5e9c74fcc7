/*
 * Fixed-width multiprecision arithmetic on little-endian arrays of 64-bit words, where word 0 is
 * least significant: addition and subtraction that return their carry, modular add and subtract,
 * schoolbook multiply and square, remainder by long division, and inversion modulo an odd modulus.
 * The exported C functions take a word count and caller-owned buffers, and they return carries and
 * borrows instead of storing them. Force-inlined helpers in the anonymous namespace repeat the
 * word loops, so inv_mod unrolls when it is instantiated for 4 and 8 words. The modular routines
 * expect their inputs already reduced below m.
 */
#include "vq_crypt/mp.h"

#include <cstring>

#include "vq_crypt/ctx.h"

namespace {

using u128 = unsigned __int128;

#define VQ_INLINE inline __attribute__((always_inline))

// Returns the carry out of the top word (0 or 1). r may alias a or b, because each word is read
// before it is written.
VQ_INLINE uint64_t add_n(size_t n, const uint64_t* a, const uint64_t* b, uint64_t* r) {
  uint64_t carry = 0;
  for (size_t i = 0; i < n; ++i) {
    const u128 s = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

VQ_INLINE uint64_t sub_n(size_t n, const uint64_t* a, const uint64_t* b, uint64_t* r) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < n; ++i) {
    // The 128-bit difference wraps, so bit 64 is set exactly when a[i] < b[i] + borrow. For
    // example, 0 - 1 gives an all-ones low word with bit 64 set, which is a borrow of 1.
    const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>((d >> 64) & 1);
  }
  return borrow;
}

VQ_INLINE void rshift1_n(size_t n, uint64_t* a) {
  // Shifts toward word 0, moving each word's low bit into the top of the word below. n must be at
  // least 1, since a[n-1] is always touched.
  for (size_t i = 0; i + 1 < n; ++i) a[i] = (a[i] >> 1) | (a[i + 1] << 63);
  a[n - 1] >>= 1;
}

// -1, 0 or 1 as a is below, equal to or above b, comparing from the top word.
VQ_INLINE int compare(size_t n, const uint64_t* a, const uint64_t* b) {
  for (size_t i = n; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// x = x / 2 mod m for an odd m and x < m: an odd x is made even by adding m, and the
// carry of that addition becomes the new top bit.
VQ_INLINE void halve_mod(size_t n, uint64_t* x, const uint64_t* m) {
  uint64_t carry = 0;
  // Example: m = 7 and x = 3. x is odd, so x becomes 10, and the shift gives 5; 2 * 5 = 10 ≡ 3 mod
  // 7. The carry matters when x + m overflows n words.
  if (x[0] & 1) carry = add_n(n, x, m, x);
  rshift1_n(n, x);
  x[n - 1] |= carry << 63;
}

// x = (x - y) / 2; s = (s - t) / 2 mod m. Called with x > y, both odd.
VQ_INLINE void mod_inv2_step(size_t n, const uint64_t* m, uint64_t* x, const uint64_t* y, uint64_t* s,
                             const uint64_t* t) {
  // Both inputs are odd, so x - y is even and the shift is exact.
  sub_n(n, x, y, x);
  rshift1_n(n, x);
  // With s and t both below m, adding m first keeps s - t from wrapping and leaves it below m
  // before the halving.
  if (compare(n, s, t) < 0) add_n(n, s, m, s);
  sub_n(n, s, t, s);
  halve_mod(n, s, m);
}

// Binary extended Euclid; inlined into callers with a constant n so that the word
// loops unroll for the curve sizes.
VQ_INLINE int inv_mod(size_t n, const uint64_t* a, const uint64_t* m, uint64_t* work, uint64_t* out) {
  uint64_t* u = work;
  uint64_t* v = work + n;
  uint64_t* x2 = work + 2 * n;
  uint64_t* x1 = out;
  // a is copied into u before out is cleared, so a may be the same buffer as out. work needs 3n
  // words.
  std::memmove(u, a, n * sizeof(uint64_t));
  std::memcpy(v, m, n * sizeof(uint64_t));
  std::memset(x2, 0, n * sizeof(uint64_t));
  std::memset(x1, 0, n * sizeof(uint64_t));
  x1[0] = 1;

  // Invariant: x1 * a = u and x2 * a = v (mod m). The loop ends with u = v = gcd(a, m).
  for (;;) {
    // Each pass halves u or v, or replaces the larger one with half the difference, so u + v
    // strictly falls. Both values must start nonzero for the loop to reach u == v.
    const int c = compare(n, u, v);
    if (c == 0) break;
    if ((u[0] & 1) == 0) {
      rshift1_n(n, u);
      halve_mod(n, x1, m);
    } else if ((v[0] & 1) == 0) {
      rshift1_n(n, v);
      halve_mod(n, x2, m);
    } else if (c > 0) {
      mod_inv2_step(n, m, u, v, x1, x2);
    } else {
      mod_inv2_step(n, m, v, u, x2, x1);
    }
  }
  // Trace with a = 3 and m = 7: v becomes 2 and x2 becomes 3; then v becomes 1 and x2 becomes 5;
  // then u becomes 1 and x1 becomes 5. The loop stops with u = v = 1, giving out = 5, and 5 * 3 =
  // 15 ≡ 1 mod 7. Any other gcd means no inverse exists.
  return vq_crypt_mp_is_one(n, u) ? VQ_CRYPT_OK : VQ_CRYPT_ERR_BAD_ARGUMENT;
}

int inv_mod4(const uint64_t* a, const uint64_t* m, uint64_t* work, uint64_t* out) {
  return inv_mod(4, a, m, work, out);
}

int inv_mod8(const uint64_t* a, const uint64_t* m, uint64_t* work, uint64_t* out) {
  return inv_mod(8, a, m, work, out);
}

int inv_mod_any(size_t n, const uint64_t* a, const uint64_t* m, uint64_t* work, uint64_t* out) {
  return inv_mod(n, a, m, work, out);
}

// Adds the 128-bit product p into the three-word column accumulator.
inline void accumulate(u128 p, uint64_t& c0, uint64_t& c1, uint64_t& c2) {
  // The low half goes into c0, the high half plus c0's carry into c1, and c1's carry into c2. A
  // column of n products, each below 2^128, stays below 2^192, so c2 never overflows.
  const u128 lo = static_cast<u128>(c0) + static_cast<uint64_t>(p);
  c0 = static_cast<uint64_t>(lo);
  const u128 hi = static_cast<u128>(c1) + static_cast<uint64_t>(p >> 64) + static_cast<uint64_t>(lo >> 64);
  c1 = static_cast<uint64_t>(hi);
  c2 += static_cast<uint64_t>(hi >> 64);
}

}  // namespace

extern "C" {

uint64_t vq_crypt_mp_add(size_t n, const uint64_t* a, const uint64_t* b, uint64_t* r) {
  uint64_t carry = 0;
  size_t i = 0;
  // Two words are handled per iteration, and the second word takes its carry straight from s0. A
  // leftover odd word is handled after the loop.
  for (; i + 2 <= n; i += 2) {
    const u128 s0 = static_cast<u128>(a[i]) + b[i] + carry;
    const u128 s1 = static_cast<u128>(a[i + 1]) + b[i + 1] + static_cast<uint64_t>(s0 >> 64);
    r[i] = static_cast<uint64_t>(s0);
    r[i + 1] = static_cast<uint64_t>(s1);
    carry = static_cast<uint64_t>(s1 >> 64);
  }
  if (i < n) {
    const u128 s = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

uint32_t vq_crypt_mp32_add(size_t n, const uint32_t* a, const uint32_t* b, uint32_t* r) {
  uint64_t carry = 0;
  for (size_t i = 0; i < n; ++i) {
    // The same carry chain in 32-bit words, with a 64-bit sum holding the carry in bit 32.
    const uint64_t s = static_cast<uint64_t>(a[i]) + b[i] + carry;
    r[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  return static_cast<uint32_t>(carry);
}

uint64_t vq_crypt_mp_add_word(size_t n, const uint64_t* a, uint64_t w, uint64_t* r) {
  uint64_t carry = w;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t s = a[i] + carry;
    // s < carry detects the wrap; for example, a[0] = 2^64 - 1 plus w = 1 gives s = 0 and a carry
    // of 1. After the first word the carry is 0 or 1.
    carry = s < carry ? 1 : 0;
    r[i] = s;
  }
  return carry;
}

uint64_t vq_crypt_mp_sub(size_t n, const uint64_t* a, const uint64_t* b, uint64_t* r) {
  uint64_t borrow = 0;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const u128 d0 = static_cast<u128>(a[i]) - b[i] - borrow;
    const u128 d1 = static_cast<u128>(a[i + 1]) - b[i + 1] - static_cast<uint64_t>((d0 >> 64) & 1);
    r[i] = static_cast<uint64_t>(d0);
    r[i + 1] = static_cast<uint64_t>(d1);
    borrow = static_cast<uint64_t>((d1 >> 64) & 1);
  }
  if (i < n) {
    const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>((d >> 64) & 1);
  }
  return borrow;
}

void vq_crypt_mp_add_mod(size_t n, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t* r) {
  const uint64_t carry = vq_crypt_mp_add(n, a, b, r);
  // Because a and b are below m, the sum is below 2m, so one subtraction suffices. A set carry
  // means the true sum exceeds 2^(64n) > m; the subtraction then wraps back to the correct value.
  if (carry || compare(n, r, m) >= 0) vq_crypt_mp_sub(n, r, m, r);
}

void vq_crypt_mp_sub_mod(size_t n, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t* r) {
  // A borrow means r = a - b + 2^(64n). Adding m and discarding its carry leaves a - b + m.
  if (vq_crypt_mp_sub(n, a, b, r)) vq_crypt_mp_add(n, r, m, r);
}

void vq_crypt_mp_xor(size_t n, const uint64_t* a, const uint64_t* b, uint64_t* r) {
  for (size_t i = 0; i < n; ++i) r[i] = a[i] ^ b[i];
}

int vq_crypt_mp_is_zero(size_t n, const uint64_t* a) {
  uint64_t acc = 0;
  // Every word is ORed in, with no early exit.
  for (size_t i = 0; i < n; ++i) acc |= a[i];
  return acc == 0;
}

int vq_crypt_mp_is_one(size_t n, const uint64_t* a) {
  // True only when the low word is 1 and every other word is 0. n must be at least 1.
  uint64_t acc = a[0] ^ 1;
  for (size_t i = 1; i < n; ++i) acc |= a[i];
  return acc == 0;
}

void vq_crypt_mp_rshift1(long n, uint64_t* a) {
  for (long i = 0; i + 1 < n; ++i) a[i] = (a[i] >> 1) | (a[i + 1] << 63);
  // The count is signed, and n <= 0 leaves a untouched.
  if (n > 0) a[n - 1] >>= 1;
}

size_t vq_crypt_mp_get_num_bits(size_t n, const uint64_t* a) {
  for (size_t i = n; i-- > 0;) {
    // Example: n = 2 and a[1] = 1 give 64 + 64 - 63 = 65 bits. clzll is only reached on a nonzero
    // word.
    if (a[i] != 0) return 64 * i + 64 - static_cast<size_t>(__builtin_clzll(a[i]));
  }
  return 0;
}

void vq_crypt_mp_mul(size_t n, const uint64_t* a, const uint64_t* b, uint64_t* r) {
  if (n == 0) return;
  uint64_t c0 = 0, c1 = 0, c2 = 0;
  // Column k sums a[i] * b[k - i] over i in [lo, hi], which keeps both indices below n. For n = 2,
  // column 1 uses i = 0..1 and column 2 uses only i = 1. The accumulator then shifts down one
  // word, and the final carry becomes r[2n-1]. r needs 2n words and must not overlap a or b, since
  // r[k] is stored while later columns still read low words.
  for (size_t k = 0; k + 1 < 2 * n; ++k) {
    const size_t lo = k < n ? 0 : k - n + 1;
    const size_t hi = k < n ? k : n - 1;
    for (size_t i = lo; i <= hi; ++i) accumulate(static_cast<u128>(a[i]) * b[k - i], c0, c1, c2);
    r[k] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  r[2 * n - 1] = c0;
}

void vq_crypt_mp_sqr(size_t n, const uint64_t* a, uint64_t* r) {
  if (n == 0) return;
  uint64_t c0 = 0, c1 = 0, c2 = 0;
  for (size_t k = 0; k + 1 < 2 * n; ++k) {
    size_t i = k < n ? 0 : k - n + 1;
    size_t j = k - i;
    // Each off-diagonal pair i < j is added twice rather than doubled, which avoids a 129-bit
    // value. The square a[i]^2 at i == j is added once. For example, with n = 3 and k = 2,
    // a[0]a[2] is added twice and a[1]^2 once.
    for (; i < j; ++i, --j) {
      const u128 p = static_cast<u128>(a[i]) * a[j];
      accumulate(p, c0, c1, c2);
      accumulate(p, c0, c1, c2);
    }
    if (i == j) accumulate(static_cast<u128>(a[i]) * a[i], c0, c1, c2);
    r[k] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  r[2 * n - 1] = c0;
}

void vq_crypt_mp_muladd(uint64_t a, uint64_t b, uint64_t* lo, uint64_t* carry) {
  // The sum cannot overflow: (2^64 - 1)^2 + (2^64 - 1) = 2^128 - 2^64.
  const u128 t = static_cast<u128>(a) * b + *carry;
  *lo = static_cast<uint64_t>(t);
  *carry = static_cast<uint64_t>(t >> 64);
}

void vq_crypt_mp_mod(uint64_t* work, const uint64_t* a, size_t a_words, const uint64_t* m, size_t m_words,
                     uint64_t* out) {
  // Leading zero words of m are dropped. out receives mw words.
  size_t mw = m_words;
  while (mw > 0 && m[mw - 1] == 0) --mw;
  if (mw == 0) return;  // division by zero: callers never ask for it

  uint64_t* u = work;
  // The dividend is reduced in place in work, which needs a_words words and is overwritten.
  if (u != a) std::memmove(u, a, a_words * sizeof(uint64_t));
  size_t uw = a_words;
  while (uw > 0 && u[uw - 1] == 0) --uw;
  if (uw < mw) {  // already below m, zero included
    std::memmove(out, u, uw * sizeof(uint64_t));
    std::memset(out + uw, 0, (mw - uw) * sizeof(uint64_t));
    return;
  }

  // Normalise so that the divisor's top bit is set: the dividend is shifted in place
  // with the bits shifted out of its top word kept in `ext`, the divisor's words are
  // formed on the fly.
  const unsigned d = static_cast<unsigned>(__builtin_clzll(m[mw - 1]));
  // v(i) produces word i of m << d on demand. With the divisor's top bit set, each quotient
  // estimate is at most two too large.
  auto v = [m, d](size_t i) -> uint64_t {
    if (d == 0) return m[i];
    return (m[i] << d) | (i > 0 ? m[i - 1] >> (64 - d) : 0);
  };
  // ext holds the bits shifted out of u's top word and acts as word uw of the dividend.
  uint64_t ext = d ? u[uw - 1] >> (64 - d) : 0;
  if (d) {
    for (size_t i = uw - 1; i > 0; --i) u[i] = (u[i] << d) | (u[i - 1] >> (64 - d));
    u[0] <<= d;
  }

  const uint64_t vtop = v(mw - 1);
  const uint64_t vnext = mw >= 2 ? v(mw - 2) : 0;
  // Each step estimates one quotient word and reduces the window u[j .. j+mw]. The quotient words
  // themselves are not kept; only the remainder is.
  for (size_t j = uw - mw + 1; j-- > 0;) {
    uint64_t& utop = j + mw == uw ? ext : u[j + mw];
    const u128 num = (static_cast<u128>(utop) << 64) | u[j + mw - 1];
    u128 qhat, rhat;
    // When utop >= vtop, the quotient word would not fit in 64 bits, so it is capped at 2^64 - 1.
    if (utop >= vtop) {
      qhat = ~uint64_t{0};
      rhat = num - qhat * vtop;
    } else {
      qhat = num / vtop;
      rhat = num % vtop;
    }
    if (mw >= 2) {
      // The second divisor word corrects qhat at most twice. The loop stops once rhat reaches
      // 2^64, since the test would then always pass.
      for (int k = 0; k < 2 && (rhat >> 64) == 0; ++k) {
        if (qhat * vnext <= ((rhat << 64) | u[j + mw - 2])) break;
        --qhat;
        rhat += vtop;
      }
    }

    // u[j .. j+mw] -= qhat * v
    const uint64_t q = static_cast<uint64_t>(qhat);
    uint64_t mulcarry = 0, borrow = 0;
    for (size_t i = 0; i < mw; ++i) {
      const u128 p = static_cast<u128>(q) * v(i) + mulcarry;
      mulcarry = static_cast<uint64_t>(p >> 64);
      const u128 diff = static_cast<u128>(u[i + j]) - static_cast<uint64_t>(p) - borrow;
      u[i + j] = static_cast<uint64_t>(diff);
      borrow = static_cast<uint64_t>((diff >> 64) & 1);
    }
    // A borrow out of the top word means qhat was one too large. Adding the divisor back produces
    // a carry that cancels the wrapped top word.
    const u128 top = static_cast<u128>(utop) - mulcarry - borrow;
    utop = static_cast<uint64_t>(top);
    if ((top >> 64) & 1) {  // estimate one too large: add the divisor back
      uint64_t carry = 0;
      for (size_t i = 0; i < mw; ++i) {
        const u128 s = static_cast<u128>(u[i + j]) + v(i) + carry;
        u[i + j] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
      }
      utop += carry;
    }
  }

  // The remainder, below the shifted divisor, is u[0 .. mw-1] shifted back down by d.
  for (size_t i = 0; i < mw; ++i) {
    // The remainder is shifted back down by d, and each word takes the low bits of the word above
    // it.
    const uint64_t above = i + 1 < mw ? u[i + 1] : 0;
    out[i] = d ? (u[i] >> d) | (above << (64 - d)) : u[i];
  }
}

int vq_crypt_mp_inv_mod(size_t n, const uint64_t* a, const uint64_t* m, uint64_t* work, uint64_t* out) {
  // Binary extended Euclid needs an odd modulus; a zero a would never terminate.
  if (n == 0 || (m[0] & 1) == 0 || vq_crypt_mp_is_zero(n, a)) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  // The 4- and 8-word sizes go to the unrolled instantiations.
  if (n == 4) return inv_mod4(a, m, work, out);
  if (n == 8) return inv_mod8(a, m, work, out);
  return inv_mod_any(n, a, m, work, out);
}

}  // extern "C"
