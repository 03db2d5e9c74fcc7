// Multi-precision arithmetic against OpenSSL BN on random and structured inputs.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vq_crypt/ctx.h"
#include "vq_crypt/mp.h"

namespace {

using Words = std::vector<uint64_t>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Lays the words out little-endian byte by byte, with byte b of word i going to index 8i+b, so
// Words{0x0102} becomes bytes 02 01 00 and so on before BN_lebin2bn reads them.
BnPtr toBn(const Words& w) {
  std::vector<unsigned char> le(w.size() * 8);
  for (size_t i = 0; i < w.size(); ++i)
    for (int b = 0; b < 8; ++b) le[8 * i + b] = static_cast<unsigned char>(w[i] >> (8 * b));
  return BnPtr(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr), BN_free);
}

// The low `n` words of a non-negative BN.
Words fromBn(const BIGNUM* bn, size_t n) {
  // BN_bn2lebinpad zero-fills above the value and returns -1 when the value needs more than n
  // words, which the EXPECT reports. The bytes are then folded back into words in the same order
  // toBn uses.
  std::vector<unsigned char> le(n * 8);
  EXPECT_GE(BN_bn2lebinpad(bn, le.data(), static_cast<int>(le.size())), 0) << "value wider than " << n << " words";
  Words w(n, 0);
  for (size_t i = 0; i < n; ++i)
    for (int b = 0; b < 8; ++b) w[i] |= uint64_t(le[8 * i + b]) << (8 * b);
  return w;
}

// Prints the most significant word first as 16 hex digits, with words joined by colons, so
// Words{1, 2} shows as 0000000000000002:0000000000000001. An empty vector gives an empty string.
std::string show(const Words& w) {
  std::string s;
  char buf[20];
  for (size_t i = w.size(); i-- > 0;) {
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(w[i]));
    s += buf;
    if (i) s += ':';
  }
  return s;
}

// Owns the scratch context that the BN_mod, BN_mul, BN_sqr and BN_mod_inverse calls take.
struct BnCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(ctx); }
};

// Words drawn so that carries, borrows and all-ones runs are common.
class Gen {
 public:
  explicit Gen(uint64_t seed) : m_rng(seed) {}
  uint64_t word() {
    // Half of the words are uniform; the other half split evenly between zero, all ones and a
    // single set bit.
    switch (m_rng() % 6) {
      case 0: return 0;
      case 1: return ~uint64_t{0};
      case 2: return uint64_t{1} << (m_rng() % 64);
      default: return m_rng();
    }
  }
  Words number(size_t n) {
    Words w(n);
    for (auto& x : w) x = word();
    return w;
  }
  Words nonzero(size_t n) {
    Words w = number(n);
    // m_rng() | 1 is odd and so never zero, which keeps the value non-zero.
    if (vq_crypt_mp_is_zero(n, w.data())) w[m_rng() % n] = m_rng() | 1;
    return w;
  }
  // A number below m.
  Words below(const Words& m, BN_CTX* ctx) {
    // Needs m non-zero, since BN_mod cannot divide by zero. The remainder is below m and so fits
    // in m.size() words.
    auto r = toBn(number(m.size()));
    BN_mod(r.get(), r.get(), toBn(m).get(), ctx);
    return fromBn(r.get(), m.size());
  }
  uint64_t raw() { return m_rng(); }

 private:
  // Seeded per test, so every run draws the same values.
  std::mt19937_64 m_rng;
};

// Word counts include 3 and 5, which are not powers of two.
const size_t kSizes[] = {1, 2, 3, 4, 5, 8};
constexpr int kRounds = 300;

}  // namespace

TEST(Mp, AddSubAndWordAddMatchBn) {
  Gen g(1);
  for (size_t n : kSizes) {
    for (int round = 0; round < kRounds; ++round) {
      const Words a = g.number(n), b = g.number(n);
      const uint64_t w = g.word();
      auto A = toBn(a), B = toBn(b), W = toBn(Words{w});
      BnPtr sum(BN_new(), BN_free), diff(BN_new(), BN_free), sumw(BN_new(), BN_free);
      BN_add(sum.get(), A.get(), B.get());
      BN_add(sumw.get(), A.get(), W.get());
      BN_sub(diff.get(), A.get(), B.get());
      // A negative BN difference means mp_sub must report borrow 1. For n = 1, 0 - 1 wraps to 2^64
      // - 1, all ones.
      const bool borrow = BN_is_negative(diff.get());
      if (borrow) {  // a - b + 2^(64n)
        BnPtr mod(BN_new(), BN_free);
        BN_lshift(mod.get(), BN_value_one(), static_cast<int>(64 * n));
        BN_add(diff.get(), diff.get(), mod.get());
      }

      Words r(n);
      uint64_t carry = vq_crypt_mp_add(n, a.data(), b.data(), r.data());
      // The sum fits n + 1 words; the top one is the expected carry, 0 or 1.
      Words full = fromBn(sum.get(), n + 1);
      EXPECT_EQ(show(r), show(Words(full.begin(), full.begin() + n))) << show(a) << " + " << show(b);
      EXPECT_EQ(carry, full[n]);

      // Adds a single word to n words, with its carry checked against the same kind of top word.
      carry = vq_crypt_mp_add_word(n, a.data(), w, r.data());
      full = fromBn(sumw.get(), n + 1);
      EXPECT_EQ(show(r), show(Words(full.begin(), full.begin() + n)));
      EXPECT_EQ(carry, full[n]);

      EXPECT_EQ(vq_crypt_mp_sub(n, a.data(), b.data(), r.data()), borrow ? 1u : 0u);
      EXPECT_EQ(show(r), show(fromBn(diff.get(), n))) << show(a) << " - " << show(b);

      // In place over either operand.
      Words x = a;
      EXPECT_EQ(vq_crypt_mp_sub(n, x.data(), b.data(), x.data()), borrow ? 1u : 0u);
      EXPECT_EQ(show(x), show(fromBn(diff.get(), n)));
      Words y = b;
      vq_crypt_mp_add(n, a.data(), y.data(), y.data());
      full = fromBn(sum.get(), n + 1);
      EXPECT_EQ(show(y), show(Words(full.begin(), full.begin() + n)));
    }
  }
}

TEST(Mp, Add32MatchesAddOnPairedWords) {
  Gen g(2);
  for (int round = 0; round < kRounds; ++round) {
    const Words a = g.number(4), b = g.number(4);
    uint32_t a32[8], b32[8], r32[8];
    for (int i = 0; i < 8; ++i) {
      // Word i/2 supplies the low half for even i and the high half for odd i, so the eight 32-bit
      // words hold the same 256-bit value, least significant first.
      a32[i] = static_cast<uint32_t>(a[i / 2] >> (32 * (i % 2)));
      b32[i] = static_cast<uint32_t>(b[i / 2] >> (32 * (i % 2)));
    }
    Words r(4);
    const uint64_t carry = vq_crypt_mp_add(4, a.data(), b.data(), r.data());
    EXPECT_EQ(vq_crypt_mp32_add(8, a32, b32, r32), carry);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r32[i], static_cast<uint32_t>(r[i / 2] >> (32 * (i % 2))));
  }
  // Three all-ones words plus 1 wrap to zero with carry 1.
  uint32_t ones[3] = {~0u, ~0u, ~0u}, one[3] = {1, 0, 0}, r[3];
  EXPECT_EQ(vq_crypt_mp32_add(3, ones, one, r), 1u);
  EXPECT_EQ(r[0] | r[1] | r[2], 0u);
}

TEST(Mp, ModularAddSubMatchBn) {
  Gen g(3);
  BnCtx bn;
  for (size_t n : {4, 8}) {
    for (int round = 0; round < kRounds; ++round) {
      Words m = g.nonzero(n);
      if (round % 3 == 0) m[n - 1] |= uint64_t{1} << 63;  // sums then carry out of n words
      const Words a = g.below(m, bn.ctx), b = g.below(m, bn.ctx);
      auto A = toBn(a), B = toBn(b), M = toBn(m);
      BnPtr expect(BN_new(), BN_free);
      Words r(n);

      BN_mod_add(expect.get(), A.get(), B.get(), M.get(), bn.ctx);
      vq_crypt_mp_add_mod(n, a.data(), b.data(), m.data(), r.data());
      EXPECT_EQ(show(r), show(fromBn(expect.get(), n))) << show(a) << " + " << show(b) << " mod " << show(m);

      BN_mod_sub(expect.get(), A.get(), B.get(), M.get(), bn.ctx);
      Words x = a;
      // Subtraction runs with the output aliasing the first operand.
      vq_crypt_mp_sub_mod(n, x.data(), b.data(), m.data(), x.data());
      EXPECT_EQ(show(x), show(fromBn(expect.get(), n))) << show(a) << " - " << show(b) << " mod " << show(m);
    }
  }
}

TEST(Mp, ProductsMatchBn) {
  Gen g(4);
  BnCtx bn;
  for (size_t n : kSizes) {
    for (int round = 0; round < kRounds; ++round) {
      const Words a = g.number(n), b = g.number(n);
      BnPtr expect(BN_new(), BN_free);
      // A product of two n-word values is below 2^(128n), so 2n words always hold it.
      Words r(2 * n);
      BN_mul(expect.get(), toBn(a).get(), toBn(b).get(), bn.ctx);
      vq_crypt_mp_mul(n, a.data(), b.data(), r.data());
      EXPECT_EQ(show(r), show(fromBn(expect.get(), 2 * n))) << show(a) << " * " << show(b);

      BN_sqr(expect.get(), toBn(a).get(), bn.ctx);
      vq_crypt_mp_sqr(n, a.data(), r.data());
      EXPECT_EQ(show(r), show(fromBn(expect.get(), 2 * n))) << show(a) << "^2";
    }
  }
}

TEST(Mp, MulAddGivesFullDoubleWord) {
  struct Case {
    uint64_t a, b, carry, lo, hi;
  } cases[] = {
      {0, 0, 0, 0, 0},
      {~0ull, ~0ull, ~0ull, 0, ~0ull},  // (2^64-1)^2 + 2^64-1 = 2^128 - 2^64
      {~0ull, ~0ull, 0, 1, ~0ull - 1},
      {1ull << 32, 1ull << 32, 5, 5, 1},
      {0x123456789abcdefull, 0x10, 1, 0x123456789abcdef1ull, 0},
  };
  for (const Case& c : cases) {
    // lo starts non-zero and carry holds the carry in. The expected values show that lo is
    // replaced by the low word of a*b + carry, not added to, and that carry returns the high word.
    // For 2^32 * 2^32 + 5, that gives lo 5 and high 1.
    uint64_t lo = 0xdead, carry = c.carry;
    vq_crypt_mp_muladd(c.a, c.b, &lo, &carry);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(carry, c.hi);
  }
}

TEST(Mp, ReductionMatchesBn) {
  Gen g(5);
  BnCtx bn;
  for (size_t n : {1, 2, 4, 8}) {
    for (int round = 0; round < kRounds; ++round) {
      const size_t aw = 2 * n;
      Words a = g.number(aw);
      Words m = g.nonzero(n);
      if (round % 4 == 0) std::fill(a.begin() + static_cast<long>(n), a.end(), 0);  // a may be below m
      if (round % 5 == 0 && n > 1) m[n - 1] = 0;                                    // shorter modulus
      if (round % 7 == 0) m[n - 1] |= uint64_t{1} << 63;                            // no normalising shift
      // Zeroing the top word can leave m zero, so it is given a small value instead.
      if (vq_crypt_mp_is_zero(n, m.data())) m[0] = 3;
      size_t mw = n;
      while (m[mw - 1] == 0) --mw;

      BnPtr expect(BN_new(), BN_free);
      BN_mod(expect.get(), toBn(a).get(), toBn(m).get(), bn.ctx);
      // work is one word longer than the dividend. out starts with a non-zero pattern, so a
      // compared word that was never written would show.
      Words work(aw + 1), out(n, 0xabababababababab);
      vq_crypt_mp_mod(work.data(), a.data(), aw, m.data(), n, out.data());
      const Words want = fromBn(expect.get(), mw);
      EXPECT_EQ(show(Words(out.begin(), out.begin() + static_cast<long>(mw))), show(want))
          << show(a) << " mod " << show(m);

      // work == a, sized exactly a_words.
      Words inplace = a;
      // With work and the dividend as the same buffer, the dividend's words may be overwritten, so
      // a copy is reduced.
      vq_crypt_mp_mod(inplace.data(), inplace.data(), aw, m.data(), n, out.data());
      EXPECT_EQ(show(Words(out.begin(), out.begin() + static_cast<long>(mw))), show(want));
    }
  }
}

// Dividends that drive the quotient estimate into its corrections and the add-back.
TEST(Mp, ReductionCorrectionPaths) {
  const uint64_t top = 1ull << 63, ones = ~0ull;
  struct Case {
    Words a, m;
  } cases[] = {
      {{0, 0, top, top - 1}, {1, 0, top}},           // add back after multiply-and-subtract
      {{0, ones, top - 1, top}, {ones, top}},        // top remainder word equals top divisor word
      {{ones, ones, ones, ones}, {ones, ones}},      // a = m * (2^128 + 1)
      {{3, 0, 0, 1}, {1, 0, 1}},                     // sparse divisor, shift by 63
      {{0, 0, 0, 0x7fff800000000000ull}, {1, 0, 0x800000000000ffffull}},
      {{0x8000000000000000ull, 0xfffffffffffffffeull, 0, 0x7fffffffffffffffull}, {0xffffffffffffffffull, 0x8000000000000000ull}},
  };
  BnCtx bn;
  for (const Case& c : cases) {
    // Every divisor here has a non-zero top word, so all c.m.size() remainder words are compared.
    Words work(c.a.size() + 1), out(c.m.size());
    vq_crypt_mp_mod(work.data(), c.a.data(), c.a.size(), c.m.data(), c.m.size(), out.data());
    BnPtr expect(BN_new(), BN_free);
    BN_mod(expect.get(), toBn(c.a).get(), toBn(c.m).get(), bn.ctx);
    EXPECT_EQ(show(out), show(fromBn(expect.get(), c.m.size()))) << show(c.a) << " mod " << show(c.m);
  }
}

TEST(Mp, InverseMatchesBnAndRefusesNonInvertible) {
  Gen g(6);
  BnCtx bn;
  int refused = 0;
  for (size_t n : {1, 4, 8}) {
    for (int round = 0; round < kRounds; ++round) {
      Words m = g.nonzero(n);
      // The modulus is kept odd; even moduli are refused, as InverseEdgeCases checks with one.
      m[0] |= 1;
      Words a = g.below(m, bn.ctx);
      if (round % 4 == 0) {  // share the factor 3 or 5 with m
        // Rounds 0, 8, 16 and so on use 5, and rounds 4, 12, 20 and so on use 3. Both are odd, so
        // m stays odd, and gcd(a*f, m*f) is at least f, so no inverse exists.
        const uint64_t f = round % 8 ? 3 : 5;
        auto A = toBn(a), M = toBn(m);
        BN_mul_word(M.get(), f);
        BN_mul_word(A.get(), f);
        // A scaled modulus wider than n words skips the round. a*f is below m*f and so fits
        // whenever m*f does.
        if (BN_num_bits(M.get()) > static_cast<int>(64 * n)) continue;
        m = fromBn(M.get(), n);
        a = fromBn(A.get(), n);
      }
      BnPtr expect(BN_new(), BN_free);
      // BN_mod_inverse queues an OpenSSL error when no inverse exists; the mark and pop drop it so
      // it cannot surface in later checks.
      ERR_set_mark();
      const bool invertible = BN_mod_inverse(expect.get(), toBn(a).get(), toBn(m).get(), bn.ctx) != nullptr;
      ERR_pop_to_mark();
      // The inverse gets 3n words of scratch, which is 12 for n = 4 as below.
      Words work(3 * n), out(n);
      const int rc = vq_crypt_mp_inv_mod(n, a.data(), m.data(), work.data(), out.data());
      // When m is one, no result is checked.
      if (invertible && !vq_crypt_mp_is_one(n, m.data())) {
        ASSERT_EQ(rc, VQ_CRYPT_OK) << show(a) << " mod " << show(m);
        EXPECT_EQ(show(out), show(fromBn(expect.get(), n))) << show(a) << "^-1 mod " << show(m);
      } else if (!invertible) {
        EXPECT_EQ(rc, VQ_CRYPT_ERR_BAD_ARGUMENT) << show(a) << " mod " << show(m);
        ++refused;
      }
    }
  }
  // At least one refusal proves the non-invertible branch ran.
  EXPECT_GT(refused, 0);
}

TEST(Mp, InverseEdgeCases) {
  // p of the 256-bit curves with p = 2^256 - 617.
  const Words p = {0xfffffffffffffd97ull, ~0ull, ~0ull, ~0ull};
  Words work(12), out(4);
  const Words one = {1, 0, 0, 0};
  ASSERT_EQ(vq_crypt_mp_inv_mod(4, one.data(), p.data(), work.data(), out.data()), VQ_CRYPT_OK);
  EXPECT_EQ(show(out), show(one));
  Words pm1 = p;
  // p's low word is non-zero, so subtracting 1 borrows nothing. p - 1 is -1 mod p and is its own
  // inverse.
  pm1[0] -= 1;
  ASSERT_EQ(vq_crypt_mp_inv_mod(4, pm1.data(), p.data(), work.data(), out.data()), VQ_CRYPT_OK);
  EXPECT_EQ(show(out), show(pm1));

  const Words zero(4, 0), even = {2, 0, 0, 1};
  // Refused: zero, p itself (which is 0 mod p), 1 modulo an even number, and a zero modulus.
  EXPECT_EQ(vq_crypt_mp_inv_mod(4, zero.data(), p.data(), work.data(), out.data()), VQ_CRYPT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vq_crypt_mp_inv_mod(4, p.data(), p.data(), work.data(), out.data()), VQ_CRYPT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vq_crypt_mp_inv_mod(4, one.data(), even.data(), work.data(), out.data()), VQ_CRYPT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vq_crypt_mp_inv_mod(4, one.data(), zero.data(), work.data(), out.data()), VQ_CRYPT_ERR_BAD_ARGUMENT);
}

TEST(Mp, ArithmeticEdgeCases) {
  const uint64_t ones = ~0ull;
  Words r(4);
  // Sum exactly 2^256: zero with carry.
  const Words allOnes(4, ones), one = {1, 0, 0, 0}, zero(4, 0);
  EXPECT_EQ(vq_crypt_mp_add(4, allOnes.data(), one.data(), r.data()), 1u);
  EXPECT_EQ(show(r), show(zero));
  // With n = 0 no words are touched, so null pointers are accepted; add_word then returns the word
  // itself, 7, as carry.
  EXPECT_EQ(vq_crypt_mp_add(0, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(vq_crypt_mp_add_word(0, nullptr, 7, nullptr), 7u);
  EXPECT_EQ(vq_crypt_mp_add_word(4, allOnes.data(), 1, r.data()), 1u);
  EXPECT_EQ(show(r), show(zero));
  // 0 - 1: all ones with borrow.
  EXPECT_EQ(vq_crypt_mp_sub(4, zero.data(), one.data(), r.data()), 1u);
  EXPECT_EQ(show(r), show(allOnes));

  // Modular sums at the boundary; m has its top bit set so a + b can carry out.
  const Words m = {5, 0, 0, 1ull << 63 | 1};
  Words a = {2, 0, 0, 1ull << 62}, b(4);
  vq_crypt_mp_sub(4, m.data(), a.data(), b.data());  // a + b = m
  vq_crypt_mp_add_mod(4, a.data(), b.data(), m.data(), r.data());
  EXPECT_EQ(show(r), show(zero));
  Words mm1 = m;
  mm1[0] -= 1;
  vq_crypt_mp_sub(4, mm1.data(), a.data(), b.data());  // a + b = m - 1
  vq_crypt_mp_add_mod(4, a.data(), b.data(), m.data(), r.data());
  EXPECT_EQ(show(r), show(mm1));
  vq_crypt_mp_add_mod(4, mm1.data(), mm1.data(), m.data(), r.data());  // carries out: 2m - 2 - m
  // 2(m - 1) mod m is m - 2. m's low word is 5, so subtracting 2 needs no borrow.
  Words expect(4);
  vq_crypt_mp_sub(4, m.data(), Words{2, 0, 0, 0}.data(), expect.data());
  EXPECT_EQ(show(r), show(expect));
  vq_crypt_mp_sub_mod(4, a.data(), a.data(), m.data(), r.data());
  EXPECT_EQ(show(r), show(zero));
  // 0 - 1 mod m wraps to m - 1.
  vq_crypt_mp_sub_mod(4, zero.data(), one.data(), m.data(), r.data());
  EXPECT_EQ(show(r), show(mm1));

  // Reduction: below m, zero, m itself.
  Words work(9), out(4);
  // small is below m and stays 7, and mzero reduces to zero. mpad is m widened to 8 words and,
  // reduced in place, leaves zero. work has the 9 words, one past the dividend.
  Words small = {7, 0, 0, 0, 0, 0, 0, 0}, mzero = {0, 0, 0, 0, 0, 0, 0, 0}, mpad = {5, 0, 0, 1ull << 63 | 1, 0, 0, 0, 0};
  vq_crypt_mp_mod(work.data(), small.data(), 8, m.data(), 4, out.data());
  EXPECT_EQ(show(out), show(Words{7, 0, 0, 0}));
  vq_crypt_mp_mod(work.data(), mzero.data(), 8, m.data(), 4, out.data());
  EXPECT_EQ(show(out), show(zero));
  vq_crypt_mp_mod(mpad.data(), mpad.data(), 8, m.data(), 4, out.data());
  EXPECT_EQ(show(out), show(zero));

  // All-ones squared: 2^(128n) - 2^(64n+1) + 1.
  Words prod(8);
  vq_crypt_mp_mul(4, allOnes.data(), allOnes.data(), prod.data());
  EXPECT_EQ(show(prod), show(Words{1, 0, 0, 0, ones - 1, ones, ones, ones}));
  // Squaring must agree with the product of the value by itself.
  vq_crypt_mp_sqr(4, allOnes.data(), prod.data());
  EXPECT_EQ(show(prod), show(Words{1, 0, 0, 0, ones - 1, ones, ones, ones}));
}

TEST(Mp, BitsShiftsAndPredicates) {
  struct Case {
    Words a;
    size_t bits;
  } cases[] = {
      {{0, 0, 0}, 0},   {{1, 0, 0}, 1}, {{0, 1, 0}, 65}, {{0, 0, 1}, 129},
      {{0, 0, ~0ull}, 192}, {{5, 0, 0}, 3}, {{0, 1ull << 63, 0}, 128},
  };
  // The bit count is the position of the highest set bit plus one, and zero for zero; {0, 1, 0}
  // gives 65.
  for (const Case& c : cases) EXPECT_EQ(vq_crypt_mp_get_num_bits(c.a.size(), c.a.data()), c.bits) << show(c.a);

  Words x = {0x3, 0x1, 0x8000000000000001ull};
  // Shifts the whole value right by one, with bit 0 of each higher word entering bit 63 of the
  // word below. Word 0, which is 3, becomes 1 plus bit 63 taken from word 1, and word 2's low bit
  // lands in word 1's bit 63.
  vq_crypt_mp_rshift1(3, x.data());
  EXPECT_EQ(show(x), show(Words{0x8000000000000001ull, 0x8000000000000000ull, 0x4000000000000000ull}));
  vq_crypt_mp_rshift1(0, x.data());
  // Counts of 0 and -1 must leave the words alone; x[0] is checked.
  vq_crypt_mp_rshift1(-1, x.data());
  EXPECT_EQ(x[0], 0x8000000000000001ull);

  // An empty value counts as zero.
  EXPECT_TRUE(vq_crypt_mp_is_zero(0, nullptr));
  EXPECT_TRUE(vq_crypt_mp_is_zero(3, Words{0, 0, 0}.data()));
  EXPECT_FALSE(vq_crypt_mp_is_zero(3, Words{0, 0, 1}.data()));
  // is_one needs a low word of 1 and every other word zero.
  EXPECT_TRUE(vq_crypt_mp_is_one(3, Words{1, 0, 0}.data()));
  EXPECT_TRUE(vq_crypt_mp_is_one(1, Words{1}.data()));
  EXPECT_FALSE(vq_crypt_mp_is_one(3, Words{1, 0, 1}.data()));
  EXPECT_FALSE(vq_crypt_mp_is_one(3, Words{3, 0, 0}.data()));
  EXPECT_FALSE(vq_crypt_mp_is_one(3, Words{0, 0, 0}.data()));

  Words a = {1, 2, 3, 4, 5}, b = {~0ull, 2, 0, 4, 1};
  // xor with the output aliasing the first operand.
  vq_crypt_mp_xor(5, a.data(), b.data(), a.data());
  EXPECT_EQ(show(a), show(Words{~0ull ^ 1, 0, 3, 0, 4}));
}
