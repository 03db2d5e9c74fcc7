// GOST mechanisms of the software token: key pairs with the attributes the engine
// reads, signatures checked by the crypt library and by the Debian GOST engine (in a
// child openssl), VKO and KEG against published values and the software derivation,
// and the GOST digests bare and with their parameter-set identifier.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "factory_pins.h"
#include "p11.h"
#include "vectors.h"
#include "vq_crypt/gost3410.h"

using namespace vqtest;

namespace {

// RAND_bytes returns 1 on success. That becomes 0 here and any other result becomes 1, the status
// convention of the crypt callbacks.
int rng(void* buf, size_t len) { return RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(len)) == 1 ? 0 : 1; }

vq_crypt_ctx* cryptCtx() {
  // One crypt context for the whole test binary, built on first call and never destroyed. The same
  // rng fills both callback slots.
  static vq_crypt_ctx* ctx = [] {
    vq_crypt_callbacks cb{rng, rng, nullptr, nullptr};
    vq_crypt_ctx* c = nullptr;
    vq_crypt_create(&cb, &c);
    return c;
  }();
  return ctx;
}

// Lets CryptKey release the crypt library key when its unique_ptr goes out of scope.
struct KeyFree {
  void operator()(vq_crypt_ec_key* k) const { vq_crypt_ec_key_destroy(k); }
};
using CryptKey = std::unique_ptr<vq_crypt_ec_key, KeyFree>;

// A non-zero status fails the test without stopping it, so callers ASSERT on the next set or
// generate call that uses the key.
CryptKey cryptKey(int curve) {
  vq_crypt_ec_key* k = nullptr;
  EXPECT_EQ(0, vq_crypt_ec_key_create(cryptCtx(), VQ_CRYPT_EC_ALG_GOST3410, curve, &k));
  return CryptKey(k);
}

// DER helpers for the SubjectPublicKeyInfo that the GOST engine reads.
Bytes tlv(uint8_t tag, const Bytes& content) {
  // DER definite length: under 128 it is one byte; up to 255 it is 0x81 n; otherwise it is 0x82
  // plus two big-endian bytes, so content must stay below 65536 bytes. A 64-byte point gives 04
  // 40, a 128-byte point gives 04 81 80.
  Bytes out{tag};
  size_t n = content.size();
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 256) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Describes one GOST key flavour: its generation and signing mechanisms, its key type, the
// identifiers put in the templates, the crypt library curve, and what the engine needs to rebuild
// the key and check a signature.
struct GostCase {
  const char* name;
  CK_MECHANISM_TYPE gen, sign;
  CK_KEY_TYPE keyType;
  Bytes paramSet, hashParams;
  int curve;
  Bytes algOid;        // SubjectPublicKeyInfo algorithm
  bool digestInSpki;   // whether the key parameters name the digest
  // Used both as the digest name for GostOracle::digest and as the "-<engineMd>" option of openssl
  // dgst.
  const char* engineMd;
};

// Tests pick cases by position: [0] is the 2001 key with the 94 hash and [2] is the 512-bit key,
// so reordering changes what those tests check.
const std::vector<GostCase>& gostCases() {
  static const std::vector<GostCase> cases = {
      {"2001-CryptoPro-A", CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, CKK_GOSTR3410, kGostA256, kHash94,
       VQ_CRYPT_EC_PARAMSET_A, unhex("06062a8503020213"), true, "md_gost94"},
      {"2012-256-TC26-B", CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, CKK_GOSTR3410, kGostTc26B256, kHash256,
       VQ_CRYPT_EC_PARAMSET_A, unhex("06082a85030701010101"), false, "md_gost12_256"},
      {"2012-512-TC26-A", CKM_VQ_GOSTR3410_512_KEY_PAIR_GEN, CKM_VQ_GOSTR3410_512, CKK_VQ_GOSTR3410_512,
       kGostTc26A512, kHash512, VQ_CRYPT_EC_PARAMSET_A512, unhex("06082a85030701010102"), false, "md_gost12_512"},
  };
  return cases;
}

// SEQUENCE{ SEQUENCE{ algOid, SEQUENCE{ paramSet [, hashParams] } }, BIT STRING{ 0 unused bits,
// OCTET STRING{ pub } } }, with the raw point wrapped once more as an OCTET STRING inside the bit
// string.
Bytes spki(const GostCase& c, const Bytes& pub) {
  Bytes params = c.digestInSpki ? cat({c.paramSet, c.hashParams}) : c.paramSet;
  Bytes alg = tlv(0x30, cat({c.algOid, tlv(0x30, params)}));
  Bytes bits = cat({Bytes{0}, tlv(0x04, pub)});
  return tlv(0x30, cat({alg, tlv(0x03, bits)}));
}

class Gost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the module at this test's TempDir before C_Initialize, so each test starts from its
    // own state.
    setenv("VQPKCS11_STATE_DIR", dir.path().c_str(), 1);
    f = softToken().f;
    P11_OK(initialize(f));
    P11_OK(f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    CK_MECHANISM_INFO mi;
    // Slot 1 is assumed. GTEST_SKIP here skips the body, while TearDown still finalizes.
    if (f->C_GetMechanismInfo(1, CKM_GOSTR3410, &mi) != CKR_OK) GTEST_SKIP() << "built without GOST";
    const std::string p = kFactoryUserPin;
    P11_OK(f->C_Login(s, CKU_USER, pin(p), p.size()));
  }
  // Finalizing after every test drops its sessions and session objects before the next test
  // initializes the same module.
  void TearDown() override { f->C_Finalize(nullptr); }

  // Both keys are session objects. Setting withHash to false leaves out the digest set, so the
  // token's default can be checked.
  CK_RV generate(const GostCase& c, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv, bool withHash = true) {
    Tpl pt, vt;
    pt.flag(CKA_TOKEN, false).add(CKA_GOSTR3410_PARAMS, c.paramSet);
    if (withHash) pt.add(CKA_GOSTR3411_PARAMS, c.hashParams);
    vt.flag(CKA_TOKEN, false);
    CK_MECHANISM mech = {c.gen, nullptr, 0};
    return f->C_GenerateKeyPair(s, &mech, pt.data(), pt.size(), vt.data(), vt.size(), &pub, &priv);
  }

  // Imports a fixed scalar as a session derive key for the published-vector tests. A failure is
  // recorded and handle 0 is returned.
  CK_OBJECT_HANDLE importPrivate(CK_KEY_TYPE kt, const Bytes& paramSet, const Bytes& hash, const Bytes& d) {
    Tpl t;
    t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, kt).flag(CKA_TOKEN, false).flag(CKA_DERIVE, true);
    t.add(CKA_GOSTR3410_PARAMS, paramSet).add(CKA_GOSTR3411_PARAMS, hash).add(CKA_VALUE, d);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ("CKR_OK", rvName(f->C_CreateObject(s, t.data(), t.size(), &h)));
    return h;
  }

  // Derives on the token and reads the secret back.
  Bytes derive(CK_MECHANISM& mech, CK_OBJECT_HANDLE key, CK_RV* rvOut = nullptr) {
    Tpl t;
    t.ulong(CKA_CLASS, CKO_SECRET_KEY).flag(CKA_TOKEN, false);
    CK_OBJECT_HANDLE out = 0;
    // The template fixes only class and CKA_TOKEN, so the token chooses the secret length. On
    // failure the result is empty and rvOut holds the code; on success the derived object is
    // destroyed after its value is read.
    CK_RV rv = f->C_DeriveKey(s, &mech, key, t.data(), t.size(), &out);
    if (rvOut) *rvOut = rv;
    if (rv != CKR_OK) return {};
    Bytes v = attr(f, s, out, CKA_VALUE);
    f->C_DestroyObject(s, out);
    return v;
  }

  // Packs little-endian 32-bit fields: 1, peer length, peer bytes, ukm length, ukm bytes. A
  // 64-byte peer with an 8-byte ukm gives 4+4+64+4+8 = 84 bytes.
  static Bytes vkoBlock(const Bytes& peer, const Bytes& ukm) {
    Bytes b;
    auto le32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    le32(1);
    le32(static_cast<uint32_t>(peer.size()));
    b.insert(b.end(), peer.begin(), peer.end());
    le32(static_cast<uint32_t>(ukm.size()));
    b.insert(b.end(), ukm.begin(), ukm.end());
    return b;
  }

  TempDir dir;
  CK_FUNCTION_LIST* f = nullptr;
  CK_SESSION_HANDLE s = 0;
};

TEST_F(Gost, KeyPairsCarryTheAttributesTheEngineReads) {
  for (const auto& c : gostCases()) {
    SCOPED_TRACE(c.name);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    P11_OK(generate(c, pub, priv));
    for (CK_OBJECT_HANDLE h : {pub, priv}) {
      EXPECT_EQ(c.keyType, attrUlong(f, s, h, CKA_KEY_TYPE));
      EXPECT_EQ(hex(c.paramSet), hex(attr(f, s, h, CKA_GOSTR3410_PARAMS)));
      EXPECT_EQ(hex(c.hashParams), hex(attr(f, s, h, CKA_GOSTR3411_PARAMS)));
    }
    // The public value is the raw point, 128 bytes for 512-bit keys and 64 otherwise, and the
    // private value must stay unreadable.
    EXPECT_EQ(c.keyType == CKK_VQ_GOSTR3410_512 ? 128u : 64u, attr(f, s, pub, CKA_VALUE).size());
    CK_RV rv;
    attr(f, s, priv, CKA_VALUE, &rv);
    EXPECT_EQ("CKR_ATTRIBUTE_SENSITIVE", rvName(rv));
  }
  // Defaults and refusals.
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // Without CKA_GOSTR3411_PARAMS, a 2001 key must receive kHash94.
  P11_OK(generate(gostCases()[0], pub, priv, false));
  EXPECT_EQ(hex(kHash94), hex(attr(f, s, priv, CKA_GOSTR3411_PARAMS)));
  GostCase wrong = gostCases()[0];
  wrong.paramSet = kGostTc26A512;
  // A 512-bit parameter set under the 256-bit mechanism is an invalid value. A non-GOST identifier
  // is instead an unsupported curve, and a 512-bit key with the 256-bit hash is invalid.
  EXPECT_EQ("CKR_ATTRIBUTE_VALUE_INVALID", rvName(generate(wrong, pub, priv)));
  wrong.paramSet = kP256Oid;
  EXPECT_EQ("CKR_CURVE_NOT_SUPPORTED", rvName(generate(wrong, pub, priv)));
  wrong = gostCases()[2];
  wrong.hashParams = kHash256;
  EXPECT_EQ("CKR_ATTRIBUTE_VALUE_INVALID", rvName(generate(wrong, pub, priv)));
}

TEST_F(Gost, SignaturesVerifyWithCryptAndTheGostEngine) {
  bool oracle = GostOracle::available();
  for (const auto& c : gostCases()) {
    SCOPED_TRACE(c.name);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    P11_OK(generate(c, pub, priv));
    Bytes q = attr(f, s, pub, CKA_VALUE);
    size_t size = q.size() / 2;
    Bytes message = bytes(std::string("signed on the token with ") + c.name);
    // With the engine, the digest is the real hash of the message; otherwise it is a 0x5a filler
    // of half the point size, e.g. 32 bytes for a 64-byte point.
    Bytes digest = oracle ? GostOracle::digest(c.engineMd, message) : Bytes(size, 0x5a);
    ASSERT_EQ(size, digest.size());
    CK_MECHANISM mech = {c.sign, nullptr, 0};
    P11_OK(f->C_SignInit(s, &mech, priv));
    CK_ULONG len = 0;
    // Calling with a null buffer only reports the signature length, which must be twice the digest
    // size.
    P11_OK(f->C_Sign(s, digest.data(), digest.size(), nullptr, &len));
    ASSERT_EQ(2 * size, len);
    Bytes sig(len);
    P11_OK(f->C_Sign(s, digest.data(), digest.size(), sig.data(), &len));

    // The crypt library reads r || s little-endian: the byte-reverse of the token's form.
    CryptKey k = cryptKey(c.curve);
    ASSERT_EQ(0, vq_crypt_ec_set_key_pair(k.get(), q.data(), q.size(), nullptr, 0, 1));
    // The whole signature is reversed, turning the token's byte order into the one the crypt
    // library reads.
    Bytes rs(sig.rbegin(), sig.rend());
    EXPECT_EQ(0, vq_crypt_ec_verify(k.get(), digest.data(), digest.size(), rs.data(), rs.size()));

    // C_Verify ends the operation, so a second verify needs its own init.
    P11_OK(f->C_VerifyInit(s, &mech, pub));
    P11_OK(f->C_Verify(s, digest.data(), digest.size(), sig.data(), sig.size()));
    P11_OK(f->C_VerifyInit(s, &mech, pub));
    Bytes other = digest;
    other[0] ^= 1;
    EXPECT_EQ("CKR_SIGNATURE_INVALID", rvName(f->C_Verify(s, other.data(), other.size(), sig.data(), sig.size())));
    P11_OK(f->C_SignInit(s, &mech, priv));
    // A digest one byte short must be rejected even though the buffer is large enough.
    len = 2 * size;
    EXPECT_EQ("CKR_DATA_LEN_RANGE", rvName(f->C_Sign(s, digest.data(), size - 1, sig.data(), &len)));

    // openssl hashes msg with engineMd itself and checks the token signature exactly as the token
    // produced it.
    if (!oracle) continue;
    TempDir tmp;
    tmp.write("pub.der", spki(c, q));
    tmp.write("msg", message);
    tmp.write("sig", sig);
    ProcResult r = GostOracle::openssl({"dgst", "-" + std::string(c.engineMd), "-verify", tmp.file("pub.der"),
                                        "-keyform", "DER", "-signature", tmp.file("sig"), tmp.file("msg")});
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(std::string::npos, std::string(r.out.begin(), r.out.end()).find("Verified OK"));
  }
}

TEST_F(Gost, VkoAndKegMatchPublishedValues) {
  struct Curve {
    int id;
    CK_KEY_TYPE kt;
    Bytes paramSet, hash;
  };
  // Keyed by the vectors' project_curve_id; at() throws on an id not listed.
  const std::map<long, Curve> curves = {
      {43, {43, CKK_GOSTR3410, kGostTc26B256, kHash256}},
      {74, {74, CKK_VQ_GOSTR3410_512, kGostTc26A512, kHash512}},
      {75, {75, CKK_VQ_GOSTR3410_512, unhex("06092a850307010201020" "2"), kHash512}},
      {76, {76, CKK_VQ_GOSTR3410_512, unhex("06092a850307010201020" "3"), kHash512}},
  };
  int checked = 0;
  for (const Record& r : loadVectors("vko.txt")) {
    // Records without a curve id, or marked "none", are outside the token's set.
    if (!r.has("project_curve_id") || r.str("project_curve_id").find("none") != std::string::npos) continue;
    const Curve& c = curves.at(r.num("project_curve_id"));
    SCOPED_TRACE(r.title + " curve " + std::to_string(c.id));
    if (r.has("keg")) {
      CK_OBJECT_HANDLE key = importPrivate(c.kt, c.paramSet, c.hash, r.bytes("private_key"));
      Bytes peer = r.bytes("peer_public_key"), ukm = r.bytes("ukm");
      // Field order is 1, ukm length, ukm, peer length, peer, the reverse of the VKO block's
      // order.
      CK_VQ_KEG_PARAMS p = {1, ukm.size(), ukm.data(), peer.size(), peer.data()};
      CK_MECHANISM mech = {CKM_VQ_KEG, &p, sizeof p};
      EXPECT_EQ(r.str("keg"), hex(derive(mech, key)));
      ++checked;
    } else if (r.str("variant") == "1") {
      // The token's VKO of GOST R 34.10-2012 keys hashes with Streebog-256.
      CK_OBJECT_HANDLE key = importPrivate(c.kt, c.paramSet, c.hash, r.bytes("private_key_a"));
      Bytes block = vkoBlock(r.bytes("public_key_b"), r.bytes("ukm"));
      CK_MECHANISM mech = {CKM_VQ_GOSTR3410_12_DERIVE, block.data(), static_cast<CK_ULONG>(block.size())};
      EXPECT_EQ(r.str("vko"), hex(derive(mech, key)));
      ++checked;
    }
  }
  // Exactly five usable records are expected, so adding or removing vectors changes this count.
  EXPECT_EQ(5, checked);
}

TEST_F(Gost, Vko2001EqualsTheSoftwareDerivation) {
  const GostCase& c = gostCases()[0];
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  P11_OK(generate(c, pub, priv));
  Bytes tokenPub = attr(f, s, pub, CKA_VALUE);
  CryptKey peer = cryptKey(c.curve);
  ASSERT_EQ(0, vq_crypt_ec_generate_key_pair(peer.get()));
  Bytes peerPub(64);
  size_t n = peerPub.size();
  ASSERT_EQ(0, vq_crypt_ec_get_public_key(peer.get(), peerPub.data(), &n));
  Bytes ukm = unhex("0102030405060708");
  Bytes expected(32);
  n = expected.size();
  // The crypt library derives from the peer's private key and the token's public point; the token
  // derives from its private key and the peer's point, so both must agree.
  ASSERT_EQ(0, vq_crypt_vko(0, peer.get(), tokenPub.data(), tokenPub.size(), ukm.data(), ukm.size(), expected.data(), &n));

  CK_GOSTR3410_DERIVE_PARAMS p = {CKD_NULL, peerPub.data(), peerPub.size(), ukm.data(), ukm.size()};
  CK_MECHANISM mech = {CKM_GOSTR3410_DERIVE, &p, sizeof p};
  EXPECT_EQ(hex(expected), hex(derive(mech, priv)));
  // A peer point off the curve and a KEG with a GOST R 34.10-2001 key are refused.
  Bytes offCurve = peerPub;
  // A single flipped coordinate byte leaves the point off the curve.
  offCurve[5] ^= 1;
  p.pPublicData = offCurve.data();
  CK_RV rv;
  derive(mech, priv, &rv);
  EXPECT_EQ("CKR_MECHANISM_PARAM_INVALID", rvName(rv));
  Bytes ukm32(32, 1);
  CK_VQ_KEG_PARAMS keg = {1, ukm32.size(), ukm32.data(), peerPub.size(), peerPub.data()};
  CK_MECHANISM kegMech = {CKM_VQ_KEG, &keg, sizeof keg};
  // KEG accepts only GOST R 34.10-2012 keys, so a 2001 key is refused by type.
  derive(kegMech, priv, &rv);
  EXPECT_EQ("CKR_KEY_TYPE_INCONSISTENT", rvName(rv));
}

TEST_F(Gost, DigestsBareAndWithTheirParameterSet) {
  struct Source {
    const char* file;
    CK_MECHANISM_TYPE mech;
    Bytes oid;
    std::string field, value;  // record filter
  } sources[] = {
      {"streebog.txt", CKM_VQ_GOSTR3411_12_256, kHash256, "hash_bits", "256"},
      {"streebog.txt", CKM_VQ_GOSTR3411_12_512, kHash512, "hash_bits", "512"},
      {"gosthash94.txt", CKM_GOSTR3411, kHash94, "paramset", "id-GostR3411-94-CryptoProParamSet"},
  };
  for (const auto& src : sources) {
    int n = 0;
    for (const Record& r : loadVectors(src.file)) {
      // Only records whose filter field equals the source value are used, and n > 0 later confirms
      // the filter matched something.
      if (!r.has(src.field) || r.str(src.field) != src.value) continue;
      Bytes msg = r.bytes("message");
      // Messages over 1 MiB are skipped.
      if (msg.size() > (1u << 20)) continue;
      ++n;
      for (bool withOid : {false, true}) {
        SCOPED_TRACE(std::string(src.file) + ": " + r.title + (withOid ? " with OID" : " bare"));
        // Each message is hashed twice: once with no parameter and once with its own identifier as
        // the parameter, and both must give the published hash.
        CK_MECHANISM mech = {src.mech, withOid ? const_cast<uint8_t*>(src.oid.data()) : nullptr,
                             withOid ? static_cast<CK_ULONG>(src.oid.size()) : 0};
        P11_OK(f->C_DigestInit(s, &mech));
        // 64 bytes fits the largest output; len then trims the buffer to the real size.
        Bytes out(64);
        CK_ULONG len = out.size();
        uint8_t none = 0;
        // An empty vector's data() may be null, so a local byte stands in as the pointer while the
        // length stays 0.
        P11_OK(f->C_Digest(s, msg.empty() ? &none : msg.data(), msg.size(), out.data(), &len));
        out.resize(len);
        EXPECT_EQ(r.str("hash"), hex(out));
      }
    }
    EXPECT_GT(n, 0) << src.file;
  }
  // A 512-bit identifier given to the 256-bit mechanism is refused at init.
  CK_MECHANISM mismatched = {CKM_VQ_GOSTR3411_12_256, const_cast<uint8_t*>(kHash512.data()),
                             static_cast<CK_ULONG>(kHash512.size())};
  EXPECT_EQ("CKR_MECHANISM_PARAM_INVALID", rvName(f->C_DigestInit(s, &mismatched)));
}

}  // namespace
