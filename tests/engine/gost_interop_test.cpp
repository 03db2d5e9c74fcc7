// Software GOST keys against the Debian GOST engine in a child process: keys of every
// parameter set travel both ways as PKCS#8 and SubjectPublicKeyInfo with byte-equal
// encodings, signatures verify across, VKO agrees, and certificates it issues verify.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "gost_asn1.h"
#include "gost_keys_env.h"
#include "oracle.h"
#include "random.h"
#include "vectors.h"

namespace {

using vqtest::Bytes;
using vqtest::GostOracle;
using vqtest::Pkey;
using vqtest::PkeyCtx;
using vqtest::randomBytes;
using vqtest::TempDir;

// The variable exists only so the engine environment is registered during static initialisation,
// before any test of this binary runs; googletest takes ownership of it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new vqtest::EngineEnvironment);

// One parameter set as both engines name it; digest_len is the digest size in bytes, which is also
// the scalar length and half the signature length.
struct ParamSet {
  const char* algorithm;  // the genpkey name both engines use
  const char* ours;       // our "paramset" value
  const char* theirs;     // theirs, which names the TC26 256-bit sets apart
  int key_nid;
  int curve_nid;
  size_t digest_len;
};

// Twelve rows: indices 0 to 4 are gost2001, 5 to 8 gost2012_256 and 9 to 11 gost2012_512, and the
// tests below pick rows by these indices.
const ParamSet kParamSets[] = {
    {"gost2001", "A", "A", 811, 840, 32},        {"gost2001", "B", "B", 811, 841, 32},
    {"gost2001", "C", "C", 811, 842, 32},        {"gost2001", "XA", "XA", 811, 843, 32},
    {"gost2001", "XB", "XB", 811, 844, 32},      {"gost2012_256", "A", "TCA", 979, 1148, 32},
    {"gost2012_256", "B", "TCB", 979, 1184, 32}, {"gost2012_256", "C", "TCC", 979, 1185, 32},
    {"gost2012_256", "D", "TCD", 979, 1186, 32}, {"gost2012_512", "A", "A", 980, 998, 64},
    {"gost2012_512", "B", "B", 980, 999, 64},    {"gost2012_512", "C", "C", 980, 1149, 64},
};

// Trace label such as "gost2012_256 C", built from the algorithm and our parameter-set name.
std::string label(const ParamSet& p) {
  return std::string(p.algorithm) + " " + p.ours;
}

// Our SubjectPublicKeyInfo against theirs. On the two twisted Edwards curves we name the
// digest parameter set beside the curve and they do not; the rest must be equal.
void expectSamePublicKey(const Bytes& ours, const Bytes& theirs, int curve_nid) {
  // For every curve but the two special-cased ones, the two DER encodings must match byte for
  // byte.
  if (curve_nid != 1148 && curve_nid != 1149) {
    EXPECT_EQ(vqtest::hex(ours), vqtest::hex(theirs));
    return;
  }
  struct Parts {
    std::string algorithm, curve, digest, key;
  };
  // Breaks a SubjectPublicKeyInfo into algorithm nid, curve nid, digest nid and key bytes as
  // strings; a failed parse leaves them empty, which the curve checks below then reject.
  auto split = [](const Bytes& der) {
    Parts parts;
    const unsigned char* p = der.data();
    X509_PUBKEY* pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    const unsigned char* key = nullptr;
    int key_len = 0;
    X509_ALGOR* alg = nullptr;
    if (!pub || !X509_PUBKEY_get0_param(nullptr, &key, &key_len, &alg, pub)) return parts;
    const ASN1_OBJECT* oid = nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(&oid, &ptype, &pval, alg);
    parts.algorithm = std::to_string(OBJ_obj2nid(oid));
    parts.key = vqtest::hex(key, static_cast<size_t>(key_len));
    const auto* seq = static_cast<const ASN1_STRING*>(pval);
    const unsigned char* q = ASN1_STRING_get0_data(seq);
    GOST_KEY_PARAMS* params = d2i_GOST_KEY_PARAMS(nullptr, &q, ASN1_STRING_length(seq));
    if (params) {
      parts.curve = std::to_string(OBJ_obj2nid(params->key_params));
      // A missing digest parameter is recorded as "none", which is what their encoding is expected
      // to give.
      parts.digest = params->hash_alg ? std::to_string(OBJ_obj2nid(params->hash_alg)) : "none";
    }
    GOST_KEY_PARAMS_free(params);
    X509_PUBKEY_free(pub);
    return parts;
  };
  const Parts a = split(ours);
  const Parts b = split(theirs);
  EXPECT_EQ(a.algorithm, b.algorithm);
  EXPECT_EQ(a.curve, std::to_string(curve_nid));
  EXPECT_EQ(b.curve, std::to_string(curve_nid));
  EXPECT_EQ(a.key, b.key);
  // Our encoding must name digest nid 982 for curve 1148 and 983 for the other special-cased
  // curve, while theirs names none.
  EXPECT_EQ(a.digest, curve_nid == 1148 ? "982" : "983");
  EXPECT_EQ(b.digest, "none");
}

// Curve nid of an EC-backed key, or 0 when the key has no EC_KEY or no group.
int curveOf(EVP_PKEY* k) {
  const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(k));
  return ec && EC_KEY_get0_group(ec) ? EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) : 0;
}

class GostInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every GostInterop test needs the child process, so without it the whole fixture is skipped
    // rather than failed.
    if (!GostOracle::available()) GTEST_SKIP() << "the Debian GOST engine is not installed";
  }
};

// Their key pairs: our reading of their PKCS#8 re-encodes to their SubjectPublicKeyInfo
// bytes; their signature verifies here and ours verifies there.
TEST_F(GostInterop, TheirKeysReadSignAndVerifyOnEveryParameterSet) {
  for (const ParamSet& p : kParamSets) {
    SCOPED_TRACE(label(p));
    TempDir dir;
    // Their key is generated with their parameter-set name, which differs from ours only on the
    // TC26 256-bit sets.
    const Bytes pem = GostOracle::run(
        {"genpkey", "-algorithm", p.algorithm, "-pkeyopt", std::string("paramset:") + p.theirs});
    dir.write("key.pem", pem);
    const Bytes their_pub =
        GostOracle::run({"pkey", "-in", dir.file("key.pem"), "-pubout", "-outform", "DER"});

    // Our reading of their PKCS#8 must give the expected key type and curve, and re-encode to
    // their public key bytes.
    Pkey key = vqtest::readPrivatePem(pem);
    ASSERT_TRUE(key) << vqtest::errorText(ERR_peek_last_error());
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), p.key_nid);
    EXPECT_EQ(curveOf(key.get()), p.curve_nid);
    expectSamePublicKey(vqtest::publicDer(key.get()), their_pub, p.curve_nid);
    // Their public key read on its own must also re-encode to the same bytes and compare equal to
    // the private key's public half.
    Pkey pub = vqtest::readPublicDer(their_pub);
    ASSERT_TRUE(pub);
    expectSamePublicKey(vqtest::publicDer(pub.get()), their_pub, p.curve_nid);
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), key.get()), 1);

    // The signatures here are over a raw digest-sized buffer, passed to pkeyutl without hashing.
    const Bytes digest = randomBytes(p.digest_len);
    dir.write("digest", digest);
    const Bytes their_sig =
        GostOracle::run({"pkeyutl", "-sign", "-inkey", dir.file("key.pem"), "-in", dir.file("digest")});
    EXPECT_EQ(vqtest::pkeyVerify(pub.get(), digest, their_sig), 1);
    Bytes bad = their_sig;
    // Flipping the low bit of the first signature byte must make verification return 0 rather than
    // an error.
    bad[0] ^= 1;
    EXPECT_EQ(vqtest::pkeyVerify(pub.get(), digest, bad), 0);

    const Bytes our_sig = vqtest::pkeySign(key.get(), digest);
    // The signature must be twice the digest length: 64 bytes for the 32-byte sets, 128 for the
    // 64-byte ones.
    ASSERT_EQ(our_sig.size(), 2 * p.digest_len);
    dir.write("sig", our_sig);
    dir.write("pub.der", their_pub);
    // The verdict carries the child's error text, which is printed if their verification fails.
    const auto verdict =
        GostOracle::openssl({"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", dir.file("pub.der"),
                             "-in", dir.file("digest"), "-sigfile", dir.file("sig")});
    EXPECT_TRUE(verdict.ok()) << verdict.err;
  }
}

// Our key pairs: generated by our key-pair method, written as PKCS#8, read there to the
// same public key; their signature with our key verifies here.
TEST_F(GostInterop, OurKeysReadThereOnEveryParameterSet) {
  for (const ParamSet& p : kParamSets) {
    SCOPED_TRACE(label(p));
    // Here the key comes from our own key-pair generation with our parameter-set name.
    Pkey key = vqtest::generateGost(p.algorithm, p.ours);
    ASSERT_TRUE(key) << vqtest::errorText(ERR_peek_last_error());
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), p.key_nid);
    EXPECT_EQ(curveOf(key.get()), p.curve_nid);
    TempDir dir;
    dir.write("key.pem", vqtest::privatePem(key.get()));
    const Bytes their_pub =
        GostOracle::run({"pkey", "-in", dir.file("key.pem"), "-pubout", "-outform", "DER"});
    expectSamePublicKey(vqtest::publicDer(key.get()), their_pub, p.curve_nid);

    const Bytes digest = randomBytes(p.digest_len);
    dir.write("digest", digest);
    // They sign with our private key as we wrote it in PKCS#8, so a passing check shows both
    // engines read the scalar the same way.
    const Bytes their_sig =
        GostOracle::run({"pkeyutl", "-sign", "-inkey", dir.file("key.pem"), "-in", dir.file("digest")});
    EXPECT_EQ(vqtest::pkeyVerify(key.get(), digest, their_sig), 1);
  }
}

// Their key on the set, made by the Debian engine and kept in `dir` as their.pem, and ours
// on the same set, whose public half is kept there as our_pub.der.
void agreementPair(const ParamSet& p, const TempDir& dir, Pkey* theirs, Pkey* ours) {
  // Asserts inside this void helper only end the helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  const Bytes their_pem = GostOracle::run(
      {"genpkey", "-algorithm", p.algorithm, "-pkeyopt", std::string("paramset:") + p.theirs});
  dir.write("their.pem", their_pem);
  *theirs = vqtest::readPrivatePem(their_pem);
  *ours = vqtest::generateGost(p.algorithm, p.ours);
  ASSERT_TRUE(*theirs && *ours);
  // Our public half is written as DER so the child can take it as its peer key.
  dir.write("our_pub.der", vqtest::publicDer(ours->get()));
}

// VKO with an 8-byte UKM: our derivation with our key and their public key equals theirs
// with their key and our public key.
TEST_F(GostInterop, VkoAgreesWithTheirs) {
  // One row of each algorithm: gost2001 A, gost2012_256 A and gost2012_512 A.
  const ParamSet* rows[] = {&kParamSets[0], &kParamSets[5], &kParamSets[9]};
  for (const ParamSet* p : rows) {
    SCOPED_TRACE(label(*p));
    TempDir dir;
    Pkey theirs, ours;
    ASSERT_NO_FATAL_FAILURE(agreementPair(*p, dir, &theirs, &ours));
    // Eight bytes given as sixteen hex digits, passed as ukmhex to both sides.
    const std::string ukm = "0102030405060708";

    PkeyCtx ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "ukmhex", ukm.c_str()), 1);
    size_t len = 0;
    // The first derive call only asks for the length, which must be 32 bytes for every row.
    ASSERT_EQ(EVP_PKEY_derive(ctx.get(), nullptr, &len), 1);
    ASSERT_EQ(len, 32u);
    Bytes secret(len);
    ASSERT_EQ(EVP_PKEY_derive(ctx.get(), secret.data(), &len), 1) << vqtest::errorText(ERR_peek_last_error());

    const Bytes their_secret =
        GostOracle::run({"pkeyutl", "-derive", "-inkey", dir.file("their.pem"), "-peerform", "DER",
                         "-peerkey", dir.file("our_pub.der"), "-pkeyopt", "ukmhex:" + ukm});
    EXPECT_EQ(vqtest::hex(secret), vqtest::hex(their_secret));
  }
}

// Certificates they issue verify with our reading of their public key.
TEST_F(GostInterop, TheirCertificatesVerify) {
  // The certificates are signed with the GOST 2012 digests, so without them verification here
  // could not run.
  if (!EVP_get_digestbynid(NID_id_GostR3411_2012_256) || !EVP_get_digestbynid(NID_id_GostR3411_2012_512))
    GTEST_SKIP() << "the engine's GOST digests are not registered";
  const ParamSet* rows[] = {&kParamSets[5], &kParamSets[9], &kParamSets[11]};
  for (const ParamSet* p : rows) {
    SCOPED_TRACE(label(*p));
    TempDir dir;
    // The child makes the key and a self-signed certificate in one step and writes the certificate
    // PEM to its output.
    const Bytes pem = GostOracle::run({"req", "-x509", "-newkey", p->algorithm, "-pkeyopt",
                                       std::string("paramset:") + p->theirs, "-nodes", "-keyout",
                                       dir.file("key.pem"), "-subj", "/CN=vqengine test", "-days", "2"});
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    // The certificate is self-signed, so it is verified with the public key it carries.
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1) << vqtest::errorText(ERR_peek_last_error());
    X509_free(cert);
  }
}

// True only when all three GOST digests used below are registered.
bool engineDigests() {
  return EVP_get_digestbynid(NID_id_GostR3411_2012_256) && EVP_get_digestbynid(NID_id_GostR3411_2012_512) &&
         EVP_get_digestbynid(NID_id_GostR3411_94);
}

const char* digestName(int key_nid) {
  // Maps key nid 811 to md_gost94 and 979 to md_gost12_256; any other nid gets md_gost12_512.
  return key_nid == 811 ? "md_gost94" : key_nid == 979 ? "md_gost12_256" : "md_gost12_512";
}

// Whole-message signatures with the key type's digest: ours verify there, theirs here.
TEST_F(GostInterop, MessageSignaturesBothWays) {
  if (!engineDigests()) GTEST_SKIP() << "the engine's GOST digests are not registered";
  // One row of each algorithm: gost2001 B, gost2012_256 B and gost2012_512 B.
  const ParamSet* rows[] = {&kParamSets[1], &kParamSets[6], &kParamSets[10]};
  for (const ParamSet* p : rows) {
    SCOPED_TRACE(label(*p));
    Pkey key = vqtest::generateGost(p->algorithm, p->ours);
    ASSERT_TRUE(key);
    const EVP_MD* md = EVP_get_digestbyname(digestName(p->key_nid));
    ASSERT_NE(md, nullptr);
    const Bytes msg = randomBytes(1000);
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    size_t len = 0;
    ASSERT_EQ(EVP_DigestSignInit(mctx, nullptr, md, nullptr, key.get()), 1);
    // The first call with a null buffer sets len to the signature size; the second signs the whole
    // 1000-byte message.
    ASSERT_EQ(EVP_DigestSign(mctx, nullptr, &len, msg.data(), msg.size()), 1);
    Bytes sig(len);
    ASSERT_EQ(EVP_DigestSign(mctx, sig.data(), &len, msg.data(), msg.size()), 1);
    EVP_MD_CTX_free(mctx);

    TempDir dir;
    dir.write("key.pem", vqtest::privatePem(key.get()));
    dir.write("pub.der", vqtest::publicDer(key.get()));
    dir.write("msg", msg);
    dir.write("sig", sig);
    // They verify our signature over the message with our public key in DER, hashing with the
    // digest named after the key type.
    const auto verdict =
        GostOracle::openssl({"dgst", std::string("-") + digestName(p->key_nid), "-keyform", "DER", "-verify",
                             dir.file("pub.der"), "-signature", dir.file("sig"), dir.file("msg")});
    EXPECT_TRUE(verdict.ok()) << verdict.err;

    // They sign the same message with our private key, and the result must verify here with the
    // same digest.
    const Bytes their_sig = GostOracle::run({"dgst", std::string("-") + digestName(p->key_nid), "-sign",
                                             dir.file("key.pem"), "-binary", dir.file("msg")});
    mctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(mctx, nullptr, md, nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(mctx, their_sig.data(), their_sig.size(), msg.data(), msg.size()), 1);
    EVP_MD_CTX_free(mctx);
  }
}

// Self-signed v3 certificate with serial 1, subject and issuer "gost signer", valid for one hour
// from now, signed with `md`; null if signing fails.
X509* selfSigned(EVP_PKEY* key, const EVP_MD* md) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("gost signer"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, md) <= 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// CMS SignedData with a GOST signer: ours verifies there, and the certificate we issue
// with our key verifies there too.
TEST_F(GostInterop, CmsSignedDataVerifiesThere) {
  if (!engineDigests()) GTEST_SKIP() << "the engine's GOST digests are not registered";
  // Rows gost2001 A, gost2012_256 A and gost2012_512 C, each signed with its key type's digest.
  const ParamSet* rows[] = {&kParamSets[0], &kParamSets[5], &kParamSets[11]};
  for (const ParamSet* p : rows) {
    SCOPED_TRACE(label(*p));
    Pkey key = vqtest::generateGost(p->algorithm, p->ours);
    ASSERT_TRUE(key);
    X509* cert = selfSigned(key.get(), EVP_get_digestbyname(digestName(p->key_nid)));
    ASSERT_NE(cert, nullptr) << vqtest::errorText(ERR_peek_last_error());
    const std::string text = "content signed with a GOST key";
    BIO* data = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    // CMS_BINARY keeps the content bytes unchanged, so the text the child outputs after verifying
    // can be compared exactly.
    CMS_ContentInfo* cms = CMS_sign(cert, key.get(), nullptr, data, CMS_BINARY);
    BIO_free(data);
    ASSERT_NE(cms, nullptr) << vqtest::errorText(ERR_peek_last_error());
    unsigned char* der = nullptr;
    const int der_len = i2d_CMS_ContentInfo(cms, &der);
    ASSERT_GT(der_len, 0);
    TempDir dir;
    dir.write("cms.der", Bytes(der, der + der_len));
    dir.write("cert.pem", vqtest::certPem(cert));
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    X509_free(cert);
    // Our self-signed certificate is given as the trust anchor, so the child checks both the
    // certificate chain and the signature.
    const auto out = GostOracle::openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in",
                                          dir.file("cms.der"), "-CAfile", dir.file("cert.pem")});
    ASSERT_TRUE(out.ok()) << out.err;
    EXPECT_EQ(std::string(out.out.begin(), out.out.end()), text);
  }
}

// MAC keys made by our MAC-key methods sign through EVP_DigestSign with the MAC digest of
// their type and equal the Debian engine's MACs; the length rules of signing.
TEST_F(GostInterop, MacKeysSignLikeTheirs) {
  // A fixed 32-byte key, bytes 00 to 1f, given in hex to both engines.
  const std::string hexkey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const Bytes msg = randomBytes(100);
  for (const char* name : {"gost-mac", "gost-mac-12", "magma-mac", "kuznyechik-mac"}) {
    SCOPED_TRACE(name);
    // Each MAC name is both the key type and the digest; a missing digest skips the whole test,
    // not only that name.
    const int nid = OBJ_sn2nid(name);
    const EVP_MD* md = EVP_get_digestbynid(nid);
    if (!md) GTEST_SKIP() << "the engine's MAC digests are not registered";
    PkeyCtx kctx(EVP_PKEY_CTX_new_id(nid, nullptr));
    ASSERT_EQ(EVP_PKEY_keygen_init(kctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(kctx.get(), "hexkey", hexkey.c_str()), 1);
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen(kctx.get(), &raw), 1);
    Pkey key(raw);

    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(mctx, nullptr, md, nullptr, key.get()), 1)
        << vqtest::errorText(ERR_peek_last_error());
    ASSERT_EQ(EVP_DigestSignUpdate(mctx, msg.data(), msg.size()), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_DigestSignFinal(mctx, nullptr, &len), 1);
    // The MAC length comes from the digest's size, and the size query must report exactly that.
    const size_t mac_len = static_cast<size_t>(EVP_MD_get_size(md));
    EXPECT_EQ(len, mac_len);
    Bytes mac(len);
    // A buffer one byte short must be refused, and the same context must still give the full MAC
    // afterwards.
    size_t short_len = len - 1;
    EXPECT_NE(EVP_DigestSignFinal(mctx, mac.data(), &short_len), 1);
    ASSERT_EQ(EVP_DigestSignFinal(mctx, mac.data(), &len), 1) << vqtest::errorText(ERR_peek_last_error());
    EXPECT_EQ(len, mac_len);
    EVP_MD_CTX_free(mctx);

    TempDir dir;
    dir.write("msg", msg);
    const Bytes theirs =
        GostOracle::run({"dgst", "-mac", name, "-macopt", "hexkey:" + hexkey, "-binary", dir.file("msg")});
    EXPECT_EQ(vqtest::hex(mac), vqtest::hex(theirs));
  }
}

// A GOST key as legacy code builds one: parameters from the key-pair method, then the
// little-endian scalar and/or point through OpenSSL's EC_KEY setters.
Pkey setterKey(int key_nid, int curve_nid, const Bytes& scalar, const Bytes& point) {
  // Key parameters come from paramgen on the key type, with the curve chosen by passing its nid
  // through the key type's control.
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(key_nid, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_ALG_CTRL + 1, curve_nid, nullptr) != 1 ||
      EVP_PKEY_paramgen(ctx.get(), &raw) != 1)
    return nullptr;
  Pkey key(raw);
  auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(key.get()));
  const EC_GROUP* group = EC_KEY_get0_group(ec);
  EC_POINT* p = EC_POINT_new(group);
  // With no scalar, d stays null and the point is built from the coordinates instead.
  BIGNUM* d = scalar.empty() ? nullptr : BN_lebin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
  // The point is split into two equal halves, x first then y, each read as a little-endian number.
  const int half = static_cast<int>(point.size() / 2);
  BIGNUM* x = BN_lebin2bn(point.data(), half, nullptr);
  BIGNUM* y = BN_lebin2bn(point.data() + half, half, nullptr);
  bool ok = p && x && y;
  // With a scalar the public point is computed as d times the generator; otherwise it is set from
  // the given coordinates, which checks it lies on the curve.
  if (ok && d)
    ok = EC_KEY_set_private_key(ec, d) == 1 && EC_POINT_mul(group, p, d, nullptr, nullptr, nullptr) == 1;
  else if (ok)
    ok = EC_POINT_set_affine_coordinates(group, p, x, y, nullptr) == 1;
  // Each path ends by setting the public key, so an error from any setter makes the whole key
  // fail.
  ok = ok && EC_KEY_set_public_key(ec, p) == 1;
  BN_clear_free(d);
  BN_free(x);
  BN_free(y);
  EC_POINT_free(p);
  // On failure the partly built key is released by the Pkey and null is returned.
  return ok ? std::move(key) : nullptr;
}

// The key's point, little-endian x || y.
Bytes pointOf(EVP_PKEY* key) {
  const auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key));
  // Coordinate size is the field degree rounded up to bytes: 256 bits gives 32, 512 bits gives 64,
  // so the result is 64 or 128 bytes.
  const size_t half = ec ? static_cast<size_t>(EC_GROUP_get_degree(EC_KEY_get0_group(ec)) + 7) / 8 : 0;
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  Bytes out(2 * half);
  const bool ok = ec && x && y && EC_KEY_get0_public_key(ec) &&
                  EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y,
                                                  nullptr) == 1 &&
                  BN_bn2lebinpad(x, out.data(), static_cast<int>(half)) == static_cast<int>(half) &&
                  BN_bn2lebinpad(y, out.data() + half, static_cast<int>(half)) == static_cast<int>(half);
  BN_free(x);
  BN_free(y);
  return ok ? out : Bytes();
}

// Derives with `key` against `peer`, passing the UKM as the IV control and, when cipher_nid is
// non-zero, a cipher control; an empty result means any step failed.
Bytes deriveWith(EVP_PKEY* key, EVP_PKEY* peer, const Bytes& ukm, int cipher_nid) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  Bytes out;
  if (ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer) == 1 &&
      EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(ukm.size()),
                        const_cast<uint8_t*>(ukm.data())) == 1 &&
      (!cipher_nid || EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_CIPHER, cipher_nid, nullptr) == 1) &&
      EVP_PKEY_derive(ctx.get(), nullptr, &len) == 1) {
    out.resize(len);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) out.clear();
  }
  return out;
}

// The published VKO examples on keys built through the setters, each side with its scalar
// and the other's point. VKO with Streebog-512 is reached through the 512-bit KEG, whose
// agreement UKM is its first 16 bytes reversed.
TEST(SetterKeys, VkoGivesThePublishedResults) {
  int checked = 0;
  for (const vqtest::Record& r : vqtest::loadVectors("vko.txt")) {
    // Only the records on the 512-bit paramSetA curve are checked.
    if (r.str("curve") != "id-tc26-gost-3410-12-512-paramSetA") continue;
    SCOPED_TRACE(r.title);
    const bool streebog512 = r.num("variant") == 2;
    Bytes ukm = r.bytes("ukm");
    // The KEG UKM is eight zeros followed by the record's UKM reversed: for 01 02 03 04 05 06 07
    // 08 it is eight zero bytes then 08 07 06 05 04 03 02 01.
    if (streebog512) {
      Bytes keg_ukm(8, 0);
      keg_ukm.insert(keg_ukm.end(), ukm.rbegin(), ukm.rend());
      ukm = keg_ukm;
    }
    // Each side derives with its own scalar against the other side's point, and both must give the
    // record's vko value.
    for (const char* side : {"a", "b"}) {
      const std::string other = std::string(side) == "a" ? "b" : "a";
      Pkey own = setterKey(NID_id_GostR3410_2012_512, NID_id_tc26_gost_3410_2012_512_paramSetA,
                           r.bytes(std::string("private_key_") + side), {});
      Pkey peer = setterKey(NID_id_GostR3410_2012_512, NID_id_tc26_gost_3410_2012_512_paramSetA, {},
                            r.bytes("public_key_" + other));
      ASSERT_TRUE(own && peer) << vqtest::errorText(ERR_peek_last_error());
      // The point computed from the side's scalar must equal that side's published public key.
      EXPECT_EQ(vqtest::hex(pointOf(own.get())), r.str(std::string("public_key_") + side));
      // Asking for kuznyechik-ctr is what sends the derivation through the KEG for the
      // Streebog-512 records.
      EXPECT_EQ(vqtest::hex(deriveWith(own.get(), peer.get(), ukm, streebog512 ? NID_kuznyechik_ctr : 0)),
                r.str("vko"))
          << side << ": " << vqtest::errorText(ERR_peek_last_error());
    }
    ++checked;
  }
  // Exactly two records on that curve are expected, so a change to the vector file shows here.
  EXPECT_EQ(checked, 2);
}

// Keys built through the setters sign here and verify there, and the other way round.
TEST_F(GostInterop, SetterKeysSignAndVerifyAcross) {
  // Rows gost2001 A, gost2012_256 D and gost2012_512 C.
  const ParamSet* rows[] = {&kParamSets[0], &kParamSets[8], &kParamSets[11]};
  for (const ParamSet* p : rows) {
    SCOPED_TRACE(label(*p));
    Pkey source = vqtest::generateGost(p->algorithm, p->ours);
    ASSERT_TRUE(source);
    const auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(source.get()));
    // The generated key's scalar is copied out little-endian, zero-padded to digest_len bytes, to
    // be set again through the setters.
    Bytes scalar(p->digest_len);
    ASSERT_EQ(BN_bn2lebinpad(EC_KEY_get0_private_key(ec), scalar.data(), static_cast<int>(scalar.size())),
              static_cast<int>(scalar.size()));
    Pkey signer = setterKey(p->key_nid, p->curve_nid, scalar, {});
    ASSERT_TRUE(signer) << vqtest::errorText(ERR_peek_last_error());
    const Bytes pub = vqtest::publicDer(signer.get());
    // A key rebuilt from the scalar alone must encode the same public key as the generated one.
    EXPECT_EQ(vqtest::hex(pub), vqtest::hex(vqtest::publicDer(source.get())));
    const Bytes point = pointOf(source.get());
    // A second key is built from the point alone, with no private half, to verify their signature.
    Pkey verifier = setterKey(p->key_nid, p->curve_nid, {}, point);
    ASSERT_TRUE(verifier) << vqtest::errorText(ERR_peek_last_error());

    TempDir dir;
    const Bytes digest = randomBytes(p->digest_len);
    dir.write("digest", digest);
    dir.write("pub.der", pub);
    dir.write("key.pem", vqtest::privatePem(source.get()));
    const Bytes our_sig = vqtest::pkeySign(signer.get(), digest);
    ASSERT_EQ(our_sig.size(), 2 * p->digest_len) << vqtest::errorText(ERR_peek_last_error());
    dir.write("sig", our_sig);
    const auto verdict =
        GostOracle::openssl({"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", dir.file("pub.der"),
                             "-in", dir.file("digest"), "-sigfile", dir.file("sig")});
    EXPECT_TRUE(verdict.ok()) << verdict.err;
    const Bytes their_sig =
        GostOracle::run({"pkeyutl", "-sign", "-inkey", dir.file("key.pem"), "-in", dir.file("digest")});
    // Their signature with the generated key must verify with the point-only key and with the
    // scalar-built key.
    EXPECT_EQ(vqtest::pkeyVerify(verifier.get(), digest, their_sig), 1);
    EXPECT_EQ(vqtest::pkeyVerify(signer.get(), digest, their_sig), 1);
    // No call in the round may leave an error queued, even one that succeeded.
    EXPECT_EQ(ERR_peek_error(), 0u) << vqtest::errorText(ERR_peek_error());
  }
}

// Whether the queue held the engine reason; the queue is emptied.
bool drainedFor(int reason) {
  bool seen = false;
  for (unsigned long e; (e = ERR_get_error()) != 0;)
    seen |= ERR_GET_LIB(e) == ERR_VQENG_library_code() && ERR_GET_REASON(e) == reason;
  return seen;
}

// The scalars 1 and q - 1 give the generator and its negative, which no public key may
// be: they are refused where a private key is set or read, and so are their points set
// alone. Every other scalar is written and reads back, private and public half.
TEST(KeyRoundTrip, ScalarsAreRefusedOrReadBack) {
  for (const ParamSet& p : kParamSets) {
    SCOPED_TRACE(label(p));
    Pkey base = vqtest::generateGost(p.algorithm, p.ours);
    ASSERT_TRUE(base);
    // q is the group order, used to build the edge scalars 1, 2, q - 2 and q - 1.
    const EC_GROUP* group = EC_KEY_get0_group(static_cast<const EC_KEY*>(EVP_PKEY_get0(base.get())));
    const BIGNUM* q = EC_GROUP_get0_order(group);
    // The generated key's PKCS#8 encoding serves as a template whose last digest_len bytes are
    // overwritten with each scalar below.
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(base.get());
    unsigned char* der = nullptr;
    const int der_len = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &der) : 0;
    PKCS8_PRIV_KEY_INFO_free(info);
    ASSERT_GT(der_len, static_cast<int>(p.digest_len));
    const Bytes pkcs8(der, der + der_len);  // ends with the little-endian scalar
    OPENSSL_free(der);

    BIGNUM* d = BN_new();
    // Five scalars in turn: 1, 2, q - 2, q - 1 and a random one below q other than 0 and 1.
    for (int which = 0; which < 5; ++which) {
      switch (which) {
        case 0:
          BN_one(d);
          break;
        case 1:
          BN_set_word(d, 2);
          break;
        case 2:
          BN_sub(d, q, BN_value_one()), BN_sub(d, d, BN_value_one());
          break;
        case 3:
          BN_sub(d, q, BN_value_one());
          break;
        default:
          do BN_rand_range(d, q);
          while (BN_is_zero(d) || BN_is_one(d));
      }
      SCOPED_TRACE(which);
      Bytes scalar(p.digest_len);
      ASSERT_EQ(BN_bn2lebinpad(d, scalar.data(), static_cast<int>(scalar.size())),
                static_cast<int>(scalar.size()));
      // Only 1 and q - 1 must be refused; 2 and q - 2 are their neighbours and must be accepted.
      const bool refused = which == 0 || which == 3;

      // The queue is emptied first so drainedFor only sees errors from this scalar's attempts.
      ERR_clear_error();
      Pkey set = setterKey(p.key_nid, p.curve_nid, scalar, {});
      EXPECT_EQ(!set, refused);
      if (refused) {
        EXPECT_TRUE(drainedFor(ZQENG_R_CRYPT_INVALID_KEY));
      }

      // The point d G set alone.
      EC_POINT* dg = EC_POINT_new(group);
      BIGNUM* x = BN_new();
      BIGNUM* y = BN_new();
      // The coordinate size is taken as digest_len, which holds for every row of the table.
      const int half = static_cast<int>(p.digest_len);
      Bytes point(2 * p.digest_len);
      ASSERT_TRUE(EC_POINT_mul(group, dg, d, nullptr, nullptr, nullptr) == 1 &&
                  EC_POINT_get_affine_coordinates(group, dg, x, y, nullptr) == 1 &&
                  BN_bn2lebinpad(x, point.data(), half) == half &&
                  BN_bn2lebinpad(y, point.data() + half, half) == half);
      EC_POINT_free(dg);
      BN_free(x);
      BN_free(y);
      Pkey pub_only = setterKey(p.key_nid, p.curve_nid, {}, point);
      EXPECT_EQ(!pub_only, refused);
      if (refused) {
        EXPECT_TRUE(drainedFor(ZQENG_R_CRYPT_INVALID_KEY));
      }

      Bytes patched = pkcs8;
      // The patched encoding is otherwise the template's, so only the scalar decides whether
      // decoding is refused.
      std::copy(scalar.begin(), scalar.end(), patched.end() - static_cast<long>(scalar.size()));
      const unsigned char* in = patched.data();
      info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(patched.size()));
      ASSERT_NE(info, nullptr);
      Pkey decoded(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
      EXPECT_EQ(!decoded, refused);
      if (refused) {
        EXPECT_TRUE(drainedFor(ZQENG_R_CRYPT_INVALID_KEY));
      }

      // Every key that was accepted must round-trip its public half through DER and, unless it has
      // only a public half, its private half through PEM.
      for (EVP_PKEY* key : {set.get(), decoded.get(), pub_only.get()}) {
        if (!key) continue;
        const Bytes pub = vqtest::publicDer(key);
        Pkey pub_back = vqtest::readPublicDer(pub);
        ASSERT_TRUE(pub_back) << vqtest::errorText(ERR_peek_last_error());
        EXPECT_EQ(vqtest::hex(vqtest::publicDer(pub_back.get())), vqtest::hex(pub));
        if (key == pub_only.get()) continue;
        Pkey priv_back = vqtest::readPrivatePem(vqtest::privatePem(key));
        ASSERT_TRUE(priv_back) << vqtest::errorText(ERR_peek_last_error());
        EXPECT_EQ(vqtest::hex(vqtest::publicDer(priv_back.get())), vqtest::hex(pub));
      }
    }
    BN_free(d);
  }
}

// `-macopt paramset:`: the GOST 28147-89 MAC takes the S-box of the key's parameter set,
// named or given as an OID.
TEST_F(GostInterop, MacKeyParameterSetPicksTheSboxLikeTheirs) {
  // A random 32-byte key and a 77-byte message, shared by every parameter set.
  const std::string hexkey = vqtest::hex(randomBytes(32));
  const Bytes msg = randomBytes(77);
  TempDir dir;
  dir.write("msg", msg);
  const std::pair<const char*, const char*> sets[] = {
      {"id-Gost28147-89-CryptoPro-A-ParamSet", "1.2.643.2.2.31.1"},
      {"id-Gost28147-89-CryptoPro-B-ParamSet", "1.2.643.2.2.31.2"},
      {"id-Gost28147-89-CryptoPro-C-ParamSet", "1.2.643.2.2.31.3"},
      {"id-Gost28147-89-CryptoPro-D-ParamSet", "1.2.643.2.2.31.4"},
      {"id-tc26-gost-28147-param-Z", "1.2.643.7.1.2.5.1.1"}};
  std::set<std::string> macs;
  for (const auto& [name, oid] : sets) {
    // Their MAC for the set, named in the long form; each of the five must differ from the others.
    const Bytes theirs =
        GostOracle::run({"dgst", "-mac", "gost-mac", "-macopt", "hexkey:" + hexkey, "-macopt",
                         std::string("paramset:") + name, "-binary", dir.file("msg")});
    macs.insert(vqtest::hex(theirs));
    // Our key is made twice per set, once with the name and once with the dotted OID, and both
    // must match their MAC.
    for (const char* text : {name, oid}) {
      SCOPED_TRACE(text);
      PkeyCtx kctx(EVP_PKEY_CTX_new_id(NID_id_Gost28147_89_MAC, nullptr));
      ASSERT_EQ(EVP_PKEY_keygen_init(kctx.get()), 1);
      ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(kctx.get(), "hexkey", hexkey.c_str()), 1);
      ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(kctx.get(), "paramset", text), 1);
      EVP_PKEY* raw = nullptr;
      ASSERT_EQ(EVP_PKEY_keygen(kctx.get(), &raw), 1);
      Pkey key(raw);
      EVP_MD_CTX* mctx = EVP_MD_CTX_new();
      // Four bytes is the MAC size compared here, and len starts as the buffer size.
      Bytes mac(4);
      size_t len = mac.size();
      EXPECT_EQ(EVP_DigestSignInit(mctx, nullptr, EVP_get_digestbyname("gost-mac"), nullptr, key.get()), 1);
      EXPECT_EQ(EVP_DigestSign(mctx, mac.data(), &len, msg.data(), msg.size()), 1)
          << vqtest::errorText(ERR_peek_last_error());
      EVP_MD_CTX_free(mctx);
      EXPECT_EQ(vqtest::hex(mac), vqtest::hex(theirs));
    }
  }
  // Five distinct MACs show the parameter set changed the result and was not ignored.
  EXPECT_EQ(macs.size(), 5u);  // five different S-boxes
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// CMS EnvelopedData for our recipients: the key-encryption algorithm the envelope control
// writes for each transport, and the Debian engine opening the envelope.
TEST_F(GostInterop, CmsEnvelopeNamesTheTransport) {
  // Each case gives the recipient's set, the content cipher, and the key-encryption algorithm nid
  // and parameter nid the envelope must carry.
  const struct {
    const ParamSet* recipient;
    const char* content_cipher;
    int algorithm;
    int key_params;  // the curve, or the agreement set named for KExp15
  } cases[] = {
      {&kParamSets[5], "kuznyechik-ctr-acpkm-omac", NID_kuznyechik_kexp15,
       NID_id_tc26_agreement_gost_3410_2012_256},
      {&kParamSets[9], "magma-ctr-acpkm-omac", NID_magma_kexp15, NID_id_tc26_agreement_gost_3410_2012_512},
      {&kParamSets[6], "gost89", NID_id_GostR3410_2012_256, 1184},
      {&kParamSets[2], "gost89", NID_id_GostR3410_2001, 842},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(label(*c.recipient) + " " + c.content_cipher);
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(c.content_cipher);
    if (!cipher || !engineDigests()) GTEST_SKIP() << "the engine's ciphers are not registered";
    Pkey key = vqtest::generateGost(c.recipient->algorithm, c.recipient->ours);
    ASSERT_TRUE(key);
    X509* cert = selfSigned(key.get(), EVP_get_digestbyname(digestName(c.recipient->key_nid)));
    ASSERT_NE(cert, nullptr);
    CMS_ContentInfo* cms = CMS_EnvelopedData_create(cipher);
    ASSERT_NE(cms, nullptr);
    // The content is embedded in the envelope so the child can decrypt from the DER file alone.
    CMS_set_detached(cms, 0);
    // CMS_KEY_PARAM leaves the recipient's key context open so the cipher control can be set
    // before CMS_final.
    CMS_RecipientInfo* ri = CMS_add1_recipient_cert(cms, cert, CMS_KEY_PARAM);
    ASSERT_NE(ri, nullptr) << vqtest::errorText(ERR_peek_last_error());
    // Passing the content cipher's nid to the recipient's key context decides which transport the
    // envelope uses.
    ASSERT_GT(EVP_PKEY_CTX_ctrl(CMS_RecipientInfo_get0_pkey_ctx(ri), -1, -1, EVP_PKEY_CTRL_CIPHER,
                                EVP_CIPHER_get_nid(cipher), nullptr),
              0);
    const std::string text = "enveloped for a GOST recipient";
    BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    ASSERT_EQ(CMS_final(cms, in, nullptr, CMS_BINARY), 1) << vqtest::errorText(ERR_peek_last_error());
    BIO_free(in);

    X509_ALGOR* alg = nullptr;
    // The key-encryption algorithm is read back from the recipient info after CMS_final has filled
    // it in.
    ASSERT_EQ(CMS_RecipientInfo_ktri_get0_algs(ri, nullptr, nullptr, &alg), 1);
    const ASN1_OBJECT* oid = nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(&oid, &ptype, &pval, alg);
    EXPECT_EQ(OBJ_obj2nid(oid), c.algorithm);
    // Its parameters must be a SEQUENCE that parses as GOST key parameters naming the expected
    // curve or agreement set.
    ASSERT_EQ(ptype, V_ASN1_SEQUENCE);
    const auto* seq = static_cast<const ASN1_STRING*>(pval);
    const unsigned char* q = ASN1_STRING_get0_data(seq);
    GOST_KEY_PARAMS* params = d2i_GOST_KEY_PARAMS(nullptr, &q, ASN1_STRING_length(seq));
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(OBJ_obj2nid(params->key_params), c.key_params);
    GOST_KEY_PARAMS_free(params);

    unsigned char* der = nullptr;
    const int der_len = i2d_CMS_ContentInfo(cms, &der);
    TempDir dir;
    dir.write("cms.der", Bytes(der, der + der_len));
    dir.write("key.pem", vqtest::privatePem(key.get()));
    dir.write("cert.pem", vqtest::certPem(cert));
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    X509_free(cert);
    // The child decrypts with our private key and certificate and must print the original text.
    const auto out =
        GostOracle::openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", dir.file("cms.der"),
                             "-inkey", dir.file("key.pem"), "-recip", dir.file("cert.pem")});
    ASSERT_TRUE(out.ok()) << out.err;
    EXPECT_EQ(std::string(out.out.begin(), out.out.end()), text);
  }
}

// KEG: with a 32-byte UKM their derivation gives the 64-byte KEG result; ours, asked for
// by a KExp15 transport cipher, must equal it.
TEST_F(GostInterop, KegAgreesWithTheirs) {
  // Rows gost2012_256 A and C and gost2012_512 A and C.
  const ParamSet* rows[] = {&kParamSets[5], &kParamSets[7], &kParamSets[9], &kParamSets[11]};
  for (const ParamSet* p : rows) {
    SCOPED_TRACE(label(*p));
    TempDir dir;
    Pkey theirs, ours;
    ASSERT_NO_FATAL_FAILURE(agreementPair(*p, dir, &theirs, &ours));
    // A 32-byte UKM is what makes their derivation return the 64-byte KEG result.
    const Bytes ukm = randomBytes(32);

    PkeyCtx ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "ukmhex", vqtest::hex(ukm).c_str()), 1);
    // Naming a kuznyechik transport cipher is what makes our derivation use the KEG, so the preset
    // 64-byte length must be returned unchanged.
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "cipher", "kuznyechik"), 1);
    size_t len = 64;
    Bytes secret(len);
    ASSERT_EQ(EVP_PKEY_derive(ctx.get(), secret.data(), &len), 1) << vqtest::errorText(ERR_peek_last_error());
    ASSERT_EQ(len, 64u);

    const Bytes their_secret =
        GostOracle::run({"pkeyutl", "-derive", "-inkey", dir.file("their.pem"), "-peerform", "DER",
                         "-peerkey", dir.file("our_pub.der"), "-pkeyopt", "ukmhex:" + vqtest::hex(ukm)});
    EXPECT_EQ(vqtest::hex(secret), vqtest::hex(their_secret));
  }
}

}  // namespace
