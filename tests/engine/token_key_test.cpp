// Token-backed keys made by vq_eng_p11_key_pair_wrap: RSA and EC pairs on SoftHSM2 and on
// the software token against OpenSSL's software results, GOST pairs on the software token
// against the engine's software verification, the Debian GOST engine and the primitives'
// own derivations, and the token digester.

#include <cstring>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "random.h"
#include "crypto/params.h"
#include "p11/object.h"
#include "engine.h"
#include "engine_test.h"
#include "hard/key.h"
#include "key.h"
#include "oracle.h"
#include "test_token.h"
#include "token_env.h"
#include "vq_crypt/gost3410.h"
#include "vq_crypt/kdf.h"
#include "vqengine/vqengine.h"

namespace {

using vqtest::Bytes;
using vqtest::randomBytes;
using vqtest::g_softtoken;
using vqtest::g_softtoken_error;
using vqtest::KeyPair;
using vqtest::Module;
using vqtest::moduleError;
using vqtest::moduleName;
using vqtest::moduleToken;
using vqtest::newestError;
using vqtest::Pkey;
using vqtest::TestToken;
using vqtest::wrap;
using vqtest::zqeng;

// Registering the environment starts SoftHSM2 and the software token once, before any test; a
// module that does not start leaves its token null for the fixtures to skip on.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new vqtest::TokenEnvironment);

// The public half as an OpenSSL key of its own, with no engine key behind it.
Pkey softwarePublic(EVP_PKEY* k) {
  // i2d_PUBKEY allocates der when it is passed null. d2i_PUBKEY advances the pointer it is given,
  // so it gets the copy p and der stays free-able. On a failed encoding the result is empty.
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(k, &der);
  const unsigned char* p = der;
  EVP_PKEY* pub = len > 0 ? d2i_PUBKEY(nullptr, &p, len) : nullptr;
  OPENSSL_free(der);
  return Pkey(pub);
}

// The first EVP_DigestSign call, with a null buffer, reports the largest length. The second may
// write fewer bytes, since ECDSA DER signatures vary in length, so the buffer is resized again.
// Any failure gives an empty result, which tests read as a refusal.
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

// True only when initialisation and verification both return 1; any error stays queued for the
// caller.
bool digestVerify(EVP_PKEY* k, const Bytes& msg, const Bytes& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, k) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The padding is set after the init call because the context must already have an operation to
// accept it. The 1024-byte buffer is shrunk to the length written, or to nothing on failure; with
// a 2048-bit key the ciphertext is 256 bytes.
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

// DER curve parameters for ecPair; the ECDH check below builds its software peer on
// NID_X9_62_prime256v1 and 32-byte secrets, so both must name the same curve.
const Bytes kP256 = vqtest::unhex("06082a8648ce3d030107");
const Bytes kMessage = {'t', 'o', 'k', 'e', 'n', ' ', 'k', 'e', 'y'};

// RSA and EC pairs, on each module.
class TokenRsaEc : public vqtest::ModuleTokenTest {};

TEST_P(TokenRsaEc, RsaSignsAndDecryptsOnTheToken) {
  const KeyPair kp = token->rsaPair(2048);
  ASSERT_NE(kp.first, 0u);
  Pkey key = wrap(*token, kp);
  ASSERT_TRUE(key) << vqtest::errorText(ERR_peek_last_error());
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  Pkey pub = softwarePublic(key.get());
  ASSERT_TRUE(pub);

  const Bytes sig = digestSign(key.get(), kMessage);
  // A 2048-bit modulus gives a 256-byte signature; the fixture reset the counts, so a nonzero sign
  // count shows the token did the signing.
  EXPECT_EQ(sig.size(), 256u) << vqtest::errorText(ERR_peek_last_error());
  EXPECT_GE(TestToken::counts().sign.load(), 1);
  EXPECT_TRUE(digestVerify(pub.get(), kMessage, sig));

  // PKCS#1 v1.5 unpads on the token, OAEP unpads in OpenSSL after a raw token decryption.
  for (int padding : {RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING}) {
    SCOPED_TRACE(padding);
    // Reset for each padding, so the decrypt count belongs to this round alone; the ciphertext
    // itself comes from the software public key.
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
  // The wrapped key's EC_KEY carries the token's public point. Software ECDH of the peer's private
  // key with that point gives the secret both sides must share.
  const EC_KEY* token_ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key.get()));
  ASSERT_EQ(ECDH_compute_key(expected, sizeof expected, EC_KEY_get0_public_key(token_ec), peer_ec, nullptr), 32);

  // Reset so that exactly one derive call is counted for the token's own derivation.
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
  // The original is freed before the copy is used, so the signature below shows the copy holds its
  // own key object.
  key.reset();
  const Bytes digest = randomBytes(32);
  ECDSA_SIG* sig = ECDSA_do_sign(digest.data(), 32, copy);
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(TestToken::counts().sign.load(), 1);
  // Verified against the software public key, which was made before the original was freed.
  EXPECT_EQ(ECDSA_do_verify(digest.data(), 32, sig, const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(pub.get()))), 1);
  ECDSA_SIG_free(sig);
  EC_KEY_free(copy);
}

// The caller may free its session wrapper at once; the key keeps its own reference and
// never closes the caller's PKCS#11 session.
TEST_P(TokenRsaEc, KeyOutlivesTheCallersWrapper) {
  const KeyPair kp = token->rsaPair(1024);
  // Wrapped on the raw function list rather than the spy, so the session check below goes straight
  // to the module.
  vq_eng_p11_session s = vq_eng_p11_session_wrap(token->f, token->session, 0, nullptr);
  Pkey key(vq_eng_p11_key_pair_wrap(s, kp.first, kp.second));
  vq_eng_p11_session_free(s);
  ASSERT_TRUE(key);
  // A 1024-bit key gives a 128-byte signature, made after the caller's wrapper was freed.
  EXPECT_EQ(digestSign(key.get(), kMessage).size(), 128u);
  key.reset();
  CK_SESSION_INFO info;
  // The session still answers after the key is freed, which shows the key did not close it.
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
  // Both cases keep the real public handle and give 0 as the private handle; only EC is expected
  // to reach the token.
  for (const Case& c : {Case{"rsa", {0, rsa.second}, false}, Case{"ec", {0, ec.second}, true}}) {
    SCOPED_TRACE(c.name);
    Pkey key = wrap(*token, c.pair);
    ASSERT_TRUE(key);
    Pkey pub = softwarePublic(key.get());
    EXPECT_TRUE(pub);
    TestToken::counts().reset();
    // Cleared so that the scan below sees only this signature's errors.
    ERR_clear_error();
    EXPECT_TRUE(digestSign(key.get(), kMessage).empty());
    EXPECT_EQ(TestToken::counts().any.load() > 0, c.token_called);
    bool found_reason = false;
    // Drains the whole queue and looks only at the engine library's entries. Any matching entry
    // passes, since other libraries may queue entries around it.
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
  // The first handle is one no object was created under; a data object exists but cannot be read
  // as a key. Each failure must surface as its own mapped Cryptoki reason.
  for (const Case& c : {Case{"missing object", 0x7fff0001, ZQENG_R_PKCS11_OBJECT_HANDLE_INVALID},
                        Case{"data object", data, ZQENG_R_PKCS11_ATTRIBUTE_TYPE_INVALID}}) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    EXPECT_FALSE(wrap(*token, {0, c.handle}));
    EXPECT_EQ(newestError(), zqeng(c.reason));
  }
}

// Padding modes without a token mechanism are refused before any Cryptoki call.
TEST_P(TokenRsaEc, RsaPaddingWithoutMechanism) {
  Pkey key = wrap(*token, token->rsaPair(1024));
  ASSERT_TRUE(key);
  // Calls the engine key's table directly, bypassing EVP, so the padding values reach the engine
  // unchanged.
  zq_eng_key k = zq_eng_get0_rsa_key(static_cast<const RSA*>(EVP_PKEY_get0(key.get())));
  ASSERT_NE(k.instance, nullptr);
  const Bytes data = randomBytes(20);
  Bytes out(128);
  // Neither padding has a Cryptoki mechanism, so sign and decrypt must both fail in the engine;
  // the zero call count covers both calls.
  for (int padding : {2 /* the former SSLv23 padding */, RSA_X931_PADDING}) {
    SCOPED_TRACE(padding);
    zq_eng_rsa_padding record = {padding, nullptr, nullptr};
    size_t len = out.size();
    TestToken::counts().reset();
    ERR_clear_error();
    EXPECT_EQ(k.vtable->sign(&k, data.data(), data.size(), out.data(), &len, &record), 0);
    EXPECT_EQ(newestError(), zqeng(ZQENG_R_PKCS11_MECHANISM_INVALID));
    len = out.size();
    // Decrypts in place over 128 bytes, the modulus size of a 1024-bit key.
    EXPECT_EQ(static_cast<const zq_eng_rsa_key_vtable*>(k.vtable)->decrypt(&k, out.data(), &len, out.data(), 128,
                                                                            &record),
              0);
    EXPECT_EQ(newestError(), zqeng(ZQENG_R_PKCS11_MECHANISM_INVALID));
    EXPECT_EQ(TestToken::counts().any.load(), 0);
  }
}

// Runs each test on both modules under the names "SoftHsm" and "SoftToken"; the fixture skips a
// module whose token did not start.
INSTANTIATE_TEST_SUITE_P(Modules, TokenRsaEc, ::testing::Values(Module::softhsm, Module::softtoken),
                         moduleName);

// GOST pairs on the software token.
struct GostCase {
  const char* name;
  // The Cryptoki mechanism used to generate the pair; the 512-bit cases use the vendor-defined
  // one.
  CK_MECHANISM_TYPE generation;
  const char* paramset_der;
  const char* hash_der;
  // The NID the wrapped key must report; it also picks the 512-bit digest and signature sizes.
  int nid;
  // Passed as the curve to vq_crypt_ec_key_create when the software peer is built.
  int curve_id;
};

const GostCase kGostCases[] = {
    {"gost2001_cryptopro_a", CKM_GOSTR3410_KEY_PAIR_GEN, "06072a850302022301", "06072a850302021e01",
     NID_id_GostR3410_2001, 43},
    {"gost2012_256_tc26_a", CKM_GOSTR3410_KEY_PAIR_GEN, "06092a8503070102010101", "06082a85030701010202",
     NID_id_GostR3410_2012_256, 42},
    {"gost2012_256_cryptopro_b", CKM_GOSTR3410_KEY_PAIR_GEN, "06072a850302022302", "06082a85030701010202",
     NID_id_GostR3410_2012_256, 44},
    {"gost2012_512_tc26_a", CKM_VQ_GOSTR3410_512_KEY_PAIR_GEN, "06092a8503070102010201", "06082a85030701010203",
     NID_id_GostR3410_2012_512, 74},
    {"gost2012_512_tc26_c", CKM_VQ_GOSTR3410_512_KEY_PAIR_GEN, "06092a8503070102010203", "06082a85030701010203",
     NID_id_GostR3410_2012_512, 76},
};

// Reaches the engine key through the EC_KEY that every GOST key here is wrapped as.
zq_eng_key engineKey(EVP_PKEY* k) { return zq_eng_get0_ec_key(static_cast<const EC_KEY*>(EVP_PKEY_get0(k))); }

const zq_eng_gost_ec_key_vtable* gostTable(const zq_eng_key& k) {
  // The cast holds only for GOST keys, whose table adds the VKO and KEG derivations.
  return static_cast<const zq_eng_gost_ec_key_vtable*>(k.vtable);
}

Bytes publicBytes(EVP_PKEY* k) {
  // Shrunk to the length written, so two keys compare equal byte for byte.
  Bytes out(kGostPublicKeyMaxLen);
  size_t len = out.size();
  EXPECT_EQ(zq_eng_public_key_to_buf(static_cast<const EC_KEY*>(EVP_PKEY_get0(k)), out.data(), &len), 1);
  out.resize(len);
  return out;
}

// A software peer key pair of the primitives on a curve.
struct SoftPeer {
  vq_crypt_ec_key* key = nullptr;
  Bytes pub;
  explicit SoftPeer(int curve_id) {
    EXPECT_EQ(vq_crypt_ec_key_create(zq_eng_get0_crypt(), VQ_CRYPT_EC_ALG_GOST3410, curve_id, &key), 0);
    EXPECT_EQ(vq_crypt_ec_generate_key_pair(key), 0);
    // 128 bytes is the room given; the vector is then cut to the length the primitive reports.
    size_t len = 128;
    pub.resize(len);
    EXPECT_EQ(vq_crypt_ec_get_public_key(key, pub.data(), &len), 0);
    pub.resize(len);
  }
  ~SoftPeer() { vq_crypt_ec_key_destroy(key); }
};

// Copies raw bytes into the record's fixed arrays, so callers keep within their sizes; the longest
// UKM passed here is 32 bytes.
zq_eng_gost_derive_record derivationRecord(const Bytes& peer, const Bytes& ukm) {
  zq_eng_gost_derive_record r{};
  memcpy(r.peer_key, peer.data(), peer.size());
  r.peer_key_len = peer.size();
  memcpy(r.ukm, ukm.data(), ukm.size());
  r.ukm_len = ukm.size();
  return r;
}

// KEG as the software keys compute it, from the peer's side.
Bytes softwareKeg(const SoftPeer& peer, const Bytes& token_pub, const Bytes& ukm, bool is512) {
  // Takes the first 16 UKM bytes in reverse order: with a 32-byte UKM, rbegin()+16 points at byte
  // 15, so the result is bytes 15 down to 0.
  Bytes reversed(ukm.rbegin() + static_cast<long>(ukm.size() - 16), ukm.rend());
  Bytes out(64);
  // 512-bit keys get the 64-byte VKO output as the KEG result; 256-bit keys go on to the tree KDF
  // below.
  size_t len = is512 ? 64 : 32;
  EXPECT_EQ(vq_crypt_vko(is512 ? 2 : 1, peer.key, token_pub.data(), token_pub.size(), reversed.data(), 16,
                         out.data(), &len),
            0);
  if (is512) return out;
  // The label and its zero byte, followed by UKM bytes 16 to 23 as the seed, make 17 bytes of KDF
  // input.
  Bytes data = {'k', 'd', 'f', ' ', 't', 'r', 'e', 'e', 0};
  data.insert(data.end(), ukm.begin() + 16, ukm.begin() + 24);
  Bytes k(out.begin(), out.begin() + 32);
  // Keyed by the first 32 bytes of the VKO output; it overwrites out, whose 64 bytes are what the
  // test compares.
  EXPECT_EQ(vq_crypt_kdf_tree_gostr3411_2012_256(zq_eng_get0_crypt(), k.data(), 32, data.data(), data.size(), 1, 64,
                                                 0, 64, out.data()),
            0);
  return out;
}

// The Debian GOST engine, in a child process, verifies a signature of a digest with the
// public key as we encode it.
bool debianVerifies(EVP_PKEY* key, const Bytes& digest, const Bytes& sig) {
  vqtest::TempDir dir;
  unsigned char* der = nullptr;
  // Writes the key, the digest and the signature to files, because the child OpenSSL reads its
  // inputs from paths.
  const int der_len = i2d_PUBKEY(key, &der);
  if (der_len <= 0) return false;
  dir.write("pub.der", Bytes(der, der + der_len));
  OPENSSL_free(der);
  dir.write("digest", digest);
  dir.write("sig", sig);
  const vqtest::ProcResult r =
      vqtest::GostOracle::openssl({"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", dir.file("pub.der"),
                                   "-in", dir.file("digest"), "-sigfile", dir.file("sig")});
  // Logs the child's stderr as a non-fatal failure, so the caller's EXPECT_TRUE also fails with
  // the reason attached.
  if (!r.ok()) {
    ADD_FAILURE() << r.err;
  }
  return r.ok();
}

class TokenGost : public ::testing::TestWithParam<GostCase> {
 protected:
  // Each parameter generates a fresh pair. Counts and errors are cleared after wrapping, so every
  // test starts from zero token calls.
  void SetUp() override {
    if (!g_softtoken) {
      GTEST_SKIP() << g_softtoken_error;
    }
    g_softtoken->activateSpy();
    pair = g_softtoken->gostPair(GetParam().generation, vqtest::unhex(GetParam().paramset_der),
                                 vqtest::unhex(GetParam().hash_der));
    ASSERT_NE(pair.first, 0u);
    key = wrap(*g_softtoken, pair);
    ASSERT_TRUE(key) << vqtest::errorText(ERR_peek_last_error());
    TestToken::counts().reset();
    ERR_clear_error();
  }
  // Digest size in bytes; signatures are twice this, so 64 or 128 bytes.
  size_t size() const { return GetParam().nid == NID_id_GostR3410_2012_512 ? 64 : 32; }
  KeyPair pair;
  Pkey key;
};

// A token signature passes through unchanged: the engine's software verification and the
// Debian GOST engine both accept it.
TEST_P(TokenGost, SignsOnTheTokenAndVerifiesElsewhere) {
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), GetParam().nid);
  zq_eng_key k = engineKey(key.get());
  ASSERT_NE(k.instance, nullptr);
  const Bytes digest = randomBytes(size());
  Bytes sig(2 * size());
  size_t len = sig.size();
  // A null padding record, as GOST signing takes none.
  ASSERT_EQ(k.vtable->sign(&k, digest.data(), digest.size(), sig.data(), &len, nullptr), 1)
      << vqtest::errorText(ERR_peek_last_error());
  ASSERT_EQ(len, 2 * size());
  EXPECT_EQ(TestToken::counts().sign.load(), 1);
  EXPECT_EQ(k.vtable->verify(&k, digest.data(), digest.size(), sig.data(), len), 1);
  Bytes wrong = sig;
  // Flipping one bit must fail verification with 0 and, as checked next, with nothing left queued.
  wrong[3] ^= 0x10;
  EXPECT_EQ(k.vtable->verify(&k, digest.data(), digest.size(), wrong.data(), len), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);

  // Skipped only after the local checks, so their results still count when the Debian engine is
  // missing.
  if (!vqtest::GostOracle::available()) {

    GTEST_SKIP() << "the Debian GOST engine is not installed";

  }
  EXPECT_TRUE(debianVerifies(key.get(), digest, sig));
}

// The same through EVP, once the engine offers the GOST key methods.
TEST_P(TokenGost, SignsThroughEvp) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  // A null context means no key method is offered for this type, which is a skip rather than a
  // failure.
  if (!ctx) {
    GTEST_SKIP() << "the engine offers no key method for this key type";
  }
  const Bytes digest = randomBytes(size());
  Bytes sig(2 * size());
  size_t len = sig.size();
  ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()), 1)
      << vqtest::errorText(ERR_peek_last_error());
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(TestToken::counts().sign.load(), 1);
  // A fresh context for verification, since the first one was initialised for signing and then
  // freed.
  ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  EXPECT_EQ(EVP_PKEY_verify_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx, sig.data(), len, digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  if (vqtest::GostOracle::available()) {
    EXPECT_TRUE(debianVerifies(key.get(), digest, sig));
  }
}

// Token VKO and KEG equal what the peer computes in software with its own private key.
TEST_P(TokenGost, DerivationsEqualTheSoftwareOnes) {
  zq_eng_key k = engineKey(key.get());
  const Bytes token_pub = publicBytes(key.get());
  SoftPeer peer(GetParam().curve_id);
  // GOST 2001 keys select the other VKO mode and refuse KEG.
  const bool gost2012 = GetParam().nid != NID_id_GostR3410_2001;

  const Bytes ukm = randomBytes(8);
  zq_eng_gost_derive_record record = derivationRecord(peer.pub, ukm);
  Bytes kek(32);
  ASSERT_EQ(gostTable(k)->derive_vko(&k, &record, kek.data(), kek.size()), 1)
      << vqtest::errorText(ERR_peek_last_error());
  Bytes expected(32);
  size_t len = expected.size();
  // The peer derives from its own private key and the token's public bytes with the same 8-byte
  // UKM; both sides must reach the same 32 bytes.
  ASSERT_EQ(vq_crypt_vko(gost2012 ? 1 : 0, peer.key, token_pub.data(), token_pub.size(), ukm.data(), 8,
                         expected.data(), &len),
            0);
  EXPECT_EQ(kek, expected);

  // KEG takes a 32-byte UKM: bytes 0 to 15 feed VKO and bytes 16 to 23 feed the KDF seed, as
  // softwareKeg shows.
  const Bytes keg_ukm = randomBytes(32);
  record = derivationRecord(peer.pub, keg_ukm);
  Bytes keg(64);
  ERR_clear_error();
  const int rc = gostTable(k)->derive_keg(&k, &record, keg.data(), keg.size());
  // A 2001 key must refuse KEG with WRONG_KEY; there is nothing further to compare.
  if (!gost2012) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(newestError(), zqeng(ZQENG_R_WRONG_KEY));
    return;
  }
  ASSERT_EQ(rc, 1) << vqtest::errorText(ERR_peek_last_error());
  EXPECT_EQ(keg, softwareKeg(peer, token_pub, keg_ukm, GetParam().nid == NID_id_GostR3410_2012_512));
  // One derive call for VKO and one for KEG, counted since the fixture's reset.
  EXPECT_EQ(TestToken::counts().derive.load(), 2);
}

TEST_P(TokenGost, VkoRefusesAUkmOtherThanEightBytes) {
  zq_eng_key k = engineKey(key.get());
  SoftPeer peer(GetParam().curve_id);
  // A 16-byte UKM, where VKO takes exactly 8, must be refused before any token call.
  zq_eng_gost_derive_record record = derivationRecord(peer.pub, randomBytes(16));
  Bytes kek(32);
  EXPECT_EQ(gostTable(k)->derive_vko(&k, &record, kek.data(), kek.size()), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_WRONG_UKM_LEN));
  EXPECT_EQ(TestToken::counts().any.load(), 0);
}

// A pair wrapped without its private key keeps its public half and refuses every
// private operation before reaching the token.
TEST_P(TokenGost, PublicHalfAlone) {
  // Private handle 0 with the same public handle as the fixture's pair.
  Pkey pub_only = wrap(*g_softtoken, {0, pair.second});
  ASSERT_TRUE(pub_only);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub_only.get()), GetParam().nid);
  EXPECT_EQ(publicBytes(pub_only.get()), publicBytes(key.get()));
  zq_eng_key k = engineKey(pub_only.get());
  const Bytes digest = randomBytes(size());
  Bytes out(128);
  size_t len = out.size();
  // The key's own public bytes serve as the peer, since the call is refused before any derivation.
  zq_eng_gost_derive_record record = derivationRecord(publicBytes(key.get()), randomBytes(8));
  TestToken::counts().reset();
  ERR_clear_error();
  EXPECT_EQ(k.vtable->sign(&k, digest.data(), digest.size(), out.data(), &len, nullptr), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_COULD_NOT_FIND_PRIVATE_KEY));
  EXPECT_EQ(gostTable(k)->derive_vko(&k, &record, out.data(), 32), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_COULD_NOT_FIND_PRIVATE_KEY));
  EXPECT_EQ(TestToken::counts().any.load(), 0);
}

// OpenSSL's EC hooks must not take a GOST key object for an ECDSA one: slots 7 and 8 of
// a GOST key are derive_vko and decrypt, not ECDH and clone.
TEST_P(TokenGost, EcHooksRefuseGostKeyObjects) {
  const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key.get()));
  // The copy hook must refuse GOST objects; a null copy with FUNCTION_NOT_PERMITTED shows it did.
  EXPECT_EQ(EC_KEY_dup(ec), nullptr);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_FUNCTION_NOT_PERMITTED));
  unsigned char secret[64];
  EXPECT_LE(ECDH_compute_key(secret, sizeof secret, EC_KEY_get0_public_key(ec), ec, nullptr), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_FUNCTION_NOT_PERMITTED));
  EXPECT_EQ(TestToken::counts().any.load(), 0);
  zq_eng_key k = engineKey(key.get());
  const Bytes digest = randomBytes(size());
  Bytes sig(2 * size());
  size_t len = sig.size();
  // The key still signs afterwards, so the refusals left it usable.
  EXPECT_EQ(k.vtable->sign(&k, digest.data(), digest.size(), sig.data(), &len, nullptr), 1);
}

// A size query, and a buffer that is too small, end the token's signing operation: the
// next signature goes through.
TEST_P(TokenGost, SizeQueryLeavesNoOperationActive) {
  zq_eng_key k = engineKey(key.get());
  const Bytes digest = randomBytes(size());
  Bytes sig(2 * size());
  size_t len = 0;
  // A size query with a null buffer must report the full length and succeed.
  EXPECT_EQ(k.vtable->sign(&k, digest.data(), digest.size(), nullptr, &len, nullptr), 1);
  EXPECT_EQ(len, 2 * size());
  len = 8;
  // Cryptoki keeps a signing operation active after a size query or CKR_BUFFER_TOO_SMALL; the
  // third call succeeds only if the engine ended that operation.
  EXPECT_EQ(k.vtable->sign(&k, digest.data(), digest.size(), sig.data(), &len, nullptr), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_PKCS11_BUFFER_TOO_SMALL));
  len = sig.size();
  EXPECT_EQ(k.vtable->sign(&k, digest.data(), digest.size(), sig.data(), &len, nullptr), 1)
      << vqtest::errorText(ERR_peek_last_error());
  EXPECT_EQ(k.vtable->verify(&k, digest.data(), digest.size(), sig.data(), len), 1);
}

// After invalidate the private operations name no token object and fail there; the
// public half keeps working.
TEST_P(TokenGost, InvalidatedKeyKeepsItsPublicHalf) {
  zq_eng_key k = engineKey(key.get());
  const Bytes digest = randomBytes(size());
  Bytes sig(2 * size());
  size_t len = sig.size();
  ASSERT_EQ(k.vtable->sign(&k, digest.data(), digest.size(), sig.data(), &len, nullptr), 1);
  // The key's private operations no longer name a token object after this.
  EXPECT_EQ(k.vtable->invalidate(&k), 1);
  TestToken::counts().reset();
  ERR_clear_error();
  size_t again = sig.size();
  Bytes other(2 * size());
  EXPECT_EQ(k.vtable->sign(&k, digest.data(), digest.size(), other.data(), &again, nullptr), 0);
  // The failure comes from the token rather than from an engine-side check, and its error is
  // queued under the engine's library.
  EXPECT_GT(TestToken::counts().any.load(), 0);
  EXPECT_EQ(newestError().lib, ERR_VQENG_library_code());
  // The signature made before invalidation still verifies through the public half.
  EXPECT_EQ(k.vtable->verify(&k, digest.data(), digest.size(), sig.data(), len), 1);
}

// Key objects and dealers refuse what does not fit them.
TEST_P(TokenGost, ObjectsAndDealersRefuseMismatches) {
  vq_eng_p11_session s = vq_eng_p11_session_wrap(&g_softtoken->spy, g_softtoken->session, 0, nullptr);
  zq_eng_p11_sess sess = zq_eng_p11_sess_from_session(s);
  zq_eng_p11_object priv = zq_eng_p11_gost_private_key_new(sess, pair.first);
  ASSERT_NE(priv.instance, nullptr);
  EXPECT_EQ(zq_eng_p11_key_table(&priv)->get_algorithm_nid(&priv), GetParam().nid);
  zq_eng_p11_rsa_dealer rsa = zq_eng_p11_rsa_dealer_new(sess);
  zq_eng_rsa_padding record = {RSA_PKCS1_PADDING, nullptr, nullptr};
  Bytes out(256);
  CK_ULONG len = out.size();
  TestToken::counts().reset();
  // An RSA dealer given a GOST key object must fail with WRONG_KEY before calling the token.
  EXPECT_EQ(rsa.vtable->sign(&rsa, &priv, out.data(), 32, out.data(), &len, &record), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_WRONG_KEY));
  EXPECT_EQ(TestToken::counts().any.load(), 0);
  // An RSA key object cannot be made of a GOST pair.
  ERR_clear_error();
  zq_eng_p11_object as_rsa = zq_eng_p11_rsa_public_key_new(sess, pair.second);
  EXPECT_EQ(as_rsa.instance, nullptr);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_PKCS11_ATTRIBUTE_TYPE_INVALID));
  // Releases the dealer and the key object that were built here, then the session wrapper.
  zq_eng_release(&rsa);
  zq_eng_release(&priv);
  vq_eng_p11_session_free(s);
}

TEST_P(TokenGost, Asn1MethodAnswersForTheKeyType) {
  // Bits, security bits and size follow the key type: 256 bits gives a 64-byte size, the signature
  // length.
  const int bits = GetParam().nid == NID_id_GostR3410_2012_512 ? 512 : 256;
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), bits);
  EXPECT_EQ(EVP_PKEY_get_security_bits(key.get()), bits);
  EXPECT_EQ(EVP_PKEY_get_size(key.get()), bits / 4);
  int md = 0;
  // A return of 2 marks the default digest as mandatory.
  EXPECT_EQ(EVP_PKEY_get_default_digest_nid(key.get(), &md), 2);
  EXPECT_EQ(md, GetParam().nid == NID_id_GostR3410_2001    ? NID_id_GostR3411_94
                : GetParam().nid == NID_id_GostR3410_2012_256 ? NID_id_GostR3411_2012_256
                                                              : NID_id_GostR3411_2012_512);
  Pkey other = wrap(*g_softtoken, {0, pair.second});
  // A public-only wrap of the same pair compares equal.
  EXPECT_EQ(EVP_PKEY_eq(key.get(), other.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(Keys, TokenGost, ::testing::ValuesIn(kGostCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A CKK_GOSTR3410 key names its algorithm by its hash parameters; the 512-bit hash is not
// one of them.
TEST(TokenGostEngine, KeyTypeAndHashParametersMustAgree) {
  if (!g_softtoken) {
    GTEST_SKIP() << g_softtoken_error;
  }
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = CKK_GOSTR3410;
  CK_BBOOL no = CK_FALSE;
  const Bytes paramset = vqtest::unhex("06092a8503070102010101");
  const Bytes hash512 = vqtest::unhex("06082a85030701010203");
  // A real pair with the 256-bit hash supplies a genuine public value to copy into the mismatched
  // object.
  const KeyPair real = g_softtoken->gostPair(CKM_GOSTR3410_KEY_PAIR_GEN, paramset, vqtest::unhex("06082a85030701010202"));
  Bytes value(64);
  CK_ATTRIBUTE read = {CKA_VALUE, value.data(), value.size()};
  ASSERT_EQ(g_softtoken->f->C_GetAttributeValue(g_softtoken->session, real.second, &read, 1), CKR_OK);
  // A session object (CKA_TOKEN false) that pairs a 256-bit parameter set with the 512-bit hash
  // parameters.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &no, 1},
                      {CKA_GOSTR3410_PARAMS, const_cast<uint8_t*>(paramset.data()), paramset.size()},
                      {CKA_GOSTR3411_PARAMS, const_cast<uint8_t*>(hash512.data()), hash512.size()},
                      {CKA_VALUE, value.data(), value.size()}};
  CK_OBJECT_HANDLE pub = 0;
  if (g_softtoken->f->C_CreateObject(g_softtoken->session, t, 6, &pub) != CKR_OK)
    GTEST_SKIP() << "the token refuses such an object";
  ERR_clear_error();
  EXPECT_FALSE(wrap(*g_softtoken, {0, pub}));
  // Removes the oldest entry, the unknown OID; the newest, checked next, is the unknown key type.
  const unsigned long newest = ERR_get_error_all(nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(ERR_GET_REASON(newest), ZQENG_R_UNKNOWN_OID);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_UNKNOWN_KEY_TYPE));
}

// One wrapped key used from several threads: the session lock keeps each thread's
// C_SignInit and C_Sign together.
TEST(TokenGostEngine, OneKeyFromSeveralThreads) {
  if (!g_softtoken) {
    GTEST_SKIP() << g_softtoken_error;
  }
  const GostCase& c = kGostCases[1];
  Pkey key = wrap(*g_softtoken,
                  g_softtoken->gostPair(c.generation, vqtest::unhex(c.paramset_der), vqtest::unhex(c.hash_der)));
  ASSERT_TRUE(key);
  zq_eng_key k = engineKey(key.get());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // Four threads with ten signatures each, so all 40 must sign and verify.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const Bytes digest = randomBytes(32);
        Bytes sig(64);
        size_t len = sig.size();
        if (k.vtable->sign(&k, digest.data(), 32, sig.data(), &len, nullptr) == 1 &&
            k.vtable->verify(&k, digest.data(), 32, sig.data(), len) == 1)
          ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

// Wrapping a GOST pair needs this engine to provide the key type's ASN.1 method.
TEST(TokenGostEngine, WrapNeedsTheEngineAsDefaultAsn1Method) {
  if (!g_softtoken) {
    GTEST_SKIP() << g_softtoken_error;
  }
  const GostCase& c = kGostCases[1];
  const KeyPair kp =
      g_softtoken->gostPair(c.generation, vqtest::unhex(c.paramset_der), vqtest::unhex(c.hash_der));
  ENGINE* e = vq_eng_get0_engine();
  // Removes the engine as the default ASN.1 method provider, so the next wrap must fail.
  ENGINE_unregister_pkey_asn1_meths(e);
  ERR_clear_error();
  Pkey key = wrap(*g_softtoken, kp);
  // The error is captured before restoring the engine, and the engine is restored before the
  // expectations, so later tests are not affected.
  const vqtest::QueuedError error = newestError();
  ASSERT_EQ(ENGINE_set_default_pkey_asn1_meths(e), 1);
  EXPECT_FALSE(key);
  EXPECT_EQ(error, zqeng(ZQENG_R_ENGINE_NOT_DEFAULT));
  // The same pair wraps once the engine is the default again.
  EXPECT_TRUE(wrap(*g_softtoken, kp));
}

// The token digester hashes on every attached session at final.
class TokenDigester : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_softtoken) {
      GTEST_SKIP() << g_softtoken_error;
    }
    g_softtoken->activateSpy();
    // Tampering is reset both here and in TearDown, so an assertion that stops a test midway
    // leaves no tamper mode for later tests.
    TestToken::digestTamper() = vqtest::DigestTamper::none;
    ERR_clear_error();
  }
  void TearDown() override { TestToken::digestTamper() = vqtest::DigestTamper::none; }

  // Attaches a session of the software token, through the spy or straight.
  static bool attach(zq_eng_digester* d, bool through_spy, CK_SESSION_HANDLE session = CK_INVALID_HANDLE) {
    if (session == CK_INVALID_HANDLE) session = g_softtoken->session;
    // Through the spy, calls are counted and can be tampered with; without it they go straight to
    // the module.
    vq_eng_p11_session s =
        vq_eng_p11_session_wrap(through_spy ? &g_softtoken->spy : g_softtoken->f, session, 0, nullptr);
    const int ok = static_cast<const zq_eng_hard_digester_vtable*>(d->vtable)
                       ->add1_p11_sess(d, zq_eng_p11_sess_from_session(s));
    // The caller's wrapper is freed as soon as the session is added.
    vq_eng_p11_session_free(s);
    return ok == 1;
  }
};

TEST_F(TokenDigester, AgreeingSessionsGiveTheReferenceDigest) {
  if (!vqtest::GostOracle::available()) {
    GTEST_SKIP() << "the Debian GOST engine is not installed";
  }
  struct Case {
    int nid;
    const char* md;
    size_t size;
  };
  const Bytes abc = {'a', 'b', 'c'};
  // Two tokens: the fixture's and another one of the module.
  const CK_SESSION_HANDLE other = g_softtoken->openSessionOnAnotherToken();
  ASSERT_NE(other, CK_INVALID_HANDLE);
  for (const Case& c : {Case{NID_id_GostR3411_2012_256, "md_gost12_256", 32},
                        Case{NID_id_GostR3411_2012_512, "md_gost12_512", 64}, Case{NID_id_GostR3411_94, "md_gost94", 32}}) {
    SCOPED_TRACE(c.md);
    zq_eng_digester d = zq_eng_hard_digester_new(c.nid);
    ASSERT_NE(d.instance, nullptr);
    // One session goes straight to the module and one through the spy, so the spy counts one
    // digest.
    ASSERT_TRUE(attach(&d, false, other));
    ASSERT_TRUE(attach(&d, true));
    ASSERT_EQ(d.vtable->update(&d, "a", 1), 1);
    // Cloned after "a"; the original and the copy each then get "bc", so both must hash "abc".
    zq_eng_digester copy = d.vtable->clone(&d);
    ASSERT_NE(copy.instance, nullptr);
    ASSERT_EQ(d.vtable->update(&d, "bc", 2), 1);
    ASSERT_EQ(copy.vtable->update(&copy, "bc", 2), 1);
    // Reset just before final: the count shows the hashing happens there.
    TestToken::counts().reset();
    Bytes out(c.size);
    EXPECT_EQ(d.vtable->final(&d, out.data(), out.size()), 1) << vqtest::errorText(ERR_peek_last_error());
    EXPECT_EQ(TestToken::counts().digest.load(), 1);  // one of the two sessions goes through the spy
    const Bytes reference = vqtest::GostOracle::digest(c.md, abc);
    EXPECT_EQ(out, reference);
    Bytes from_copy(c.size);
    EXPECT_EQ(copy.vtable->final(&copy, from_copy.data(), from_copy.size()), 1);
    EXPECT_EQ(from_copy, reference);
    zq_eng_release(&copy);
    zq_eng_release(&d);
  }
  g_softtoken->f->C_CloseSession(other);
}

// A failing final leaves no digest behind: the output is zeroed.
TEST_F(TokenDigester, FailuresLeaveNoDigest) {
  struct Case {
    const char* name;
    int sessions;  // the last one through the spy
    vqtest::DigestTamper tamper;
    int reason;
  };
  for (const Case& c : {Case{"no session", 0, vqtest::DigestTamper::none, ZQENG_R_SESSION_NOT_SET},
                        Case{"tokens disagree", 2, vqtest::DigestTamper::flip_byte, ZQENG_R_WRONG_DATA_FROM_TOKEN},
                        Case{"short token digest", 1, vqtest::DigestTamper::short_length, ZQENG_R_WRONG_DIGEST_LEN}}) {
    SCOPED_TRACE(c.name);
    zq_eng_digester d = zq_eng_hard_digester_new(NID_id_GostR3411_2012_256);
    ASSERT_NE(d.instance, nullptr);
    // Only the last session goes through the spy, so the tamper mode hits one session: with two
    // sessions their digests disagree, and with one the digest comes back short.
    for (int i = 0; i < c.sessions; ++i) ASSERT_TRUE(attach(&d, i == c.sessions - 1));
    ASSERT_EQ(d.vtable->update(&d, "abc", 3), 1);
    // Set after update, so only final sees the tampering.
    TestToken::digestTamper() = c.tamper;
    ERR_clear_error();
    // Filled with 0xAA so that zeroing by the failed final is visible.
    Bytes out(32, 0xAA);
    EXPECT_EQ(d.vtable->final(&d, out.data(), out.size()), 0);
    EXPECT_EQ(newestError(), zqeng(c.reason));
    EXPECT_EQ(out, Bytes(32, 0));
    TestToken::digestTamper() = vqtest::DigestTamper::none;
    zq_eng_release(&d);
  }
}

}  // namespace
