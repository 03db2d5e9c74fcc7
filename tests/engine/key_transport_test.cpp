// GOST key transport against the Debian GOST engine in child processes: the RFC 4357
// transport through pkeyutl both ways, CMS EnvelopedData both ways for the RFC 4357 and
// KExp15 transports with software keys, and a token key on the software token decrypting.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "random.h"
#include "engine_test.h"
#include "gost_asn1.h"
#include "gost_keys_env.h"
#include "hex.h"
#include "oracle.h"
#include "test_token.h"
#include "vqengine/vqengine.h"

namespace {

using vqtest::Bytes;
using vqtest::randomBytes;
using vqtest::certPem;
using vqtest::generateGost;
using vqtest::GostOracle;
using vqtest::Pkey;
using vqtest::PkeyCtx;
using vqtest::publicPem;
using vqtest::readPrivatePem;
using vqtest::TempDir;

// The issuer of the recipients' certificates, made once; it holds the engine (its RSA
// method), so it goes before the engine is unloaded.
Pkey g_issuer;

// Global environment whose TearDown drops g_issuer before the base class unloads the engine, since
// the issuer key holds the engine's RSA method.
class Engine : public vqtest::EngineEnvironment {
 public:
  void TearDown() override {
    g_issuer.reset();
    EngineEnvironment::TearDown();
  }
};
// Registered during static initialisation; gtest takes ownership of the environment object.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Engine);

// The public half alone, through its SubjectPublicKeyInfo.
Pkey publicHalf(EVP_PKEY* k) { return vqtest::readPublicDer(vqtest::publicDer(k)); }

// Whether the queue holds the engine reason; the queue is emptied.
bool drainFor(int reason) {
  // Every queued error is popped, even after a match, so the next check starts from an empty
  // queue. A matching reason under another library code does not count.
  bool seen = false;
  for (unsigned long e; (e = ERR_get_error()) != 0;)
    seen |= ERR_GET_LIB(e) == ERR_VQENG_library_code() && ERR_GET_REASON(e) == reason;
  return seen;
}

// EVP_PKEY_encrypt of a CEK to `recipient`; `cipher_nid` selects the transport, a
// `sender` is set as the peer key (the sender's own pair instead of an ephemeral one).
Bytes wrapTo(EVP_PKEY* recipient, const Bytes& cek, int cipher_nid = NID_id_Gost28147_89,
             EVP_PKEY* sender = nullptr, int* rc = nullptr) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(recipient, nullptr));
  Bytes out;
  size_t len = 0;
  // The first encrypt call passes a null output buffer and only asks for the size. The chain
  // short-circuits, so a failed init, ctrl or peer step leaves r at 0 and out empty.
  int r =
      ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_ctrl(ctx.get(), -1, EVP_PKEY_OP_ENCRYPT, EVP_PKEY_CTRL_CIPHER, cipher_nid, nullptr) > 0 &&
      (!sender || EVP_PKEY_derive_set_peer(ctx.get(), sender) == 1) &&
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, cek.data(), cek.size()) == 1;
  if (r) {
    out.resize(len);
    r = EVP_PKEY_encrypt(ctx.get(), out.data(), &len, cek.data(), cek.size());
    // The second call may report a smaller len. out is cut to that length, or emptied on failure,
    // so callers only need to test empty().
    out.resize(r == 1 ? len : 0);
  }
  // rc gives the caller the result code when the output alone cannot show why encryption failed.
  if (rc) *rc = r;
  return out;
}

Bytes unwrapWith(EVP_PKEY* key, const Bytes& in, int cipher_nid = NID_id_Gost28147_89,
                 EVP_PKEY* peer = nullptr) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  // A fixed 32-byte output buffer matches the 32-byte CEK every test wraps. No size query is made.
  Bytes out(32);
  size_t len = out.size();
  const bool ok =
      ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_ctrl(ctx.get(), -1, EVP_PKEY_OP_DECRYPT, EVP_PKEY_CTRL_CIPHER, cipher_nid, nullptr) > 0 &&
      (!peer || EVP_PKEY_derive_set_peer(ctx.get(), peer) == 1) &&
      EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size()) == 1;
  // Any failure yields an empty vector, so callers compare with the CEK or test empty().
  out.resize(ok ? len : 0);
  return out;
}

Bytes toBytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

X509* readCertPem(const Bytes& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Returns null if either the BIO or the PEM parse fails. The caller owns the certificate.
  X509* c = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return c;
}

// A certificate for `subject_key` issued by a throw-away RSA key: the recipient's
// certificate only has to carry its public key.
X509* certFor(EVP_PKEY* subject_key) {
  // The issuer key is created on first use and reused for every later certificate.
  if (!g_issuer) g_issuer.reset(EVP_RSA_gen(2048));
  EVP_PKEY* issuer = g_issuer.get();
  X509* x = X509_new();
  X509_NAME* name = X509_NAME_new();
  // Version value 2 is X.509 v3. Subject and issuer share one name, and validity runs from an hour
  // before now to a day after. If any step fails, the certificate is freed and null is returned.
  const bool ok =
      x && name && issuer && X509_set_version(x, 2) && ASN1_INTEGER_set(X509_get_serialNumber(x), 7) &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("recipient"), -1, -1, 0) &&
      X509_set_subject_name(x, name) && X509_set_issuer_name(x, name) &&
      X509_gmtime_adj(X509_getm_notBefore(x), -3600) && X509_gmtime_adj(X509_getm_notAfter(x), 86400) &&
      X509_set_pubkey(x, subject_key) && X509_sign(x, issuer, EVP_sha256()) > 0;
  // The name setters store copies, so name is freed on both the success and the failure path.
  X509_NAME_free(name);
  if (!ok) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

Bytes cmsDecrypt(const Bytes& der, EVP_PKEY* key, X509* cert) {
  const unsigned char* p = der.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  BIO* out = BIO_new(BIO_s_mem());
  Bytes plain;
  // CMS_decrypt uses cert to pick the recipient info for key. CMS_BINARY keeps the content bytes
  // unchanged.
  if (cms && out && CMS_decrypt(cms, key, cert, nullptr, out, CMS_BINARY) == 1) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(out, &data);
    // The pointer refers to memory owned by the BIO, so the bytes are copied before BIO_free.
    plain.assign(data, data + len);
  }
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  return plain;
}

// As the plug-in encrypts: the recipient added with its key context kept (CMS_KEY_PARAM),
// which is told the content cipher so that it picks the transport.
Bytes cmsEncrypt(const Bytes& plain, X509* cert, const char* cipher) {
  BIO* in = BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size()));
  const EVP_CIPHER* c = EVP_get_cipherbyname(cipher);
  // An unknown cipher name leaves c null, which skips every later step and returns an empty
  // result.
  CMS_ContentInfo* cms = c ? CMS_EnvelopedData_create(c) : nullptr;
  // The content is embedded rather than detached, so the DER output carries the ciphertext.
  if (cms) CMS_set_detached(cms, 0);
  CMS_RecipientInfo* ri = cms ? CMS_add1_recipient_cert(cms, cert, CMS_KEY_PARAM) : nullptr;
  EVP_PKEY_CTX* pctx = ri ? CMS_RecipientInfo_get0_pkey_ctx(ri) : nullptr;
  Bytes der;
  // The cipher ctrl has to reach the recipient's key context before CMS_final, because CMS_final
  // wraps the CEK.
  if (pctx &&
      EVP_PKEY_CTX_ctrl(pctx, -1, EVP_PKEY_OP_ENCRYPT, EVP_PKEY_CTRL_CIPHER, EVP_CIPHER_nid(c), nullptr) >
          0 &&
      CMS_final(cms, in, nullptr, CMS_BINARY) == 1) {
    unsigned char* buf = nullptr;
    // i2d allocates buf, which is released with OPENSSL_free whether or not the length is usable.
    const int len = i2d_CMS_ContentInfo(cms, &buf);
    if (len > 0) der.assign(buf, buf + len);
    OPENSSL_free(buf);
  }
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  return der;
}

// Each test is skipped when the oracle is missing. Each test also gets its own TempDir for the
// files handed to the oracle.
class KeyTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GostOracle::available()) GTEST_SKIP() << "the Debian GOST engine is not installed";
  }
  TempDir dir;
};

// Algorithm and parameter-set names as given to the oracle's genpkey, together with the transport
// parameter nid our wrap must write.
struct Recipient {
  const char* algorithm;
  const char* paramset;
  int transport_paramset;  // the GOST 28147-89 parameter set named by our RFC 4357 transport
};

// Both gost2001 rows expect the CryptoPro A set, and all four 2012 rows expect param_Z.
const Recipient kRecipients[] = {
    {"gost2001", "A", NID_id_Gost28147_89_CryptoPro_A_ParamSet},
    {"gost2001", "XA", NID_id_Gost28147_89_CryptoPro_A_ParamSet},
    {"gost2012_256", "A", NID_id_tc26_gost_28147_param_Z},
    {"gost2012_256", "TCA", NID_id_tc26_gost_28147_param_Z},
    {"gost2012_512", "A", NID_id_tc26_gost_28147_param_Z},
    {"gost2012_512", "C", NID_id_tc26_gost_28147_param_Z},
};

// Their key pair, written to `file`, and ours read from it.
Pkey theirKey(const TempDir& dir, const Recipient& r, const char* file = "key.pem") {
  // The oracle generates the pair. The PEM is saved for later oracle commands and parsed here as
  // well, so both sides hold the same key.
  const Bytes pem = GostOracle::run(
      {"genpkey", "-algorithm", r.algorithm, "-pkeyopt", std::string("paramset:") + r.paramset});
  dir.write(file, pem);
  return readPrivatePem(pem);
}

TEST_F(KeyTransport, Rfc4357BothWaysWithTheDebianEngine) {
  for (const Recipient& r : kRecipients) {
    SCOPED_TRACE(std::string(r.algorithm) + " " + r.paramset);
    Pkey key = theirKey(dir, r);
    ASSERT_TRUE(key);
    dir.write("pub.pem", publicPem(key.get()));
    const Bytes cek = randomBytes(32);
    dir.write("cek", cek);

    // Theirs to us.
    const Bytes theirs = GostOracle::run(
        {"pkeyutl", "-encrypt", "-pubin", "-inkey", dir.file("pub.pem"), "-in", dir.file("cek")});
    // unwrapWith's default nid reads the oracle's pkeyutl output as an RFC 4357 structure.
    EXPECT_EQ(unwrapWith(key.get(), theirs), cek);

    // Ours to them, with a fresh ephemeral key and the parameter set of the recipient's kind.
    Pkey pub = publicHalf(key.get());
    const Bytes ours = wrapTo(pub.get(), cek);
    ASSERT_FALSE(ours.empty());
    const unsigned char* p = ours.data();
    // Our wrap is parsed before the oracle sees it, to check the parameter-set OID and that an
    // ephemeral key is present.
    GOST_KEY_TRANSPORT* gkt = d2i_GOST_KEY_TRANSPORT(nullptr, &p, static_cast<long>(ours.size()));
    ASSERT_NE(gkt, nullptr);
    EXPECT_EQ(OBJ_obj2nid(gkt->key_agreement_info->cipher), r.transport_paramset);
    EXPECT_NE(gkt->key_agreement_info->ephem_key, nullptr);
    GOST_KEY_TRANSPORT_free(gkt);
    dir.write("ours", ours);
    EXPECT_EQ(
        GostOracle::run({"pkeyutl", "-decrypt", "-inkey", dir.file("key.pem"), "-in", dir.file("ours")}),
        cek);

    // A changed MAC or encrypted key is refused.
    for (bool mac : {true, false}) {
      // theirs is parsed afresh on each pass, so each re-encoded copy differs from the original in
      // exactly one field.
      const unsigned char* q = theirs.data();
      GOST_KEY_TRANSPORT* t = d2i_GOST_KEY_TRANSPORT(nullptr, &q, static_cast<long>(theirs.size()));
      ASSERT_NE(t, nullptr);
      (mac ? t->key_info->imit : t->key_info->encrypted_key)->data[0] ^= 0x01;
      unsigned char* der = nullptr;
      const int len = i2d_GOST_KEY_TRANSPORT(t, &der);
      EXPECT_TRUE(unwrapWith(key.get(), Bytes(der, der + len)).empty()) << (mac ? "MAC" : "key");
      OPENSSL_free(der);
      GOST_KEY_TRANSPORT_free(t);
    }
    // Clears the errors from the refused unwraps, so the next recipient starts with an empty
    // queue.
    ERR_clear_error();
  }
}

TEST_F(KeyTransport, ContextUkmAndPeerKeyChecks) {
  // Recipient 2, a gost2012_256 key.
  Pkey key = theirKey(dir, kRecipients[2]);
  ASSERT_TRUE(key);
  Pkey pub = publicHalf(key.get());
  const Bytes cek = randomBytes(32);
  const Bytes wrapped = wrapTo(pub.get(), cek);
  ASSERT_FALSE(wrapped.empty());

  // A UKM set on the decrypting context must be the one in the structure.
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  unsigned char ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The fixed UKM set here is not the UKM carried inside wrapped, so decryption must fail with the
  // parsing reason.
  ASSERT_GT(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 8, ukm), 0);
  Bytes out(32);
  size_t len = out.size();
  EXPECT_NE(EVP_PKEY_decrypt(ctx.get(), out.data(), &len, wrapped.data(), wrapped.size()), 1);
  EXPECT_TRUE(drainFor(ZQENG_R_ERROR_PARSING_KEY_TRANSPORT_INFO));

  // Wrapped with the sender's own pair: no ephemeral key, so the peer key is needed.
  Pkey sender = theirKey(dir, kRecipients[2], "sender.pem");
  ASSERT_TRUE(sender);
  // The sender's pair is passed as the peer key, so the structure carries no ephemeral key.
  const Bytes own = wrapTo(pub.get(), cek, NID_id_Gost28147_89, sender.get());
  ASSERT_FALSE(own.empty()) << vqtest::errorText(ERR_peek_last_error());
  // Without a peer key the recipient has no sender public key, so unwrapping fails with the
  // no-peer-key reason. With the sender's public half as peer, the CEK comes back.
  EXPECT_TRUE(unwrapWith(key.get(), own).empty());
  EXPECT_TRUE(drainFor(ZQENG_R_NO_PEER_KEY));
  Pkey sender_pub = publicHalf(sender.get());
  EXPECT_EQ(unwrapWith(key.get(), own, NID_id_Gost28147_89, sender_pub.get()), cek);

  // A sender without private half cannot use its own pair.
  int rc = 0;
  // sender_pub has no private half, so the wrap fails. rc is captured, but only the empty result
  // and the reason are checked.
  EXPECT_TRUE(wrapTo(pub.get(), cek, NID_id_Gost28147_89, sender_pub.get(), &rc).empty());
  EXPECT_TRUE(drainFor(ZQENG_R_FUNCTION_NOT_PERMITTED));

  // A UKM set on the encrypting context is the one sent, in the transport's length only.
  for (size_t ukm_len : {size_t{8}, size_t{16}}) {
    SCOPED_TRACE(ukm_len);
    const Bytes ukm = randomBytes(ukm_len);
    PkeyCtx enc(EVP_PKEY_CTX_new(pub.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
    ASSERT_GT(EVP_PKEY_CTX_ctrl(enc.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(ukm_len),
                                const_cast<uint8_t*>(ukm.data())),
              0);
    // A fixed 512-byte buffer is used without a size query. out_len is updated to the real length.
    Bytes out(512);
    size_t out_len = out.size();
    const int r = EVP_PKEY_encrypt(enc.get(), out.data(), &out_len, cek.data(), cek.size());
    if (ukm_len != 8) {
      EXPECT_NE(r, 1);
      EXPECT_TRUE(drainFor(ZQENG_R_WRONG_UKM_LEN));
      continue;
    }
    ASSERT_EQ(r, 1);
    const unsigned char* q = out.data();
    GOST_KEY_TRANSPORT* gkt = d2i_GOST_KEY_TRANSPORT(nullptr, &q, static_cast<long>(out_len));
    ASSERT_NE(gkt, nullptr);
    const ASN1_OCTET_STRING* iv = gkt->key_agreement_info->eph_iv;
    EXPECT_EQ(Bytes(iv->data, iv->data + iv->length), ukm);
    GOST_KEY_TRANSPORT_free(gkt);
    // The output is cut to out_len before it is unwrapped, since the buffer is longer than the
    // DER.
    EXPECT_EQ(unwrapWith(key.get(), Bytes(out.begin(), out.begin() + static_cast<long>(out_len))), cek);
  }
}

// Each malformed transport is refused with its own reason.
TEST_F(KeyTransport, MalformedTransportsAreRefused) {
  Pkey key = generateGost("gost2012_256", "A");
  ASSERT_TRUE(key);
  Pkey pub = publicHalf(key.get());
  const Bytes cek = randomBytes(32);
  const Bytes gkt_der = wrapTo(pub.get(), cek);
  // The same key is wrapped both ways: gkt_der with the RFC 4357 structure and pst_der with
  // KExp15, the latter selected by NID_kuznyechik_ctr.
  const Bytes pst_der = wrapTo(pub.get(), cek, NID_kuznyechik_ctr);
  ASSERT_FALSE(gkt_der.empty());
  ASSERT_FALSE(pst_der.empty());

  using GktChange = void (*)(GOST_KEY_TRANSPORT*);
  // Each case parses gkt_der afresh, changes one field and re-encodes it. Lowering a length means
  // only that many bytes are written; for example, a length of 7 keeps the first 7 UKM bytes.
  const struct {
    const char* what;
    GktChange change;
    int reason;
  } gkt_cases[] = {
      {"7-byte UKM", [](GOST_KEY_TRANSPORT* t) { t->key_agreement_info->eph_iv->length = 7; },
       ZQENG_R_WRONG_UKM_LEN},
      {"3-byte MAC", [](GOST_KEY_TRANSPORT* t) { t->key_info->imit->length = 3; }, ZQENG_R_WRONG_MAC_LEN},
      {"31-byte key", [](GOST_KEY_TRANSPORT* t) { t->key_info->encrypted_key->length = 31; },
       ZQENG_R_WRONG_KEY_LEN},
      {"unknown parameter set",
       [](GOST_KEY_TRANSPORT* t) {
         // The old OID is freed before it is replaced with one that no parameter set in the
         // transport uses.
         ASN1_OBJECT_free(t->key_agreement_info->cipher);
         t->key_agreement_info->cipher = OBJ_txt2obj("1.2.3.4.5", 1);
       },
       ZQENG_R_INVALID_CIPHER_PARAM_OID},
  };
  for (const auto& c : gkt_cases) {
    SCOPED_TRACE(c.what);
    const unsigned char* p = gkt_der.data();
    GOST_KEY_TRANSPORT* t = d2i_GOST_KEY_TRANSPORT(nullptr, &p, static_cast<long>(gkt_der.size()));
    ASSERT_NE(t, nullptr);
    c.change(t);
    unsigned char* der = nullptr;
    const int len = i2d_GOST_KEY_TRANSPORT(t, &der);
    ASSERT_GT(len, 0);
    EXPECT_TRUE(unwrapWith(key.get(), Bytes(der, der + len)).empty());
    EXPECT_TRUE(drainFor(c.reason));
    OPENSSL_free(der);
    GOST_KEY_TRANSPORT_free(t);
  }

  // Raw inputs that fail before any field check: 40 bytes of 0x30 are not valid DER, and each
  // structure read as the other transport kind fails to parse.
  const struct {
    const char* what;
    int cipher_nid;
    Bytes in;
    int reason;
  } raw_cases[] = {
      {"not DER", NID_id_Gost28147_89, Bytes(40, 0x30), ZQENG_R_ERROR_PARSING_KEY_TRANSPORT_INFO},
      {"KExp15 read as RFC 4357", NID_id_Gost28147_89, pst_der, ZQENG_R_ERROR_PARSING_KEY_TRANSPORT_INFO},
      {"RFC 4357 read as KExp15", NID_kuznyechik_ctr, gkt_der, ZQENG_R_ERROR_PARSING_KEY_TRANSPORT_INFO},
  };
  for (const auto& c : raw_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(unwrapWith(key.get(), c.in, c.cipher_nid).empty());
    EXPECT_TRUE(drainFor(c.reason));
  }

  // KExp15 without UKM, or with one of another length.
  for (int ukm_len : {0, 16}) {
    SCOPED_TRACE(ukm_len);
    const unsigned char* p = pst_der.data();
    PSKeyTransport_gost* t = d2i_PSKeyTransport_gost(nullptr, &p, static_cast<long>(pst_der.size()));
    ASSERT_NE(t, nullptr);
    // With no UKM field the structure is refused at parse time. A length of 16 keeps half of the
    // 32-byte UKM and gets the wrong-UKM-length reason.
    if (ukm_len == 0) {
      ASN1_OCTET_STRING_free(t->ukm);
      t->ukm = nullptr;
    } else {
      t->ukm->length = ukm_len;
    }
    unsigned char* der = nullptr;
    const int len = i2d_PSKeyTransport_gost(t, &der);
    ASSERT_GT(len, 0);
    EXPECT_TRUE(unwrapWith(key.get(), Bytes(der, der + len), NID_kuznyechik_ctr).empty());
    EXPECT_TRUE(drainFor(ukm_len == 0 ? ZQENG_R_ERROR_PARSING_KEY_TRANSPORT_INFO : ZQENG_R_WRONG_UKM_LEN));
    OPENSSL_free(der);
    PSKeyTransport_gost_free(t);
  }
}

TEST_F(KeyTransport, Kexp15RoundTripsAndSizes) {
  Pkey key = generateGost("gost2012_512", "A");
  ASSERT_TRUE(key);
  Pkey pub = publicHalf(key.get());
  const Bytes cek = randomBytes(32);
  for (int nid : {NID_magma_ctr, NID_kuznyechik_ctr}) {
    SCOPED_TRACE(nid);
    PkeyCtx ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    ASSERT_GT(EVP_PKEY_CTX_ctrl(ctx.get(), -1, EVP_PKEY_OP_ENCRYPT, EVP_PKEY_CTRL_CIPHER, nid, nullptr), 0);
    size_t nominal = 0;
    // A size query with a null output buffer gives the nominal length that the buffer is sized to.
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &nominal, cek.data(), cek.size()), 1);
    Bytes out(nominal);
    size_t len = out.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, cek.data(), cek.size()), 1);
    // The size query counts a 48-byte wrapped key for both ciphers.
    if (nid == NID_magma_ctr)
      EXPECT_GE(nominal, len + 8);
    else
      EXPECT_EQ(nominal, len);
    out.resize(len);
    const unsigned char* p = out.data();
    PSKeyTransport_gost* pst = d2i_PSKeyTransport_gost(nullptr, &p, static_cast<long>(out.size()));
    ASSERT_NE(pst, nullptr);
    // psexp holds the exported key, 40 bytes under magma and 48 under kuznyechik. The UKM is 32
    // bytes in both.
    EXPECT_EQ(pst->psexp->length, nid == NID_magma_ctr ? 40 : 48);
    EXPECT_EQ(pst->ukm->length, 32);
    PSKeyTransport_gost_free(pst);
    EXPECT_EQ(unwrapWith(key.get(), out, nid), cek);
    Bytes bad = out;
    // Changing a single bit must make the unwrap fail.
    bad[bad.size() - 40] ^= 1;  // inside the wrapped key or the UKM
    EXPECT_TRUE(unwrapWith(key.get(), bad, nid).empty());
    // Clears the refusal's errors before the next cipher is tried.
    ERR_clear_error();
  }
}

// Names used both as the oracle's cms cipher option and for EVP_get_cipherbyname. gost89 goes
// through the RFC 4357 transport and the other two through KExp15.
const char* const kCmsCiphers[] = {"gost89", "magma-ctr-acpkm-omac", "kuznyechik-ctr-acpkm-omac"};

// KExp15 is defined for GOST R 34.10-2012 keys only.
bool transportFits(int key_nid, const char* cipher) {
  // Only 2001 keys are limited to gost89; every other key type takes all three ciphers.
  return key_nid != NID_id_GostR3410_2001 || std::string(cipher) == "gost89";
}

TEST_F(KeyTransport, CmsEnvelopedDataBothWaysWithSoftwareKeys) {
  const Bytes plain = toBytes("enveloped for a GOST recipient\n");
  dir.write("plain", plain);
  // One gost2001, one gost2012_256 and one gost2012_512 recipient.
  for (const Recipient& r : {kRecipients[0], kRecipients[3], kRecipients[4]}) {
    Pkey key = theirKey(dir, r);
    ASSERT_TRUE(key);
    // The oracle issues a self-signed certificate valid for two days. It is both the recipient for
    // the oracle's encryption and the certificate cmsDecrypt uses to find the recipient info.
    const Bytes cert_pem = GostOracle::run(
        {"req", "-new", "-x509", "-key", dir.file("key.pem"), "-subj", "/CN=r", "-days", "2"});
    dir.write("cert.pem", cert_pem);
    X509* cert = readCertPem(cert_pem);
    ASSERT_NE(cert, nullptr);
    for (const char* cipher : kCmsCiphers) {
      if (!transportFits(EVP_PKEY_base_id(key.get()), cipher)) continue;
      SCOPED_TRACE(std::string(r.algorithm) + " " + cipher);
      const Bytes theirs =
          GostOracle::run({"cms", "-encrypt", "-binary", "-in", dir.file("plain"), "-outform", "DER",
                           std::string("-") + cipher, dir.file("cert.pem")});
      EXPECT_EQ(cmsDecrypt(theirs, key.get(), cert), plain) << vqtest::errorText(ERR_peek_last_error());
      const Bytes ours = cmsEncrypt(plain, cert, cipher);
      ASSERT_FALSE(ours.empty()) << vqtest::errorText(ERR_peek_last_error());
      dir.write("ours.der", ours);
      // The oracle must recover the plaintext from our message with the same private key and
      // certificate.
      EXPECT_EQ(GostOracle::run({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", dir.file("ours.der"),
                                 "-inkey", dir.file("key.pem"), "-recip", dir.file("cert.pem")}),
                plain);
      ERR_clear_error();
    }
    X509_free(cert);
  }
}

#if defined(VQ_SOFT_TOKEN_MODULE)
// Key pairs on the software token, made in this process: RFC 4357 transports from the
// Debian engine open on the token, CMS messages of all three transports open on the
// token, and a token key serves as the sender's own pair.
TEST_F(KeyTransport, TokenKeysDecrypt) {
  std::string error;
  auto token = vqtest::TestToken::softToken(VQ_SOFT_TOKEN_MODULE, VQ_SOFT_TOKEN_CTL, error);
  ASSERT_TRUE(token) << error;
  // The token's function list and open session are wrapped into an engine session, which must
  // outlive every key built from it.
  vq_eng_p11_session session = vq_eng_p11_session_wrap(token->f, token->session, 0, nullptr);
  ASSERT_NE(session, nullptr);
  struct Pair {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    const char* paramset;
    const char* hash;
  };
  // Each row gives the key-pair mechanism and the hex parameter and hash strings that gostPair
  // receives after unhexing.
  const Pair pairs[] = {
      {"2001", CKM_GOSTR3410_KEY_PAIR_GEN, "06072a850302022301", "06072a850302021e01"},
      {"2012-256", CKM_GOSTR3410_KEY_PAIR_GEN, "06092a8503070102010101", "06082a85030701010202"},
      {"2012-512", CKM_VQ_GOSTR3410_512_KEY_PAIR_GEN, "06092a8503070102010201", "06082a85030701010203"},
  };
  const Bytes plain = toBytes("for the token\n");
  dir.write("plain", plain);
  for (const Pair& pr : pairs) {
    SCOPED_TRACE(pr.name);
    const vqtest::KeyPair handles =
        token->gostPair(pr.mechanism, vqtest::unhex(pr.paramset), vqtest::unhex(pr.hash));
    ASSERT_NE(handles.first, 0u);
    // The private and public object handles are combined into one EVP_PKEY that uses the token for
    // private operations.
    Pkey key(vq_eng_p11_key_pair_wrap(session, handles.first, handles.second));
    ASSERT_TRUE(key) << vqtest::errorText(ERR_peek_last_error());
    dir.write("pub.pem", publicPem(key.get()));
    const Bytes cek = randomBytes(32);
    dir.write("cek", cek);
    const Bytes theirs = GostOracle::run(
        {"pkeyutl", "-encrypt", "-pubin", "-inkey", dir.file("pub.pem"), "-in", dir.file("cek")});
    EXPECT_EQ(unwrapWith(key.get(), theirs), cek);

    // The certificate is issued by g_issuer. The oracle encrypts to it, and cmsDecrypt uses it to
    // find the recipient info for the token key.
    X509* cert = certFor(key.get());
    ASSERT_NE(cert, nullptr);
    dir.write("cert.pem", certPem(cert));
    for (const char* cipher : kCmsCiphers) {
      if (!transportFits(EVP_PKEY_base_id(key.get()), cipher)) continue;
      SCOPED_TRACE(cipher);
      const Bytes env = GostOracle::run({"cms", "-encrypt", "-binary", "-in", dir.file("plain"), "-outform",
                                         "DER", std::string("-") + cipher, dir.file("cert.pem")});
      EXPECT_EQ(cmsDecrypt(env, key.get(), cert), plain) << vqtest::errorText(ERR_peek_last_error());
    }
    X509_free(cert);

    // The token key as the sender's own pair, as a TLS client certificate key is used.
    const Recipient& kind = pr.mechanism == CKM_VQ_GOSTR3410_512_KEY_PAIR_GEN  ? kRecipients[4]
                            : pr.paramset == std::string("06072a850302022301") ? kRecipients[0]
                                                                               : kRecipients[3];
    Pkey recipient = theirKey(dir, kind, "recipient.pem");
    Pkey recipient_pub = publicHalf(recipient.get());
    Pkey sender_pub = publicHalf(key.get());
    // The token key is the sender's own pair. The recipient then needs the token key's public half
    // as its peer to unwrap.
    const Bytes own = wrapTo(recipient_pub.get(), cek, NID_id_Gost28147_89, key.get());
    ASSERT_FALSE(own.empty()) << vqtest::errorText(ERR_peek_last_error());
    EXPECT_EQ(unwrapWith(recipient.get(), own, NID_id_Gost28147_89, sender_pub.get()), cek);
    ERR_clear_error();
  }
  // Every token-backed Pkey is destroyed inside the loop, so the session is freed only after all
  // keys that use it are gone.
  vq_eng_p11_session_free(session);
}
#endif

}  // namespace
