// Standard Cryptoki behaviour of the software token, checked by the same table of
// cases against SoftHSM2: RSA and EC keys with OpenSSL as the independent verifier,
// digests, object search, two-call attribute reads, size queries and login states.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "factory_pins.h"
#include "p11.h"

using namespace vqtest;

namespace {

// The soft token is logged in with the factory user PIN as it is; for SoftHSM2, SetUp initialises
// the token with these same two PINs, so every test can use one login helper.
const std::string kUserPin = kFactoryUserPin;
const std::string kSoPin = kFactorySoPin;

// Deleter that frees each EVP_PKEY held by a Pkey, such as the result of publicKeyOf, when the
// Pkey leaves scope, including on an early ASSERT return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Fixture run once per module name, "softtoken" or "softhsm"; each test starts from an initialised
// library and one read-write session on the first listed slot, and tests that need the user call
// login() themselves.
class Conformance : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Any parameter other than "softtoken" takes the SoftHSM2 path; a null module from softHsm()
    // skips the test instead of failing it.
    if (GetParam() == "softtoken") {
      m = &softToken();
      // Set before C_Initialize below, giving each test its own temporary state directory; checks
      // such as the search expecting exactly five matching data objects depend on starting from
      // it.
      setenv("VQPKCS11_STATE_DIR", dir.path().c_str(), 1);
    } else {
      P11Module* hsm = softHsm();
      if (!hsm) GTEST_SKIP() << "SoftHSM2 is not installed";
      m = hsm;
      std::string conf = dir.file("softhsm2.conf");
      // The SoftHSM2 configuration keeps its token files in the same temporary directory, with the
      // file object store and only errors logged.
      std::ofstream(conf) << "directories.tokendir = " << dir.path() << "\nobjectstore.backend = file\n"
                          << "log.level = ERROR\n";
      // Set in this process for the library, and also passed to softhsm2-util below in its
      // environment.
      setenv("SOFTHSM2_CONF", conf.c_str(), 1);
      // --free initialises a slot that has no token yet, with the label and both PINs; this must
      // succeed before the library is initialised, hence ASSERT rather than EXPECT.
      ProcResult r = runProcess({"softhsm2-util", "--init-token", "--free", "--label", "conformance", "--pin", kUserPin,
                      "--so-pin", kSoPin},
                     {}, {{"SOFTHSM2_CONF", conf}});
      ASSERT_TRUE(r.ok()) << r.err;
    }
    f = m->f;
    // initialized is set only after the C_Initialize check, and TearDown calls C_Finalize only
    // when it is set.
    P11_OK(initialize(f));
    initialized = true;
    std::vector<CK_SLOT_ID> slots = tokenSlots(f);
    ASSERT_FALSE(slots.empty());
    // This one slot is used for every session the tests open, including the second session in the
    // login test; an empty list fails setup.
    slot = slots[0];
    // Read-write, because tests create objects and generate keys; session objects made here go
    // away when C_Finalize closes the sessions in TearDown.
    P11_OK(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
  }

  void TearDown() override {
    if (initialized) f->C_Finalize(nullptr);
  }

  // Returns the code instead of checking it, so a test can also expect CKR_USER_ALREADY_LOGGED_IN
  // from a second call.
  CK_RV login() {
    return f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size());
  }

  // Session key pair (CKA_TOKEN false) with a 2048-bit modulus, so signatures and ciphertexts are
  // 256 bytes; the private half is private and sensitive, which the attribute test relies on, and
  // may both sign and decrypt.
  void rsaPair(CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv) {
    Tpl pt, vt;
    pt.flag(CKA_TOKEN, false).ulong(CKA_MODULUS_BITS, 2048).add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
    pt.flag(CKA_VERIFY, true).flag(CKA_ENCRYPT, true);
    vt.flag(CKA_TOKEN, false).flag(CKA_PRIVATE, true).flag(CKA_SENSITIVE, true).flag(CKA_SIGN, true);
    vt.flag(CKA_DECRYPT, true);
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    P11_OK(f->C_GenerateKeyPair(s, &mech, pt.data(), pt.size(), vt.data(), vt.size(), &pub, &priv));
  }

  // The EC counterpart of rsaPair: the curve comes as its CKA_EC_PARAMS encoding, and the private
  // key may derive as well as sign.
  void ecPair(const Bytes& curve, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv) {
    Tpl pt, vt;
    pt.flag(CKA_TOKEN, false).add(CKA_EC_PARAMS, curve).flag(CKA_VERIFY, true);
    vt.flag(CKA_TOKEN, false).flag(CKA_PRIVATE, true).flag(CKA_SENSITIVE, true).flag(CKA_SIGN, true);
    vt.flag(CKA_DERIVE, true);
    CK_MECHANISM mech = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    P11_OK(f->C_GenerateKeyPair(s, &mech, pt.data(), pt.size(), vt.data(), vt.size(), &pub, &priv));
  }

  // Creates a token data object tagged with CKA_APPLICATION "conformance", the tag the searches
  // match on; a failure is only recorded, so the caller gets handle 0 and the test goes on.
  CK_OBJECT_HANDLE dataObject(const std::string& label, const Bytes& value, bool isPrivate) {
    Tpl t;
    t.ulong(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).add(CKA_LABEL, label).add(CKA_APPLICATION, "conformance");
    t.flag(CKA_PRIVATE, isPrivate).add(CKA_VALUE, value);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ("CKR_OK", rvName(f->C_CreateObject(s, t.data(), t.size(), &h)));
    return h;
  }

  // Two-call signing: the first C_Sign with a null buffer only reports the length and keeps the
  // operation open, the second fills the buffer; the resize keeps the length the second call
  // reported, which may be below the first.
  Bytes sign(CK_MECHANISM& mech, CK_OBJECT_HANDLE key, const Bytes& data) {
    CK_ULONG len = 0;
    EXPECT_EQ("CKR_OK", rvName(f->C_SignInit(s, &mech, key)));
    EXPECT_EQ("CKR_OK", rvName(f->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &len)));
    Bytes sig(len);
    EXPECT_EQ("CKR_OK", rvName(f->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), &len)));
    sig.resize(len);
    return sig;
  }

  TempDir dir;
  P11Module* m = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  bool initialized = false;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE s = 0;
};

// One-shot SHA-256; the output vector is always the 32 bytes that EVP_sha256 writes.
Bytes sha256(const Bytes& in) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// Each RSA signature from the token is checked twice: by OpenSSL against the public key read from
// the token, and by the token's own C_Verify.
TEST_P(Conformance, RsaSignaturesVerifyInOpenssl) {
  P11_OK(login());
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  rsaPair(pub, priv);
  Pkey key(publicKeyOf(f, s, pub));
  ASSERT_TRUE(key);
  Bytes msg = bytes("message signed on the token");
  // SHA-256 for the hash and MGF1 and a 32-byte salt, mirrored on the OpenSSL side by the same
  // digest and salt length.
  CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
  struct Case {
    const char* name;
    CK_MECHANISM mech;
    int padding;
    bool hashFirst;  // the mechanism signs a hash computed outside
  } cases[] = {
      {"SHA256-RSA-PKCS", {CKM_SHA256_RSA_PKCS, nullptr, 0}, RSA_PKCS1_PADDING, false},
      {"RSA-PKCS-PSS", {CKM_RSA_PKCS_PSS, &pss, sizeof pss}, RSA_PKCS1_PSS_PADDING, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // CKM_RSA_PKCS_PSS signs a hash supplied by the caller, so it gets sha256(msg);
    // CKM_SHA256_RSA_PKCS hashes on the token and gets the message itself.
    Bytes input = c.hashFirst ? sha256(msg) : msg;
    Bytes sig = sign(c.mech, priv, input);
    // The 2048-bit modulus makes each signature 256 bytes for both paddings.
    ASSERT_EQ(256u, sig.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    ASSERT_EQ(1, EVP_PKEY_verify_init(ctx));
    EVP_PKEY_CTX_set_rsa_padding(ctx, c.padding);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    if (c.padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32);
    // OpenSSL verifies over the digest in both cases: with the signature digest set,
    // EVP_PKEY_verify takes the SHA-256 of the message, not the message.
    Bytes digest = sha256(msg);
    EXPECT_EQ(1, EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()));
    EVP_PKEY_CTX_free(ctx);
    // The token's own verification agrees, and refuses a changed signature.
    P11_OK(f->C_VerifyInit(s, &c.mech, pub));
    EXPECT_EQ("CKR_OK", rvName(f->C_Verify(s, input.data(), input.size(), sig.data(), sig.size())));
    // Flipping the low bit of byte 10 must turn the same C_Verify into CKR_SIGNATURE_INVALID;
    // C_VerifyInit is repeated because the previous C_Verify ended the operation.
    sig[10] ^= 1;
    P11_OK(f->C_VerifyInit(s, &c.mech, pub));
    EXPECT_EQ("CKR_SIGNATURE_INVALID", rvName(f->C_Verify(s, input.data(), input.size(), sig.data(), sig.size())));
  }
}

TEST_P(Conformance, RsaDecryptsWhatOpensslEncrypted) {
  P11_OK(login());
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  rsaPair(pub, priv);
  Pkey key(publicKeyOf(f, s, pub));
  // OAEP with SHA-1 for both the hash and MGF1 and no label, which matches what OpenSSL uses when
  // only the OAEP padding is set.
  CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
  struct Case {
    const char* name;
    CK_MECHANISM mech;
    int padding;
  } cases[] = {
      {"RSA-PKCS", {CKM_RSA_PKCS, nullptr, 0}, RSA_PKCS1_PADDING},
      {"RSA-PKCS-OAEP", {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}, RSA_PKCS1_OAEP_PADDING},
  };
  // 32 bytes, well under the plaintext limit of a 256-byte modulus for either padding.
  Bytes secret = bytes("a session key of 32 bytes.......");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    EVP_PKEY_CTX_set_rsa_padding(ctx, c.padding);
    // 256 bytes is the ciphertext size for the 2048-bit key; EVP_PKEY_encrypt writes the actual
    // length back into n.
    size_t n = 256;
    Bytes enc(n);
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, enc.data(), &n, secret.data(), secret.size()));
    EVP_PKEY_CTX_free(ctx);
    P11_OK(f->C_DecryptInit(s, &c.mech, priv));
    Bytes out(256);
    CK_ULONG len = out.size();
    P11_OK(f->C_Decrypt(s, enc.data(), enc.size(), out.data(), &len));
    out.resize(len);
    EXPECT_EQ(hex(secret), hex(out));
    // A damaged cryptogram is refused.
    enc[0] ^= 0x55;
    P11_OK(f->C_DecryptInit(s, &c.mech, priv));
    len = 256;
    out.resize(256);
    // Only a non-OK result is required, not a particular code; len and out are reset to 256 first
    // because the successful decryption shrank them to 32.
    EXPECT_NE(CKR_OK, f->C_Decrypt(s, enc.data(), enc.size(), out.data(), &len));
  }
}

TEST_P(Conformance, EcdsaSignaturesAreRawRsAndVerifyInOpenssl) {
  P11_OK(login());
  // Each curve pairs its CKA_EC_PARAMS encoding with the length of one signature half: 32 bytes
  // for P-256, 48 for P-384.
  for (const auto& [curve, half] : {std::pair{kP256Oid, 32u}, std::pair{kP384Oid, 48u}}) {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ecPair(curve, pub, priv);
    Pkey key(publicKeyOf(f, s, pub));
    ASSERT_TRUE(key);
    // CKM_ECDSA signs the given bytes as a hash, so the same 32-byte SHA-256 digest is used on
    // both curves.
    Bytes digest = sha256(bytes("ecdsa input"));
    CK_MECHANISM mech = {CKM_ECDSA, nullptr, 0};
    Bytes sig = sign(mech, priv, digest);
    // The token returns r and s as raw big-endian halves of equal length, 64 bytes on P-256 and 96
    // on P-384, not DER.
    ASSERT_EQ(2 * half, sig.size());
    ECDSA_SIG* es = ECDSA_SIG_new();
    // Each half becomes a BIGNUM and the pair is DER-encoded, the form EVP_PKEY_verify takes for
    // ECDSA; ECDSA_SIG_set0 hands both BIGNUMs to es, so freeing es frees them.
    ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), half, nullptr), BN_bin2bn(sig.data() + half, half, nullptr));
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    ASSERT_EQ(1, EVP_PKEY_verify_init(ctx));
    EXPECT_EQ(1, EVP_PKEY_verify(ctx, der, derLen, digest.data(), digest.size()));
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
  }
}

TEST_P(Conformance, Ecdh1DeriveEqualsOpensslDerivation) {
  P11_OK(login());
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ecPair(kP256Oid, pub, priv);
  Pkey tokenPub(publicKeyOf(f, s, pub));
  // The peer key is generated by OpenSSL on the same curve; its public point is read in two calls,
  // first for the length, then for the bytes.
  EVP_PKEY* peerRaw = EVP_EC_gen("prime256v1");
  Pkey peer(peerRaw);
  size_t plen = 0;
  EVP_PKEY_get_octet_string_param(peer.get(), "pub", nullptr, 0, &plen);
  Bytes point(plen);
  EVP_PKEY_get_octet_string_param(peer.get(), "pub", point.data(), plen, &plen);

  // CKD_NULL with no shared data applies no KDF, so the derived value is the plain ECDH secret
  // that OpenSSL computes below.
  CK_ECDH1_DERIVE_PARAMS params = {CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(point.size()), point.data()};
  CK_MECHANISM mech = {CKM_ECDH1_DERIVE, &params, sizeof params};
  Tpl t;
  // A 32-byte generic secret, the P-256 shared-secret length; non-sensitive and extractable so
  // that CKA_VALUE can be read back.
  t.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).flag(CKA_TOKEN, false);
  t.flag(CKA_SENSITIVE, false).flag(CKA_EXTRACTABLE, true).ulong(CKA_VALUE_LEN, 32);
  CK_OBJECT_HANDLE secret = 0;
  P11_OK(f->C_DeriveKey(s, &mech, priv, t.data(), t.size(), &secret));
  Bytes onToken = attr(f, s, secret, CKA_VALUE);

  // OpenSSL derives from the other side, the peer's private key with the token's public key; equal
  // bytes show both ends reach the same secret.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(peer.get(), nullptr);
  ASSERT_EQ(1, EVP_PKEY_derive_init(ctx));
  ASSERT_EQ(1, EVP_PKEY_derive_set_peer(ctx, tokenPub.get()));
  size_t n = 32;
  Bytes expected(n);
  ASSERT_EQ(1, EVP_PKEY_derive(ctx, expected.data(), &n));
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(hex(expected), hex(onToken));
}

// Every mechanism is checked on empty, 3-byte and 1000-byte inputs, once with C_Digest and once
// with two C_DigestUpdate calls and C_DigestFinal, against EVP_Digest.
TEST_P(Conformance, DigestsEqualOpensslSingleAndMultiPart) {
  struct Case {
    CK_MECHANISM_TYPE mech;
    const EVP_MD* md;
  } cases[] = {{CKM_MD5, EVP_md5()}, {CKM_SHA_1, EVP_sha1()}, {CKM_SHA256, EVP_sha256()},
               {CKM_SHA384, EVP_sha384()}, {CKM_SHA512, EVP_sha512()}};
  Bytes big(1000);
  // Byte i is the low eight bits of i*7, so i=40 gives 280, stored as 24.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  uint8_t none = 0;  // a valid pointer for the empty input: SoftHSM refuses null data
  for (const auto& c : cases) {
    for (const Bytes& in : {Bytes(), bytes("abc"), big}) {
      uint8_t* data = in.empty() ? &none : const_cast<uint8_t*>(in.data());
      SCOPED_TRACE(EVP_MD_get0_name(c.md) + std::string(" of ") + std::to_string(in.size()) + " bytes");
      Bytes expected(EVP_MD_get_size(c.md));
      EVP_Digest(in.data(), in.size(), expected.data(), nullptr, c.md, nullptr);
      CK_MECHANISM mech = {c.mech, nullptr, 0};
      P11_OK(f->C_DigestInit(s, &mech));
      // 64 bytes holds the largest output in the table, the SHA-512 digest.
      Bytes out(64);
      CK_ULONG len = out.size();
      P11_OK(f->C_Digest(s, data, in.size(), out.data(), &len));
      out.resize(len);
      EXPECT_EQ(hex(expected), hex(out));
      P11_OK(f->C_DigestInit(s, &mech));
      // Split point: 0 for the empty input (two empty updates), 1 for "abc" (updates of 1 and 2
      // bytes), 500 for the 1000-byte input.
      size_t half = in.size() / 2;
      P11_OK(f->C_DigestUpdate(s, data, half));
      P11_OK(f->C_DigestUpdate(s, data + half, in.size() - half));
      // The buffer is zeroed and len reset, so leftovers from the single-call result cannot make
      // the multi-part check pass.
      out.assign(64, 0);
      len = out.size();
      P11_OK(f->C_DigestFinal(s, out.data(), &len));
      out.resize(len);
      EXPECT_EQ(hex(expected), hex(out));
    }
  }
}

TEST_P(Conformance, ObjectSearchRunsInChunksUntilFinalised) {
  P11_OK(login());
  // Five matching objects in a fresh state directory; with room for 2 handles per call the search
  // must return 2, 2, 1 and a final 0 that ends the loop.
  for (int i = 0; i < 5; ++i) dataObject("conf-" + std::to_string(i), bytes("v"), false);
  Tpl t;
  t.ulong(CKA_CLASS, CKO_DATA).add(CKA_APPLICATION, "conformance");
  P11_OK(f->C_FindObjectsInit(s, t.data(), t.size()));
  // A second C_FindObjectsInit while the search is open is refused, and the open search still
  // returns all five objects afterwards.
  EXPECT_EQ("CKR_OPERATION_ACTIVE", rvName(f->C_FindObjectsInit(s, t.data(), t.size())));
  std::vector<CK_ULONG> chunks;
  CK_OBJECT_HANDLE h[2];
  CK_ULONG n = 0;
  do {
    P11_OK(f->C_FindObjects(s, h, 2, &n));
    chunks.push_back(n);
    // Returned handles must be nonzero; 0 is CK_INVALID_HANDLE.
    for (CK_ULONG i = 0; i < n; ++i) EXPECT_NE(0u, h[i]);
  } while (n > 0);
  EXPECT_EQ((std::vector<CK_ULONG>{2, 2, 1, 0}), chunks);
  P11_OK(f->C_FindObjectsFinal(s));
  // After C_FindObjectsFinal, both further calls report that no search is open.
  EXPECT_EQ("CKR_OPERATION_NOT_INITIALIZED", rvName(f->C_FindObjects(s, h, 2, &n)));
  EXPECT_EQ("CKR_OPERATION_NOT_INITIALIZED", rvName(f->C_FindObjectsFinal(s)));
  // A template that matches nothing yields an empty search.
  Tpl none;
  none.ulong(CKA_CLASS, CKO_DATA).add(CKA_LABEL, "no such label");
  EXPECT_TRUE(find(f, s, none).empty());
}

TEST_P(Conformance, TwoCallAttributeReads) {
  P11_OK(login());
  Bytes value = bytes("0123456789");
  CK_OBJECT_HANDLE obj = dataObject("attrs", value, false);
  CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
  // With a null pValue the call only reports the length, 10 bytes for this value.
  P11_OK(f->C_GetAttributeValue(s, obj, &a, 1));
  EXPECT_EQ(10u, a.ulValueLen);
  uint8_t small[4];
  a = {CKA_VALUE, small, sizeof small};
  // A 4-byte buffer cannot take 10 bytes: the call fails and sets the length to
  // CK_UNAVAILABLE_INFORMATION, not to the size needed.
  EXPECT_EQ("CKR_BUFFER_TOO_SMALL", rvName(f->C_GetAttributeValue(s, obj, &a, 1)));
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, a.ulValueLen);
  a = {CKA_MODULUS, nullptr, 0};
  // A data object has no CKA_MODULUS, so that attribute type is invalid for it.
  EXPECT_EQ("CKR_ATTRIBUTE_TYPE_INVALID", rvName(f->C_GetAttributeValue(s, obj, &a, 1)));
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, a.ulValueLen);
  // Several attributes at once: the valid one is still filled.
  uint8_t buf[16];
  CK_ATTRIBUTE two[] = {{CKA_MODULUS, nullptr, 0}, {CKA_VALUE, buf, sizeof buf}};
  EXPECT_EQ("CKR_ATTRIBUTE_TYPE_INVALID", rvName(f->C_GetAttributeValue(s, obj, two, 2)));
  // The second entry is still filled, 10 bytes in the 16-byte buffer, while the call as a whole
  // reports the invalid first entry.
  EXPECT_EQ(10u, two[1].ulValueLen);
  EXPECT_EQ(0, std::memcmp(buf, value.data(), 10));
  // The private exponent of a sensitive key never leaves the token.
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  rsaPair(pub, priv);
  a = {CKA_PRIVATE_EXPONENT, nullptr, 0};
  EXPECT_EQ("CKR_ATTRIBUTE_SENSITIVE", rvName(f->C_GetAttributeValue(s, priv, &a, 1)));
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, a.ulValueLen);
  // The public key's modulus stays readable: 256 bytes for the 2048-bit pair.
  EXPECT_EQ(256u, attr(f, s, pub, CKA_MODULUS).size());
}

TEST_P(Conformance, SizeQueriesKeepTheOperation) {
  P11_OK(login());
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ecPair(kP256Oid, pub, priv);
  CK_MECHANISM mech = {CKM_ECDSA, nullptr, 0};
  Bytes digest = sha256(bytes("x"));
  P11_OK(f->C_SignInit(s, &mech, priv));
  CK_ULONG len = 0;
  // A null buffer is a length query: 64 bytes, r and s of 32 each on P-256, and the operation
  // stays open for the next call.
  P11_OK(f->C_Sign(s, digest.data(), digest.size(), nullptr, &len));
  EXPECT_EQ(64u, len);
  Bytes sig(10);
  len = sig.size();
  // A 10-byte buffer also fails without ending the operation and reports the 64 needed, so the
  // resized buffer can complete the signature.
  EXPECT_EQ("CKR_BUFFER_TOO_SMALL", rvName(f->C_Sign(s, digest.data(), digest.size(), sig.data(), &len)));
  EXPECT_EQ(64u, len);
  sig.resize(len);
  P11_OK(f->C_Sign(s, digest.data(), digest.size(), sig.data(), &len));
  // The completed signature ended the operation.
  EXPECT_EQ("CKR_OPERATION_NOT_INITIALIZED", rvName(f->C_Sign(s, digest.data(), digest.size(), sig.data(), &len)));

  CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
  P11_OK(f->C_DigestInit(s, &sha));
  len = 0;
  // The same length query for C_Digest: 32 bytes for SHA-256, with the operation kept for the real
  // call.
  P11_OK(f->C_Digest(s, digest.data(), digest.size(), nullptr, &len));
  EXPECT_EQ(32u, len);
  Bytes out(len);
  P11_OK(f->C_Digest(s, digest.data(), digest.size(), out.data(), &len));
  // The input here is the earlier digest, so the expected value is SHA-256 of that digest.
  EXPECT_EQ(hex(sha256(digest)), hex(out));
}

TEST_P(Conformance, LoginStatesArePerTokenAcrossSessions) {
  // SoftHSM answers C_Logout without a login with CKR_OK; the standard (and the
  // host, which tolerates the code) expects CKR_USER_NOT_LOGGED_IN.
  const bool strictLogout = GetParam() == "softtoken";
  // The public data object is created before any login, in a read-write public session.
  dataObject("public-one", bytes("p"), false);
  if (strictLogout) {
    EXPECT_EQ("CKR_USER_NOT_LOGGED_IN", rvName(f->C_Logout(s)));
  }
  std::string wrong = "00000000";
  // A PIN other than the factory user PIN must be refused, leaving the session logged out for the
  // login that follows.
  EXPECT_EQ("CKR_PIN_INCORRECT",
            rvName(f->C_Login(s, CKU_USER, pin(wrong), wrong.size())));
  P11_OK(login());
  EXPECT_EQ("CKR_USER_ALREADY_LOGGED_IN", rvName(login()));
  dataObject("private-one", bytes("q"), true);
  CK_SESSION_HANDLE other = 0;
  // A read-only second session on the same slot shares the token's user login, so its state is
  // CKS_RO_USER_FUNCTIONS and logging in again from it is refused.
  P11_OK(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other));
  CK_SESSION_INFO info;
  P11_OK(f->C_GetSessionInfo(other, &info));
  EXPECT_EQ(CKS_RO_USER_FUNCTIONS, info.state);
  EXPECT_EQ("CKR_USER_ALREADY_LOGGED_IN", rvName(f->C_Login(other, CKU_USER, pin(kUserPin), kUserPin.size())));
  Tpl all;
  all.ulong(CKA_CLASS, CKO_DATA).add(CKA_APPLICATION, "conformance");
  // Through the other session both data objects are visible: the public one and the private one
  // created after login.
  EXPECT_EQ(2u, find(f, other, all).size());
  // Logging out through the other session logs out the token, so the first session drops back to
  // CKS_RW_PUBLIC_SESSION and finds only the public object.
  P11_OK(f->C_Logout(other));
  EXPECT_EQ(1u, find(f, s, all).size());  // private objects are hidden again
  P11_OK(f->C_GetSessionInfo(s, &info));
  EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
  if (strictLogout) {
    EXPECT_EQ("CKR_USER_NOT_LOGGED_IN", rvName(f->C_Logout(s)));
  }
}

// The parameter string becomes the test name suffix, for example
// Modules/Conformance.DigestsEqualOpensslSingleAndMultiPart/softhsm.
INSTANTIATE_TEST_SUITE_P(Modules, Conformance, ::testing::Values("softtoken", "softhsm"),
                         [](const auto& info) { return info.param; });

}  // namespace
