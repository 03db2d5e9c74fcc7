// Parameter maps, code conversions and the byte form of GOST public keys.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "crypto/params.h"
#include "engine_test.h"
#include "vectors.h"

namespace {

using vqtest::Bytes;
using vqtest::newestError;
using vqtest::zqeng;

class EngineParams : public ::testing::Test {
 protected:
  // Reason strings must be loaded for ERR_reason_error_string to return names in the PKCS#11 test.
  static void SetUpTestSuite() { ERR_load_ZQENG_strings(); }
  void SetUp() override { ERR_clear_error(); }
};

TEST_F(EngineParams, CurveHashCipherAndModeMaps) {
  const std::pair<int, int> curves[] = {
      {1148, 42}, {841, 44}, {1185, 44}, {842, 45}, {844, 45}, {1186, 45}, {998, 74}, {999, 75}, {1149, 76},
      {840, 43},  {843, 43}, {1184, 43}, {415, 43}, {0, 43},
  };
  // Unlisted nids, 415 and 0 among them, get 43, the same id as 840, 843 and 1184.
  for (auto [nid, id] : curves) EXPECT_EQ(zq_eng_get_ec_params_from_nid(nid), id) << nid;

  // Nid 64 and nid 0 both get hash type 1, the same as 982, so 1 is the fallback.
  const std::pair<int, int> hashes[] = {{809, 0}, {982, 1}, {983, 2}, {64, 1}, {0, 1}};
  for (auto [nid, type] : hashes) EXPECT_EQ(zq_eng_get_hash_alg_from_nid(nid), type) << nid;

  // 823, 828 and 1194 all give 16, the same value as any unmatched nid.
  const std::pair<int, int> sboxes[] = {{824, 17}, {825, 18}, {826, 19}, {827, 20}, {823, 16}, {828, 16}, {1194, 16}};
  for (auto [nid, id] : sboxes) EXPECT_EQ(zq_eng_get_cipher_alg_from_gost89_paramset_nid(nid), id) << nid;

  struct Mode {
    unsigned long flags;
    bool counter;
    int mode;
  };
  // OFB gives 1 with the counter flag and 5 without; a stream cipher maps like CFB; extra flags on
  // top of CBC or CTR do not change the mode.
  const Mode modes[] = {
      {EVP_CIPH_ECB_MODE, false, 0},
      {EVP_CIPH_CBC_MODE, false, 4},
      {EVP_CIPH_OFB_MODE, true, 1},
      {EVP_CIPH_OFB_MODE, false, 5},
      {EVP_CIPH_CTR_MODE, true, 2},
      {EVP_CIPH_CFB_MODE, false, 3},
      {EVP_CIPH_STREAM_CIPHER, false, 3},
      {EVP_CIPH_CBC_MODE | EVP_CIPH_FLAG_CUSTOM_CIPHER | EVP_CIPH_ALWAYS_CALL_INIT, false, 4},
      {EVP_CIPH_CTR_MODE | EVP_CIPH_RAND_KEY | EVP_CIPH_CUSTOM_IV, false, 2},
  };
  for (const Mode& m : modes)
    EXPECT_EQ(zq_eng_get_cipher_mode_from_cipher_flags(m.flags, m.counter), m.mode) << std::hex << m.flags;

  // Each mask clears the low bits of a 64-bit sequence number: for id 32 the low 38, 25 and 12
  // bits.
  const zq_eng_tlstree_params& magma = zq_eng_get_tlstree_params(32);
  EXPECT_EQ(magma.c1, 0xFFFFFFC000000000ULL);
  EXPECT_EQ(magma.c2, 0xFFFFFFFFFE000000ULL);
  EXPECT_EQ(magma.c3, 0xFFFFFFFFFFFFF000ULL);
  // Every other id tried, including 0 and 48, gets the second set, which clears the low 32, 19 and
  // 6 bits.
  for (int id : {0, 16, 31, 48}) {
    const zq_eng_tlstree_params& k = zq_eng_get_tlstree_params(id);
    EXPECT_EQ(k.c1, 0xFFFFFFFF00000000ULL);
    EXPECT_EQ(k.c2, 0xFFFFFFFFFFF80000ULL);
    EXPECT_EQ(k.c3, 0xFFFFFFFFFFFFFFC0ULL);
  }
}

TEST_F(EngineParams, PrimitivesCodesBecomeReasons) {
  const std::pair<int, int> table[] = {
      {0, 118},
      {1, 114},
      {2, 109},
      {3, ERR_R_PASSED_INVALID_ARGUMENT},
      {4, 227},
      {5, 108},
      {6, ERR_R_MALLOC_FAILURE},
      {7, 111},
      {8, ERR_R_FATAL},
      {9, 119},
      {10, 110},
      {11, 113},
      {12, 112},
      {13, 115},
      {14, 120},
      {15, 116},
      {16, 117},
      {17, 101},
      {18, 118},
      {-1, 118},
  };
  // Codes 0, 18 and -1 all give 118, so codes outside 1..17 fall back to code 0's reason; codes 3,
  // 6 and 8 map to generic library reasons instead of the engine's own.
  for (auto [code, reason] : table) EXPECT_EQ(zq_eng_convert_crypt_err(code), reason) << code;
}

// Every PKCS#11 return value the engine names, with the standard's numbers.
TEST_F(EngineParams, Pkcs11ReturnValuesBecomeReasonsOfTheSameName) {
  const std::pair<CK_RV, const char*> table[] = {
      {0x0, "ok"},
      {0x1, "cancel"},
      {0x2, "host_memory"},
      {0x3, "slot_id_invalid"},
      {0x5, "general_error"},
      {0x6, "function_failed"},
      {0x7, "arguments_bad"},
      {0x8, "no_event"},
      {0x9, "need_to_create_threads"},
      {0xA, "cant_lock"},
      {0x10, "attribute_read_only"},
      {0x11, "attribute_sensitive"},
      {0x12, "attribute_type_invalid"},
      {0x13, "attribute_value_invalid"},
      {0x20, "data_invalid"},
      {0x21, "data_len_range"},
      {0x30, "device_error"},
      {0x31, "device_memory"},
      {0x32, "device_removed"},
      {0x40, "encrypted_data_invalid"},
      {0x41, "encrypted_data_len_range"},
      {0x50, "function_canceled"},
      {0x51, "function_not_parallel"},
      {0x54, "function_not_supported"},
      {0x60, "key_handle_invalid"},
      {0x62, "key_size_range"},
      {0x63, "key_type_inconsistent"},
      {0x64, "key_not_needed"},
      {0x65, "key_changed"},
      {0x66, "key_needed"},
      {0x67, "key_indigestible"},
      {0x68, "key_function_not_permitted"},
      {0x69, "key_not_wrappable"},
      {0x6A, "key_unextractable"},
      {0x70, "mechanism_invalid"},
      {0x71, "mechanism_param_invalid"},
      {0x82, "object_handle_invalid"},
      {0x90, "operation_active"},
      {0x91, "operation_not_initialized"},
      {0xA0, "pin_incorrect"},
      {0xA1, "pin_invalid"},
      {0xA2, "pin_len_range"},
      {0xA3, "pin_expired"},
      {0xA4, "pin_locked"},
      {0xB0, "session_closed"},
      {0xB1, "session_count"},
      {0xB3, "session_handle_invalid"},
      {0xB4, "session_parallel_not_supported"},
      {0xB5, "session_read_only"},
      {0xB6, "session_exists"},
      {0xB7, "session_read_only_exists"},
      {0xB8, "session_read_write_so_exists"},
      {0xC0, "signature_invalid"},
      {0xC1, "signature_len_range"},
      {0xD0, "template_incomplete"},
      {0xD1, "template_inconsistent"},
      {0xE0, "token_not_present"},
      {0xE1, "token_not_recognized"},
      {0xE2, "token_write_protected"},
      {0xF0, "unwrapping_key_handle_invalid"},
      {0xF1, "unwrapping_key_size_range"},
      {0xF2, "unwrapping_key_type_inconsistent"},
      {0x100, "user_already_logged_in"},
      {0x101, "user_not_logged_in"},
      {0x102, "user_pin_not_initialized"},
      {0x103, "user_type_invalid"},
      {0x104, "user_another_already_logged_in"},
      {0x105, "user_too_many_types"},
      {0x110, "wrapped_key_invalid"},
      {0x112, "wrapped_key_len_range"},
      {0x113, "wrapping_key_handle_invalid"},
      {0x114, "wrapping_key_size_range"},
      {0x115, "wrapping_key_type_inconsistent"},
      {0x120, "random_seed_not_supported"},
      {0x121, "random_no_rng"},
      {0x130, "domain_params_invalid"},
      {0x150, "buffer_too_small"},
      {0x160, "saved_state_invalid"},
      {0x170, "information_sensitive"},
      {0x180, "state_unsaveable"},
      {0x190, "cryptoki_not_initialized"},
      {0x191, "cryptoki_already_initialized"},
      {0x1A0, "mutex_bad"},
      {0x1A1, "mutex_not_locked"},
      {0x1B0, "new_pin_mode"},
      {0x1B1, "next_otp"},
      {0x200, "function_rejected"},
  };
  // Each return value's reason, packed with the engine's library code, must print as "pkcs11_"
  // plus the name in the table.
  const int lib = ERR_VQENG_library_code();
  std::vector<int> reasons;
  for (auto [rv, name] : table) {
    const int reason = zq_eng_convert_p11_err(rv);
    const char* text = ERR_reason_error_string(ERR_PACK(lib, 0, reason));
    ASSERT_NE(text, nullptr) << std::hex << rv;
    EXPECT_EQ(std::string(text), std::string("pkcs11_") + name) << std::hex << rv;
    reasons.push_back(reason);
  }
  // After sorting, adjacent_find reaching the end means no two return values share a reason.
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(std::adjacent_find(reasons.begin(), reasons.end()), reasons.end());
  // Pins a few reason numbers so a renumbering of the reason table is caught, not only a renaming.
  EXPECT_EQ(zq_eng_convert_p11_err(CKR_OK), 183);
  EXPECT_EQ(zq_eng_convert_p11_err(CKR_PIN_INCORRECT), 187);
  EXPECT_EQ(zq_eng_convert_p11_err(CKR_BUFFER_TOO_SMALL), 143);

  // Values in the gaps between named codes, above the last one, and the vendor-defined range all
  // give 211.
  for (CK_RV unknown : {0x4UL, 0x61UL, 0x111UL, 0x1B8UL, 0x201UL, 0x80000001UL, CKR_VENDOR_DEFINED})
    EXPECT_EQ(zq_eng_convert_p11_err(unknown), 211) << std::hex << unknown;
}

// Deleters let unique_ptr free OpenSSL objects on every ASSERT exit.
struct BnDel {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;
struct KeyDel {
  void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
using Key = std::unique_ptr<EC_KEY, KeyDel>;

// On malformed hex BN_hex2bn leaves b null, so the returned pointer is empty.
Bn bnFromHex(const std::string& hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex.c_str());
  return Bn(b);
}

// An EC key named `curve_nid` whose group passes through the point (x, y): a curve over
// the prime 2^521-1 with a = 7 and b chosen for that point. The conversions read only the
// curve name and the coordinates, so any curve through the published point serves.
Key keyThrough(int curve_nid, const BIGNUM* x, const BIGNUM* y) {
  BN_CTX* ctx = BN_CTX_new();
  Bn p(BN_new()), a(BN_new()), b(BN_new()), t(BN_new());
  BN_set_bit(p.get(), 521);
  BN_sub_word(p.get(), 1);
  BN_set_word(a.get(), 7);
  BN_mod_sqr(b.get(), y, p.get(), ctx);                 // y^2
  BN_mod_sqr(t.get(), x, p.get(), ctx);                 // x^2
  BN_mod_add(t.get(), t.get(), a.get(), p.get(), ctx);  // x^2 + a
  BN_mod_mul(t.get(), t.get(), x, p.get(), ctx);        // x^3 + a x
  BN_mod_sub(b.get(), b.get(), t.get(), p.get(), ctx);  // y^2 - x^3 - a x
  // With b = y^2 - x^3 - a x mod p, the point (x, y) satisfies y^2 = x^3 + a x + b on the group
  // built here.
  EC_GROUP* group = EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx);
  EC_POINT* g = EC_POINT_new(group);
  EC_POINT_set_affine_coordinates(group, g, x, y, ctx);
  EC_GROUP_set_generator(group, g, p.get(), BN_value_one());
  // The curve name is what the conversions inspect, so it is set regardless of the actual curve
  // parameters.
  EC_GROUP_set_curve_name(group, curve_nid);
  Key key(EC_KEY_new());
  // EC_KEY_set_group and EC_KEY_set_public_key take copies, so the local group and point are freed
  // below.
  EC_KEY_set_group(key.get(), group);
  EC_KEY_set_public_key(key.get(), g);
  EC_POINT_free(g);
  EC_GROUP_free(group);
  BN_CTX_free(ctx);
  return key;
}

TEST_F(EngineParams, PublicKeyBufferIsLittleEndianXThenY) {
  // Only records with printed coordinates are used; 64-byte keys are tried under nine nids and the
  // larger ones under three.
  for (const vqtest::Record& r : vqtest::loadVectors("gostr3410.txt")) {
    if (!r.has("Qx_printed")) continue;
    const Bytes expected = r.bytes("public_key");
    SCOPED_TRACE(r.title);
    for (int nid : expected.size() == 64 ? std::vector<int>{840, 841, 842, 843, 844, 1148, 1184, 1185, 1186}
                                         : std::vector<int>{998, 999, 1149}) {
      Bn x = bnFromHex(r.str("Qx_printed")), y = bnFromHex(r.str("Qy_printed"));
      Key key = keyThrough(nid, x.get(), y.get());
      size_t len = 0;
      // Length query: a null buffer only reports the size.
      ASSERT_EQ(zq_eng_public_key_to_buf(key.get(), nullptr, &len), 1);
      EXPECT_EQ(len, expected.size());
      // The 0xEE fill and the maximum size check that the call writes exactly the key length and
      // shrinks len to it.
      Bytes buf(kGostPublicKeyMaxLen, 0xEE);
      len = buf.size();
      ASSERT_EQ(zq_eng_public_key_to_buf(key.get(), buf.data(), &len), 1) << nid;
      ASSERT_EQ(len, expected.size());
      buf.resize(len);
      EXPECT_EQ(buf, expected) << nid;

      // Back from the buffer: the same point.
      Key back = keyThrough(nid, x.get(), y.get());
      // Starts from the generator, the same point, so the following call must succeed on a key
      // that already has a point.
      ASSERT_EQ(EC_KEY_set_public_key(back.get(), EC_GROUP_get0_generator(EC_KEY_get0_group(back.get()))), 1);
      ASSERT_EQ(zq_eng_set_ossl_pub_key_from_buf(back.get(), expected.data(), expected.size()), 1);
      EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_group(key.get()), EC_KEY_get0_public_key(key.get()),
                             EC_KEY_get0_public_key(back.get()), nullptr),
                0);

      // A point off the curve is refused and the key keeps its point.
      Bytes bad = expected;
      // Flipping the lowest bit of the first byte changes the least significant bit of x, taking
      // the point off the curve.
      bad[0] ^= 1;
      EXPECT_EQ(zq_eng_set_ossl_pub_key_from_buf(back.get(), bad.data(), bad.size()), 0);
      EXPECT_EQ(newestError(), zqeng(ZQENG_R_WRONG_KEY));
      ERR_clear_error();
      // One byte short of the needed length must be refused, not truncated.
      len = expected.size() - 1;
      EXPECT_EQ(zq_eng_public_key_to_buf(key.get(), buf.data(), &len), 0);
      EXPECT_EQ(newestError(), zqeng(ZQENG_R_BUFFER_TOO_SMALL));
      ERR_clear_error();
    }
  }
}

TEST_F(EngineParams, PublicKeyBufferRefusals) {
  size_t len = 0;
  // Refusals come in a fixed order: no key, then no group, then a curve outside the GOST set, then
  // no point.
  EXPECT_EQ(zq_eng_public_key_to_buf(nullptr, nullptr, &len), 0);
  EXPECT_EQ(newestError(), zqeng(ERR_R_PASSED_NULL_PARAMETER));

  Key bare(EC_KEY_new());
  EXPECT_EQ(zq_eng_public_key_to_buf(bare.get(), nullptr, &len), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_NO_EC_GROUP));
  EXPECT_EQ(zq_eng_set_ossl_pub_key_from_buf(bare.get(), nullptr, 0), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_NO_EC_GROUP));
  EXPECT_EQ(zq_eng_set_ecdsa_pub_key_from_buf(bare.get(), nullptr, 0), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_NO_EC_GROUP));

  Key p256(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  ASSERT_EQ(EC_KEY_generate_key(p256.get()), 1);
  EXPECT_EQ(zq_eng_public_key_to_buf(p256.get(), nullptr, &len), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_WRONG_KEY));

  Bn one(BN_new());
  BN_one(one.get());
  Key no_point = keyThrough(998, one.get(), one.get());
  EC_KEY_set_public_key(no_point.get(), nullptr);
  // The size depends only on the curve: 128 bytes here even with no public key, and the missing
  // point is reported only when writing.
  ASSERT_EQ(zq_eng_public_key_to_buf(no_point.get(), nullptr, &len), 1);
  EXPECT_EQ(len, 128u);
  Bytes buf(len);
  EXPECT_EQ(zq_eng_public_key_to_buf(no_point.get(), buf.data(), &len), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_NO_PUBLIC_KEY));
}

TEST_F(EngineParams, PublicKeyFromPrimitivesKeyIsComputedFromThePrivateHalf) {
  const std::map<std::string, int> curve_nids = {
      {"id-GostR3410-2001-CryptoPro-A-ParamSet", 840},
      {"id-tc26-gost-3410-12-512-paramSetA", 998},
      {"id-tc26-gost-3410-12-512-paramSetB", 999},
      {"id-tc26-gost-3410-2012-512-paramSetC", 1149},
  };
  // All callbacks null; the test only needs the primitives' own key arithmetic.
  const vq_crypt_callbacks callbacks = {nullptr, nullptr, nullptr, nullptr};
  vq_crypt_ctx* ctx = nullptr;
  ASSERT_EQ(vq_crypt_create(&callbacks, &ctx), VQ_CRYPT_OK);
  int checked = 0;
  for (const vqtest::Record& r : vqtest::loadVectors("vko.txt")) {
    // Records without a private key or with a curve outside the map are skipped.
    if (!r.has("private_key_a") || !curve_nids.count(r.str("curve"))) continue;
    SCOPED_TRACE(r.title);
    const int nid = curve_nids.at(r.str("curve"));
    const Bytes d = r.bytes("private_key_a"), q = r.bytes("public_key_a");
    vq_crypt_ec_key* ck = nullptr;
    ASSERT_EQ(vq_crypt_ec_key_create(ctx, VQ_CRYPT_EC_ALG_GOST3410, zq_eng_get_ec_params_from_nid(nid), &ck), 0);

    // The vector's public key is x then y, each half little-endian, matching the buffer layout
    // checked above.
    Bn x(BN_lebin2bn(q.data(), static_cast<int>(q.size() / 2), nullptr));
    Bn y(BN_lebin2bn(q.data() + q.size() / 2, static_cast<int>(q.size() / 2), nullptr));
    Key expected = keyThrough(nid, x.get(), y.get());
    Key key(EC_KEY_new());
    // The target key shares the expected key's group, so EC_POINT_cmp compares points on one
    // curve.
    ASSERT_EQ(EC_KEY_set_group(key.get(), EC_KEY_get0_group(expected.get())), 1);

    // Neither half yet: the primitives' code comes back as the engine's reason.
    EXPECT_EQ(zq_eng_set_ossl_pub_key_from_crypt(key.get(), ck), 0);
    EXPECT_EQ(newestError(), zqeng(ZQENG_R_CRYPT_NOT_INITIALIZED));
    ERR_clear_error();

    ASSERT_EQ(vq_crypt_ec_set_key_pair(ck, nullptr, 0, d.data(), d.size(), 1), 0);
    ASSERT_EQ(zq_eng_set_ossl_pub_key_from_crypt(key.get(), ck), 1);
    EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_group(key.get()), EC_KEY_get0_public_key(key.get()),
                           EC_KEY_get0_public_key(expected.get()), nullptr),
              0);
    vq_crypt_ec_key_destroy(ck);
    ++checked;
  }
  // Guards against the vectors or the name map changing so that the loop checks nothing.
  EXPECT_GE(checked, 3);
  vq_crypt_destroy(ctx);
}

TEST_F(EngineParams, EcdsaPublicKeyFromDerOctetString) {
  Key source(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  ASSERT_EQ(EC_KEY_generate_key(source.get()), 1);
  unsigned char* point = nullptr;
  const size_t point_len = EC_KEY_key2buf(source.get(), POINT_CONVERSION_UNCOMPRESSED, &point, nullptr);
  ASSERT_GT(point_len, 0u);
  // DER OCTET STRING: tag 0x04 and a one-byte short-form length, which holds for a 65-byte
  // uncompressed P-256 point.
  Bytes der = {0x04, static_cast<uint8_t>(point_len)};
  der.insert(der.end(), point, point + point_len);
  OPENSSL_free(point);

  Key target(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  ASSERT_EQ(zq_eng_set_ecdsa_pub_key_from_buf(target.get(), der.data(), der.size()), 1);
  EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_group(source.get()), EC_KEY_get0_public_key(source.get()),
                         EC_KEY_get0_public_key(target.get()), nullptr),
            0);

  const Bytes bad_point = [&] {
    Bytes b = der;
    // Byte 3 is the first byte of x, after the tag, the length and the point's uncompressed
    // prefix.
    b[3] ^= 1;
    return b;
  }();
  // Empty input, a SEQUENCE tag instead of an OCTET STRING, a length of 5 with only one content
  // byte, and a point off the curve must all give the wrong-key reason.
  const Bytes cases[] = {{}, {0x30, 0x00}, {0x04, 0x05, 0x01}, bad_point};
  for (const Bytes& bad : cases) {
    ERR_clear_error();
    EXPECT_EQ(zq_eng_set_ecdsa_pub_key_from_buf(target.get(), bad.data(), bad.size()), 0);
    EXPECT_EQ(newestError(), zqeng(ZQENG_R_WRONG_KEY));
  }
}

}  // namespace
