// The GOST key-pair and MAC-key methods: control codes and control strings as tables,
// parameter and key generation, the dispatch's buffer rules, software derivations, the
// private-key forms PKCS#8 may carry and the key-parameter rules of public keys.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "ameth_keys.h"
#include "crypto/params.h"
#include "engine.h"
#include "gost_asn1.h"
#include "gost_keys_env.h"
#include "key.h"
#include "pmeth.h"
#include "soft/key.h"
#include "vq_crypt/gost3410.h"
#include "vq_crypt/hash.h"
#include "vq_crypt/kdf.h"

namespace {

using vqtest::Bytes;
using vqtest::newestError;
using vqtest::Pkey;
using vqtest::PkeyCtx;
using vqtest::QueuedError;
using vqtest::zqeng;

// AddGlobalTestEnvironment takes ownership of the environment and runs its SetUp before any test;
// the variable exists only so the call runs at static initialisation.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new vqtest::EngineEnvironment);

// The GOST library code is taken on first use; read it from an error it raised. The
// mark keeps whatever the test has queued: the first call may come while a check still
// has to read the queue.
int gostLib() {
  static int lib = [] {
    ERR_set_mark();
    // Any GOST reason would do: only the library part of the queued code is read, and the pop
    // removes the entry again.
    GOSTerr(GOST_R_INVALID_PARAMSET);
    const int l = ERR_GET_LIB(ERR_peek_last_error());
    ERR_pop_to_mark();
    return l;
  }();
  return lib;
}

QueuedError gostErr(int reason) {
  return {gostLib(), reason};
}
// A library of 0 marks no expected error: the control-string loop skips its check then, and a
// value-initialised {} row means the same.
QueuedError none() {
  return {0, 0};
}

// The first reason queued: OpenSSL's callers add their own after the method's.
QueuedError firstError() {
  // ERR_peek_error reads the oldest entry without removing it; an empty queue gives {0, 0}.
  const unsigned long e = ERR_peek_error();
  return {e ? ERR_GET_LIB(e) : 0, e ? ERR_GET_REASON(e) : 0};
}

// Whether the queue holds the reason; OpenSSL's decoders queue their own attempts too.
// Empties the queue.
bool queued(QueuedError want) {
  // The loop drains every entry even after a match, so the queue is empty afterwards whichever way
  // the answer goes.
  bool found = false;
  for (unsigned long e; (e = ERR_get_error()) != 0;)
    found = found || (ERR_GET_LIB(e) == want.lib && ERR_GET_REASON(e) == want.reason);
  return found;
}

// Valid only for contexts of the GOST key-pair method; MAC contexts carry
// zq_eng_gost_mac_pmeth_data instead.
zq_eng_gost_pmeth_data* gostData(EVP_PKEY_CTX* ctx) {
  return static_cast<zq_eng_gost_pmeth_data*>(EVP_PKEY_CTX_get_data(ctx));
}

PkeyCtx contextFor(int nid) {
  // A context made from a NID has no key; keygen_init puts it into key generation, the state the
  // control calls below are made in. EXPECT rather than ASSERT lets a setup failure show without
  // ending the caller.
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(nid, nullptr));
  EXPECT_TRUE(ctx);
  if (ctx) {
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  }
  return ctx;
}

// One EVP_PKEY_CTX_ctrl_str call: the context's key NID, the control name and value, the expected
// return (-2 being OpenSSL's not-supported), the newest error when its library is non-zero, and
// the paramset_nid to find afterwards, where 0 skips that check.
struct CtrlStrCase {
  int key_nid;
  const char* type;
  const char* value;
  int result;
  QueuedError error;
  int paramset;  // expected after the call; 0: unchanged
};

TEST(GostPkeyMethods, ControlStringsFollowTheTable) {
  // The same letter maps to a different set per key type: "a" gives 840 on 811 but 1148 on 979,
  // and "d" is taken on 979 while "D" is refused on 811 and 980. The CryptoPro-A name passes on
  // 979, giving 840, but not on 980, and 811 takes a dotted OID. "cipher" is unsupported (-2) on
  // 811, and "0x zz" fails with no error checked.
  const CtrlStrCase cases[] = {
      {811, "paramset", "a", 1, none(), 840},
      {811, "paramset", "B", 1, none(), 841},
      {811, "paramset", "c", 1, none(), 842},
      {811, "paramset", "xa", 1, none(), 843},
      {811, "paramset", "XB", 1, none(), 844},
      {811, "paramset", "D", 0, gostErr(GOST_R_INVALID_PARAMSET), 0},
      {811, "paramset", "id-tc26-gost-3410-2012-256-paramSetA", 0, gostErr(GOST_R_INVALID_PARAMSET), 0},
      {811, "paramset", "1.2.643.2.2.35.2", 1, none(), 841},
      {979, "paramset", "id-tc26-gost-3410-2012-256-paramSetA", 1, none(), 1148},
      {979, "paramset", "a", 1, none(), 1148},
      {979, "paramset", "d", 1, none(), 1186},
      {979, "paramset", "id-GostR3410-2001-CryptoPro-A-ParamSet", 1, none(), 840},
      {979, "paramset", "id-tc26-gost-3410-2012-512-paramSetA", 0, gostErr(GOST_R_INVALID_PARAMSET), 0},
      {980, "paramset", "C", 1, none(), 1149},
      {980, "paramset", "id-tc26-gost-3410-2012-512-paramSetB", 1, none(), 999},
      {980, "paramset", "id-GostR3410-2001-CryptoPro-A-ParamSet", 0, gostErr(GOST_R_INVALID_PARAMSET), 0},
      {980, "paramset", "D", 0, gostErr(GOST_R_INVALID_PARAMSET), 0},
      {811, "ukmhex", "0102030405060708", 1, none(), 0},
      {811, "ukmhex", "0x zz", 0, {}, 0},
      {811, "cipher", "magma", -2, none(), 0},
      {979, "cipher", "magma", 1, none(), 0},
      {980, "cipher", "kuznyechik", 1, none(), 0},
      {979, "cipher", "kuznyechik-ctr-acpkm-omac", 1, none(), 0},
      {979, "cipher", "aes-128-cbc", 0, gostErr(ERR_R_PASSED_INVALID_ARGUMENT), 0},
      {979, "unknown", "x", -2, none(), 0},
  };
  // Each row gets a fresh context, so a row's settings never reach the next.
  for (const CtrlStrCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.key_nid) + " " + c.type + " " + (c.value ? c.value : "(null)"));
    PkeyCtx ctx = contextFor(c.key_nid);
    // Clearing first means newestError can only see what this call queued.
    ERR_clear_error();
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), c.type, c.value), c.result);
    if (c.error.lib != 0) {
      EXPECT_EQ(newestError(), c.error);
    }
    if (c.paramset) {
      EXPECT_EQ(gostData(ctx.get())->paramset_nid, c.paramset);
    }
  }
}

TEST(GostPkeyMethods, TransportCipherControlPicksTheFamily) {
  // Each row sends EVP_PKEY_CTRL_CIPHER with a NID and p2 to a fresh 2012-256 context and checks
  // the return and the stored cipher_nid: several NIDs fold into 1013 or 1188, 813 is kept as
  // given, and every refused row, including 1013 with a non-null p2, leaves 813.
  const struct {
    int nid;
    void* p2;
    int result;
    int cipher;
  } cases[] = {
      {813, nullptr, 1, 813},   {1178, nullptr, 1, 1013},   {1183, nullptr, 1, 1013},
      {1017, nullptr, 1, 1013}, {1175, nullptr, 1, 1188},   {1181, nullptr, 1, 1188},
      {1192, nullptr, 1, 1188}, {1176, nullptr, 0, 813},    {1012, nullptr, 0, 813},
      {0, nullptr, 0, 813},     {1013, (void*)"x", 0, 813},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nid);
    PkeyCtx ctx = contextFor(NID_id_GostR3410_2012_256);
    ERR_clear_error();
    // The -1 key type and operation let the control through for any key and any operation.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_CIPHER, c.nid, c.p2), c.result);
    EXPECT_EQ(gostData(ctx.get())->cipher_nid, c.cipher);
    if (!c.result) {
      EXPECT_EQ(newestError(), gostErr(ERR_R_PASSED_INVALID_ARGUMENT));
    }
  }
}

TEST(GostPkeyMethods, OtherControlCodes) {
  PkeyCtx ctx = contextFor(NID_id_GostR3410_2012_512);
  // Digests are told apart by NID alone; a bare method stands for the registered one.
  EVP_MD* md256 = EVP_MD_meth_new(NID_id_GostR3411_2012_256, 0);
  EVP_MD* md512 = EVP_MD_meth_new(NID_id_GostR3411_2012_512, 0);
  ERR_clear_error();
  // With no key behind the context both digests are refused, the first with INVALID_DIGEST_TYPE as
  // the newest error.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_MD, 0, md256), 0);
  EXPECT_EQ(newestError(), gostErr(GOST_R_INVALID_DIGEST_TYPE));
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_MD, 0, md512), 0)
      << "without a key the key type is unknown";
  // The PEER_KEY control with p1 2 is refused until one with p1 3 has been made; after that p1 2
  // is accepted.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_PEER_KEY, 2, nullptr), 0);
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_PEER_KEY, 3, nullptr), 1);
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_PEER_KEY, 2, nullptr), 1);
  ERR_clear_error();
  // p1 7 is unsupported, and its GOST reason is read as the first one queued.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_PEER_KEY, 7, nullptr), -2);
  EXPECT_EQ(firstError(), gostErr(GOST_R_CTRL_CALL_FAILED));
  // These control codes are accepted with no argument; no effect of them is checked.
  for (int type : {3, 4, 5, 7, 9, 10, 11}) {
    EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, type, 0, nullptr), 1);
  }
  // EVP_PKEY_ALG_CTRL + 1 writes p1 straight into paramset_nid when the set is known: 999 is
  // stored, while 99999 is refused with UNSUPPORTED_PARAMETER_SET.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_ALG_CTRL + 1, 999, nullptr), 1);
  EXPECT_EQ(gostData(ctx.get())->paramset_nid, 999);
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_ALG_CTRL + 1, 99999, nullptr), 0);
  EXPECT_EQ(newestError(), gostErr(GOST_R_UNSUPPORTED_PARAMETER_SET));
  // Code 14 is outside what the method handles and returns -2.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, 14, 0, nullptr), -2);

  // With a key of the type, its own digest is taken and handed back.
  Pkey key = vqtest::generateGost("gost2012_512", "A");
  ASSERT_TRUE(key);
  PkeyCtx sign(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_sign_init(sign.get()), 1);
  // On a 512-bit key's signing context the 512-bit digest is taken, and GET_MD hands back the very
  // pointer that was set, while the 256-bit one stays refused.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(sign.get(), -1, -1, EVP_PKEY_CTRL_MD, 0, md512), 1);
  const EVP_MD* got = nullptr;
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(sign.get(), -1, -1, EVP_PKEY_CTRL_GET_MD, 0, &got), 1);
  EXPECT_EQ(got, md512);
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(sign.get(), -1, -1, EVP_PKEY_CTRL_MD, 0, md256), 0);
  EVP_MD_meth_free(md256);
  EVP_MD_meth_free(md512);
}

// The UKM lands in 32-byte fields further on: longer ones are refused, shorter ones
// replace the previous one whole, and a copied context starts without one.
TEST(GostPkeyMethods, UkmIsKeptWholeAndBounded) {
  PkeyCtx ctx = contextFor(NID_id_GostR3410_2012_256);
  unsigned char ukm[40];
  for (size_t i = 0; i < sizeof ukm; ++i) ukm[i] = static_cast<unsigned char>(i + 1);
  // The 8-byte UKM is replaced by the 32-byte one rather than added to it.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 8, ukm), 1);
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 32, ukm), 1);
  zq_eng_gost_pmeth_data* data = gostData(ctx.get());
  ASSERT_EQ(data->ukm_length, 32u);
  EXPECT_EQ(memcmp(data->ukm, ukm, 32), 0);
  ERR_clear_error();
  // 33 bytes exceed the 32-byte field: refused, and the stored 32 stay.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 33, ukm), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_WRONG_UKM_LEN));
  EXPECT_EQ(data->ukm_length, 32u);
  // A null UKM pointer with length 8 is refused.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 8, nullptr), 0);
  // 66 hex digits decode to 33 bytes, one over the bound, so the string form is refused the same
  // way.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "ukmhex", std::string(66, 'a').c_str()), 0);
  EXPECT_EQ(data->ukm_length, 32u);

  // Copies are made of operation contexts on a key.
  Pkey key = vqtest::generateGost("gost2012_256", "B");
  ASSERT_TRUE(key);
  PkeyCtx op(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_derive_init(op.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_ctrl(op.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 32, ukm), 1);
  ASSERT_EQ(EVP_PKEY_CTX_ctrl(op.get(), -1, -1, EVP_PKEY_CTRL_CIPHER, NID_magma_ctr, nullptr), 1);
  ASSERT_EQ(EVP_PKEY_CTX_ctrl(op.get(), -1, -1, EVP_PKEY_CTRL_PEER_KEY, 3, nullptr), 1);
  // EVP_PKEY_CTX_dup copies the method data: cipher, parameter set (1184, from the key's "B") and
  // peer flag survive, while the 32-byte UKM set just before is dropped.
  PkeyCtx copy(EVP_PKEY_CTX_dup(op.get()));
  ASSERT_TRUE(copy) << vqtest::errorText(ERR_peek_error());
  zq_eng_gost_pmeth_data* c = gostData(copy.get());
  EXPECT_EQ(c->cipher_nid, NID_magma_ctr);
  EXPECT_EQ(c->paramset_nid, 1184);
  EXPECT_EQ(c->peer_key_set, 1);
  EXPECT_EQ(c->ukm, nullptr);
  EXPECT_EQ(c->ukm_length, 0u);
}

TEST(GostPkeyMethods, ParameterAndKeyGeneration) {
  const struct {
    int ctx_nid;
    const char* paramset;  // null: none set
    int key_nid;           // 0: refused
    int curve;
    QueuedError error;
  } cases[] = {
      {979, "id-GostR3410-2001-CryptoPro-A-ParamSet", 979, 840, {}},
      {979, "C", 979, 1185, {}},
      {980, "B", 980, 999, {}},
      {811, "XB", 811, 844, {}},
      {811, nullptr, 0, 0, gostErr(GOST_R_NO_PARAMETERS_SET)},
      {980, nullptr, 0, 0, gostErr(GOST_R_NO_PARAMETERS_SET)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ctx_nid) + " " + (c.paramset ? c.paramset : "none"));
    PkeyCtx ctx = contextFor(c.ctx_nid);
    if (c.paramset) {
      ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", c.paramset), 1);
    }
    EVP_PKEY* raw = nullptr;
    ERR_clear_error();
    const int rc = EVP_PKEY_keygen(ctx.get(), &raw);
    Pkey key(raw);
    // Refused rows check only that the call did not return 1 and the newest error; no key is
    // inspected.
    if (!c.key_nid) {
      EXPECT_NE(rc, 1);
      EXPECT_EQ(newestError(), c.error);
      continue;
    }
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), c.key_nid);
    // The key's data is an EC_KEY, so get0 is cast to it.
    const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key.get()));
    EXPECT_EQ(EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)), c.curve);
    EXPECT_NE(EC_KEY_get0_private_key(ec), nullptr);
    EXPECT_NE(EC_KEY_get0_public_key(ec), nullptr);
    // EC_KEY_check_key confirms the public point lies on the curve and matches the private scalar.
    EXPECT_EQ(EC_KEY_check_key(ec), 1);
  }
  // Parameters alone: a key with its curve and no halves.
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_512, nullptr));
  ASSERT_EQ(EVP_PKEY_paramgen_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A"), 1);
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_paramgen(ctx.get(), &raw), 1);
  Pkey params(raw);
  const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(params.get()));
  EXPECT_EQ(EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)), 998);
  EXPECT_EQ(EC_KEY_get0_private_key(ec), nullptr);
  // get_size is the signature length, 2 × 64 bytes on a 512-bit curve, the same 128 the signing
  // size query reports in the next test.
  EXPECT_EQ(EVP_PKEY_get_size(params.get()), 128);
  EXPECT_EQ(EVP_PKEY_get_bits(params.get()), 512);
}

TEST(GostPkeyMethods, SignatureBufferRules) {
  Pkey key = vqtest::generateGost("gost2012_512", "B");
  ASSERT_TRUE(key);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  Bytes digest(64, 0x5a);
  size_t len = 0;
  // A null signature buffer asks only for the size: 128 bytes, two 64-byte halves.
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), 1);
  EXPECT_EQ(len, 128u);
  Bytes sig(64);
  len = sig.size();
  ERR_clear_error();
  // A 64-byte buffer, half what is needed, is refused rather than written into.
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_BUFFER_TOO_SMALL));

  sig.resize(128);
  len = sig.size();
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
  EXPECT_EQ(vqtest::pkeyVerify(key.get(), digest, sig), 1);
  // Flipping one bit of the digest makes verification return 0, not a negative error.
  digest[0] ^= 1;
  ERR_clear_error();
  EXPECT_EQ(vqtest::pkeyVerify(key.get(), digest, sig), 0);
  EXPECT_EQ(ERR_peek_error(), 0u) << "a mismatch is no error";
}

// The software signature is the primitives' r || s reversed as a whole.
TEST(GostPkeyMethods, SoftwareSignatureIsTheReversedPrimitivesSignature) {
  Pkey key = vqtest::generateGost("gost2012_256", "A");
  ASSERT_TRUE(key);
  const Bytes digest(32, 0x11);
  const Bytes sig = vqtest::pkeySign(key.get(), digest);
  ASSERT_EQ(sig.size(), 64u);
  uint8_t pub[64];
  size_t pub_len = sizeof pub;
  // The public point as the engine writes it, loaded into a key of the primitives that is given no
  // private half.
  ASSERT_EQ(zq_eng_public_key_to_buf(static_cast<const EC_KEY*>(EVP_PKEY_get0(key.get())), pub, &pub_len), 1);
  vq_crypt_ec_key* ck = nullptr;
  ASSERT_EQ(vq_crypt_ec_key_create(zq_eng_get0_crypt(), VQ_CRYPT_EC_ALG_GOST3410,
                                   VQ_CRYPT_EC_PARAMSET_A_EDWARDS, &ck),
            0);
  ASSERT_EQ(vq_crypt_ec_set_key_pair(ck, pub, pub_len, nullptr, 0, 1), 0);
  const Bytes reversed = vqtest::reversed(sig);
  // The primitives accept the reversed signature and refuse it as the engine returned it, which
  // pins the byte order.
  EXPECT_EQ(vq_crypt_ec_verify(ck, digest.data(), digest.size(), reversed.data(), reversed.size()), 0);
  EXPECT_NE(vq_crypt_ec_verify(ck, digest.data(), digest.size(), sig.data(), sig.size()), 0);
  vq_crypt_ec_key_destroy(ck);
}

// Runs one derivation from own towards peer with the given UKM. A cipher of 0 sends no cipher
// control, and the calls below show that path as the 32-byte VKO, while a cipher gives the 64-byte
// KEG. len goes in as the room in out and comes back as the bytes written; any return but 1 gives
// empty Bytes, with the code in *rc when asked for.
Bytes derive(EVP_PKEY* own, EVP_PKEY* peer, const Bytes& ukm, int cipher, size_t want, int* rc = nullptr) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
  EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), peer), 1);
  EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(ukm.size()),
                              const_cast<uint8_t*>(ukm.data())),
            1);
  if (cipher) {
    EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_CIPHER, cipher, nullptr), 1);
  }
  Bytes out(want);
  size_t len = want;
  const int r = EVP_PKEY_derive(ctx.get(), out.data(), &len);
  if (rc) *rc = r;
  if (r != 1) return {};
  out.resize(len);
  return out;
}

// KEG on the 256-bit path: KDF_TREE over the VKO of the reversed first 16 UKM bytes,
// with "kdf tree", a zero byte and UKM bytes 16..23.
TEST(GostPkeyMethods, SoftwareDerivations) {
  Pkey a = vqtest::generateGost("gost2012_256", "A");
  Pkey b = vqtest::generateGost("gost2012_256", "A");
  ASSERT_TRUE(a && b);
  Bytes ukm(24);
  // UKM bytes 0xa0 to 0xb7: bytes 0 to 15 feed the VKO and 16 to 23 the KDF data.
  for (size_t i = 0; i < ukm.size(); ++i) ukm[i] = static_cast<uint8_t>(0xa0 + i);

  const Bytes keg_ab = derive(a.get(), b.get(), ukm, NID_kuznyechik_ctr, 64);
  // The other side, with Magma instead of Kuznyechik, reaches the same 64 bytes, so between these
  // two ciphers the choice does not change the output.
  const Bytes keg_ba = derive(b.get(), a.get(), ukm, NID_magma_ctr, 64);
  ASSERT_EQ(keg_ab.size(), 64u);
  EXPECT_EQ(keg_ab, keg_ba);

  // Recompute from the primitives' own VKO and KDF_TREE.
  uint8_t peer[64];
  size_t peer_len = sizeof peer;
  ASSERT_EQ(zq_eng_public_key_to_buf(static_cast<const EC_KEY*>(EVP_PKEY_get0(b.get())), peer, &peer_len), 1);
  vq_crypt_ec_key* ck = nullptr;
  ASSERT_EQ(vq_crypt_ec_key_create(zq_eng_get0_crypt(), 1, VQ_CRYPT_EC_PARAMSET_A_EDWARDS, &ck), 0);
  uint8_t d[32];
  // The private scalar goes to the primitives little-endian, padded to 32 bytes.
  ASSERT_EQ(
      BN_bn2lebinpad(EC_KEY_get0_private_key(static_cast<const EC_KEY*>(EVP_PKEY_get0(a.get()))), d, 32), 32);
  ASSERT_EQ(vq_crypt_ec_set_key_pair(ck, nullptr, 0, d, 32, 1), 0);
  uint8_t vko_ukm[16];
  // vko_ukm[0] = ukm[15] down to vko_ukm[15] = ukm[0], that is 0xaf down to 0xa0.
  for (int i = 0; i < 16; ++i) vko_ukm[i] = ukm[15 - i];
  uint8_t k[32];
  size_t k_len = sizeof k;
  ASSERT_EQ(vq_crypt_vko(1, ck, peer, peer_len, vko_ukm, 16, k, &k_len), 0);
  // 8 bytes of "kdf tree", one zero byte and 8 UKM bytes: 17 bytes of data.
  Bytes data = vqtest::bytes("kdf tree");
  data.push_back(0);
  data.insert(data.end(), ukm.begin() + 16, ukm.begin() + 24);
  Bytes expect(64);
  ASSERT_EQ(vq_crypt_kdf_tree_gostr3411_2012_256(zq_eng_get0_crypt(), k, 32, data.data(), data.size(), 1, 64,
                                                 0, 64, expect.data()),
            0);
  vq_crypt_ec_key_destroy(ck);
  EXPECT_EQ(vqtest::hex(keg_ab), vqtest::hex(expect));

  int rc = 0;
  ERR_clear_error();
  // 16 UKM bytes are too few for the 256-bit KEG, which reads bytes 16 to 23.
  EXPECT_TRUE(derive(a.get(), b.get(), Bytes(16, 1), NID_kuznyechik_ctr, 64, &rc).empty());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), ZQENG_R_WRONG_UKM_LEN) << "the first reason is the key's";

  // VKO: 32 bytes on both sides, an 8-byte UKM only.
  const Bytes vko_ab = derive(a.get(), b.get(), Bytes(8, 3), 0, 32);
  EXPECT_EQ(vko_ab.size(), 32u);
  EXPECT_EQ(vko_ab, derive(b.get(), a.get(), Bytes(8, 3), 0, 32));
  ERR_clear_error();
  // 16 UKM bytes are refused on this path, where 8 are taken.
  EXPECT_TRUE(derive(a.get(), b.get(), Bytes(16, 3), 0, 32, &rc).empty());
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), ZQENG_R_WRONG_UKM_LEN);

  // The 512-bit KEG is the VKO itself (64 bytes) and needs 16 UKM bytes only.
  Pkey c = vqtest::generateGost("gost2012_512", "C");
  Pkey e = vqtest::generateGost("gost2012_512", "C");
  ASSERT_TRUE(c && e);
  // 16 UKM bytes suffice here, where the 256-bit KEG refused them.
  const Bytes keg512 = derive(c.get(), e.get(), Bytes(16, 7), NID_kuznyechik_ctr, 64);
  EXPECT_EQ(keg512.size(), 64u);
  EXPECT_EQ(keg512, derive(e.get(), c.get(), Bytes(16, 7), NID_kuznyechik_ctr, 64));
  EXPECT_EQ(derive(c.get(), e.get(), Bytes(8, 7), 0, 32).size(), 32u) << "a 512-bit VKO gives 32 bytes";

  // KEG with a 2001 key is refused.
  Pkey f = vqtest::generateGost("gost2001", "A");
  Pkey g = vqtest::generateGost("gost2001", "A");
  ERR_clear_error();
  // A 32-byte UKM still fails: the reason queued is WRONG_KEY, not one about the UKM length.
  EXPECT_TRUE(derive(f.get(), g.get(), Bytes(32, 1), NID_kuznyechik_ctr, 64, &rc).empty());
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), ZQENG_R_WRONG_KEY);
}

// PKCS#8 private keys: the forms the decoder takes and those it refuses.
TEST(GostPkeyMethods, PrivateKeyForms) {
  Pkey key = vqtest::generateGost("gost2012_256", "B");
  ASSERT_TRUE(key);
  const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key.get()));
  const BIGNUM* d = EC_KEY_get0_private_key(ec);
  const BIGNUM* q = EC_GROUP_get0_order(EC_KEY_get0_group(ec));
  BN_CTX* bctx = BN_CTX_new();

  // The 32-byte little-endian scalar, the plainest accepted form.
  uint8_t raw[32];
  ASSERT_EQ(BN_bn2lebinpad(d, raw, 32), 32);
  // Masked: d = m0 * m1 * m2 mod q, with m0 written first.
  BIGNUM* m1 = BN_new();
  BIGNUM* m2 = BN_new();
  BIGNUM* m0 = BN_new();
  ASSERT_TRUE(BN_rand_range(m1, q) && BN_rand_range(m2, q));
  // m0 is d times the inverses of m1 and m2, so multiplying the three back gives d.
  BIGNUM* inv = BN_mod_inverse(nullptr, m1, q, bctx);
  BIGNUM* inv2 = BN_mod_inverse(nullptr, m2, q, bctx);
  ASSERT_TRUE(inv && inv2);
  ASSERT_TRUE(BN_mod_mul(m0, d, inv, q, bctx) && BN_mod_mul(m0, m0, inv2, q, bctx));
  // 96 bytes: m0, m1, m2 as 32-byte little-endian values in that order.
  Bytes masked(96);
  ASSERT_EQ(BN_bn2lebinpad(m0, masked.data(), 32), 32);
  ASSERT_EQ(BN_bn2lebinpad(m1, masked.data() + 32, 32), 32);
  ASSERT_EQ(BN_bn2lebinpad(m2, masked.data() + 64, 32), 32);

  // A DER OCTET STRING with a short-form length byte, good for contents up to 127 bytes: 32 bytes
  // give 04 20 then the content, 33 give 04 21.
  auto octets = [](const Bytes& content) {
    Bytes der(2 + content.size());
    der[0] = 0x04;
    der[1] = static_cast<uint8_t>(content.size());
    std::copy(content.begin(), content.end(), der.begin() + 2);
    return der;
  };
  const Bytes raw_bytes(raw, raw + 32);
  // The DER INTEGER is big-endian with a leading zero byte when the top bit is set, so its length
  // varies with d; the skip in the loop relies on that.
  ASN1_INTEGER* ai = BN_to_ASN1_INTEGER(d, nullptr);
  unsigned char* ai_der = nullptr;
  const int ai_len = i2d_ASN1_INTEGER(ai, &ai_der);
  ASSERT_GT(ai_len, 0);
  const Bytes integer(ai_der, ai_der + ai_len);
  OPENSSL_free(ai_der);
  ASN1_INTEGER_free(ai);

  const struct {
    const char* name;
    Bytes content;
    bool accepted;
  } cases[] = {
      {"raw scalar", raw_bytes, true},
      {"scalar and two masks", masked, true},
      {"OCTET STRING of 32", octets(raw_bytes), true},
      {"INTEGER", integer, true},
      {"OCTET STRING of 33", octets(Bytes(33, 1)), false},
      {"BOOLEAN", Bytes{0x01, 0x01, 0xff}, false},
  };
  // The key's encoded algorithm parameters, duplicated per row since PKCS8_pkey_set0 takes
  // ownership of what it is given.
  ASN1_STRING* params = encode_gost_algor_params(key.get());
  ASSERT_NE(params, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A DER INTEGER of a multiple of 32 bytes reads as a raw key (a 1 in 65536 draw).
    if (&c == &cases[3] && c.content.size() % 32 == 0) continue;
    PKCS8_PRIV_KEY_INFO* p8 = PKCS8_PRIV_KEY_INFO_new();
    // The content is copied for the same reason: the PKCS#8 structure frees it.
    unsigned char* buf = static_cast<unsigned char*>(OPENSSL_memdup(c.content.data(), c.content.size()));
    ASSERT_EQ(PKCS8_pkey_set0(p8, OBJ_nid2obj(NID_id_GostR3410_2012_256), 0, V_ASN1_SEQUENCE,
                              ASN1_STRING_dup(params), buf, static_cast<int>(c.content.size())),
              1);
    ERR_clear_error();
    Pkey got(EVP_PKEY_new());
    // got is reset on failure so that its emptiness stands for refusal.
    if (priv_decode_gost(got.get(), p8) != 1) got.reset();
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (!c.accepted) {
      EXPECT_FALSE(got);
      // Both refused forms queue INVALID_PARAMSET somewhere among the decoder's entries.
      EXPECT_TRUE(queued(gostErr(GOST_R_INVALID_PARAMSET)));
      continue;
    }
    ASSERT_TRUE(got) << vqtest::errorText(ERR_peek_last_error());
    // Every accepted form yields the same scalar and a key equal to the original.
    EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(static_cast<const EC_KEY*>(EVP_PKEY_get0(got.get()))), d), 0);
    EXPECT_EQ(EVP_PKEY_eq(got.get(), key.get()), 1);
    // Written back always as an OCTET STRING of the little-endian scalar.
    PKCS8_PRIV_KEY_INFO* out = EVP_PKEY2PKCS8(got.get());
    ASSERT_NE(out, nullptr);
    const unsigned char* data = nullptr;
    int len = 0;
    ASSERT_EQ(PKCS8_pkey_get0(nullptr, &data, &len, nullptr, out), 1);
    // For this key that is 04 20 followed by raw.
    EXPECT_EQ(vqtest::hex(data, static_cast<size_t>(len)), vqtest::hex(octets(raw_bytes)));
    PKCS8_PRIV_KEY_INFO_free(out);
  }
  ASN1_STRING_free(params);
  BN_free(m0);
  BN_free(m1);
  BN_free(m2);
  BN_free(inv);
  BN_free(inv2);
  BN_CTX_free(bctx);
}

// Public keys: which digest parameter may accompany which curve.
TEST(GostPkeyMethods, PublicKeyParameterRules) {
  // Each row builds a key, rewrites its algorithm parameters with the given curve and optional
  // hash OID, and decodes it again. On 811 a hash of 822 is required and 982 refused; curve 1184
  // takes no hash, curve 1148 takes none or 982 but not 983; the 980 rows accept none on 998 and
  // 983 on 1149. reencoded_with_hash says whether the decoded key writes a hash back, which for
  // 1148 happens even when none came in.
  const struct {
    const char* type;
    const char* paramset;
    int key_nid;
    int curve;
    int hash;  // 0: absent
    bool accepted;
    bool reencoded_with_hash;
  } cases[] = {
      {"gost2001", "A", 811, 840, 0, false, false},      {"gost2001", "A", 811, 840, 822, true, true},
      {"gost2001", "A", 811, 840, 982, false, false},    {"gost2012_256", "B", 979, 1184, 982, false, false},
      {"gost2012_256", "B", 979, 1184, 0, true, false},  {"gost2012_256", "A", 979, 1148, 0, true, true},
      {"gost2012_256", "A", 979, 1148, 982, true, true}, {"gost2012_256", "A", 979, 1148, 983, false, false},
      {"gost2012_512", "A", 980, 998, 0, true, true},    {"gost2012_512", "C", 980, 1149, 983, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.paramset + " hash " + std::to_string(c.hash));
    Pkey key = vqtest::generateGost(c.type, c.paramset);
    ASSERT_TRUE(key);
    X509_PUBKEY* pub = nullptr;
    // X509_PUBKEY_set encodes the key only to borrow its public point bytes.
    ASSERT_EQ(X509_PUBKEY_set(&pub, key.get()), 1);
    const unsigned char* point = nullptr;
    int point_len = 0;
    ASSERT_EQ(X509_PUBKEY_get0_param(nullptr, &point, &point_len, nullptr, pub), 1);
    GOST_KEY_PARAMS* kp = GOST_KEY_PARAMS_new();
    kp->key_params = OBJ_nid2obj(c.curve);
    if (c.hash) kp->hash_alg = OBJ_nid2obj(c.hash);
    unsigned char* der = nullptr;
    const int der_len = i2d_GOST_KEY_PARAMS(kp, &der);
    GOST_KEY_PARAMS_free(kp);
    ASN1_STRING* seq = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    // ASN1_STRING_set0 hands der to seq, which X509_PUBKEY_set0_param then hands to crafted.
    ASN1_STRING_set0(seq, der, der_len);
    // The point is copied because crafted takes ownership of its copy while pub still owns the
    // original, freed just after.
    unsigned char* point_copy =
        static_cast<unsigned char*>(OPENSSL_memdup(point, static_cast<size_t>(point_len)));
    X509_PUBKEY* crafted = X509_PUBKEY_new();
    ASSERT_EQ(
        X509_PUBKEY_set0_param(crafted, OBJ_nid2obj(c.key_nid), V_ASN1_SEQUENCE, seq, point_copy, point_len),
        1);
    X509_PUBKEY_free(pub);
    ERR_clear_error();
    Pkey got(EVP_PKEY_new());
    if (pub_decode_gost_ec(got.get(), crafted) != 1) got.reset();
    X509_PUBKEY_free(crafted);
    if (!c.accepted) {
      EXPECT_FALSE(got);
      EXPECT_TRUE(queued(gostErr(GOST_R_BAD_KEY_PARAMETERS_FORMAT)));
      continue;
    }
    ASSERT_TRUE(got) << vqtest::errorText(ERR_peek_last_error());
    EXPECT_EQ(EVP_PKEY_eq(got.get(), key.get()), 1);
    // The accepted key is encoded again and its parameters parsed back to see whether a hash OID
    // is written.
    const Bytes reencoded = vqtest::publicDer(got.get());
    const unsigned char* p = reencoded.data();
    X509_PUBKEY* again = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(reencoded.size()));
    ASSERT_NE(again, nullptr);
    X509_ALGOR* alg = nullptr;
    X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &alg, again);
    const void* pval = nullptr;
    int ptype = 0;
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    ASSERT_EQ(ptype, V_ASN1_SEQUENCE);
    const auto* s = static_cast<const ASN1_STRING*>(pval);
    const unsigned char* q = ASN1_STRING_get0_data(s);
    GOST_KEY_PARAMS* decoded = d2i_GOST_KEY_PARAMS(nullptr, &q, ASN1_STRING_length(s));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->hash_alg != nullptr, c.reencoded_with_hash);
    // No row gets cipher parameters written.
    EXPECT_EQ(decoded->cipher_params, nullptr);
    GOST_KEY_PARAMS_free(decoded);
    X509_PUBKEY_free(again);
  }
}

TEST(GostPkeyMethods, MacKeyControls) {
  // key takes the value's characters as bytes, so only 32 of them pass; hexkey needs 64 hex digits
  // for 32 bytes, and 62 digits or non-hex text are refused. paramset passes on 815, is
  // unsupported on 1017, and an unknown name on 976 or a key-set name on 815 is refused with
  // INVALID_MAC_PARAMS.
  const struct {
    int nid;
    const char* type;
    std::string value;
    int result;
    int reason;  // GOST reason queued, 0: none checked
  } cases[] = {
      {815, "key", std::string(32, 'k'), 1, 0},
      {815, "key", std::string(31, 'k'), 0, GOST_R_INVALID_MAC_KEY_LENGTH},
      {1017, "key", std::string(33, 'k'), 0, GOST_R_INVALID_MAC_KEY_LENGTH},
      {976, "hexkey", std::string(64, 'a'), 1, 0},
      {1192, "hexkey", std::string(62, 'a'), 0, GOST_R_INVALID_MAC_KEY_LENGTH},
      {1017, "hexkey", "zz", 0, 0},
      {815, "paramset", "id-Gost28147-89-CryptoPro-A-ParamSet", 1, 0},
      {976, "paramset", "no-such-set", 0, GOST_R_INVALID_MAC_PARAMS},
      // A known name without an S-box.
      {815, "paramset", "id-GostR3410-2001-CryptoPro-A-ParamSet", 0, GOST_R_INVALID_MAC_PARAMS},
      {1017, "paramset", "id-Gost28147-89-CryptoPro-A-ParamSet", -2, 0},
      {1192, "size", "8", -2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.nid) + " " + c.type + " " + c.value);
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(c.nid, nullptr));
    ASSERT_TRUE(ctx);
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    ERR_clear_error();
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), c.type, c.value.c_str()), c.result);
    if (c.reason) {
      EXPECT_EQ(newestError(), gostErr(c.reason));
    }
    auto* data = static_cast<zq_eng_gost_mac_pmeth_data*>(EVP_PKEY_CTX_get_data(ctx.get()));
    // A successful key or hexkey marks the key as set; a successful paramset stores the
    // CryptoPro-A NID that was named.
    if (c.result == 1 && std::string(c.type) != "paramset") {
      EXPECT_EQ(data->key_set, 1);
    }
    if (c.result == 1 && std::string(c.type) == "paramset") {
      EXPECT_EQ(data->paramset_nid, NID_id_Gost28147_89_CryptoPro_A_ParamSet);
    }
  }
}

TEST(GostPkeyMethods, MacKeyGeneration) {
  // Generation is tried first with no key, then again after a 32-byte hexkey.
  for (int nid : {815, 976, 1192, 1017}) {
    SCOPED_TRACE(nid);
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(nid, nullptr));
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EVP_PKEY* raw = nullptr;
    ERR_clear_error();
    EXPECT_NE(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    EXPECT_EQ(newestError(), gostErr(GOST_R_MAC_KEY_NOT_SET));
    EVP_PKEY_free(raw);
    raw = nullptr;
    // 64 hex digits '3' decode to 32 bytes of 0x33, checked through key[0] below.
    const std::string hex(64, '3');
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "hexkey", hex.c_str()), 1);
    // Only 815 is given a parameter set, so the others keep paramset_nid 0.
    if (nid == 815) {
      ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "id-Gost28147-89-CryptoPro-B-ParamSet"), 1);
    }
    ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    Pkey key(raw);
    EXPECT_EQ(EVP_PKEY_get_id(key.get()), nid);
    const auto* record = static_cast<const zq_eng_gost_mac_key*>(EVP_PKEY_get0(key.get()));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->key[0], 0x33);
    EXPECT_EQ(record->paramset_nid, nid == 815 ? NID_id_Gost28147_89_CryptoPro_B_ParamSet : 0);
    int md_nid = 0;
    // A return of 2 means the digest is mandatory for the key, and that digest's NID is the key's
    // own NID.
    EXPECT_EQ(EVP_PKEY_get_default_digest_nid(key.get(), &md_nid), 2);
    EXPECT_EQ(md_nid, nid);
    // A context made for the key takes the key's parameter set.
    PkeyCtx for_key(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_TRUE(for_key);
  }
}

// The software key's slots, below the dispatch: the checks made before any computation
// and the wiping of a VKO result of the wrong length.
TEST(GostSoftKey, SlotRefusals) {
  // Two software keys of the same NID and curve 998, each given a key pair by gost_ec_keygen.
  EC_KEY* own = zq_eng_new_soft_ossl_ec_key(NID_id_GostR3410_2012_512, 998);
  EC_KEY* peer = zq_eng_new_soft_ossl_ec_key(NID_id_GostR3410_2012_512, 998);
  ASSERT_TRUE(own && peer);
  ASSERT_EQ(gost_ec_keygen(own), 1);
  ASSERT_EQ(gost_ec_keygen(peer), 1);
  zq_eng_key key;
  // The vtable call fills key, which every slot below receives.
  const zq_eng_soft_gost_ec_key_vtable* vt = zq_eng_soft_gost_ec_key_table(own, &key);
  ASSERT_NE(vt, nullptr);

  zq_eng_gost_derive_record record = {};
  // peer_key_len goes in as the room in peer_key and comes back as the length written.
  record.peer_key_len = sizeof record.peer_key;
  ASSERT_EQ(zq_eng_public_key_to_buf(peer, record.peer_key, &record.peer_key_len), 1);
  record.ukm_len = 8;
  memset(record.ukm, 0x42, 8);

  unsigned char out[64];
  memset(out, 0xaa, sizeof out);
  ERR_clear_error();
  EXPECT_EQ(vt->derive_vko(&key, &record, out, 64), 0) << "a VKO gives 32 bytes";
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_WRONG_KEK_LEN));
  EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0)) << "what it wrote is wiped";
  EXPECT_EQ(vt->derive_vko(&key, &record, out, 32), 1);

  // The KEG wants at least 16 UKM bytes and 64 bytes of output: 32 of output are refused with
  // WRONG_KEK_LEN, 15 UKM bytes with WRONG_UKM_LEN.
  record.ukm_len = 16;
  ERR_clear_error();
  EXPECT_EQ(vt->derive_keg(&key, &record, out, 32), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_WRONG_KEK_LEN));
  EXPECT_EQ(vt->derive_keg(&key, &record, out, 64), 1);
  record.ukm_len = 15;
  ERR_clear_error();
  EXPECT_EQ(vt->derive_keg(&key, &record, out, 64), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_WRONG_UKM_LEN));

  // A scalar one byte too long for the curve.
  BIGNUM* big = BN_new();
  // 2^512 needs 65 bytes, one more than a 64-byte scalar holds.
  ASSERT_TRUE(BN_set_bit(big, 64 * 8));
  ERR_clear_error();
  EXPECT_EQ(vt->set_priv_key(&key, big), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_WRONG_KEY_LEN));
  BN_free(big);
  EC_KEY_free(own);
  EC_KEY_free(peer);
}

// A private scalar set alone brings its public point; the pair signs and verifies.
TEST(GostSoftKey, PrivateScalarGivesThePublicPoint) {
  EC_KEY* ec = zq_eng_new_soft_ossl_ec_key(NID_id_GostR3410_2001, 842);
  ASSERT_NE(ec, nullptr);
  zq_eng_key key;
  const zq_eng_soft_gost_ec_key_vtable* vt = zq_eng_soft_gost_ec_key_table(ec, &key);
  BIGNUM* d = BN_new();
  // A small scalar with no point given: the slot must compute the public point itself.
  BN_set_word(d, 0x1234567);
  ASSERT_EQ(vt->set_priv_key(&key, d), 1);
  BN_CTX* bctx = BN_CTX_new();
  EC_POINT* expect = EC_POINT_new(EC_KEY_get0_group(ec));
  // With no point argument, EC_POINT_mul multiplies the generator by d, the point the slot is
  // expected to have stored.
  ASSERT_EQ(EC_POINT_mul(EC_KEY_get0_group(ec), expect, d, nullptr, nullptr, bctx), 1);
  EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_group(ec), expect, EC_KEY_get0_public_key(ec), bctx), 0);
  unsigned char digest[32] = {1, 2, 3};
  unsigned char sig[64];
  size_t len = sizeof sig;
  // The 64-byte signature is checked by the same key's verify slot.
  ASSERT_EQ(vt->sign(&key, digest, 32, sig, &len, nullptr), 1);
  EXPECT_EQ(vt->verify(&key, digest, 32, sig, len), 1);
  EC_POINT_free(expect);
  BN_CTX_free(bctx);
  BN_free(d);
  EC_KEY_free(ec);
}

// Encryption without a sender key makes an ephemeral one only for the transports it knows.
TEST(GostPkeyMethods, EncryptWithoutSenderNeedsAKnownTransport) {
  Pkey key = vqtest::generateGost("gost2012_256", "A");
  ASSERT_TRUE(key);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  // cipher_nid is written directly because the control string refuses aes-128-cbc; encryption then
  // fails with -1.
  gostData(ctx.get())->cipher_nid = NID_aes_128_cbc;
  const Bytes cek(32, 9);
  Bytes out(256);
  size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, cek.data(), cek.size()), -1);
  // With a Kuznyechik CTR transport and a 32-byte UKM the same call succeeds.
  ASSERT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_CIPHER, NID_kuznyechik_ctr, nullptr), 1);
  const Bytes ukm(32, 7);
  ASSERT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 32, const_cast<uint8_t*>(ukm.data())),
            1);
  len = out.size();
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, cek.data(), cek.size()), 1)
      << vqtest::errorText(ERR_peek_last_error());
}

// The software digester: clones carry the state, an unknown NID runs Streebog-256.
TEST(GostSoftDigester, ClonesAndDefaults) {
  const Bytes abc = vqtest::bytes("abc");
  for (int nid : {NID_id_GostR3411_94, NID_id_GostR3411_2012_256, NID_id_GostR3411_2012_512, NID_sha256}) {
    SCOPED_TRACE(nid);
    // 94 maps to type 0, 2012-512 to 2, and 2012-256 and SHA-256 to 1, the last being the
    // unknown-NID default.
    const int type = nid == NID_id_GostR3411_94 ? 0 : nid == NID_id_GostR3411_2012_512 ? 2 : 1;
    const size_t size = type == 2 ? 64 : 32;
    Bytes expect(size);
    Bytes whole = abc;
    whole.insert(whole.end(), abc.begin(), abc.end());
    // The expected value is the one-shot hash of "abcabc".
    vq_crypt_hash_single(type, whole.data(), whole.size(), expect.data());

    zq_eng_digester d = zq_eng_soft_digester_new(nid);
    ASSERT_NE(d.instance, nullptr);
    ASSERT_EQ(d.vtable, zq_eng_soft_digester_vtable_get());
    ASSERT_EQ(d.vtable->update(&d, abc.data(), abc.size()), 1);
    // Cloned after "abc", the clone and the original each take a second "abc" and must both reach
    // the hash of "abcabc", so the state is copied and the two stay apart.
    zq_eng_digester c = d.vtable->clone(&d);
    ASSERT_NE(c.instance, nullptr);
    for (zq_eng_digester* x : {&d, &c}) {
      ASSERT_EQ(x->vtable->update(x, abc.data(), abc.size()), 1);
      Bytes out(size);
      ASSERT_EQ(x->vtable->final(x, out.data(), out.size()), 1);
      EXPECT_EQ(vqtest::hex(out), vqtest::hex(expect));
    }
    zq_eng_digester short_room = zq_eng_soft_digester_new(nid);
    // One byte less than the digest size is refused.
    Bytes out(size - 1);
    ERR_clear_error();
    EXPECT_EQ(short_room.vtable->final(&short_room, out.data(), out.size()), 0);
    EXPECT_EQ(newestError(), zqeng(ZQENG_R_CRYPT_INVALID_LENGTH));
    zq_eng_release(&short_room);
    zq_eng_release(&c);
    zq_eng_release(&d);
  }
}

}  // namespace
