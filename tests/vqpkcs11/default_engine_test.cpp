// The software token inside a process whose default engine is ours for every method,
// loaded after the engine as the host and the plug-in load it: RSA and EC generation,
// signatures, decryption, ECDH, public keys and MD5/SHA digests keep working. Results
// are checked by the openssl command in a child process, which loads no engine.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "factory_pins.h"
#include "p11.h"
#include "vqengine/vqengine.h"

using namespace vqtest;

namespace {

// The factory user PIN; each test's SetUp logs in with it right after opening its session.
const std::string kUserPin = kFactoryUserPin;

// Global environment: gtest runs its SetUp once before all tests and its TearDown after them, so
// every test below runs with the engine installed as the default.
class EngineDefaultEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // OpenSSL is initialised without reading its configuration file before the engine is loaded.
    ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr), 1);
    ASSERT_EQ(vq_eng_load_engine(), 1);
    ENGINE* e = vq_eng_get0_engine();
    ASSERT_EQ(ENGINE_init(e), 1);
    // ENGINE_METHOD_ALL makes the engine the default for every method type it provides; only after
    // that is the token library loaded through softToken().
    ASSERT_EQ(ENGINE_set_default(e, ENGINE_METHOD_ALL), 1);
    softToken();  // loaded only now, as the programs load it
  }
  // Removes the engine's method registrations, releases the functional reference taken by
  // ENGINE_init, then unloads; the unload must report 1.
  void TearDown() override {
    ENGINE* e = vq_eng_get0_engine();
    ENGINE_unregister_pkey_asn1_meths(e);
    ENGINE_unregister_pkey_meths(e);
    ENGINE_unregister_digests(e);
    ENGINE_unregister_ciphers(e);
    ENGINE_finish(e);
    EXPECT_EQ(vq_eng_unload_engine(), 1);
  }
};

// Registered during static initialisation, so the environment exists before gtest runs any test;
// gtest takes ownership of the new object.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new EngineDefaultEnvironment);

// DER by hand: this process has no OpenSSL key type free of the engine to encode with.
Bytes tlv(uint8_t tag, const Bytes& body) {
  // Tag, length, body. Lengths below 0x80 take one byte (5 gives 0x05); longer ones use the long
  // form, for example 300 gives 0x82 0x01 0x2C.
  Bytes out{tag};
  size_t n = body.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    // Big-endian length bytes built from the low end: each byte is inserted at the front and n
    // shifted right by 8 until it is zero.
    for (; n; n >>= 8) len.insert(len.begin(), static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes derUnsigned(Bytes v) {
  while (!v.empty() && v[0] == 0) v.erase(v.begin());
  // DER INTEGER of an unsigned big-endian value: leading zeros are stripped, then one 0 byte is
  // prepended if the top bit is set or nothing is left, so {00 00 80} becomes {80} and then {00
  // 80}, and empty input encodes zero as {00}.
  if (v.empty() || (v[0] & 0x80)) v.insert(v.begin(), 0);
  return tlv(0x02, v);
}

// The SubjectPublicKeyInfo of a public key object, from its attributes alone.
Bytes spkiOf(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub) {
  // RSA keys encode modulus and exponent as a SEQUENCE of two INTEGERs; EC keys put the
  // CKA_EC_PARAMS bytes inside the algorithm SEQUENCE and use the raw point as the key.
  Bytes algorithm, key;
  if (attrUlong(f, s, pub, CKA_KEY_TYPE) == CKK_RSA) {
    algorithm = tlv(0x30, cat({unhex("06092a864886f70d010101"), unhex("0500")}));
    key = tlv(0x30, cat({derUnsigned(attr(f, s, pub, CKA_MODULUS)), derUnsigned(attr(f, s, pub, CKA_PUBLIC_EXPONENT))}));
  } else {
    algorithm = tlv(0x30, cat({unhex("06072a8648ce3d0201"), attr(f, s, pub, CKA_EC_PARAMS)}));
    Bytes point = attr(f, s, pub, CKA_EC_POINT);
    // CKA_EC_POINT holds the point wrapped in an OCTET STRING; the header skipped is 2 bytes for a
    // short-form length, as for a 65-byte P-256 point, or 3 when the length byte is 0x81, for
    // lengths 128 to 255.
    key.assign(point.begin() + (point[1] == 0x81 ? 3 : 2), point.end());  // inside the OCTET STRING
  }
  // The BIT STRING content starts with 0, the count of unused bits, followed by the key bytes.
  return tlv(0x30, cat({algorithm, tlv(0x03, cat({Bytes{0}, key}))}));
}

Bytes sha256(const Bytes& in) {
  // One-shot SHA256 into a buffer of SHA256_DIGEST_LENGTH bytes.
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(in.data(), in.size(), out.data());
  return out;
}

// r || s as the DER ECDSA-Sig-Value.
Bytes ecdsaDer(const Bytes& raw) {
  // Splits the raw signature at its midpoint, so 64 bytes give r from bytes 0 to 31 and s from 32
  // to 63, each a DER INTEGER inside one SEQUENCE.
  size_t half = raw.size() / 2;
  return tlv(0x30, cat({derUnsigned(Bytes(raw.begin(), raw.begin() + half)), derUnsigned(Bytes(raw.begin() + half, raw.end()))}));
}

// Each test gets a fresh C_Initialize, one read-write session on the first listed slot and a user
// login, all under the engine set up by the global environment.
class DefaultEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before C_Initialize, so each test's token uses that test's own temporary directory.
    setenv("VQPKCS11_STATE_DIR", dir.path().c_str(), 1);
    f = softToken().f;
    P11_OK(initialize(f));
    initialized = true;
    std::vector<CK_SLOT_ID> slots = tokenSlots(f);
    ASSERT_FALSE(slots.empty());
    P11_OK(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    P11_OK(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()));
  }
  void TearDown() override {
    if (initialized) f->C_Finalize(nullptr);
  }

  // The caller's public template carries the mechanism-specific attributes, modulus size or curve;
  // both halves become session objects, and the private key may derive for EC or decrypt
  // otherwise.
  void generate(CK_MECHANISM_TYPE mech, Tpl& pt, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv) {
    Tpl vt;
    vt.flag(CKA_TOKEN, false).flag(CKA_PRIVATE, true).flag(CKA_SENSITIVE, true).flag(CKA_SIGN, true);
    vt.flag(mech == CKM_EC_KEY_PAIR_GEN ? CKA_DERIVE : CKA_DECRYPT, true);
    pt.flag(CKA_TOKEN, false).flag(CKA_VERIFY, true);
    CK_MECHANISM m = {mech, nullptr, 0};
    P11_OK(f->C_GenerateKeyPair(s, &m, pt.data(), pt.size(), vt.data(), vt.size(), &pub, &priv));
  }

  // Single-call signing into a 1024-byte buffer, larger than any signature these tests produce; on
  // failure sig is emptied and the code returned for the test to compare.
  CK_RV sign(CK_MECHANISM& mech, CK_OBJECT_HANDLE key, const Bytes& data, Bytes& sig) {
    CK_RV rv = f->C_SignInit(s, &mech, key);
    if (rv != CKR_OK) return rv;
    sig.assign(1024, 0);
    CK_ULONG len = sig.size();
    rv = f->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), &len);
    sig.resize(rv == CKR_OK ? len : 0);
    return rv;
  }

  // Returns the C_VerifyInit failure if there is one, else C_Verify's code, so a test can expect
  // CKR_SIGNATURE_INVALID directly.
  CK_RV verify(CK_MECHANISM& mech, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& sig) {
    CK_RV rv = f->C_VerifyInit(s, &mech, key);
    return rv != CKR_OK ? rv
                        : f->C_Verify(s, const_cast<uint8_t*>(data.data()), data.size(),
                                      const_cast<uint8_t*>(sig.data()), sig.size());
  }

  // Encrypts or decrypts in one call into a 1024-byte buffer; out keeps only the bytes written,
  // and is empty on failure.
  CK_RV crypt(bool enc, CK_MECHANISM& mech, CK_OBJECT_HANDLE key, const Bytes& in, Bytes& out) {
    CK_RV rv = enc ? f->C_EncryptInit(s, &mech, key) : f->C_DecryptInit(s, &mech, key);
    if (rv != CKR_OK) return rv;
    out.assign(1024, 0);
    CK_ULONG len = out.size();
    uint8_t* p = const_cast<uint8_t*>(in.data());
    rv = enc ? f->C_Encrypt(s, p, in.size(), out.data(), &len) : f->C_Decrypt(s, p, in.size(), out.data(), &len);
    out.resize(rv == CKR_OK ? len : 0);
    return rv;
  }

  // `openssl pkeyutl` with the token's public key; `files` are written first.
  ProcResult pkeyutl(const Bytes& spki, std::vector<std::string> args,
                     const std::vector<std::pair<std::string, Bytes>>& files) {
    // The public key is always written to pub.der and passed with -pubin as DER; an argument
    // "@name" becomes the path of that file in the test directory, so "@sig" becomes
    // dir.file("sig").
    dir.write("pub.der", spki);
    for (const auto& [name, content] : files) dir.write(name, content);
    std::vector<std::string> argv = {"openssl", "pkeyutl", "-pubin", "-keyform", "DER", "-inkey", dir.file("pub.der")};
    for (std::string& a : args) argv.push_back(a.rfind("@", 0) == 0 ? dir.file(a.substr(1)) : a);
    // OPENSSL_CONF=/dev/null keeps the child from reading a configuration file.
    return runProcess(argv, {}, {{"OPENSSL_CONF", "/dev/null"}});
  }

  TempDir dir;
  CK_FUNCTION_LIST* f = nullptr;
  bool initialized = false;
  CK_SESSION_HANDLE s = 0;
};

// The engine, though default for every method, leaves software RSA keys to OpenSSL: keys
// made by a provider work in this process.
TEST_F(DefaultEngine, ProcessAcceptsProviderMadeRsaKeys) {
  // 0xC5 serves as both modulus and exponent: only the import through EVP_PKEY_fromdata, in a
  // library context of its own, is checked, and no operation uses the key.
  BIGNUM* n = BN_new();
  BN_set_word(n, 0xC5);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, n);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_LIB_CTX* own = OSSL_LIB_CTX_new();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(own, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_TRUE(ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_LIB_CTX_free(own);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
}

TEST_F(DefaultEngine, RsaSignaturesVerifyInOpenssl) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  Tpl pt;
  pt.ulong(CKA_MODULUS_BITS, 2048).add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}).flag(CKA_ENCRYPT, true);
  generate(CKM_RSA_PKCS_KEY_PAIR_GEN, pt, pub, priv);
  const Bytes spki = spkiOf(f, s, pub);
  const Bytes msg = bytes("signed on the token, under the engine");
  const Bytes digest = sha256(msg);
  Bytes raw(256, 0x5A);
  raw[0] = 0;  // below the modulus
  CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
  struct Case {
    const char* name;
    CK_MECHANISM mech;
    Bytes input;
    std::vector<std::string> opensslArgs;  // verifies the signature in @sig, or recovers its input
  } cases[] = {
      {"SHA256-RSA-PKCS", {CKM_SHA256_RSA_PKCS, nullptr, 0}, msg,
       {"-verify", "-in", "@in", "-sigfile", "@sig", "-pkeyopt", "digest:sha256"}},
      {"RSA-PKCS-PSS", {CKM_RSA_PKCS_PSS, &pss, sizeof pss}, digest,
       {"-verify", "-in", "@in", "-sigfile", "@sig", "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "digest:sha256",
        "-pkeyopt", "rsa_mgf1_md:sha256", "-pkeyopt", "rsa_pss_saltlen:32"}},
      {"RSA-PKCS", {CKM_RSA_PKCS, nullptr, 0}, msg, {"-verify", "-in", "@in", "-sigfile", "@sig"}},
      {"RSA-X-509", {CKM_RSA_X_509, nullptr, 0}, raw, {"-verifyrecover", "-in", "@sig", "-pkeyopt", "rsa_padding_mode:none"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes sig;
    P11_OK(sign(c.mech, priv, c.input, sig));
    ASSERT_EQ(256u, sig.size());
    // With digest:sha256, pkeyutl -verify takes the hash and not the message, so the
    // SHA256-RSA-PKCS case gives OpenSSL the digest; the other cases signed exactly c.input.
    const Bytes opensslInput = c.mech.mechanism == CKM_SHA256_RSA_PKCS ? digest : c.input;
    ProcResult r = pkeyutl(spki, c.opensslArgs, {{"in", opensslInput}, {"sig", sig}});
    EXPECT_TRUE(r.ok()) << r.err;
    // -verifyrecover prints the recovered input, which for RSA-X-509 must equal the 256 raw bytes
    // that were signed.
    if (c.opensslArgs[0] == "-verifyrecover") {
      EXPECT_EQ(hex(c.input), hex(r.out));
    }
    EXPECT_EQ("CKR_OK", rvName(verify(c.mech, pub, c.input, sig)));
    // Flipping the low bit of byte 100 must make the token's own verification fail.
    sig[100] ^= 1;
    EXPECT_EQ("CKR_SIGNATURE_INVALID", rvName(verify(c.mech, pub, c.input, sig)));
  }
}

TEST_F(DefaultEngine, RsaDecryptsWhatOpensslEncryptedAndItsOwnEncryption) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  Tpl pt;
  // 1024-bit key, so every ciphertext is 128 bytes; no public exponent is given in the template.
  pt.ulong(CKA_MODULUS_BITS, 1024).flag(CKA_ENCRYPT, true);
  generate(CKM_RSA_PKCS_KEY_PAIR_GEN, pt, pub, priv);
  const Bytes spki = spkiOf(f, s, pub);
  Bytes label = bytes("label");
  CK_RSA_PKCS_OAEP_PARAMS sha1 = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
  // Only the SHA-256 case has a label; OpenSSL receives the same label as hex through
  // rsa_oaep_label.
  CK_RSA_PKCS_OAEP_PARAMS sha256 = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label.data(), label.size()};
  struct Case {
    const char* name;
    CK_MECHANISM mech;
    std::vector<std::string> opensslArgs;
  } cases[] = {
      {"RSA-PKCS", {CKM_RSA_PKCS, nullptr, 0}, {}},
      {"RSA-PKCS-OAEP SHA-1", {CKM_RSA_PKCS_OAEP, &sha1, sizeof sha1}, {"-pkeyopt", "rsa_padding_mode:oaep"}},
      {"RSA-PKCS-OAEP SHA-256 with label",
       {CKM_RSA_PKCS_OAEP, &sha256, sizeof sha256},
       {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256",
        "-pkeyopt", "rsa_oaep_label:" + hex(label)}},
  };
  const Bytes secret = bytes("a session key of 32 bytes.......");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // OpenSSL encrypts the secret with the token's public key into the file out, which the token
    // then decrypts.
    std::vector<std::string> args = {"-encrypt", "-in", "@in", "-out", "@out"};
    args.insert(args.end(), c.opensslArgs.begin(), c.opensslArgs.end());
    ProcResult r = pkeyutl(spki, args, {{"in", secret}});
    ASSERT_TRUE(r.ok()) << r.err;
    Bytes out;
    P11_OK(crypt(false, c.mech, priv, dir.read("out"), out));
    EXPECT_EQ(hex(secret), hex(out));
    Bytes own;
    // The token's own encryption must also give a 128-byte ciphertext that its private key
    // decrypts back to the secret.
    P11_OK(crypt(true, c.mech, pub, secret, own));
    ASSERT_EQ(128u, own.size());
    P11_OK(crypt(false, c.mech, priv, own, out));
    EXPECT_EQ(hex(secret), hex(out));
  }
}

TEST_F(DefaultEngine, EcdsaSignaturesVerifyInOpenssl) {
  struct Case {
    const char* name;
    Bytes curve;
    size_t half;
  } cases[] = {{"P-256", kP256Oid, 32}, {"P-384", kP384Oid, 48}};
  const Bytes msg = bytes("ecdsa on the token, under the engine");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    Tpl pt;
    pt.add(CKA_EC_PARAMS, c.curve);
    generate(CKM_EC_KEY_PAIR_GEN, pt, pub, priv);
    // CKM_ECDSA_SHA256 hashes the message on the token, so OpenSSL, given no digest option,
    // verifies the DER signature over sha256(msg).
    CK_MECHANISM mech = {CKM_ECDSA_SHA256, nullptr, 0};
    Bytes sig;
    P11_OK(sign(mech, priv, msg, sig));
    // Raw r and s from the token: 64 bytes on P-256, 96 on P-384.
    ASSERT_EQ(2 * c.half, sig.size());
    ProcResult r = pkeyutl(spkiOf(f, s, pub), {"-verify", "-in", "@in", "-sigfile", "@sig"},
                           {{"in", sha256(msg)}, {"sig", ecdsaDer(sig)}});
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ("CKR_OK", rvName(verify(mech, pub, msg, sig)));
    // Flipping a bit in byte 3 alters r, and the token must then report CKR_SIGNATURE_INVALID.
    sig[3] ^= 1;
    EXPECT_EQ("CKR_SIGNATURE_INVALID", rvName(verify(mech, pub, msg, sig)));
  }
}

TEST_F(DefaultEngine, Ecdh1DeriveEqualsOpensslDerivation) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  Tpl pt;
  pt.add(CKA_EC_PARAMS, kP256Oid);
  generate(CKM_EC_KEY_PAIR_GEN, pt, pub, priv);
  // The token's public key in DER, for OpenSSL's -peerkey.
  dir.write("token.der", spkiOf(f, s, pub));
  const std::map<std::string, std::string> env = {{"OPENSSL_CONF", "/dev/null"}};
  // The peer key is made by the openssl command, outside this process and its engine.
  ProcResult r = runProcess({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                             dir.file("peer.pem")},
                            {}, env);
  ASSERT_TRUE(r.ok()) << r.err;
  ProcResult peer = runProcess({"openssl", "pkey", "-in", dir.file("peer.pem"), "-pubout", "-outform", "DER"}, {}, env);
  ASSERT_TRUE(peer.ok()) << peer.err;
  // The DER public key must hold at least the 65-byte uncompressed point taken from its end.
  ASSERT_GE(peer.out.size(), 65u);
  Bytes point(peer.out.end() - 65, peer.out.end());  // the uncompressed point ends the key info
  // The expected secret is derived by OpenSSL from the peer's private key and the token's public
  // key; stdout holds the raw bytes.
  ProcResult expected = runProcess({"openssl", "pkeyutl", "-derive", "-inkey", dir.file("peer.pem"), "-peerkey",
                                    dir.file("token.der"), "-peerform", "DER"},
                                   {}, env);
  ASSERT_TRUE(expected.ok()) << expected.err;

  // CKD_NULL with no shared data gives the plain shared secret, kept as a 32-byte extractable,
  // non-sensitive generic secret so that CKA_VALUE can be read.
  CK_ECDH1_DERIVE_PARAMS params = {CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(point.size()), point.data()};
  CK_MECHANISM mech = {CKM_ECDH1_DERIVE, &params, sizeof params};
  Tpl t;
  t.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).flag(CKA_TOKEN, false);
  t.flag(CKA_SENSITIVE, false).flag(CKA_EXTRACTABLE, true).ulong(CKA_VALUE_LEN, 32);
  CK_OBJECT_HANDLE secret = 0;
  P11_OK(f->C_DeriveKey(s, &mech, priv, t.data(), t.size(), &secret));
  EXPECT_EQ(hex(expected.out), hex(attr(f, s, secret, CKA_VALUE)));

  // A point off the curve is refused.
  point[40] ^= 1;
  // In the 65-byte uncompressed point, byte 0 is the format, bytes 1 to 32 x and 33 to 64 y, so
  // byte 40 changes y; the same derivation must now fail with CKR_MECHANISM_PARAM_INVALID.
  EXPECT_EQ("CKR_MECHANISM_PARAM_INVALID", rvName(f->C_DeriveKey(s, &mech, priv, t.data(), t.size(), &secret)));
}

// Published digests of "abc", in one call and in two parts.
TEST_F(DefaultEngine, DigestsOfAbc) {
  // Each mechanism is checked with C_Digest and then with updates of 1 and 2 bytes; a 64-byte
  // buffer fits the longest, SHA-512.
  struct Case {
    CK_MECHANISM_TYPE mech;
    const char* expected;
  } cases[] = {
      {CKM_MD5, "900150983cd24fb0d6963f7d28e17f72"},
      {CKM_SHA_1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {CKM_SHA224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {CKM_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {CKM_SHA384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {CKM_SHA512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
       "2a9ac94fa54ca49f"},
  };
  Bytes abc = bytes("abc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    CK_MECHANISM mech = {c.mech, nullptr, 0};
    Bytes out(64);
    CK_ULONG len = out.size();
    P11_OK(f->C_DigestInit(s, &mech));
    P11_OK(f->C_Digest(s, abc.data(), abc.size(), out.data(), &len));
    // Only the first len bytes are compared, since shorter digests leave the rest of the 64-byte
    // buffer unused.
    EXPECT_EQ(c.expected, hex(Bytes(out.begin(), out.begin() + len)));
    P11_OK(f->C_DigestInit(s, &mech));
    P11_OK(f->C_DigestUpdate(s, abc.data(), 1));
    P11_OK(f->C_DigestUpdate(s, abc.data() + 1, 2));
    // len is reset because C_DigestFinal reads it as the buffer size, and the earlier C_Digest
    // lowered it to the digest length.
    len = out.size();
    P11_OK(f->C_DigestFinal(s, out.data(), &len));
    EXPECT_EQ(c.expected, hex(Bytes(out.begin(), out.begin() + len)));
  }
}

}  // namespace
