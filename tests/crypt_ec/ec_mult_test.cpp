// Variable-base multiplication (vq_crypt_ec_compute_point) against the plain ladder and
// OpenSSL's EC_POINT_mul: scalars at the window and group boundaries, scalars with bits
// beyond the count, and on the cofactor-4 curves points of small order and outside the
// subgroup of order q.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "ec_test_util.h"
#include "vq_crypt/ctx.h"
#include "vq_crypt/ec.h"
#include "vq_crypt/gost3410.h"

using namespace ectest;

namespace {

class EcMult : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    c = ec_get_group(GetParam());
    n = c->words;
    ctx.reset(BN_CTX_new());
    group = makeGroup(c, ctx.get());
    vq_crypt_ec_work_init(&work, c);
  }

  Words small(uint64_t v) const {
    Words w(n, 0);
    w[0] = v;
    return w;
  }
  Words q() const { return Words(c->q, c->q + n); }
  // a - v for a small v (a >= v).
  Words minus(Words a, uint64_t v) const {
    for (size_t i = 0; i < n && v; ++i) {
      uint64_t borrow = a[i] < v;
      a[i] -= v;
      v = borrow;
    }
    return a;
  }
  // a + v for a small v (no carry out of n words for the values used here).
  Words plus(Words a, uint64_t v) const {
    for (size_t i = 0; i < n && v; ++i) {
      a[i] += v;
      v = a[i] < v;
    }
    return a;
  }

  vq_crypt_ec_affine affineOf(const EC_POINT* pt) { return toAffine(group.get(), pt, n, ctx.get()); }

  // A curve point with a uniform x, not necessarily in the subgroup of order q.
  Point anyPoint() {
    Bn p = toBn(c->p, n);
    for (;;) {
      Bn x(BN_new());
      BN_rand_range(x.get(), p.get());
      Point pt(EC_POINT_new(group.get()));
      if (EC_POINT_set_compressed_coordinates(group.get(), pt.get(), x.get(), 0, ctx.get())) return pt;
      ERR_clear_error();
    }
  }

  Point mul(const EC_POINT* pt, const Words& k) {
    Point r(EC_POINT_new(group.get()));
    Bn bk = toBn(k.data(), k.size());
    EXPECT_EQ(1, EC_POINT_mul(group.get(), r.get(), nullptr, pt, bk.get(), ctx.get()));
    return r;
  }

  // compute_point over `bits` bits equals the ladder's result and return code and
  // OpenSSL's (k mod 2^bits) P, failing exactly when that is the point at infinity.
  void check(const EC_POINT* pt, const Words& k, unsigned bits, const std::string& what) {
    SCOPED_TRACE(what + ", " + std::to_string(bits) + " bits");
    vq_crypt_ec_affine p = affineOf(pt), fast, slow;
    std::memset(&fast, 0xa5, sizeof fast);
    std::memset(&slow, 0x5a, sizeof slow);
    int rcFast = vq_crypt_ec_compute_point(&work, &p, k.data(), bits, &fast);
    vq_crypt_ec_work ladderWork;
    vq_crypt_ec_work_init(&ladderWork, c);
    vq_crypt_ec_affine_to_jacobian(&ladderWork, &ladderWork.point[0], &p, nullptr);
    int rcSlow = vq_crypt_ec_mult_mont_ladder(&ladderWork, k.data(), bits, &slow) &&
                 vq_crypt_ec_check_point_on_curve(&ladderWork, &slow);
    Words masked = k;
    for (size_t i = 0; i < n; ++i) {
      unsigned lo = 64 * static_cast<unsigned>(i);
      if (bits <= lo) masked[i] = 0;
      else if (bits < lo + 64) masked[i] &= (1ULL << (bits - lo)) - 1;
    }
    Point expect = mul(pt, masked);
    bool infinity = EC_POINT_is_at_infinity(group.get(), expect.get());
    ASSERT_EQ(!infinity, rcFast != 0);
    ASSERT_EQ(rcSlow, rcFast);
    if (infinity) return;
    vq_crypt_ec_affine e = affineOf(expect.get());
    EXPECT_TRUE(vq_crypt_ec_is_equal_points(c, &e, &fast));
    EXPECT_TRUE(vq_crypt_ec_is_equal_points(c, &slow, &fast));
    for (size_t i = n; i < VQ_CRYPT_EC_MAX_WORDS; ++i) EXPECT_EQ(0u, fast.x[i] | fast.y[i]) << "word " << i;
  }

  // Boundary scalars: the window digits' edges (15..17, 31..33), q - 34 .. q + 34 (the
  // values q + 2d, |d| <= 16, make the last window add a point to itself), all ones, the
  // top bit alone, and random values of the full word width.
  std::vector<std::pair<std::string, Words>> scalars() const {
    std::vector<std::pair<std::string, Words>> s;
    for (uint64_t v : {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 1000}) s.push_back({"k = " + std::to_string(v), small(v)});
    Words qm1 = q();
    qm1[0] -= 1;  // q is odd
    s.push_back({"q - 1", qm1});
    for (uint64_t v = 0; v <= 34; v += 2) {
      s.push_back({"q + " + std::to_string(v), plus(q(), v)});
      s.push_back({"q - " + std::to_string(v), minus(q(), v)});
    }
    s.push_back({"q + 1", plus(q(), 1)});
    s.push_back({"all ones", Words(n, ~0ULL)});
    Words top(n, 0);
    top[(c->q_bits - 1) / 64] = 1ULL << ((c->q_bits - 1) % 64);
    s.push_back({"top bit", top});
    for (int i = 0; i < 4; ++i) s.push_back({"random below q", randomBelow(c->q, n)});
    for (int i = 0; i < 3; ++i) s.push_back({"random full width", randomWords(n)});
    return s;
  }

  const vq_crypt_ec_curve* c = nullptr;
  size_t n = 0;
  BnCtx ctx;
  Group group;
  vq_crypt_ec_work work;
};

TEST_P(EcMult, BoundaryAndRandomScalarsEqualLadderAndOpenSsl) {
  Point g = mulG(group.get(), small(1), ctx.get());
  Point other = mulG(group.get(), randomBelow(c->q, n), ctx.get());
  for (const auto& [what, k] : scalars()) {
    check(g.get(), k, c->q_bits, "G, " + what);
    check(other.get(), k, c->q_bits, "random P, " + what);
  }
  // Bit counts other than q_bits: fewer (the high bits are ignored) and the full width,
  // where windows above the last may meet the accumulator's equal too.
  for (int i = 0; i < 3; ++i) {
    Words k = randomWords(n);
    check(other.get(), k, c->q_bits - 7, "random, fewer bits");
    check(other.get(), k, 64 * static_cast<unsigned>(n), "random, full width");
  }
  check(g.get(), q(), 64 * static_cast<unsigned>(n), "q, full width");
  check(g.get(), plus(q(), 2), 64 * static_cast<unsigned>(n), "q + 2, full width");
  check(g.get(), small(5), 0, "no bits");
}

// On the cofactor-4 curves: points of order 2 and 4 and points outside the subgroup of
// order q, whose multiples the subgroup scalars do not cancel.
class EcMultCofactor4 : public EcMult {};

TEST_P(EcMultCofactor4, SmallOrderAndNonSubgroupPointsEqualLadderAndOpenSsl) {
  Point order4, outside;
  for (int tries = 0; tries < 64 && !order4; ++tries) {
    Point r = anyPoint();
    Point t = mul(r.get(), q());
    if (EC_POINT_is_at_infinity(group.get(), t.get())) continue;
    outside = std::move(r);
    Point t2 = mul(t.get(), small(2));
    if (!EC_POINT_is_at_infinity(group.get(), t2.get())) order4 = std::move(t);
  }
  ASSERT_TRUE(order4 && outside) << "no point of order 4 found";
  Point order2 = mul(order4.get(), small(2));
  struct {
    const char* name;
    const EC_POINT* pt;
  } points[] = {{"order 2", order2.get()}, {"order 4", order4.get()}, {"outside the subgroup", outside.get()}};
  for (const auto& p : points) {
    for (uint64_t v : {0, 1, 2, 3, 4, 5, 6, 7}) check(p.pt, small(v), c->q_bits, std::string(p.name) + ", k = " + std::to_string(v));
    Words qm1 = q();
    qm1[0] -= 1;
    check(p.pt, q(), c->q_bits, std::string(p.name) + ", q");
    check(p.pt, qm1, c->q_bits, std::string(p.name) + ", q - 1");
    check(p.pt, plus(q(), 1), c->q_bits, std::string(p.name) + ", q + 1");
    check(p.pt, randomWords(n), c->q_bits, std::string(p.name) + ", random");
  }
}

int rng(void* buf, size_t len) { return RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(len)) == 1 ? 0 : 1; }

// VKO refuses peers of small order (their agreed point is at infinity), and on every curve
// agrees with itself from both sides.
TEST_P(EcMult, VkoSymmetricAndSmallOrderPeersRefused) {
  vq_crypt_callbacks cb{rng, nullptr, nullptr, nullptr};
  vq_crypt_ctx* cctx = nullptr;
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_create(&cb, &cctx));
  vq_crypt_ec_key *a = nullptr, *b = nullptr;
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_key_create(cctx, 1, GetParam(), &a));
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_key_create(cctx, 1, GetParam(), &b));
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_generate_key_pair(a));
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_generate_key_pair(b));
  size_t size = c->size;
  std::vector<uint8_t> pa(2 * size), pb(2 * size), ka(32), kb(32);
  size_t len = pa.size();
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_get_public_key(a, pa.data(), &len));
  len = pb.size();
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_get_public_key(b, pb.data(), &len));
  const uint8_t ukm[8] = {0x1d, 0x80, 0x60, 0x3c, 0x85, 0x44, 0xc7, 0x27};
  len = 32;
  EXPECT_EQ(VQ_CRYPT_OK, vq_crypt_vko(1, a, pb.data(), pb.size(), ukm, sizeof ukm, ka.data(), &len));
  len = 32;
  EXPECT_EQ(VQ_CRYPT_OK, vq_crypt_vko(1, b, pa.data(), pa.size(), ukm, sizeof ukm, kb.data(), &len));
  EXPECT_EQ(ka, kb);
  if (c->cofactor != 1) {
    Point order4;
    for (int tries = 0; tries < 64 && !order4; ++tries) {
      Point t = mul(anyPoint().get(), q());
      Point t2 = mul(t.get(), small(2));
      if (!EC_POINT_is_at_infinity(group.get(), t2.get())) order4 = std::move(t);
    }
    ASSERT_TRUE(order4);
    Point order2 = mul(order4.get(), small(2));
    for (const EC_POINT* pt : {order2.get(), order4.get()}) {
      vq_crypt_ec_affine p = affineOf(pt);
      std::vector<uint8_t> peer(2 * size);
      vq_crypt_ec_affine_to_bytes(c, &p, peer.data());
      len = 32;
      EXPECT_EQ(VQ_CRYPT_ERR_INVALID_KEY, vq_crypt_vko(1, a, peer.data(), peer.size(), ukm, sizeof ukm, ka.data(), &len));
    }
  }
  vq_crypt_ec_key_destroy(a);
  vq_crypt_ec_key_destroy(b);
  vq_crypt_destroy(cctx);
}

INSTANTIATE_TEST_SUITE_P(AllCurves, EcMult, ::testing::ValuesIn(kCurveIds),
                         [](const ::testing::TestParamInfo<int>& i) { return "curve" + std::to_string(i.param); });
INSTANTIATE_TEST_SUITE_P(CofactorCurves, EcMultCofactor4, ::testing::Values(42, 76),
                         [](const ::testing::TestParamInfo<int>& i) { return "curve" + std::to_string(i.param); });

}  // namespace
