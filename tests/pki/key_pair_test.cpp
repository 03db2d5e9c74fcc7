// Key pairs, token keys and certificates through Crypto on the software token; openssl,
// the GOST oracle and pkcs11-tool check what lands on the token from outside.

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/pointer_cast.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "Certificate.h"
#include "Crypto.h"
#include "Exception.h"
#include "Hex.h"
#include "PinCache.h"
#include "Pkcs11Device.h"
#include "pki_env.h"
#include "random.h"

namespace {

using vqtest::codeOf;
using vqtest::GostOracle;
using vqtest::kUserPin;
using vqtest::openssl;
using vqtest::ProcResult;
using vqtest::publicDer;
using vqtest::publicPem;
using vqtest::TempDir;
using Bytes = std::vector<unsigned char>;
using Algorithm = Pkcs11DeviceBase::PublicKeyAlgorithm;
using Period = PrivateKeyBase::KeyUsagePeriod;

// Uses OpenSSL's two-call pattern: the first call, with no buffer, gives the largest signature
// length, and the second writes the signature and the length actually used. Any failure gives an
// empty vector, which callers check.
Bytes pkeySign(EVP_PKEY* key, const Bytes& digest) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  size_t length = 0;
  Bytes signature;
  if (ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
      EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) == 1) {
    signature.resize(length);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) == 1)
      signature.resize(length);
    else
      signature.clear();
  }
  return signature;
}

// The shared secret of `key` with `peer`; a GOST derivation takes `ukmHex`.
Bytes derive(EVP_PKEY* key, EVP_PKEY* peer, const std::string& ukmHex = "") {
  // Uses the same two-call pattern as pkeySign. The "ukmhex" control is set only when a UKM is
  // given, and ctrl_str reports success with a value above zero. Any failure gives an empty
  // secret.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  size_t length = 0;
  Bytes secret;
  if (ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer) == 1 &&
      (ukmHex.empty() || EVP_PKEY_CTX_ctrl_str(ctx.get(), "ukmhex", ukmHex.c_str()) > 0) &&
      EVP_PKEY_derive(ctx.get(), nullptr, &length) == 1) {
    secret.resize(length);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) == 1)
      secret.resize(length);
    else
      secret.clear();
  }
  return secret;
}

std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class KeyPairTest : public vqtest::TokenTest {
 protected:
  // A null paramSet becomes boost::none. Returns the id of the new pair in the string form that
  // key() and fromHex take.
  std::string generate(Algorithm algorithm, const char* paramSet, int size, const std::string& marker = "",
                       const Bytes& id = {}, const std::map<std::string, bool>& flags = {},
                       const Period& period = {}, const boost::optional<unsigned long>& convolutions = {}) {
    return device->generateKeyPair(paramSet ? boost::optional<std::string>(paramSet) : boost::none, marker,
                                   id, algorithm, size, flags, period, convolutions);
  }
  CK_OBJECT_HANDLE handleOf(const std::string& id, bool publicKey) {
    // Decodes the string id and finds the public or the private object that carries it.
    return findKeyById(device->getFlist(), device->getSession(), fromHex(id), publicKey);
  }
  Bytes attribute(const std::string& id, bool publicKey, CK_ATTRIBUTE_TYPE type) {
    return device->getAttrValue(handleOf(id, publicKey), type);
  }
  // Counts the key objects findKeyObjects returns with its flag set to true. A failed search is
  // recorded, and the count is whatever it left in the vector.
  std::size_t privateKeyCount() {
    std::vector<unsigned long> handles;
    EXPECT_EQ(findKeyObjects(device->getFlist(), device->getSession(), true, handles), CKR_OK);
    return handles.size();
  }
  boost::shared_ptr<PrivateKey> tokenKey(const std::string& id) {
    // Gives null when device->key returns something other than a PrivateKey.
    return boost::dynamic_pointer_cast<PrivateKey>(device->key(id));
  }
};

// One pair to generate: the algorithm, its parameter-set name (null for RSA) and the size passed
// to generateKeyPair.
struct GenerationRow {
  Algorithm algorithm;
  const char* paramSet;
  int size;
  const char* hashOid;  // CKA_GOSTR3411_PARAMS of the public key, when there is one
};

// A null OID gives an empty vector.
Bytes oidBytes(const char* hex) {
  return hex ? vqtest::unhex(hex) : Bytes{};
}

// For each row, a pair is generated and then checked: the attributes of both halves, the parameter
// OIDs, and a signature made through the key's EVP_PKEY that openssl, or the GOST oracle, verifies
// from the key's exported public half.
TEST_F(KeyPairTest, EveryParameterSetMakesAWorkingPair) {
  using P = Pkcs11DeviceBase;
  const GenerationRow rows[] = {
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2001, "A", 512, nullptr},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2001, "B", 512, nullptr},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2001, "C", 512, nullptr},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2001, "XA", 512, nullptr},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2001, "XB", 512, nullptr},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "A", 512, "06082a85030701010202"},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "B", 512, "06082a85030701010202"},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "C", 512, "06082a85030701010202"},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "XA", 512, "06082a85030701010202"},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "XB", 512, "06082a85030701010202"},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "TC26-A", 512, "06082a85030701010202"},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "TC26-B", 512, "06082a85030701010202"},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "TC26-C", 512, "06082a85030701010202"},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "TC26-D", 512, "06082a85030701010202"},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, "A", 1024, "06082a85030701010203"},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, "B", 1024, "06082a85030701010203"},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, "TC26-A", 1024, "06082a85030701010203"},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, "TC26-B", 1024, "06082a85030701010203"},
      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, "TC26-C", 1024, "06082a85030701010203"},
      {P::PUBLIC_KEY_ALGORITHM_RSA, nullptr, 1024, nullptr},
      {P::PUBLIC_KEY_ALGORITHM_RSA, nullptr, 2048, nullptr},
      {P::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256k1", 512, nullptr},
      {P::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512, nullptr},
      {P::PUBLIC_KEY_ALGORITHM_ECDSA, "secp384r1", 768, nullptr},
      {P::PUBLIC_KEY_ALGORITHM_ECDSA, "secp521r1", 1056, nullptr},
  };
  int n = 0;
  for (const GenerationRow& row : rows) {
    const std::string label = std::to_string(row.algorithm) + " " + (row.paramSet ? row.paramSet : "") + " " +
                              std::to_string(row.size);
    SCOPED_TRACE(label);
    // This treats every enum value up to GOST3410_2012_512 as a GOST algorithm.
    const bool gost = row.algorithm <= P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512;
    const bool rsa = row.algorithm == P::PUBLIC_KEY_ALGORITHM_RSA;
    // Every other row names its own id.
    const Bytes given = n % 2 ? Bytes{0x0a, static_cast<unsigned char>(n)} : Bytes{};
    // The id test above uses n before the increment, so the second row gets {0x0a, 1}. The period
    // test uses n after it, so rows three, six and so on get a period, ending 19723 days after the
    // epoch.
    const std::string marker = "marker " + std::to_string(n++);
    const Period period = n % 3 ? Period{} : Period{0, 86400 * 19723};
    const std::string id = generate(row.algorithm, row.paramSet, row.size, marker, given, {}, period);
    if (given.empty()) {
      // A generated id has 59 characters, which fits 20 bytes written as hex pairs joined by 19
      // colons, the form that key() accepts.
      EXPECT_EQ(id.size(), 59u);
    } else {
      EXPECT_EQ(id, toHex(given.begin(), given.end()));
    }

    // Both halves carry the marker as subject, a journal flag of 0 and CKA_TOKEN 1. RSA is checked
    // for CKA_ENCRYPT on the public half and CKA_DECRYPT on the private half, and every other
    // algorithm for CKA_DERIVE.
    for (const bool publicKey : {true, false}) {
      EXPECT_EQ(text(attribute(id, publicKey, CKA_SUBJECT)), marker);
      EXPECT_EQ(attribute(id, publicKey, CKA_VQ_JOURNAL_KEY), Bytes{0});
      EXPECT_EQ(attribute(id, publicKey, CKA_TOKEN), Bytes{1});
      const std::string start = text(attribute(id, publicKey, CKA_START_DATE));
      const std::string end = text(attribute(id, publicKey, CKA_END_DATE));
      // Seconds 0 are stored as 19700101 and day 19723 as 20240101. Without a period both dates
      // are empty.
      EXPECT_EQ(start, period.start ? "19700101" : "");
      EXPECT_EQ(end, period.end ? "20240101" : "");
      const CK_ATTRIBUTE_TYPE exchange = rsa ? (publicKey ? CKA_ENCRYPT : CKA_DECRYPT) : CKA_DERIVE;
      EXPECT_EQ(attribute(id, publicKey, exchange), Bytes{1});
    }
    if (row.paramSet) {
      const CK_ATTRIBUTE_TYPE type = gost ? CKA_GOSTR3410_PARAMS : CKA_EC_PARAMS;
      // The stored parameter OID must equal the one getOidByParams gives for the same name and
      // algorithm.
      EXPECT_EQ(attribute(id, true, type), getOidByParams(row.paramSet, row.algorithm));
    }
    if (row.hashOid) {
      EXPECT_EQ(attribute(id, true, CKA_GOSTR3411_PARAMS), oidBytes(row.hashOid));
    }
    if (rsa) {
      // CKA_MODULUS_BITS is read as raw CK_ULONG bytes in host order. memcpy avoids an unaligned
      // read.
      const Bytes bits = attribute(id, true, CKA_MODULUS_BITS);
      CK_ULONG value = 0;
      ASSERT_EQ(bits.size(), sizeof value);
      std::memcpy(&value, bits.data(), sizeof value);
      EXPECT_EQ(value, static_cast<CK_ULONG>(row.size));
    }
    // Generation without convolutions leaves the convolutions attribute off, and reading it gives
    // 97.
    EXPECT_EQ(codeOf([&] { device->getAttrValue(handleOf(id, false), CKA_VQ_CONVOLUTIONS_ID); }), 97);

    const boost::shared_ptr<PrivateKey> key = tokenKey(id);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->getUsagePeriod().start, period.start);
    EXPECT_EQ(key->getUsagePeriod().end, period.end);
    // The GOST 2012-512 rows, whose size is 1024, sign a 64-byte digest. Every other row signs 32
    // bytes, secp521r1 included.
    const Bytes digest = vqtest::randomBytes(gost && row.size == 1024 ? 64 : 32);
    const Bytes signature = pkeySign(key->getEvpPkey(), digest);
    ASSERT_FALSE(signature.empty());
    TempDir dir;
    dir.write("pub.der", publicDer(key->getEvpPkey()));
    dir.write("digest", digest);
    dir.write("sig", signature);
    const std::vector<std::string> verify = {
        "pkeyutl",           "-verify", "-pubin",           "-keyform", "DER",          "-inkey",
        dir.file("pub.der"), "-in",     dir.file("digest"), "-sigfile", dir.file("sig")};
    if (gost) {
      // Without the GOST oracle, only the outside verification is skipped; every token-side check
      // of the row has already run.
      if (!GostOracle::available()) continue;
      const ProcResult r = GostOracle::openssl(verify);
      EXPECT_TRUE(r.ok()) << r.err;
    } else {
      const ProcResult r = openssl(verify);
      EXPECT_TRUE(r.ok()) << r.err;
    }
  }
  // An empty marker lists every pair once, one for each row.
  EXPECT_EQ(device->enumerateKeys("").size(), std::size(rows));
}

TEST_F(KeyPairTest, GenerationChecksInOrder) {
  // A fresh soft-profile token on slot 4, so this test starts with no keys there.
  env->tokenctl({"create", "S", "--profile", "soft", "--slot", "4"});
  crypto->enumerateDevices();
  device = useDevice(4);
  ASSERT_NE(device, nullptr);
  const std::string taken = generate(Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512);
  const Bytes takenId = fromHex(taken);
  using P = Pkcs11DeviceBase;
  const std::map<std::string, bool> journal = {{"journal", true}};
  const std::map<std::string, bool> signOnly = {{"isExchange", false}};
  struct Row {
    const char* what;
    Algorithm algorithm;
    const char* paramSet;
    int size;
    Bytes id;
    std::map<std::string, bool> flags;
    Period period;
    int code;
  };
  // The rows show the order of the checks. The first row is wrong in algorithm, name, size, flags
  // and period, yet it gets the taken-id code. The second is refused for its empty period (start
  // equal to end) before its journal flag is looked at. A journal key must not be an exchange key,
  // and a GOST 2012-256 exchange pair is refused on this token.
  const Row rows[] = {
      {"id in use first", static_cast<Algorithm>(3), "x", 1, takenId, journal, {5, 5}, 21},
      {"period before flags", static_cast<Algorithm>(3), "x", 1, {}, journal, {86400, 86400}, 198},
      {"journal with exchange", P::PUBLIC_KEY_ALGORITHM_GOST3410_2001, "A", 512, {}, journal, {}, 200},
      {"GOST exchange without chip VKO",
       P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
       "A",
       512,
       {},
       {},
       {},
       201},
      {"start off a day boundary", P::PUBLIC_KEY_ALGORITHM_ECDSA, "x", 1, {}, {}, {86400 + 1, {}}, 197},
      {"negative start", P::PUBLIC_KEY_ALGORITHM_ECDSA, "x", 1, {}, {}, {-86400, {}}, 197},
      {"end past 9999-12-31", P::PUBLIC_KEY_ALGORITHM_ECDSA, "x", 1, {}, {}, {{}, 253402300800}, 197},
      {"unknown name", P::PUBLIC_KEY_ALGORITHM_ECDSA, "prime256v1", 512, {}, {}, {}, 2},
      {"names are case-sensitive", P::PUBLIC_KEY_ALGORITHM_GOST3410_2001, "a", 512, {}, signOnly, {}, 2},
      {"RSA takes no name", P::PUBLIC_KEY_ALGORITHM_RSA, "A", 1024, {}, {}, {}, 2},
      {"RSA key-length values are no algorithm",
       P::PUBLIC_KEY_ALGORITHM_RSA_1024,
       nullptr,
       1024,
       {},
       {},
       {},
       2},
      {"GOST 2012-256 size", P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "TC26-A", 1024, {}, signOnly, {}, 2},
      {"GOST 2012-512 size", P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, "A", 512, {}, signOnly, {}, 2},
      {"curve size", P::PUBLIC_KEY_ALGORITHM_ECDSA, "secp384r1", 512, {}, {}, {}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int code = 0;
    std::string comment;
    try {
      generate(row.algorithm, row.paramSet, row.size, "", row.id, row.flags, row.period);
    } catch (const Exception& e) {
      code = e.errorCode();
      if (const std::string* c = boost::get_error_info<CommentInfo>(e)) comment = *c;
    }
    EXPECT_EQ(code, row.code);
    // Rows whose description contains "size" must also carry this exact comment in the exception.
    if (std::string(row.what).find("size") != std::string::npos) {
      EXPECT_EQ(comment, "Wrong signature size");
    }
  }
  // Only the pair made before the table is left, so no refused row wrote any object.
  EXPECT_EQ(privateKeyCount(), 1u) << "a refused generation writes nothing";
  const std::string gost =
      generate(P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "TC26-A", 512, "", {}, signOnly);
  EXPECT_EQ(attribute(gost, false, CKA_DERIVE), Bytes{0});
}

TEST_F(KeyPairTest, EnumerationAndDeletion) {
  using P = Pkcs11DeviceBase;
  const std::string a = generate(P::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512, "mine", {0x02});
  const std::string b = generate(P::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512, "mine", {0x01});
  const std::string c = generate(P::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512, "minefield", {0x03});
  const std::string d = generate(P::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512, "", {0x04});
  // The marker must match whole: "minefield" and "min" do not match "mine". Results come sorted by
  // id, not by the order of creation.
  EXPECT_EQ(device->enumerateKeys("mine"), (std::vector<std::string>{"01", "02"}));
  EXPECT_EQ(device->enumerateKeys(""), (std::vector<std::string>{"01", "02", "03", "04"}));
  EXPECT_TRUE(device->enumerateKeys("min").empty());
  // A second pair with an id already in use gives the same code as the taken-id row.
  EXPECT_EQ(codeOf([&] { generate(P::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512, "", {0x04}); }), 21);

  // A journal pair has to be sign-only to pass generation, and once made it cannot be deleted.
  const std::string journalId = generate(P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "A", 512, "", {},
                                         {{"journal", true}, {"isExchange", false}});
  EXPECT_EQ(attribute(journalId, false, CKA_VQ_JOURNAL_KEY), Bytes{1});
  EXPECT_EQ(codeOf([&] { device->deleteKeyPair(journalId); }), 203);

  device->deleteKeyPair(b);
  // pkcs11-tool confirms that id 01 is gone and 02 is untouched. Deleting 01 again gives 20.
  const std::string listing = text(env->pkcs11Tool({"--login", "--pin", kUserPin, "--list-objects"}).out);
  EXPECT_EQ(listing.find("ID:         01\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("ID:         02\n"), std::string::npos) << listing;
  EXPECT_EQ(codeOf([&] { device->deleteKeyPair(b); }), 20);
  // Malformed ids give 2: an empty id, hex without a colon, a dash as separator, or non-hex
  // characters. A well-formed id that names no key gives 20.
  for (const char* bad : {"", "0aff", "0a-ff", "zz"}) EXPECT_EQ(codeOf([&] { device->key(bad); }), 2) << bad;
  EXPECT_EQ(codeOf([&] { device->key("0a:ff"); }), 20);
}

TEST_F(KeyPairTest, TokenKeyAnswers) {
  using P = Pkcs11DeviceBase;
  CK_FUNCTION_LIST* f = device->getFlist();
  const CK_SESSION_HANDLE s = device->getSession();
  const std::string ec = generate(P::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512);
  const std::string gost = generate(P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "TC26-A", 512);
  const std::string rsa = generate(P::PUBLIC_KEY_ALGORITHM_RSA, nullptr, 1024);

  // Usage dates as stored, read under a zone far from UTC.
  const char* zone = std::getenv("TZ");
  const std::string savedZone = zone ? zone : "";
  ::setenv("TZ", "Asia/Vladivostok", 1);
  ::tzset();
  const boost::shared_ptr<PrivateKey> key = tokenKey(ec);
  struct DateRow {
    std::string value;
    std::optional<std::int64_t> seconds;
    int code;
  };
  // 20240229 is day 19782 since the epoch (19723 to New Year plus 59), which is 1709164800
  // seconds, and 19691231 is one day before it. An empty date or "00000000" gives no start. An
  // impossible day, year 1399 or a letter in the digits is refused with 198.
  const DateRow dates[] = {{"20240229", 1709164800, 0},     {"19691231", -86400, 0},
                           {"", std::nullopt, 0},           {"00000000", std::nullopt, 0},
                           {"20230229", std::nullopt, 198}, {"13991231", std::nullopt, 198},
                           {"2024O101", std::nullopt, 198}};
  for (const DateRow& row : dates) {
    SCOPED_TRACE(row.value);
    CK_ATTRIBUTE date = ckBytes(CKA_START_DATE, row.value.data(), row.value.size());
    // The start date is written straight onto the private object, past the device. Period is new
    // on each pass, so a refused read leaves its start empty.
    ASSERT_EQ(f->C_SetAttributeValue(s, key->m_object, &date, 1), CKR_OK);
    Period period;
    EXPECT_EQ(codeOf([&] { period = key->getUsagePeriod(); }), row.code);
    EXPECT_EQ(period.start, row.seconds);
  }
  savedZone.empty() ? ::unsetenv("TZ") : ::setenv("TZ", savedZone.c_str(), 1);
  ::tzset();

  // The public key value: the point of the SPKI openssl reads, and the GOST key's value.
  TempDir dir;
  dir.write("ec.pem", publicPem(key->getEvpPkey()));
  const ProcResult spki = openssl({"pkey", "-pubin", "-in", dir.file("ec.pem"), "-outform", "DER"});
  ASSERT_TRUE(spki.ok());
  // An EC key gives its 65-byte point, the last 65 bytes of the SPKI DER. A GOST key gives the
  // public object's CKA_VALUE, and RSA is refused with 29.
  const Bytes point = key->getCorrespPubKeyVal();
  ASSERT_EQ(point.size(), 65u);
  EXPECT_TRUE(std::equal(point.begin(), point.end(), spki.out.end() - 65));
  EXPECT_EQ(tokenKey(gost)->getCorrespPubKeyVal(), attribute(gost, true, CKA_VALUE));
  EXPECT_EQ(codeOf([&] { tokenKey(rsa)->getCorrespPubKeyVal(); }), 29);
  // The size of a secp256r1 key is 256, not the 512 passed to generation.
  EXPECT_EQ(key->getSize(), 256);
  EXPECT_TRUE(key->getAttributeBool(PrivateKeyBase::Derive));
  EXPECT_TRUE(tokenKey(rsa)->getAttributeBool(PrivateKeyBase::Decrypt));
  // An Attribute value cast from an integer that getAttributeBool does not accept is refused with
  // 11.
  EXPECT_EQ(codeOf([&] { key->getAttributeBool(static_cast<PrivateKeyBase::Attribute>(2)); }), 11);
  EXPECT_FALSE(key->isFingerprintProtected());
  EXPECT_EQ(codeOf([&] { key->getConvolutionsId(); }), 29);

  // A cached OpenSSL key costs no token call.
  EVP_PKEY* first = key->getEvpPkey();
  // Counting starts here, so only the second getEvpPkey call is measured.
  trace->start();
  EXPECT_EQ(key->getEvpPkey(), first);
  EXPECT_EQ(trace->count("C_GetAttributeValue"), 0);
  EXPECT_EQ(trace->count("C_FindObjectsInit"), 0);

  // The public half gone, then doubled.
  const CK_OBJECT_HANDLE publicHandle = handleOf(ec, true);
  const Bytes id = fromHex(ec), params = attribute(ec, true, CKA_EC_PARAMS),
              ecPoint = attribute(ec, true, CKA_EC_POINT);
  const CK_KEY_TYPE ecType = CKK_EC;
  // A second public object with the same id, params and point. Two public objects for one id give
  // 21, and none give 20.
  CK_ATTRIBUTE twin[] = {ckAttribute(CKA_CLASS, kPubKeyObj), ckAttribute(CKA_KEY_TYPE, ecType),
                         ckBytes(CKA_ID, id.data(), id.size()),
                         ckBytes(CKA_EC_PARAMS, params.data(), params.size()),
                         ckBytes(CKA_EC_POINT, ecPoint.data(), ecPoint.size())};
  CK_OBJECT_HANDLE copy = 0;
  ASSERT_EQ(f->C_CreateObject(s, twin, std::size(twin), &copy), CKR_OK);
  EXPECT_EQ(codeOf([&] { device->key(ec); }), 21);
  ASSERT_EQ(f->C_DestroyObject(s, copy), CKR_OK);
  ASSERT_EQ(f->C_DestroyObject(s, publicHandle), CKR_OK);
  EXPECT_EQ(codeOf([&] { device->key(ec); }), 20);
}

// The module as a device of the fixture's Crypto sees it, but for reads of one object
// handle, which another object answers: what a module shows that gives the handle of a
// destroyed object to a new one.
class HandleReuse : public CryptoBase {
 public:
  // Copies the real function list and swaps in a static C_GetAttributeValue. A plain function
  // pointer cannot carry this, so the real list and the redirect live in statics that every
  // instance shares.
  explicit HandleReuse(Crypto& real) : m_real(real), m_functions(*real.getFlist()) {
    s_real = real.getFlist();
    m_functions.C_GetAttributeValue = getAttributeValue;
  }
  // Clears the redirect so later reads through the shared statics go to the object asked for.
  ~HandleReuse() override { reuse(0, 0); }
  // From now on, reads of `handle` are answered by `object`. Calling reuse(0, 0) ends the
  // redirect.
  static void reuse(CK_OBJECT_HANDLE handle, CK_OBJECT_HANDLE object) {
    s_handle = handle;
    s_object = object;
  }

  CK_FUNCTION_LIST* getFlist() const override { return &m_functions; }
  CK_FUNCTION_LIST_EXTENDED* getFlistEx() const override { return m_real.getFlistEx(); }
  PinCacheBase* pinCache() override { return m_real.pinCache(); }
  // Enumeration, device events, device lookup and requests answer empty or null.
  std::vector<std::uint64_t> enumerateDevices() override { return {}; }
  std::pair<std::string, std::uint64_t> waitForDeviceEvent() override { return {}; }
  std::map<std::string, std::vector<std::uint64_t>> updateDevices() override { return {}; }
  Pkcs11DeviceBase* device(unsigned long, bool) override { return nullptr; }
  Pkcs10RequestBase* pkcs10() const override { return nullptr; }

 private:
  static CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR read,
                                 CK_ULONG count) {
    // Only the object handle is swapped. The session, the attribute templates and the count go
    // through unchanged.
    return s_real->C_GetAttributeValue(session, object == s_handle ? s_object : object, read, count);
  }

  Crypto& m_real;
  // Mutable so that the const getFlist can hand out a non-const pointer.
  mutable CK_FUNCTION_LIST m_functions;
  static inline CK_FUNCTION_LIST* s_real = nullptr;
  static inline CK_OBJECT_HANDLE s_handle = 0;
  static inline CK_OBJECT_HANDLE s_object = 0;
};

// A key pair is wrapped for the engine once and then only looked up; its public object
// is read again each time, and a handle that has come to name another object gets that
// object's key.
TEST_F(KeyPairTest, WrappedKeysAreUsedAgainWhileTheirPublicObjectHoldsTheSameKey) {
  using P = Pkcs11DeviceBase;
  struct Row {
    Algorithm algorithm;
    const char* paramSet;
    int size;
  };
  const Row rows[] = {{P::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512},
                      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2001, "A", 512},
                      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "A", 512},
                      {P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, "A", 1024},
                      {P::PUBLIC_KEY_ALGORITHM_RSA, nullptr, 1024}};
  HandleReuse reuse(*crypto);
  // A second device on slot 1 that reads attributes through HandleReuse.
  Pkcs11Device reader(&reuse, 1, boost::none);
  reader.login(kUserPin);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.algorithm);
    const std::string first = generate(row.algorithm, row.paramSet, row.size);
    const std::string second = generate(row.algorithm, row.paramSet, row.size);
    // The first lookup wraps the key for the engine. A second lookup then makes no
    // C_GetSessionInfo call and returns the same EVP_PKEY.
    const boost::shared_ptr<PrivateKeyBase> wrapped = reader.key(first);
    trace->start();
    const boost::shared_ptr<PrivateKeyBase> again = reader.key(first);
    EXPECT_EQ(trace->count("C_GetSessionInfo"), 0) << "no session wrapped for the engine";
    EXPECT_EQ(again->getEvpPkey(), wrapped->getEvpPkey());

    // While the first pair's public handle is answered by the second pair's public object,
    // key(first) gives a key equal to the second one. Once the redirect ends, it again equals the
    // first wrapped key.
    HandleReuse::reuse(handleOf(first, true), handleOf(second, true));
    const boost::shared_ptr<PrivateKeyBase> other = reader.key(first);
    HandleReuse::reuse(0, 0);
    EXPECT_EQ(EVP_PKEY_eq(other->getEvpPkey(), tokenKey(second)->getEvpPkey()), 1);
    EXPECT_EQ(EVP_PKEY_eq(reader.key(first)->getEvpPkey(), wrapped->getEvpPkey()), 1);
  }
}

TEST_F(KeyPairTest, FingerprintProtectedKey) {
  // A palm-profile token on slot 4 with convolutions 7 enrolled for the user, which the generation
  // below names.
  env->tokenctl({"create", "P", "--profile", "palm", "--slot", "4"});
  env->tokenctl({"enroll", "P", "7", "a1b2c3", "--user-pin", kUserPin});
  crypto->enumerateDevices();
  device = useDevice(4);
  ASSERT_NE(device, nullptr);
  const std::string id =
      generate(Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "A", 512, "", {}, {}, {}, 7ul);
  const boost::shared_ptr<PrivateKey> key = tokenKey(id);
  EXPECT_TRUE(key->isFingerprintProtected());
  EXPECT_EQ(key->getConvolutionsId(), 7u);
}

TEST_F(KeyPairTest, ImportedPeerKeysAgree) {
  using P = Pkcs11DeviceBase;
  TempDir dir;
  // EC: the token's derivation with an openssl peer equals openssl's.
  ASSERT_TRUE(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                       dir.file("peer.pem")})
                  .ok());
  // The last 65 bytes of the peer's P-256 SPKI DER are its point, which importPubKey takes.
  const ProcResult peerSpki = openssl({"pkey", "-in", dir.file("peer.pem"), "-pubout", "-outform", "DER"});
  ASSERT_TRUE(peerSpki.ok());
  const boost::shared_ptr<PrivateKey> ecKey =
      tokenKey(generate(P::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512));
  const std::unique_ptr<PubKey> ecPeer = device->importPubKey(
      NID_X9_62_id_ecPublicKey, NID_X9_62_prime256v1, Bytes(peerSpki.out.end() - 65, peerSpki.out.end()));
  // The imported peer is a session object, CKA_TOKEN 0, with a 20-byte id.
  EXPECT_EQ(device->getAttrValue(ecPeer->pkcs11Obj().m_object, CKA_TOKEN), Bytes{0});
  EXPECT_EQ(device->getAttrValue(ecPeer->pkcs11Obj().m_object, CKA_ID).size(), 20u);
  const Bytes secret = derive(ecKey->getEvpPkey(), ecPeer->getEvpPkey());
  ASSERT_FALSE(secret.empty());
  dir.write("token.pem", publicPem(ecKey->getEvpPkey()));
  const ProcResult theirs =
      openssl({"pkeyutl", "-derive", "-inkey", dir.file("peer.pem"), "-peerkey", dir.file("token.pem")});
  ASSERT_TRUE(theirs.ok()) << theirs.err;
  EXPECT_EQ(secret, theirs.out);

  // RSA is refused after the id was drawn.
  EXPECT_EQ(
      trace->calls("C_GenerateRandom",
                   [&] { EXPECT_EQ(codeOf([&] { device->importPubKey(NID_rsaEncryption, 0, {}); }), 2); }),
      1);

  // GOST R 34.10-2012: the token's VKO with the oracle's key equals the oracle's.
  if (!GostOracle::available()) GTEST_SKIP() << "the Debian GOST engine is not installed";
  dir.write("their.pem",
            GostOracle::run({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:TCA"}));
  // The last 64 bytes of the oracle's SPKI DER are taken as the GOST key value.
  const Bytes theirSpki =
      GostOracle::run({"pkey", "-in", dir.file("their.pem"), "-pubout", "-outform", "DER"});
  const boost::shared_ptr<PrivateKey> gostKey =
      tokenKey(generate(P::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "TC26-A", 512));
  const std::unique_ptr<PubKey> gostPeer =
      device->importPubKey(NID_id_GostR3410_2012_256, NID_id_tc26_gost_3410_2012_256_paramSetA,
                           Bytes(theirSpki.end() - 64, theirSpki.end()));
  // Both sides take the same UKM, so the two VKO results can be compared directly.
  const std::string ukm = "0102030405060708";
  const Bytes vko = derive(gostKey->getEvpPkey(), gostPeer->getEvpPkey(), ukm);
  ASSERT_FALSE(vko.empty());
  dir.write("ours.der", publicDer(gostKey->getEvpPkey()));
  EXPECT_EQ(vko, GostOracle::run({"pkeyutl", "-derive", "-inkey", dir.file("their.pem"), "-peerform", "DER",
                                  "-peerkey", dir.file("ours.der"), "-pkeyopt", "ukmhex:" + ukm}));
}

}  // namespace
