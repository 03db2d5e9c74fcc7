// The engine's public-key dispatch for RSA and EC keys: token keys sign with PSS and
// decrypt OAEP on the token with the digests the context names, software keys fall back
// to OpenSSL's own operations, and ordinary certificates, signatures and CMS keep working
// with the engine as the default for the RSA and EC key types. GOST token keys sign and
// derive through EVP_PKEY_sign and EVP_PKEY_derive.
//
// The engine is default for everything but random numbers, as in the plug-in. RSA and EC
// pairs run on SoftHSM2 and on the software token, whose own RSA and EC work uses
// OpenSSL's built-in methods and so stays its own with the engine default; GOST pairs run
// on the software token. RSA and EC contexts are made on the engine explicitly.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "random.h"
#include "engine_test.h"
#include "gost_keys_env.h"
#include "test_token.h"
#include "token_env.h"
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
using vqtest::Pkey;
using vqtest::PkeyCtx;
using vqtest::TestToken;
using vqtest::wrap;

// gtest takes ownership of the environment. The const pointer exists only so that registration
// happens during static initialisation, before any test runs.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new vqtest::TokenEnvironment);

// The context is tied to the engine by name rather than found through the default lookup, so the
// engine's RSA and EC methods handle the operation even when other code would pick something else.
PkeyCtx engineContext(EVP_PKEY* k) {
  return PkeyCtx(EVP_PKEY_CTX_new(k, vq_eng_get0_engine()));
}

// The public half as a provider key of OpenSSL's own, for independent checks.
Pkey providerPublic(EVP_PKEY* k) {
  // The key is exported as DER and read back under the "provider=default" property query. Checks
  // made with the result therefore never touch the engine.
  const Bytes der = vqtest::publicDer(k);
  const unsigned char* p = der.data();
  // d2i advances the pointer it is given, which is why a copy of der.data() is passed instead of
  // the vector's own pointer.
  return Pkey(d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(der.size()), nullptr, "provider=default"));
}

Bytes sha256(const Bytes& data) {
  // The buffer is sized to SHA-256's 32-byte output. The length EVP_Digest writes is not compared
  // against it.
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// RSA and EC pairs, on each module.
class TokenDispatch : public vqtest::ModuleTokenTest {};

// -1 is the digest size, -2 the largest salt the key allows; the token must have used
// exactly that salt, which a verification with a fixed salt length shows.
TEST_P(TokenDispatch, RsaPssSignsOnTheTokenWithTheSaltLengthAsked) {
  // A 2048-bit modulus gives 256-byte signatures. That fixes the buffer size and the largest salt:
  // 256 - 32 - 2 = 222 bytes with SHA-256.
  Pkey key = wrap(*token, token->rsaPair(2048));
  ASSERT_TRUE(key) << vqtest::errorText(ERR_peek_last_error());
  Pkey pub = providerPublic(key.get());
  ASSERT_TRUE(pub);
  const Bytes digest = sha256(vqtest::bytes("pss"));
  const struct {
    int saltlen;
    int used;
  } cases[] = {{RSA_PSS_SALTLEN_DIGEST, 32}, {RSA_PSS_SALTLEN_AUTO, 256 - 32 - 2}, {20, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saltlen);
    // The counters are reset for each case, so a sign count of exactly 1 shows that this one
    // signature, and nothing else, went to the token.
    TestToken::counts().reset();
    PkeyCtx ctx = engineContext(key.get());
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), c.saltlen), 1);
    Bytes sig(256);
    size_t len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1)
        << vqtest::errorText(ERR_peek_last_error());
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(TestToken::counts().sign.load(), 1);

    // Each signature is checked with its true salt length and with one wrong length: 20 when the
    // true one is 32, otherwise 32. For the row with salt 20, for example, the check with 20 must
    // pass and the check with 32 must fail.
    for (int check : {c.used, c.used == 32 ? 20 : 32}) {
      // Verification uses the provider copy of the public key, so a wrong salt on the token shows
      // up as a failure from OpenSSL's own PSS code.
      PkeyCtx v(EVP_PKEY_CTX_new_from_pkey(nullptr, pub.get(), nullptr));
      ASSERT_EQ(EVP_PKEY_verify_init(v.get()), 1);
      ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(v.get(), RSA_PKCS1_PSS_PADDING), 1);
      ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(v.get(), EVP_sha256()), 1);
      ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(v.get(), check), 1);
      EXPECT_EQ(EVP_PKEY_verify(v.get(), sig.data(), len, digest.data(), digest.size()) == 1, check == c.used)
          << "checked with salt length " << check;
    }
  }
}

TEST_P(TokenDispatch, RsaRefusals) {
  // A 1024-bit key produces 128-byte signatures, which matches the buffer below.
  Pkey key = wrap(*token, token->rsaPair(1024));
  ASSERT_TRUE(key);
  const Bytes digest = sha256(vqtest::bytes("x"));
  Bytes sig(128);
  size_t len = sig.size();
  {
    // -3 is no salt length the token can be told.
    PkeyCtx ctx = engineContext(key.get());
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
    // OpenSSL accepts this value at set time. The refusal is only expected when the sign call
    // reaches the engine.
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), -3), 1);
    EXPECT_NE(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
  }
  {
    PkeyCtx ctx = engineContext(key.get());
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_X931_PADDING), 1);
    // The queue is cleared so that newestError reports this sign call and nothing left over from
    // the setup above.
    ERR_clear_error();
    // Only 20 bytes of the digest are passed, but X9.31 padding is refused before the length
    // matters.
    EXPECT_NE(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), 20), 1);
    EXPECT_EQ(vqtest::newestError(), vqtest::zqeng(ERR_R_UNSUPPORTED));
  }
  {
    PkeyCtx ctx = engineContext(key.get());
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    // The padding keeps its default. With a SHA-256 signature digest, the 20-byte input no longer
    // matches the 32-byte digest size and is refused for its length.
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
    ERR_clear_error();
    EXPECT_NE(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), 20), 1);
    EXPECT_EQ(vqtest::newestError(), vqtest::zqeng(ZQENG_R_WRONG_DIGEST_LEN));
  }
  // A sign count of zero shows that each of the three refusals happened before the token was asked
  // to sign.
  EXPECT_EQ(TestToken::counts().sign.load(), 0);
}

TEST_P(TokenDispatch, RsaOaepDecryptsOnTheTokenWithSha256) {
  Pkey key = wrap(*token, token->rsaPair(2048));
  ASSERT_TRUE(key);
  Pkey pub = providerPublic(key.get());
  // SHA-1 is included because it is the only OAEP digest SoftHSM2 accepts. The SHA-256 round is
  // expected to fail there.
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha1()}) {
    SCOPED_TRACE(EVP_MD_get0_name(md));
    const Bytes secret = randomBytes(32);
    // The encryption runs on the provider's public key, so only the decryption goes through the
    // engine.
    PkeyCtx enc(EVP_PKEY_CTX_new_from_pkey(nullptr, pub.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_PKCS1_OAEP_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(enc.get(), md), 1);
    Bytes cipher(256);
    size_t clen = cipher.size();
    ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), cipher.data(), &clen, secret.data(), secret.size()), 1);

    TestToken::counts().reset();
    PkeyCtx dec = engineContext(key.get());
    ASSERT_EQ(EVP_PKEY_decrypt_init(dec.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(dec.get(), RSA_PKCS1_OAEP_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(dec.get(), md), 1);
    Bytes plain(256);
    size_t plen = plain.size();
    // The result is held back so that the SoftHSM2 SHA-256 case can check the refusal before the
    // success path asserts.
    const int rc = EVP_PKEY_decrypt(dec.get(), plain.data(), &plen, cipher.data(), clen);
    if (GetParam() == Module::softhsm && md != EVP_sha1()) {
      // SoftHSM2 does OAEP with SHA-1 only; its refusal comes back as the engine's reason.
      EXPECT_NE(rc, 1);
      EXPECT_EQ(vqtest::newestError(), vqtest::zqeng(ZQENG_R_PKCS11_ARGUMENTS_BAD));
      continue;
    }
    ASSERT_EQ(rc, 1) << vqtest::errorText(ERR_peek_last_error());
    EXPECT_EQ(TestToken::counts().decrypt.load(), 1);
    // plen comes back as the recovered length, 32 here, so the 256-byte buffer is trimmed before
    // it is compared with the secret.
    plain.resize(plen);
    EXPECT_EQ(plain, secret);
  }
}

// ECDSA on the token: the dispatcher turns the token's signature into DER.
TEST_P(TokenDispatch, EcdsaSignsOnTheTokenInDer) {
  Pkey key = wrap(*token, token->ecPair(vqtest::unhex("06082a8648ce3d030107")));
  ASSERT_TRUE(key);
  Pkey pub = providerPublic(key.get());
  const Bytes digest = sha256(vqtest::bytes("ecdsa"));
  PkeyCtx ctx = engineContext(key.get());
  ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  size_t len = 0;
  // A call with no output buffer only asks for the size. The answer must be the key's maximum
  // signature size, because the DER length of an actual signature varies.
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), 1);
  EXPECT_EQ(len, static_cast<size_t>(EVP_PKEY_get_size(key.get())));
  Bytes sig(len);
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
  // The second call lowers len to the actual DER length, which can be shorter than the size
  // reported first.
  sig.resize(len);
  // One token signature is expected for the two calls above, so the size query must be answered
  // without signing on the token.
  EXPECT_EQ(TestToken::counts().sign.load(), 1);
  PkeyCtx v(EVP_PKEY_CTX_new_from_pkey(nullptr, pub.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_verify_init(v.get()), 1);
  EXPECT_EQ(EVP_PKEY_verify(v.get(), sig.data(), sig.size(), digest.data(), digest.size()), 1);
}

// GOST keys on the software token sign and derive through EVP; the derivation equals the
// software key's on the other side.
TEST(GostTokenDispatch, GostTokenKeysSignAndDerive) {
  // Without the software token this test cannot run. The skip message carries the reason the token
  // failed to load.
  if (!g_softtoken) GTEST_SKIP() << g_softtoken_error;
  g_softtoken->activateSpy();
  TestToken::counts().reset();
  // Each row holds the token key's mechanism, its parameter-set and hash OIDs in DER, the matching
  // software key type and parameter set for the peer, and the digest length that goes with the key
  // size.
  const struct {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    const char* paramset_der;
    const char* hash_der;
    const char* soft_type;
    const char* soft_paramset;
    size_t digest_len;
  } rows[] = {
      {"2012-256 A", CKM_GOSTR3410_KEY_PAIR_GEN, "06092a8503070102010101", "06082a85030701010202",
       "gost2012_256", "A", 32},
      {"2012-512 A", CKM_VQ_GOSTR3410_512_KEY_PAIR_GEN, "06092a8503070102010201", "06082a85030701010203",
       "gost2012_512", "A", 64},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const KeyPair kp =
        g_softtoken->gostPair(r.mechanism, vqtest::unhex(r.paramset_der), vqtest::unhex(r.hash_der));
    ASSERT_NE(kp.first, 0u);
    Pkey key = wrap(*g_softtoken, kp);
    ASSERT_TRUE(key) << vqtest::errorText(ERR_peek_last_error());
    // A random digest of the key's hash length works here, because EVP_PKEY_sign receives an
    // already computed digest.
    const Bytes digest = randomBytes(r.digest_len);
    TestToken::counts().reset();
    const Bytes sig = vqtest::pkeySign(key.get(), digest);
    // GOST signatures are two values of digest size, so the expected lengths are 64 bytes for
    // 2012-256 and 128 bytes for 2012-512.
    ASSERT_EQ(sig.size(), 2 * r.digest_len);
    EXPECT_EQ(TestToken::counts().sign.load(), 1);
    // The verifying key is rebuilt from the token key's public DER, so the check does not use the
    // token object itself.
    Pkey pub = vqtest::readPublicDer(vqtest::publicDer(key.get()));
    ASSERT_TRUE(pub);
    EXPECT_EQ(vqtest::pkeyVerify(pub.get(), digest, sig), 1);

    // The peer is a software key of the same type and parameter set, which the derivation needs to
    // agree on a curve.
    Pkey peer = vqtest::generateGost(r.soft_type, r.soft_paramset);
    ASSERT_TRUE(peer);
    for (int cipher : {NID_id_Gost28147_89, NID_kuznyechik_ctr}) {
      SCOPED_TRACE(cipher);
      // The UKM is 8 bytes for GOST 28147-89 and 32 bytes for Kuznyechik.
      const Bytes ukm = randomBytes(cipher == NID_id_Gost28147_89 ? 8 : 32);
      Bytes results[2];
      // Side 0 derives with the token key against the software peer. Side 1 derives with the peer
      // against the token key's public half. Both must reach the same secret.
      EVP_PKEY* sides[2][2] = {{key.get(), peer.get()}, {peer.get(), pub.get()}};
      for (int i = 0; i < 2; ++i) {
        // No engine is named here, so the default method for the key type is used. This is how the
        // token key reaches the engine.
        PkeyCtx ctx(EVP_PKEY_CTX_new(sides[i][0], nullptr));
        ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), sides[i][1]), 1);
        // EVP_PKEY_CTX_ctrl takes a non-const pointer for the UKM, which is why the const_cast is
        // needed.
        ASSERT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(ukm.size()),
                                    const_cast<uint8_t*>(ukm.data())),
                  1);
        ASSERT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_CIPHER, cipher, nullptr), 1);
        size_t len = 0;
        // The first call only reports the output size. The second fills the buffer that was
        // resized to that size.
        ASSERT_EQ(EVP_PKEY_derive(ctx.get(), nullptr, &len), 1);
        results[i].resize(len);
        ASSERT_EQ(EVP_PKEY_derive(ctx.get(), results[i].data(), &len), 1)
            << vqtest::errorText(ERR_peek_last_error());
      }
      // With GOST 28147-89 the result is 32 bytes; with Kuznyechik it is 64 bytes.
      EXPECT_EQ(results[0].size(), cipher == NID_id_Gost28147_89 ? 32u : 64u);
      // Comparing hex strings makes a mismatch readable in the failure output.
      EXPECT_EQ(vqtest::hex(results[0]), vqtest::hex(results[1]));
    }
  }
}

// Keys of OpenSSL's own through the engine's RSA and EC methods: certificates, plain
// signatures, PSS and CMS.

Pkey generate(int type, const char* curve) {
  // Only RSA gets a bit length and only EC gets a curve. If any step fails, k stays null and the
  // returned Pkey is empty.
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  EVP_PKEY* k = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
      (type != EVP_PKEY_RSA || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) == 1) &&
      (type != EVP_PKEY_EC || EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), OBJ_sn2nid(curve)) == 1))
    EVP_PKEY_keygen(ctx.get(), &k);
  return Pkey(k);
}

X509* selfSigned(EVP_PKEY* key) {
  X509* cert = X509_new();
  // The version is zero-based, so 2 makes an X.509 v3 certificate.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("dispatch"), -1,
                             -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // The certificate is valid from now for one hour.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // X509_sign returns the signature length, and 0 or less on failure. On failure the half-built
  // certificate is freed and null is returned.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// A certificate signed with the key, and a CMS SignedData over it that verifies.
void certificateAndCms(EVP_PKEY* key) {
  // For a token key, signing this certificate is the first of the two token signatures counted by
  // the token test.
  X509* cert = selfSigned(key);
  ASSERT_NE(cert, nullptr) << vqtest::errorText(ERR_peek_last_error());
  // The certificate is checked against its own public key, as a self-signed certificate must be.
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
  const std::string text = "signed content";
  BIO* data = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  // No extra certificates are added and the content stays attached. CMS_BINARY keeps the bytes
  // exactly as given, so the verified output can be compared with the input text.
  CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, data, CMS_BINARY);
  BIO_free(data);
  ASSERT_NE(cms, nullptr) << vqtest::errorText(ERR_peek_last_error());
  // The self-signed certificate is the store's only entry and serves as the trust anchor for
  // CMS_verify.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, cert);
  BIO* out = BIO_new(BIO_s_mem());
  // No separate certificates or detached content are passed. The signer certificate and the
  // content both come from the CMS structure, and the content is written to out.
  EXPECT_EQ(CMS_verify(cms, nullptr, store, nullptr, out, CMS_BINARY), 1)
      << vqtest::errorText(ERR_peek_last_error());
  char* got = nullptr;
  // The memory BIO's data is not null-terminated, so the returned length is used. The data must be
  // copied before BIO_free releases it.
  const long got_len = BIO_get_mem_data(out, &got);
  EXPECT_EQ(std::string(got, static_cast<size_t>(got_len)), text);
  BIO_free(out);
  X509_STORE_free(store);
  CMS_ContentInfo_free(cms);
  X509_free(cert);
}

TEST(SoftwareRsaEc, RsaAndEcCertificatesSignaturesAndCms) {
  for (const auto& [type, curve] : {std::pair<int, const char*>{EVP_PKEY_RSA, ""},
                                    {EVP_PKEY_EC, "prime256v1"},
                                    {EVP_PKEY_EC, "secp384r1"}}) {
    // The trace label is the key type number followed by the curve name, which is empty for RSA.
    SCOPED_TRACE(std::to_string(type) + curve);
    Pkey key = generate(type, curve);
    ASSERT_TRUE(key) << vqtest::errorText(ERR_peek_last_error());
    certificateAndCms(key.get());
  }
}

TEST(SoftwareRsaEc, SoftwareRsaPssFallsBackToOpenssl) {
  Pkey key = generate(EVP_PKEY_RSA, "");
  ASSERT_TRUE(key);
  const Bytes digest = sha256(vqtest::bytes("fallback"));
  // No engine is named, so the context gets the default RSA method. For a software key that method
  // is expected to hand the work back to OpenSSL.
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST), 1);
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), 1);
  Bytes sig(len);
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
  Pkey pub = providerPublic(key.get());
  PkeyCtx v(EVP_PKEY_CTX_new_from_pkey(nullptr, pub.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_verify_init(v.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(v.get(), RSA_PKCS1_PSS_PADDING), 1);
  // The verifier sets no salt length and relies on its default, so the signature is accepted
  // whatever salt length the signer used.
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(v.get(), EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_verify(v.get(), sig.data(), len, digest.data(), digest.size()), 1);
}

TEST_P(TokenDispatch, TokenRsaAndEcCertificatesAndCms) {
  Pkey rsa = wrap(*token, token->rsaPair(2048));
  Pkey ec = wrap(*token, token->ecPair(vqtest::unhex("06082a8648ce3d030107")));
  ASSERT_TRUE(rsa && ec);
  for (EVP_PKEY* key : {rsa.get(), ec.get()}) {
    SCOPED_TRACE(EVP_PKEY_get_base_id(key));
    TestToken::counts().reset();
    certificateAndCms(key);
    // Two token signatures are expected: one for the certificate and one for the CMS signer info.
    // Verification uses only the public key and must not sign.
    EXPECT_EQ(TestToken::counts().sign.load(), 2);
  }
}

// Every TokenDispatch test runs once on SoftHSM2 and once on the software token, named by
// moduleName.
INSTANTIATE_TEST_SUITE_P(Modules, TokenDispatch, ::testing::Values(Module::softhsm, Module::softtoken),
                         moduleName);

}  // namespace
