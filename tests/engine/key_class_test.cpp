// The GOST curve tables against the primitives' curves, and the engine's RSA method with
// no key object attached.

#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "crypto/params.h"
#include "engine.h"
#include "engine_test.h"
#include "gost_params.h"
#include "key.h"
#include "vq_crypt/gost3410.h"
#include "vqengine/vqengine.h"

namespace {

using vqtest::newestError;

// Fixture that loads and initialises the engine once for the whole suite and undoes both steps in
// reverse order at the end. SetUp empties the error queue before each test, so newestError only
// sees errors raised by that test.
class EngineKeyClasses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(vqtest::kOpensslWithoutConfig);
    ASSERT_EQ(vq_eng_load_engine(), 1);
    ASSERT_EQ(ENGINE_init(vq_eng_get0_engine()), 1);
  }
  static void TearDownTestSuite() {
    ENGINE_finish(vq_eng_get0_engine());
    EXPECT_EQ(vq_eng_unload_engine(), 1);
  }
  void SetUp() override { ERR_clear_error(); }
};

// One row per OpenSSL parameter-set nid, giving the primitives' curve id it must map to and the
// cofactor the group built from the table must report.
struct Curve {
  int nid;
  int curve_id;  // the primitives' curve
  int cofactor;
};

// Several nids share a curve_id (43 appears for 840, 843 and 1184), so different OpenSSL names
// must resolve to the same primitive curve. The cofactor is 4 in two rows only (1148 and 1149) and
// 1 in every other row.
const Curve kCurves[] = {{840, 43, 1},  {841, 44, 1},  {842, 45, 1}, {843, 43, 1}, {844, 45, 1}, {1148, 42, 4},
                         {1184, 43, 1}, {1185, 44, 1}, {1186, 45, 1}, {998, 74, 1}, {999, 75, 1}, {1149, 76, 4}};

// Each table row builds a valid OpenSSL curve whose scalar multiples are the primitives'.
TEST_F(EngineKeyClasses, CurveTablesMatchThePrimitives) {
  for (const Curve& c : kCurves) {
    SCOPED_TRACE(c.nid);
    EC_KEY* ec = EC_KEY_new();
    ASSERT_EQ(fill_GOST_EC_params(ec, c.nid), 1);
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    EXPECT_EQ(EC_GROUP_get_curve_name(group), c.nid);
    // A null context is passed, so EC_GROUP_check allocates its own while it validates the table's
    // parameters.
    EXPECT_EQ(EC_GROUP_check(group, nullptr), 1);
    EXPECT_EQ(BN_get_word(EC_GROUP_get0_cofactor(group)), static_cast<BN_ULONG>(c.cofactor));

    // The primitives' private key length in bytes. The public key buffer below is twice this
    // length.
    const size_t size = vq_crypt_ec_get_private_key_size(c.curve_id);
    BIGNUM* d = BN_new();
    // BN_rand_range gives 0 <= d < order, so d is a valid scalar for the table's group.
    ASSERT_EQ(BN_rand_range(d, EC_GROUP_get0_order(group)), 1);
    std::vector<uint8_t> priv(size);
    // The scalar is written little-endian and padded to exactly size bytes. The call returns size
    // only when d fits in that many bytes.
    ASSERT_EQ(BN_bn2lebinpad(d, priv.data(), static_cast<int>(size)), static_cast<int>(size));
    vq_crypt_ec_key* key = nullptr;
    ASSERT_EQ(vq_crypt_ec_key_create(zq_eng_get0_crypt(), VQ_CRYPT_EC_ALG_GOST3410, c.curve_id, &key), 0);
    // No public key is passed, so the public key read back next is the one the primitives
    // themselves compute from the private scalar.
    ASSERT_EQ(vq_crypt_ec_set_key_pair(key, nullptr, 0, priv.data(), size, 1), 0);
    std::vector<uint8_t> expected(2 * size);
    size_t len = expected.size();
    ASSERT_EQ(vq_crypt_ec_get_public_key(key, expected.data(), &len), 0);
    vq_crypt_ec_key_destroy(key);

    EC_POINT* q = EC_POINT_new(group);
    // Q = d·G is computed on the OpenSSL group. It equals the primitives' public key at the
    // comparison below only when both sides describe the same curve.
    ASSERT_EQ(EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EC_KEY_set_public_key(ec, q), 1);
    std::vector<uint8_t> actual(2 * size);
    len = actual.size();
    // The engine converts the OpenSSL public point into the primitives' byte layout, so the two
    // vectors can be compared byte for byte.
    ASSERT_EQ(zq_eng_public_key_to_buf(ec, actual.data(), &len), 1);
    EXPECT_EQ(actual, expected);
    EC_POINT_free(q);
    BN_free(d);
    EC_KEY_free(ec);
  }
}

TEST_F(EngineKeyClasses, CurveLookups) {
  EC_KEY* ec = EC_KEY_new();
  for (int nid : {NID_id_GostR3410_2001_TestParamSet, NID_id_tc26_gost_3410_2012_512_paramSetTest,
                  NID_X9_62_prime256v1}) {
    SCOPED_TRACE(nid);
    // Cleared on each pass, so newestError reports the failure for this nid alone.
    ERR_clear_error();
    EXPECT_EQ(fill_GOST_EC_params(ec, nid), 0);
    EXPECT_EQ(newestError().reason, GOST_R_UNSUPPORTED_PARAMETER_SET);
    // The reason is the GOST reason code, raised under a library code that is not the engine's
    // own.
    EXPECT_NE(newestError().lib, ERR_VQENG_library_code());
  }
  EC_KEY_free(ec);

  struct Case {
    int key_nid, paramset_nid;
    bool found;
  };
  // A row is found only when the parameter set belongs to the key nid. For example, 811 finds 840
  // and 844 but not 1148, while 979 finds 1148. Key nid 6 finds nothing.
  for (const Case& c : {Case{811, 840, true}, Case{811, 844, true}, Case{811, 1148, false}, Case{979, 1148, true},
                        Case{979, 1184, true}, Case{979, 840, false}, Case{980, 1149, true}, Case{980, 998, true},
                        Case{980, 1148, false}, Case{6, 840, false}}) {
    SCOPED_TRACE(std::to_string(c.key_nid) + "/" + std::to_string(c.paramset_nid));
    const R3410_ec_params* row = zq_eng_nid_to_params(c.key_nid, c.paramset_nid);
    EXPECT_EQ(row != nullptr, c.found);
    if (row) {
      // The returned row's nid is the parameter set, not the key nid.
      EXPECT_EQ(row->nid, c.paramset_nid);
    }
  }
}

// Without a key object the engine's RSA method is OpenSSL's: a software key signs, and a
// key without private exponent fails as OpenSSL fails it (not crashing on the external-key
// flag the engine's keys carry), in both private operations.
TEST_F(EngineKeyClasses, RsaWithoutKeyObjectFallsBackToOpenssl) {
  RSA* rsa = zq_eng_new_ossl_rsa_key();
  ASSERT_NE(rsa, nullptr);
  // The key carries the engine's method RSA_meth even though it has no key object.
  EXPECT_EQ(RSA_get_method(rsa), RSA_meth);
  BIGNUM* e = BN_new();
  BN_set_word(e, RSA_F4);
  ASSERT_EQ(RSA_generate_key_ex(rsa, 1024, e, nullptr), 1);
  unsigned char digest[32] = {1, 2, 3};
  std::vector<unsigned char> sig(RSA_size(rsa));
  unsigned int len = 0;
  ASSERT_EQ(RSA_sign(NID_sha256, digest, sizeof digest, sig.data(), &len, rsa), 1);
  EXPECT_EQ(RSA_verify(NID_sha256, digest, sizeof digest, sig.data(), len, rsa), 1);

  // pub gets copies of n and e only; d is left null, so both private operations below have no
  // private exponent to use.
  RSA* pub = zq_eng_new_ossl_rsa_key();
  ASSERT_EQ(RSA_set0_key(pub, BN_dup(RSA_get0_n(rsa)), BN_dup(RSA_get0_e(rsa)), nullptr), 1);
  ERR_clear_error();
  // Failure shows as a return of 0 or less. The error checked next must be OpenSSL's own
  // missing-private-key reason.
  EXPECT_LE(RSA_private_encrypt(sizeof digest, digest, sig.data(), pub, RSA_PKCS1_PADDING), 0);
  EXPECT_EQ(newestError(), (vqtest::QueuedError{ERR_LIB_RSA, RSA_R_MISSING_PRIVATE_KEY}));
  ERR_clear_error();
  // Decrypts in place into sig. The output does not matter, because the call must fail.
  EXPECT_LE(RSA_private_decrypt(static_cast<int>(sig.size()), sig.data(), sig.data(), pub, RSA_PKCS1_PADDING), 0);
  EXPECT_EQ(newestError(), (vqtest::QueuedError{ERR_LIB_RSA, RSA_R_MISSING_PRIVATE_KEY}));
  RSA_free(pub);
  RSA_free(rsa);
  BN_free(e);
}

}  // namespace
