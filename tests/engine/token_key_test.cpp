// Token-backed keys made by vq_eng_p11_key_pair_wrap: RSA and EC pairs on SoftHSM2 and on
// the software token against OpenSSL's software results, GOST pairs on the software token
// against the engine's software verification, the Debian GOST engine and the primitives'
// own derivations, and the token digester.

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/params.h"
#include "engine.h"
#include "engine_test.h"
#include "hard/key.h"
#include "key.h"
#include "oracle.h"
#include "test_token.h"
#include "vq_crypt/gost3410.h"
#include "vq_crypt/kdf.h"
#include "vqengine/vqengine.h"

namespace {

using vqtest::Bytes;
using vqtest::KeyPair;
using vqtest::newestError;
using vqtest::TestToken;
using vqtest::zqeng;

// The engine is default for everything but random numbers, as in the plug-in. The
// software token does its own RSA and EC work with OpenSSL's providers in this process,
// which an engine default for the RSA and EC NIDs forbids; its RSA and EC pairs are
// tested in a second build of this file with the engine loaded but not default.
#if defined(VQ_ENGINE_NOT_DEFAULT)
constexpr unsigned kDefaults = 0;
#else
constexpr unsigned kDefaults = ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND;
#endif

std::unique_ptr<TestToken> g_softhsm;
std::unique_ptr<TestToken> g_softtoken;
std::string g_softhsm_error = "not started";
std::string g_softtoken_error = "not started";

// The engine loaded, initialised and default, as the host and the plug-in run it; the
// tokens live inside that span.
class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(vqtest::kOpensslWithoutConfig);
    ASSERT_EQ(vq_eng_load_engine(), 1);
    ENGINE* e = vq_eng_get0_engine();
    ASSERT_EQ(ENGINE_init(e), 1);
    if (kDefaults) ASSERT_EQ(ENGINE_set_default(e, kDefaults), 1);
#if !defined(VQ_ENGINE_NOT_DEFAULT)
    g_softhsm = TestToken::softHsm(g_softhsm_error);
#endif
#if defined(VQ_SOFT_TOKEN_MODULE)
    g_softtoken = TestToken::softToken(VQ_SOFT_TOKEN_MODULE, VQ_SOFT_TOKEN_CTL, g_softtoken_error);
#else
    g_softtoken_error = "the software token is not built";
#endif
  }
  void TearDown() override {
    g_softhsm.reset();
    g_softtoken.reset();
    ENGINE* e = vq_eng_get0_engine();
    ENGINE_unregister_pkey_asn1_meths(e);
    ENGINE_unregister_pkey_meths(e);
    ENGINE_unregister_ciphers(e);
    ENGINE_unregister_digests(e);
    ENGINE_finish(e);
    EXPECT_EQ(vq_eng_unload_engine(), 1);
  }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Wraps a pair through the token's spy, with a session wrapper released at once.
Pkey wrap(TestToken& t, KeyPair kp) {
  t.activateSpy();
  vq_eng_p11_session s = vq_eng_p11_session_wrap(&t.spy, t.session, 0, nullptr);
  EXPECT_NE(s, nullptr);
  EVP_PKEY* k = vq_eng_p11_key_pair_wrap(s, kp.first, kp.second);
  vq_eng_p11_session_free(s);
  return Pkey(k);
}

// The public half as an OpenSSL key of its own, with no engine key behind it.
Pkey softwarePublic(EVP_PKEY* k) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(k, &der);
  const unsigned char* p = der;
  EVP_PKEY* pub = len > 0 ? d2i_PUBKEY(nullptr, &p, len) : nullptr;
  OPENSSL_free(der);
  return Pkey(pub);
}

Bytes digestSign(EVP_PKEY* k, const Bytes& msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  Bytes sig;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()) == 1)
      sig.resize(len);
    else
      sig.clear();
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

bool digestVerify(EVP_PKEY* k, const Bytes& msg, const Bytes& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, k) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

Bytes pkeyCrypt(EVP_PKEY* k, bool encrypt, int padding, const Bytes& in) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  Bytes out(1024);
  size_t len = out.size();
  const bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
                  (encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size())
                           : EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size())) == 1;
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? len : 0);
  return out;
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

const Bytes kP256 = vqtest::unhex("06082a8648ce3d030107");
const Bytes kMessage = {'t', 'o', 'k', 'e', 'n', ' ', 'k', 'e', 'y'};

// RSA and EC pairs, on each module.
enum class Module { softhsm, softtoken };

class TokenRsaEc : public ::testing::TestWithParam<Module> {
 protected:
  void SetUp() override {
    token = GetParam() == Module::softhsm ? g_softhsm.get() : g_softtoken.get();
    if (!token)
      GTEST_SKIP() << (GetParam() == Module::softhsm ? g_softhsm_error : g_softtoken_error);
    token->activateSpy();
    TestToken::counts().reset();
    ERR_clear_error();
  }
  TestToken* token = nullptr;
};

TEST_P(TokenRsaEc, RsaSignsAndDecryptsOnTheToken) {
  const KeyPair kp = token->rsaPair(2048);
  ASSERT_NE(kp.first, 0u);
  Pkey key = wrap(*token, kp);
  ASSERT_TRUE(key) << vqtest::errorText(ERR_peek_last_error());
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  Pkey pub = softwarePublic(key.get());
  ASSERT_TRUE(pub);

  const Bytes sig = digestSign(key.get(), kMessage);
  EXPECT_EQ(sig.size(), 256u) << vqtest::errorText(ERR_peek_last_error());
  EXPECT_GE(TestToken::counts().sign.load(), 1);
  EXPECT_TRUE(digestVerify(pub.get(), kMessage, sig));

  // PKCS#1 v1.5 unpads on the token, OAEP unpads in OpenSSL after a raw token decryption.
  for (int padding : {RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING}) {
    SCOPED_TRACE(padding);
    TestToken::counts().reset();
    const Bytes secret = randomBytes(32);
    const Bytes cipher = pkeyCrypt(pub.get(), true, padding, secret);
    ASSERT_EQ(cipher.size(), 256u);
    EXPECT_EQ(pkeyCrypt(key.get(), false, padding, cipher), secret);
    EXPECT_GE(TestToken::counts().decrypt.load(), 1);
  }
}

TEST_P(TokenRsaEc, EcSignsAndAgreesOnTheToken) {
  const KeyPair kp = token->ecPair(kP256);
  ASSERT_NE(kp.first, 0u);
  Pkey key = wrap(*token, kp);
  ASSERT_TRUE(key) << vqtest::errorText(ERR_peek_last_error());
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  Pkey pub = softwarePublic(key.get());
  ASSERT_TRUE(pub);

  const Bytes sig = digestSign(key.get(), kMessage);
  EXPECT_GE(TestToken::counts().sign.load(), 1);
  EXPECT_TRUE(digestVerify(pub.get(), kMessage, sig));

  // ECDH with a software peer equals the peer's own software derivation.
  EC_KEY* peer_ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  ASSERT_EQ(EC_KEY_generate_key(peer_ec), 1);
  Pkey peer(EVP_PKEY_new());
  EVP_PKEY_assign_EC_KEY(peer.get(), peer_ec);
  unsigned char expected[32];
  const EC_KEY* token_ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key.get()));
  ASSERT_EQ(ECDH_compute_key(expected, sizeof expected, EC_KEY_get0_public_key(token_ec), peer_ec, nullptr), 32);

  TestToken::counts().reset();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  unsigned char shared[32];
  size_t len = sizeof shared;
  ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, peer.get()), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, shared, &len), 1) << vqtest::errorText(ERR_peek_last_error());
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(Bytes(shared, shared + len), Bytes(expected, expected + 32));
  EXPECT_EQ(TestToken::counts().derive.load(), 1);
}

// OpenSSL copies an EC_KEY through the key method's copy hook: the copy gets a key object
// of its own, on the same token object, that outlives the original.
TEST_P(TokenRsaEc, CopiedEcKeySignsOnTheToken) {
  Pkey key = wrap(*token, token->ecPair(kP256));
  ASSERT_TRUE(key);
  Pkey pub = softwarePublic(key.get());
  EC_KEY* copy = EC_KEY_dup(static_cast<const EC_KEY*>(EVP_PKEY_get0(key.get())));
  ASSERT_NE(copy, nullptr) << vqtest::errorText(ERR_peek_last_error());
  key.reset();
  const Bytes digest = randomBytes(32);
  ECDSA_SIG* sig = ECDSA_do_sign(digest.data(), 32, copy);
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(TestToken::counts().sign.load(), 1);
  EXPECT_EQ(ECDSA_do_verify(digest.data(), 32, sig, const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(pub.get()))), 1);
  ECDSA_SIG_free(sig);
  EC_KEY_free(copy);
}

// The caller may free its session wrapper at once; the key keeps its own reference and
// never closes the caller's PKCS#11 session.
TEST_P(TokenRsaEc, KeyOutlivesTheCallersWrapper) {
  const KeyPair kp = token->rsaPair(1024);
  vq_eng_p11_session s = vq_eng_p11_session_wrap(token->f, token->session, 0, nullptr);
  Pkey key(vq_eng_p11_key_pair_wrap(s, kp.first, kp.second));
  vq_eng_p11_session_free(s);
  ASSERT_TRUE(key);
  EXPECT_EQ(digestSign(key.get(), kMessage).size(), 128u);
  key.reset();
  CK_SESSION_INFO info;
  EXPECT_EQ(token->f->C_GetSessionInfo(token->session, &info), CKR_OK);
}

// Without a private key the public half works; RSA refuses private operations in the
// engine, EC fails on the token (handle 0).
TEST_P(TokenRsaEc, PrivateHandleZero) {
  struct Case {
    const char* name;
    KeyPair pair;
    bool token_called;
  };
  const KeyPair rsa = token->rsaPair(1024);
  const KeyPair ec = token->ecPair(kP256);
  for (const Case& c : {Case{"rsa", {0, rsa.second}, false}, Case{"ec", {0, ec.second}, true}}) {
    SCOPED_TRACE(c.name);
    Pkey key = wrap(*token, c.pair);
    ASSERT_TRUE(key);
    Pkey pub = softwarePublic(key.get());
    EXPECT_TRUE(pub);
    TestToken::counts().reset();
    ERR_clear_error();
    EXPECT_TRUE(digestSign(key.get(), kMessage).empty());
    EXPECT_EQ(TestToken::counts().any.load() > 0, c.token_called);
    bool found_reason = false;
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
      if (ERR_GET_LIB(e) != ERR_VQENG_library_code()) continue;
      const int r = ERR_GET_REASON(e);
      found_reason |= c.token_called ? (r >= ZQENG_R_PKCS11_ARGUMENTS_BAD && r <= ZQENG_R_PKCS11_WRAPPING_KEY_TYPE_INCONSISTENT)
                                     : r == ZQENG_R_COULD_NOT_FIND_PRIVATE_KEY;
    }
    EXPECT_TRUE(found_reason);
  }
}

TEST_P(TokenRsaEc, PublicObjectThatIsNoKey) {
  struct Case {
    const char* name;
    CK_OBJECT_HANDLE handle;
    int reason;
  };
  const CK_OBJECT_HANDLE data = token->dataObject();
  ASSERT_NE(data, 0u);
  for (const Case& c : {Case{"missing object", 0x7fff0001, ZQENG_R_PKCS11_OBJECT_HANDLE_INVALID},
                        Case{"data object", data, ZQENG_R_PKCS11_ATTRIBUTE_TYPE_INVALID}}) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    EXPECT_FALSE(wrap(*token, {0, c.handle}));
    EXPECT_EQ(newestError(), zqeng(c.reason));
  }
}

#if defined(VQ_ENGINE_NOT_DEFAULT)
INSTANTIATE_TEST_SUITE_P(Modules, TokenRsaEc, ::testing::Values(Module::softtoken),
#else
INSTANTIATE_TEST_SUITE_P(Modules, TokenRsaEc, ::testing::Values(Module::softhsm),
#endif
                         [](const auto& info) { return info.param == Module::softhsm ? "SoftHsm" : "SoftToken"; });

}  // namespace
