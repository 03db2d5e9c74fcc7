// The BMI2/ADX field products and reductions against the portable C ones, word for word,
// and the portable switch that selects between them.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dispatch.h"
#include "ec_field_mulx.h"
#include "ec_reduce.h"
#include "ec_test_util.h"
#include "vq_crypt/ec.h"

using namespace vq_ec;

namespace {

using W4 = std::vector<u64>;

// Values whose products drive every carry: 0, 1, p - 1, p - 2, all-ones words, values
// just below 2^256 and 2^255, single words, and random words mixed with extremes.
std::vector<W4> operands(const u64* p) {
  // The twelve fixed entries plus the 300 random ones make 312 operands per call, so the product
  // test below checks 312 × 312 pairs. The p-based entries change only the low word, so they equal
  // p - 1 and p - 2 only while p[0] is at least 2.
  std::vector<W4> v = {{0, 0, 0, 0},
                       {1, 0, 0, 0},
                       {p[0] - 1, p[1], p[2], p[3]},
                       {p[0] - 2, p[1], p[2], p[3]},
                       {~0ULL, ~0ULL, ~0ULL, ~0ULL},
                       {~0ULL - 1, ~0ULL, ~0ULL, ~0ULL},
                       {0, 0, 0, ~0ULL},
                       {~0ULL, 0, 0, 0},
                       {~0ULL, ~0ULL, ~0ULL, 0x7fffffffffffffffULL},
                       {0, 0, 0, 0x8000000000000000ULL},
                       {~0ULL, 0, ~0ULL, 0},
                       {0, ~0ULL, 0, ~0ULL}};
  // A fixed seed gives the same operand list on every run, so a failing input can be reproduced.
  std::mt19937_64 rng(0x5eed4);
  const u64 extremes[] = {0, 1, ~0ULL, ~0ULL - 1, 0x8000000000000000ULL};
  for (int i = 0; i < 300; ++i) {
    W4 w(4);
    // A word comes from the extremes when the low two bits of a draw are both zero, about one word
    // in four, and a second draw modulo 5 picks which one. Otherwise the word is a raw draw.
    for (auto& x : w) x = (rng() & 3) == 0 ? extremes[rng() % 5] : rng();
    v.push_back(w);
  }
  return v;
}

#ifdef VQ_EC_MULX

// Each test in this fixture is skipped at run time on a CPU without the instructions, even in a
// build that compiled them.
class EcMulxWords : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mulx_words_supported()) GTEST_SKIP() << "no BMI2/ADX";
  }
};

TEST_F(EcMulxWords, ProductsAndSquaresMatchPortable) {
  const auto v = operands(kP256m617);
  for (const auto& a : v) {
    // Both results are eight words, the full double-width product, and they are compared whole.
    u64 fast[8], slow[8];
    sqr4_mulx(fast, a.data());
    sqr<4>(slow, a.data());
    // The failure message shows only the top and bottom words of a, in hex.
    ASSERT_EQ(W4(slow, slow + 8), W4(fast, fast + 8)) << "square of " << std::hex << a[3] << ' ' << a[0];
    for (const auto& b : v) {
      mul4_mulx(fast, a.data(), b.data());
      mul<4>(slow, a.data(), b.data());
      ASSERT_EQ(W4(slow, slow + 8), W4(fast, fast + 8)) << std::hex << a[3] << ' ' << a[0] << " * " << b[3] << ' '
                                                         << b[0];
    }
  }
}

// The fast reduction where a curve has one, else its C reduction after the fast product.
struct FieldCase {
  const char* name;
  // The portable reduction, which turns eight input words into four output words.
  void (*reduce)(const u64*, u64*);
  // The third case puts the same C reduction here too, so for that curve only the fast product
  // before it differs between the paths.
  void (*fast)(const u64*, u64*);
  const u64* p;
};

const FieldCase kFieldCases[] = {{"2^256 - 617", reduce_256m617, reduce_256m617_mulx, kP256m617},
                                 {"2^255 + 3225", reduce_255p3225, reduce_255p3225_mulx, kP255p3225},
                                 {"no special form", reduce_cryptopro_c, reduce_cryptopro_c, kPCryptoProC}};

TEST_F(EcMulxWords, ReducedFieldProductsMatchPortableForEachCurve) {
  for (const auto& fc : kFieldCases) {
    SCOPED_TRACE(fc.name);
    const auto v = operands(fc.p);
    for (const auto& a : v) {
      // t is reused. Each reduction reads the product computed on the line just before it: the
      // fast product goes into fc.fast and the portable product into fc.reduce.
      u64 t[8], fast[4], slow[4];
      sqr4_mulx(t, a.data());
      fc.fast(t, fast);
      sqr<4>(t, a.data());
      fc.reduce(t, slow);
      ASSERT_EQ(W4(slow, slow + 4), W4(fast, fast + 4));
      // Only every third operand is used as a partner, 104 of the 312, which gives 312 × 104
      // products per curve instead of 312 × 312.
      for (size_t j = 0; j < v.size(); j += 3) {
        mul4_mulx(t, a.data(), v[j].data());
        fc.fast(t, fast);
        mul<4>(t, a.data(), v[j].data());
        fc.reduce(t, slow);
        ASSERT_EQ(W4(slow, slow + 4), W4(fast, fast + 4));
      }
    }
  }
}

// Double-width inputs that are no product of two field elements: k p + d for small d of
// either sign (the final subtraction's edge), all-ones and single-half values.
TEST_F(EcMulxWords, FastReductionsMatchPortableOnAnyDoubleWidthInput) {
  std::mt19937_64 rng(0x5eed8);
  for (const auto& fc : kFieldCases) {
    SCOPED_TRACE(fc.name);
    // The fixed inputs are all ones, zero, the high half alone, the low half alone, and 2^256.
    std::vector<W4> in8 = {W4(8, ~0ULL), W4(8, 0), {0, 0, 0, 0, ~0ULL, ~0ULL, ~0ULL, ~0ULL},
                           {~0ULL, ~0ULL, ~0ULL, ~0ULL, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0}};
    for (const auto& k : operands(fc.p)) {
      u64 kp[8];
      // kp = k · p in eight words. Both factors are below 2^256, so the product is below 2^512 and
      // no bits are lost.
      mul<4>(kp, k.data(), fc.p);
      for (u64 d : {0ULL, 1ULL, 2ULL, 617ULL, 3225ULL}) {
        W4 up(kp, kp + 8), down(kp, kp + 8);
        // Only the low word holds d. The aggregate initializer zeroes the other seven.
        u64 dw[8] = {d};
        add<8>(up.data(), up.data(), dw);
        sub<8>(down.data(), down.data(), dw);
        in8.push_back(up);
        in8.push_back(down);
      }
      // One random eight-word value per operand adds 312 unstructured inputs per curve.
      W4 r(8);
      for (auto& x : r) x = rng();
      in8.push_back(r);
    }
    for (const auto& in : in8) {
      u64 fast[4], slow[4];
      fc.fast(in.data(), fast);
      fc.reduce(in.data(), slow);
      ASSERT_EQ(W4(slow, slow + 4), W4(fast, fast + 4)) << std::hex << in[7] << ' ' << in[4] << ' ' << in[3] << ' '
                                                         << in[0];
    }
  }
}

#endif  // VQ_EC_MULX

TEST(EcMulxSwitch, ForcePortableTurnsTheFastProductsOffAndBack) {
  vq_crypt::force_portable(true);
  // While the switch is forced on, the fast words are off even on a CPU that supports them.
  EXPECT_FALSE(mulx_words_enabled());
  vq_crypt::force_portable(false);
  // Clearing the switch must bring back the CPU's own answer, so later tests run on the path the
  // hardware selects.
  EXPECT_EQ(mulx_words_supported(), mulx_words_enabled());
}

// Both paths through the whole point arithmetic (table and ladder) give the same multiples.
TEST(EcMulxSwitch, PointMultiplesAgreeOnBothPaths) {
  for (int id : {42, 43, 44, 45}) {
    SCOPED_TRACE(id);
    const vq_crypt_ec_curve* c = ec_get_group(id);
    // One work area serves both paths, so any state it keeps between calls is shared by them.
    vq_crypt_ec_work work;
    vq_crypt_ec_work_init(&work, c);
    for (int i = 0; i < 4; ++i) {
      ectest::Words k = ectest::randomBelow(c->q, c->words);
      vq_crypt_ec_affine fast, slow, fastK2, slowK2;
      ASSERT_TRUE(vq_crypt_ec_compute_base_point(&work, k.data(), &fast));
      // The second call multiplies the first result by k again, giving k²G through the
      // variable-base path.
      ASSERT_TRUE(vq_crypt_ec_compute_point(&work, &fast, k.data(), c->q_bits, &fastK2));
      vq_crypt::force_portable(true);
      int ok = vq_crypt_ec_compute_base_point(&work, k.data(), &slow) &&
               vq_crypt_ec_compute_point(&work, &slow, k.data(), c->q_bits, &slowK2);
      // The switch is cleared before the ASSERT below. A failing ASSERT returns at once and would
      // otherwise leave later tests on the portable path.
      vq_crypt::force_portable(false);
      ASSERT_TRUE(ok);
      EXPECT_TRUE(vq_crypt_ec_is_equal_points(c, &fast, &slow));
      EXPECT_TRUE(vq_crypt_ec_is_equal_points(c, &fastK2, &slowK2));
    }
    vq_crypt_ec_work_wipe(&work);
  }
}

}  // namespace
