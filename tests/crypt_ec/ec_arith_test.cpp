// Curve records, field reductions and point arithmetic against OpenSSL's BN and EC_GROUP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ec_test_util.h"
#include "vq_crypt/ec.h"

using namespace ectest;

namespace {

// A reduction routine paired with the curve whose p it is checked against.
struct ReductionCase {
  const char* name;
  vq_crypt_ec_reduce_fn reduce;
  int curve;
};

// Each specialised reduction with one curve whose modulus it is tested on; Default is exercised on
// curve 45.
const ReductionCase kReductions[] = {
    {"A", vq_crypt_ec_mod_reductionA, 43},       {"B", vq_crypt_ec_mod_reductionB, 44},
    {"F", vq_crypt_ec_mod_reductionF, 74},       {"G", vq_crypt_ec_mod_reductionG, 75},
    {"Default", vq_crypt_ec_mod_reductionDefault, 45},
};

TEST(EcReduction, MatchesBnOnRandomAndBoundaryInputs) {
  BnCtx ctx(BN_CTX_new());
  for (const auto& rc : kReductions) {
    SCOPED_TRACE(rc.name);
    const vq_crypt_ec_curve* c = ec_get_group(rc.curve);
    // n is the number of 64-bit words in a field element; reduction inputs have 2n words and
    // outputs n.
    size_t n = c->words;
    Bn p = toBn(c->p, n);
    std::vector<Bn> inputs;
    auto addBn = [&](Bn v) { inputs.push_back(std::move(v)); };
    auto product = [&](const BIGNUM* a, const BIGNUM* b) {
      Bn r(BN_new());
      BN_mul(r.get(), a, b, ctx.get());
      return r;
    };
    // Values next to p, plus 0 and 1, from which the boundary inputs below are built.
    Bn pm1(BN_dup(p.get())), pp1(BN_dup(p.get())), one(BN_new()), zero(BN_new());
    BN_sub_word(pm1.get(), 1);
    BN_add_word(pp1.get(), 1);
    BN_one(one.get());
    BN_zero(zero.get());
    addBn(product(pm1.get(), pm1.get()));  // the largest product of two field elements
    addBn(Bn(BN_dup(p.get())));            // exactly p
    addBn(product(p.get(), pm1.get()));    // multiples of p
    addBn(product(p.get(), pp1.get()));
    addBn(product(p.get(), p.get()));
    addBn(Bn(BN_dup(pm1.get())));
    addBn(Bn(BN_dup(pp1.get())));
    addBn(Bn(BN_dup(zero.get())));
    addBn(Bn(BN_dup(one.get())));
    // All-ones over 2n words is the largest input a reducer can receive; topHalf is 2^(64n), one
    // bit just above the low half.
    Words ones(2 * n, ~0ULL), topHalf(2 * n, 0);
    topHalf[n] = 1;
    addBn(toBn(ones.data(), 2 * n));
    addBn(toBn(topHalf.data(), 2 * n));
    // Each of the 300 rounds adds one uniform 2n-word value and one product of two elements below
    // p.
    for (int i = 0; i < 300; ++i) {
      Words w = randomWords(2 * n);
      addBn(toBn(w.data(), 2 * n));
      Words a = randomBelow(c->p, n), b = randomBelow(c->p, n);
      Bn ba = toBn(a.data(), n), bb = toBn(b.data(), n);
      addBn(product(ba.get(), bb.get()));
    }
    // Products whose reduction lands on p - 1, p or p + 1 before the final subtraction.
    for (int k = 1; k < 40; ++k) {
      Bn m(BN_new()), v(BN_new());
      // m is k times a fixed constant, computed in BN_ULONG arithmetic; v = p m and v - 1 are 0
      // and p - 1 modulo p.
      BN_set_word(m.get(), static_cast<BN_ULONG>(k) * 0x9e3779b97f4a7c15ULL);
      BN_mul(v.get(), p.get(), m.get(), ctx.get());
      addBn(Bn(BN_dup(v.get())));
      BN_sub_word(v.get(), 1);
      addBn(Bn(BN_dup(v.get())));
    }
    for (const auto& in : inputs) {
      // out is prefilled with 0xa5 words, so any word the reducer leaves unwritten shows up as a
      // mismatch.
      Words w = fromBn(in.get(), 2 * n), out(n, 0xa5a5a5a5a5a5a5a5ULL);
      rc.reduce(w.data(), out.data());
      Bn expect(BN_new());
      // BN_mod gives the reference residue in the range 0 to p - 1.
      BN_mod(expect.get(), in.get(), p.get(), ctx.get());
      ASSERT_EQ(fromBn(expect.get(), n), out) << BN_bn2hex(in.get());
    }
  }
}

TEST(EcCurves, RecordsByIdAndParametersAcceptedByOpenSsl) {
  // Ids next to the valid ranges, plus 0 and 1, have no curve record.
  for (int id : {0, 41, 46, 73, 77, 1}) EXPECT_EQ(nullptr, ec_get_group(id)) << id;
  EXPECT_EQ(&ec_gost_paramset_C, ec_get_group(45));
  EXPECT_EQ(&ec_gost_paramset_C512_Edwards, ec_get_group(76));
  EXPECT_EQ(4u, ec_get_group(76)->cofactor);
  BnCtx ctx(BN_CTX_new());
  struct Expect {
    int id;
    size_t size;
    unsigned q_bits, cofactor;
  } table[] = {{42, 32, 255, 4}, {43, 32, 256, 1}, {44, 32, 256, 1}, {45, 32, 256, 1},
               {74, 64, 512, 1}, {75, 64, 512, 1}, {76, 64, 510, 4}};
  for (const auto& e : table) {
    SCOPED_TRACE(e.id);
    const vq_crypt_ec_curve* c = ec_get_group(e.id);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(e.size, c->size);
    EXPECT_EQ(e.size / 8, c->words);
    EXPECT_EQ(e.q_bits, c->q_bits);
    EXPECT_EQ(e.cofactor, c->cofactor);
    Bn q = toBn(c->q, c->words);
    EXPECT_EQ(static_cast<int>(e.q_bits), BN_num_bits(q.get()));
    // BN_check_prime returns 1 only when q passes OpenSSL's primality test.
    EXPECT_EQ(1, BN_check_prime(q.get(), ctx.get(), nullptr));
    Group g = makeGroup(c, ctx.get());
    EXPECT_EQ(1, EC_GROUP_check(g.get(), ctx.get()));  // G on the curve, q G = O
    Bn a = toBn(c->a, c->words), p = toBn(c->p, c->words);
    // a + 3 equal to p means a is -3 mod p, which must select the minus3 doubling; any other a
    // must select the default.
    BN_add_word(a.get(), 3);
    bool minus3 = BN_cmp(a.get(), p.get()) == 0;
    EXPECT_EQ(minus3 ? vq_crypt_ec_jacobian_double_minus3 : vq_crypt_ec_jacobian_double_default, c->dbl);
  }
}

class EcCurve : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    c = ec_get_group(GetParam());
    n = c->words;
    ctx.reset(BN_CTX_new());
    group = makeGroup(c, ctx.get());
    // work is set up once per test for this curve, and every call in the test reuses it.
    vq_crypt_ec_work_init(&work, c);
  }
  // Builds G from the record's gx and gy, with the rest of the struct zeroed.
  vq_crypt_ec_affine G() const {
    vq_crypt_ec_affine g;
    std::memset(&g, 0, sizeof g);
    std::memcpy(g.x, c->gx, 8 * n);
    std::memcpy(g.y, c->gy, 8 * n);
    return g;
  }
  vq_crypt_ec_affine randomPoint() {
    // A random multiple of G computed by OpenSSL, so the point lies on the curve.
    Point pt = mulG(group.get(), randomBelow(c->q, n), ctx.get());
    return toAffine(group.get(), pt.get(), n, ctx.get());
  }
  void expectSame(const EC_POINT* expect, const vq_crypt_ec_affine& got) {
    // OpenSSL's point is converted to affine, then compared with the library's own equality test.
    vq_crypt_ec_affine e = toAffine(group.get(), expect, n, ctx.get());
    EXPECT_TRUE(vq_crypt_ec_is_equal_points(c, &e, &got));
  }
  // Jacobian form with a random Z, so that additions see general inputs.
  vq_crypt_ec_jacobian jacobian(const vq_crypt_ec_affine& a) {
    Words z = randomBelow(c->p, n);
    // Forcing Z odd keeps it nonzero.
    z[0] |= 1;
    vq_crypt_ec_jacobian j;
    vq_crypt_ec_affine_to_jacobian(&work, &j, &a, z.data());
    return j;
  }

  const vq_crypt_ec_curve* c = nullptr;
  size_t n = 0;
  BnCtx ctx;
  Group group;
  vq_crypt_ec_work work;
};

TEST_P(EcCurve, ScalarMultiplesMatchOpenSsl) {
  std::vector<Words> scalars;
  Words q(c->q, c->q + n);
  auto small = [&](uint64_t v) {
    Words w(n, 0);
    w[0] = v;
    return w;
  };
  scalars.push_back(small(1));
  scalars.push_back(small(2));
  scalars.push_back(small(16));
  scalars.push_back(small(0xffff));
  Words qm1 = q;
  qm1[0] -= 1;  // q is odd
  scalars.push_back(qm1);
  Words high(n, 0);
  // Sets bit q_bits - 1, the top bit of a full-length scalar; for q_bits 255 that is bit 62 of
  // word 3.
  high[(c->q_bits - 1) / 64] = 1ULL << ((c->q_bits - 1) % 64);
  scalars.push_back(high);
  for (int i = 0; i < 12; ++i) scalars.push_back(randomBelow(c->q, n));
  vq_crypt_ec_affine g = G();
  for (const auto& k : scalars) {
    Point expect = mulG(group.get(), k, ctx.get());
    vq_crypt_ec_affine viaLadder, viaTable;
    // The generic ladder, given the point and bit length, and the fixed-base routine, given only
    // the scalar, must both match OpenSSL.
    ASSERT_TRUE(vq_crypt_ec_compute_point(&work, &g, k.data(), c->q_bits, &viaLadder));
    expectSame(expect.get(), viaLadder);
    ASSERT_TRUE(vq_crypt_ec_compute_base_point(&work, k.data(), &viaTable));
    expectSame(expect.get(), viaTable);
  }
  // k P for points other than G.
  for (int i = 0; i < 4; ++i) {
    vq_crypt_ec_affine p = randomPoint(), out;
    Words k = randomBelow(c->q, n);
    ASSERT_TRUE(vq_crypt_ec_compute_point(&work, &p, k.data(), c->q_bits, &out));
    Point pp = fromAffine(group.get(), p, n, ctx.get()), expect(EC_POINT_new(group.get()));
    Bn bk = toBn(k.data(), n);
    // With a null generator scalar, EC_POINT_mul computes k P alone.
    EC_POINT_mul(group.get(), expect.get(), nullptr, pp.get(), bk.get(), ctx.get());
    expectSame(expect.get(), out);
  }
}

TEST_P(EcCurve, LadderRunsQBitsIterationsAndFailsOnMultiplesOfQ) {
  // Static because the lambda below must convert to a plain function pointer and so cannot
  // capture.
  static int doublings;
  static vq_crypt_ec_dbl_fn realDbl;
  realDbl = c->dbl;
  // A copy of the curve record whose doubling counts calls and forwards to the real one; only the
  // local work w uses it.
  vq_crypt_ec_curve counting = *c;
  counting.dbl = [](vq_crypt_ec_work* w, vq_crypt_ec_jacobian* p) {
    ++doublings;
    realDbl(w, p);
  };
  vq_crypt_ec_work w;
  vq_crypt_ec_work_init(&w, &counting);
  vq_crypt_ec_affine g = G(), out;
  Words one(n, 0), q(c->q, c->q + n), qm1 = q;
  one[0] = 1;
  qm1[0] -= 1;
  for (const Words* k : {&one, &qm1}) {
    doublings = 0;
    ASSERT_TRUE(vq_crypt_ec_compute_point(&w, &g, k->data(), c->q_bits, &out));
    // Both k = 1 and k = q - 1 must take exactly q_bits doublings, so the count does not follow
    // the scalar's leading zeros.
    EXPECT_EQ(static_cast<int>(c->q_bits), doublings);
  }
  // (q - 1) G equals -G, which the last loop pass left in out.
  vq_crypt_ec_affine minusG = G();
  Bn p = toBn(c->p, n), y = toBn(c->gy, n);
  BN_sub(y.get(), p.get(), y.get());
  Words ny = fromBn(y.get(), n);
  std::memcpy(minusG.y, ny.data(), 8 * n);
  EXPECT_TRUE(vq_crypt_ec_is_equal_points(c, &minusG, &out));
  // k = q gives the point at infinity, which has no affine form, so the call reports failure.
  EXPECT_FALSE(vq_crypt_ec_compute_point(&work, &g, q.data(), c->q_bits, &out));
  // The raw ladder takes its start point from work.point[0], loaded here from G with a null Z
  // argument.
  vq_crypt_ec_affine_to_jacobian(&work, &work.point[0], &g, nullptr);
  EXPECT_FALSE(vq_crypt_ec_mult_mont_ladder(&work, q.data(), c->q_bits, &out));
}

TEST_P(EcCurve, AdditionAndDoublingMatchOpenSsl) {
  for (int i = 0; i < 8; ++i) {
    vq_crypt_ec_affine a = randomPoint(), b = randomPoint(), out;
    Point pa = fromAffine(group.get(), a, n, ctx.get()), pb = fromAffine(group.get(), b, n, ctx.get());
    Point sum(EC_POINT_new(group.get())), dbl(EC_POINT_new(group.get()));
    EC_POINT_add(group.get(), sum.get(), pa.get(), pb.get(), ctx.get());
    EC_POINT_dbl(group.get(), dbl.get(), pa.get(), ctx.get());

    vq_crypt_ec_jacobian ja = jacobian(a), jb = jacobian(b);
    // ec_jacobian_add writes the sum into its first argument.
    ec_jacobian_add(&work, &ja, &jb);
    ASSERT_TRUE(ec_jacobian_to_affine(&work, &ja, &out));
    expectSame(sum.get(), out);

    vq_crypt_ec_jacobian jd = jacobian(a);
    c->dbl(&work, &jd);
    ASSERT_TRUE(ec_jacobian_to_affine(&work, &jd, &out));
    expectSame(dbl.get(), out);

    // A point added to itself is its double, even in another Jacobian form.
    vq_crypt_ec_jacobian j1 = jacobian(a), j2 = jacobian(a);
    ec_jacobian_add(&work, &j1, &j2);
    ASSERT_TRUE(ec_jacobian_to_affine(&work, &j1, &out));
    expectSame(dbl.get(), out);

    // A point plus its negative is (1, 1, 0).
    vq_crypt_ec_affine neg = a;
    Bn p = toBn(c->p, n), y = toBn(a.y, n);
    BN_sub(y.get(), p.get(), y.get());
    Words ny = fromBn(y.get(), n);
    std::memcpy(neg.y, ny.data(), 8 * n);
    vq_crypt_ec_jacobian jp = jacobian(a), jn = jacobian(neg);
    ec_jacobian_add(&work, &jp, &jn);
    Words oneW(n, 0), zeroW(n, 0);
    oneW[0] = 1;
    EXPECT_EQ(oneW, Words(jp.x, jp.x + n));
    EXPECT_EQ(oneW, Words(jp.y, jp.y + n));
    EXPECT_EQ(zeroW, Words(jp.z, jp.z + n));
    // Z = 0 has no affine form, so conversion fails.
    EXPECT_FALSE(ec_jacobian_to_affine(&work, &jp, &out));

    // Infinity on either side, and doubled.
    vq_crypt_ec_jacobian inf = jp, ja2 = jacobian(a);
    ec_jacobian_add(&work, &ja2, &inf);
    ASSERT_TRUE(ec_jacobian_to_affine(&work, &ja2, &out));
    EXPECT_TRUE(vq_crypt_ec_is_equal_points(c, &a, &out));
    vq_crypt_ec_jacobian inf2 = jp, ja3 = jacobian(a);
    ec_jacobian_add(&work, &inf2, &ja3);
    ASSERT_TRUE(ec_jacobian_to_affine(&work, &inf2, &out));
    EXPECT_TRUE(vq_crypt_ec_is_equal_points(c, &a, &out));
    c->dbl(&work, &inf);
    // Doubling infinity keeps Z zero.
    EXPECT_EQ(zeroW, Words(inf.z, inf.z + n));
  }
}

TEST_P(EcCurve, ShamirTrickMatchesOpenSsl) {
  for (int i = 0; i < 8; ++i) {
    vq_crypt_ec_affine p = randomPoint(), out;
    Words k1 = randomBelow(c->q, n), k2 = randomBelow(c->q, n);
    if (i == 1) std::fill(k1.begin(), k1.end(), 0);
    if (i == 2) std::fill(k2.begin(), k2.end(), 0);
    // i = 1 and 2 zero one scalar; i = 3 keeps only k1's low word, so the two scalars differ
    // greatly in length.
    if (i == 3) std::fill(k1.begin() + 1, k1.end(), 0);  // lengths far apart
    ASSERT_TRUE(vq_crypt_ec_shamir_trick(&work, k1.data(), &p, k2.data(), &out));
    Point pp = fromAffine(group.get(), p, n, ctx.get()), expect(EC_POINT_new(group.get()));
    Bn b1 = toBn(k1.data(), n), b2 = toBn(k2.data(), n);
    // EC_POINT_mul with (b1, P, b2) computes b1 G + b2 P, so k1 multiplies G and k2 multiplies P.
    EC_POINT_mul(group.get(), expect.get(), b1.get(), pp.get(), b2.get(), ctx.get());
    expectSame(expect.get(), out);
    // The same test of x mod q without the affine point.
    Bn x = toBn(out.x, n), q = toBn(c->q, n), r(BN_new());
    BN_nnmod(r.get(), x.get(), q.get(), ctx.get());
    Words rw = fromBn(r.get(), n);
    // check_x returns 1 when x of the sum mod q equals r, 0 when it differs and -1 when the sum is
    // infinity.
    EXPECT_EQ(1, vq_crypt_ec_shamir_check_x(&work, k1.data(), &p, k2.data(), rw.data()));
    BN_add_word(r.get(), 1);
    BN_nnmod(r.get(), r.get(), q.get(), ctx.get());
    rw = fromBn(r.get(), n);
    EXPECT_EQ(0, vq_crypt_ec_shamir_check_x(&work, k1.data(), &p, k2.data(), rw.data()));
  }
  // k G + k (-G) is the point at infinity; so are both scalars zero.
  vq_crypt_ec_affine minusG = G(), out;
  Bn p = toBn(c->p, n), y = toBn(c->gy, n);
  BN_sub(y.get(), p.get(), y.get());
  Words ny = fromBn(y.get(), n), k = randomBelow(c->q, n), zero(n, 0);
  std::memcpy(minusG.y, ny.data(), 8 * n);
  // With equal scalars k G + k (-G) is infinity, so shamir_trick fails and check_x gives -1 below.
  EXPECT_FALSE(vq_crypt_ec_shamir_trick(&work, k.data(), &minusG, k.data(), &out));
  EXPECT_FALSE(vq_crypt_ec_shamir_trick(&work, zero.data(), &minusG, zero.data(), &out));
  EXPECT_EQ(-1, vq_crypt_ec_shamir_check_x(&work, k.data(), &minusG, k.data(), zero.data()));
  EXPECT_EQ(-1, vq_crypt_ec_shamir_check_x(&work, zero.data(), &minusG, zero.data(), zero.data()));
  // P = G: the table's G + P needs the doubling.
  vq_crypt_ec_affine g = G();
  Words k2 = randomBelow(c->q, n);
  ASSERT_TRUE(vq_crypt_ec_shamir_trick(&work, k.data(), &g, k2.data(), &out));
  Bn sum(BN_new()), bk = toBn(k.data(), n), bk2 = toBn(k2.data(), n), q = toBn(c->q, n);
  // With P = G the result is (k + k2) G, so the reference scalar is their sum mod q.
  BN_mod_add(sum.get(), bk.get(), bk2.get(), q.get(), ctx.get());
  Point expect(EC_POINT_new(group.get()));
  EC_POINT_mul(group.get(), expect.get(), sum.get(), nullptr, nullptr, ctx.get());
  expectSame(expect.get(), out);
}

TEST_P(EcCurve, PointChecks) {
  vq_crypt_ec_affine pt = randomPoint(), g = G();
  EXPECT_TRUE(vq_crypt_ec_check_point_on_curve(&work, &pt));
  EXPECT_TRUE(vq_crypt_ec_check_point(&work, &pt));
  EXPECT_TRUE(vq_crypt_ec_check_point_on_curve(&work, &g));
  // G passes the curve equation but check_point refuses it, as it refuses -G below; a random
  // multiple passes both.
  EXPECT_FALSE(vq_crypt_ec_check_point(&work, &g));
  vq_crypt_ec_affine minusG = g;
  Bn p = toBn(c->p, n), y = toBn(c->gy, n);
  BN_sub(y.get(), p.get(), y.get());
  Words ny = fromBn(y.get(), n);
  std::memcpy(minusG.y, ny.data(), 8 * n);
  EXPECT_TRUE(vq_crypt_ec_check_point_on_curve(&work, &minusG));
  EXPECT_FALSE(vq_crypt_ec_check_point(&work, &minusG));
  vq_crypt_ec_affine off = pt;
  // Changing y by one in its low bit takes the point off the curve.
  off.y[0] ^= 1;
  EXPECT_FALSE(vq_crypt_ec_check_point_on_curve(&work, &off));
  EXPECT_FALSE(vq_crypt_ec_check_point(&work, &off));
  // Coordinates not below p are refused even when congruent to a point on the curve.
  vq_crypt_ec_affine big = pt;
  Bn by = toBn(pt.y, n);
  BN_add(by.get(), by.get(), p.get());
  // y + p fits only when p leaves room at the top of the n words; otherwise this case is skipped.
  if (BN_num_bits(by.get()) <= static_cast<int>(64 * n)) {
    Words w = fromBn(by.get(), n);
    std::memcpy(big.y, w.data(), 8 * n);
    EXPECT_FALSE(vq_crypt_ec_check_point_on_curve(&work, &big));
  }
  vq_crypt_ec_affine xp;
  std::memset(&xp, 0, sizeof xp);
  // x = p, congruent to 0, must be refused as not below p.
  std::memcpy(xp.x, c->p, 8 * n);
  EXPECT_FALSE(vq_crypt_ec_check_point_on_curve(&work, &xp));
}

// Random scalars: a callback fed from a script of draws.
std::vector<std::vector<uint8_t>> gScript;
// Counts every callback call across scripted and failing draws.
size_t gCalls;
int scriptedRng(void* buf, size_t len) {
  ++gCalls;
  // An empty script yields all-zero draws; a scripted draw of the wrong length makes the callback
  // return 1.
  std::vector<uint8_t> v = gScript.empty() ? std::vector<uint8_t>(len, 0) : gScript.front();
  if (!gScript.empty()) gScript.erase(gScript.begin());
  if (v.size() != len) return 1;
  std::memcpy(buf, v.data(), len);
  return 0;
}
// Reports failure on every call.
int failingRng(void*, size_t) {
  ++gCalls;
  return 1;
}

// Draws are n + 1 words reduced modulo q: values far above q's bit length still give a
// scalar at once; only 0 and 1 are drawn again.
TEST_P(EcCurve, RandomScalarsAreWideDrawsReducedModQ) {
  Words out(n, 0);
  gScript.clear();
  gCalls = 0;
  EXPECT_FALSE(ec_get_random_mod_q(scriptedRng, &work, out.data()));  // zero bytes only
  // With only zero draws the routine gives up after 32 tries.
  EXPECT_EQ(32u, gCalls);
  gCalls = 0;
  EXPECT_FALSE(ec_get_random_mod_q(failingRng, &work, out.data()));
  // A failing callback stops it after a single call.
  EXPECT_EQ(1u, gCalls);

  Bn q = toBn(c->q, n);
  auto draw = [&](const Bn& v) {
    // Each draw is n + 1 words in little-endian order, the width the routine requests.
    std::vector<uint8_t> b(8 * (n + 1));
    EXPECT_EQ(static_cast<int>(b.size()), BN_bn2lebinpad(v.get(), b.data(), static_cast<int>(b.size())));
    return b;
  };
  auto plusWord = [&](const BIGNUM* a, BN_ULONG w) {
    Bn r(BN_dup(a));
    BN_add_word(r.get(), w);
    return r;
  };
  Bn zero(BN_new()), aboveMask(BN_new()), qShifted(BN_dup(q.get())), allOnes(BN_new());
  BN_set_bit(aboveMask.get(), static_cast<int>(c->q_bits));  // 2^q_bits + 3: no masked draw gives it
  BN_add_word(aboveMask.get(), 3);
  BN_lshift(qShifted.get(), q.get(), 64);  // 2^64 q: 0 after the reduction
  // 2^(64(n+1)) - 1, the largest possible draw.
  BN_set_bit(allOnes.get(), static_cast<int>(64 * (n + 1)));
  BN_sub_word(allOnes.get(), 1);
  // Both wide values must be accepted on the first call and reduced mod q.
  const Bn* accepted[] = {&allOnes, &aboveMask};
  for (const Bn* v : accepted) {
    gScript = {draw(*v)};
    gCalls = 0;
    ASSERT_TRUE(ec_get_random_mod_q(scriptedRng, &work, out.data()));
    EXPECT_EQ(1u, gCalls);
    Bn expect(BN_new());
    BN_mod(expect.get(), v->get(), q.get(), ctx.get());
    EXPECT_EQ(fromBn(expect.get(), n), out);
  }
  // 0, 1 and q + 1 (= 1) are refused; q + 5 gives 5.
  gScript = {draw(qShifted), draw(plusWord(zero.get(), 1)), draw(plusWord(q.get(), 1)), draw(plusWord(q.get(), 5))};
  // Four draws: 2^64 q reduces to 0 and is refused, then 1, then q + 1 which reduces to 1, and the
  // fourth, q + 5, yields 5.
  gCalls = 0;
  ASSERT_TRUE(ec_get_random_mod_q(scriptedRng, &work, out.data()));
  EXPECT_EQ(4u, gCalls);
  Words five(n, 0);
  five[0] = 5;
  EXPECT_EQ(five, out);
}

// The top byte of scalars on curve 42 (q just above 2^254) is uniform over 0..63:
// chi-square over 10,000 draws from a seeded generator, so the verdict is reproducible.
std::mt19937_64 gSeeded(15);
// Fills each byte from the top 8 bits of the seeded generator, so every run sees the same draws.
int seededRng(void* buf, size_t len) {
  for (size_t i = 0; i < len; ++i) static_cast<uint8_t*>(buf)[i] = static_cast<uint8_t>(gSeeded() >> 56);
  return 0;
}

TEST(EcRandom, TopByteOfCurve42ScalarsIsUnbiased) {
  const vq_crypt_ec_curve* c = ec_get_group(42);
  // Confirms that q's top byte is 0x40, which the bins below rely on.
  ASSERT_EQ(0x40u, c->q[3] >> 56);
  vq_crypt_ec_work work;
  vq_crypt_ec_work_init(&work, c);
  constexpr int kDraws = 10000, kBins = 64;
  // One extra bin catches any top byte of 64 or more.
  int counts[kBins + 1] = {0};
  for (int i = 0; i < kDraws; ++i) {
    uint64_t k[4];
    ASSERT_TRUE(ec_get_random_mod_q(seededRng, &work, k));
    counts[std::min<uint64_t>(k[3] >> 56, kBins)]++;
  }
  EXPECT_EQ(0, counts[kBins]);  // 0x40 needs a scalar of at least 2^254: chance 2^-126
  double expected = static_cast<double>(kDraws) / kBins, chi2 = 0;
  for (int b = 0; b < kBins; ++b) chi2 += (counts[b] - expected) * (counts[b] - expected) / expected;
  EXPECT_LT(chi2, 103.4);  // 63 degrees of freedom, p = 0.001
}

// Runs each EcCurve test once per id in kCurveIds, naming each instance curve followed by the id.
INSTANTIATE_TEST_SUITE_P(AllCurves, EcCurve, ::testing::ValuesIn(kCurveIds),
                         [](const ::testing::TestParamInfo<int>& i) { return "curve" + std::to_string(i.param); });

}  // namespace
