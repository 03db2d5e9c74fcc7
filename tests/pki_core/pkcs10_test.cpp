// Certificate requests for token keys, read back by the Debian engine's openssl (req,
// asn1parse) and in-process for the exact extension bytes; the refused inputs and the
// order in which their errors are reported.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/exception/get_error_info.hpp>

#include <memory>
#include <string>
#include <vector>

#include "Crypto.h"
#include "CryptoPluginCore.h"
#include "Hex.h"
#include "Pkcs10Request.h"
#include "core_env.h"

namespace {

using vqtest::Bytes;
using vqtest::kUserPin;
using Device = Pkcs11DeviceBase;
using Subject = std::vector<std::map<std::string, std::string>>;
using Period = PrivateKeyBase::KeyUsagePeriod;
using ReqPtr = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;

// A code of 0 with an empty comment means the call threw nothing.
struct Outcome {
  int code = 0;
  std::string comment;
};

// Only Exception is caught, and anything else propagates. A missing CommentInfo becomes an empty
// comment.
template <class F>
Outcome outcomeOf(F&& f) {
  try {
    f();
    return {};
  } catch (const Exception& e) {
    const std::string* comment = boost::get_error_info<CommentInfo>(e);
    return {e.errorCode(), comment ? *comment : ""};
  }
}

Bytes bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}
std::string str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// The memory BIO reads pem in place, which is fine because pem outlives it here. A PEM parse
// failure yields a null ReqPtr.
ReqPtr parse(const std::string& pem) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return ReqPtr(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), X509_REQ_free);
}

// Two extensions are equal only when OID text, critical flag and raw value bytes all match.
// operator<< prints mismatches in hex for gtest.
struct Ext {
  std::string oid;
  bool critical;
  Bytes value;
  bool operator==(const Ext& o) const { return oid == o.oid && critical == o.critical && value == o.value; }
};
std::ostream& operator<<(std::ostream& out, const Ext& e) {
  return out << e.oid << (e.critical ? " critical " : " ") << toHex(e.value.begin(), e.value.end());
}

std::string oidText(const ASN1_OBJECT* object) {
  char text[128];
  OBJ_obj2txt(text, sizeof text, object, 1);
  return text;
}

// The request's extensions in order, with their exact value bytes.
std::vector<Ext> extensionsOf(X509_REQ* request) {
  std::vector<Ext> out;
  // The stack returned is a new copy the caller owns. The values are copied out before pop_free
  // releases it.
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(extensions, i);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(e);
    const unsigned char* p = ASN1_STRING_get0_data(data);
    out.push_back({oidText(X509_EXTENSION_get_object(e)), X509_EXTENSION_get_critical(e) != 0,
                   Bytes(p, p + ASN1_STRING_length(data))});
  }
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  return out;
}

// The length is a single byte, so this builds correct DER only for bodies under 128 bytes. For
// example, a 15-byte date under tag 0x80 gives 80 0f followed by the date.
Bytes tlv(unsigned char tag, const Bytes& body) {
  Bytes out = {tag, static_cast<unsigned char>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// All state is static and built once per suite, so the key pairs are shared by every test and
// never regenerated between them.
class Pkcs10Test : public vqtest::CoreSuite {
 protected:
  struct Key {
    std::string id;
    Device::HashAlgorithm hash;
    bool gost;
  };

  static void SetUpTestSuite() {
    CoreSuite::SetUpTestSuite();
    // The token is reset before the shared Crypto is built, so the suite's keys are the only ones
    // on slot 1.
    env->tokenctl({"reset"});
    crypto = new Crypto(&folder->cache, env->folder());
    core = new CryptoPluginCore(crypto);
    core->enumerateDevices();
    core->login(1, kUserPin);
    // The row order fixes the indices the tests use: 0 GOST 2001, 1 GOST 2012-256, 2 GOST
    // 2012-512, 3 RSA, 4 ECDSA.
    const struct {
      Device::PublicKeyAlgorithm algorithm;
      const char* paramSet;
      int size;
      Device::HashAlgorithm hash;
    } rows[] = {
        {Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001, "A", 512, Device::HASH_TYPE_GOST3411_94},
        {Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "A", 512, Device::HASH_TYPE_GOST3411_12_256},
        {Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, "A", 1024, Device::HASH_TYPE_GOST3411_12_512},
        {Device::PUBLIC_KEY_ALGORITHM_RSA, nullptr, 2048, Device::HASH_TYPE_SHA256},
        {Device::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512, Device::HASH_TYPE_SHA384},
    };
    keys = new std::vector<Key>;
    for (const auto& row : rows)
      keys->push_back({generate(row.algorithm, row.paramSet, row.size, {}), row.hash,
                       row.algorithm <= Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512});
    // This key is given a usage period of 86400 to 172800 seconds, which appears in requests as
    // 19700102000000Z to 19700103000000Z.
    periodKey = new std::string(
        generate(Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "A", 512, {86400, 2 * 86400}));
    trace = new vqtest::CallTrace(env->modulePath());
  }
  static void TearDownTestSuite() {
    // Deletion runs in reverse order of creation, so the core goes before the Crypto it was built
    // on.
    delete trace;
    delete periodKey;
    delete keys;
    delete core;
    delete crypto;
    CoreSuite::TearDownTestSuite();
  }
  static std::string generate(Device::PublicKeyAlgorithm algorithm, const char* paramSet, int size,
                              const Period& period) {
    return core->generateKeyPair(1, paramSet ? boost::optional<std::string>(paramSet) : boost::none, "m", {},
                                 algorithm, size, {}, period, boost::none);
  }
  // Index 1 is the GOST 2012-256 row, which matches Call's default hash.
  static const Key& gost256() { return keys->at(1); }

  // A request with everything but the subject defaulted, on the GOST 2012-256 key.
  struct Call {
    std::string keyId = gost256().id;
    Subject subject = {{{"rdn", "CN"}, {"value", "Alice"}}};
    Pkcs10Extensions extensions;
    // When set, its text is written verbatim as a UTF8String in extension 1.2.643.100.111, as the
    // ordering test shows.
    boost::optional<std::pair<bool, std::string>> tool;
    Device::HashAlgorithm hash = Device::HASH_TYPE_GOST3411_12_256;
    Period period;
    Pkcs10CustomExtensions custom;
    Pkcs10CustomAttributes attributes;
    // The page is a parameter so that a separate, logged-out core can run the same call.
    std::string run(CryptoPluginCore& page, unsigned long device = 1) const {
      return page.createPkcs10(device, keyId, subject, extensions, tool, hash, period, custom, attributes);
    }
  };
  static std::string make(const Call& call) { return call.run(*core); }
  static Outcome fails(const Call& call) {
    return outcomeOf([&] { make(call); });
  }

  // The PEM goes to the oracle's openssl as input bytes, not as a file.
  static vqtest::ProcResult openssl(const std::vector<std::string>& args, const std::string& pem) {
    return vqtest::GostOracle::openssl(args, bytes(pem));
  }

  static inline Crypto* crypto = nullptr;
  static inline CryptoPluginCore* core = nullptr;
  static inline std::vector<Key>* keys = nullptr;
  static inline std::string* periodKey = nullptr;
  static inline vqtest::CallTrace* trace = nullptr;
};

TEST_F(Pkcs10Test, EachKeyTypeSignsARequestThatVerifiesAndOnlyGostHashesOnTheToken) {
  std::vector<Key> rows = *keys;
  // RSA with MD5 is added as a non-GOST row, so a hash that isn't GOST on a non-GOST key is also
  // checked.
  rows.push_back({keys->at(3).id, Device::HASH_TYPE_MD5, false});
  for (const Key& key : rows) {
    SCOPED_TRACE(std::to_string(key.hash) + " " + key.id);
    Call call;
    call.keyId = key.id;
    call.hash = key.hash;
    std::string pem;
    // C_DigestInit calls are counted only during make. They must occur for GOST keys and never for
    // RSA or ECDSA, whose hashes are computed off the token.
    const int digests = trace->calls("C_DigestInit", [&] { pem = make(call); });
    EXPECT_EQ(digests > 0, key.gost) << digests;
    // rfind at position 0 checks the prefix: the PEM must begin with the header and end with a
    // newline.
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
    EXPECT_EQ(pem.back(), '\n');
    const vqtest::ProcResult verified = openssl({"req", "-verify", "-noout", "-text"}, pem);
    EXPECT_TRUE(verified.ok()) << verified.err;
    // Both streams are searched, so the check holds wherever openssl prints its verify line.
    EXPECT_NE((str(verified.out) + verified.err).find("Certificate request self-signature verify OK"),
              std::string::npos)
        << verified.err;
    EXPECT_NE(str(verified.out).find("Subject: CN = Alice"), std::string::npos) << str(verified.out);
  }
  // The token computed the GOST digest itself.
  Call call;
  EXPECT_GT(trace->calls("C_Digest", [&] { make(call); }), 0);
}

TEST_F(Pkcs10Test, SubjectExtensionsAndAttributesAreWrittenInOrderWithTheirExactBytes) {
  Call call;
  // Eight elements give seven entries because the one with no value is dropped. commonName is
  // accepted as a long name for CN.
  call.subject = {
      {{"rdn", "CN"}, {"value", std::string(255, 'c')}},
      {{"rdn", "SNILS"}, {"value", "12345678901"}},
      {{"rdn", "INN"}, {"value", "123456789012"}},
      {{"rdn", "O"}, {"value", std::string(1024, 'o')}},
      {{"rdn", "emailAddress"}, {"value", "alice@example.org"}},
      {{"rdn", "C"}, {"value", "RU"}},
      {{"rdn", "CN"}},  // skipped: no value
      {{"rdn", "commonName"}, {"value", "\xd0\x90\xd0\xbb\xd0\xb8\xd1\x81\xd0\xb0"}},
  };
  call.extensions = {
      {"keyUsage", {true, {"digitalSignature", "keyEncipherment"}}},
      {"extKeyUsage", {false, {"emailProtection", "clientAuth", "1.3.6.1.5.5.7.3.2"}}},
      {"certificatePolicies", {false, {"1.2.643.100.113.1", "1.2.643.100.113.1"}}},
      {"ignored", {true, {"anything"}}},
  };
  call.tool = std::make_pair(false, std::string("critical,DER:05:00"));
  call.period.start = 0;
  const Bytes custom = {0x04, 0x03, 'a', 'b', 'c'};
  call.custom = {{"1.2.3.4.5.2", {true, custom}}, {"1.2.3.4.5.1", {false, {0x05, 0x00}}}};
  call.attributes = {{"1.2.3.4.77.1", {{0x0c, 0x02, 'h', 'i'}, {0x02, 0x01, 0x05}}}};
  const std::string pem = make(call);

  const ReqPtr request = parse(pem);
  ASSERT_TRUE(request);
  EXPECT_EQ(X509_REQ_get_version(request.get()), 0);
  const X509_NAME* name = X509_REQ_get_subject_name(request.get());
  const int nids[] = {NID_commonName,         NID_SNILS,       NID_INN,       NID_organizationName,
                      NID_pkcs9_emailAddress, NID_countryName, NID_commonName};
  // String types follow the attribute: NumericString for SNILS and INN, IA5String for email,
  // PrintableString for the country, UTF8String otherwise, including the Cyrillic CN.
  const int types[] = {V_ASN1_UTF8STRING, V_ASN1_NUMERICSTRING,   V_ASN1_NUMERICSTRING, V_ASN1_UTF8STRING,
                       V_ASN1_IA5STRING,  V_ASN1_PRINTABLESTRING, V_ASN1_UTF8STRING};
  ASSERT_EQ(X509_NAME_entry_count(name), 7);
  for (int i = 0; i < 7; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), nids[i]) << i;
    // The set index equals i only if each attribute sits in its own RDN.
    EXPECT_EQ(X509_NAME_ENTRY_set(entry), i) << "one entry per RDN";
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(entry)), types[i]) << i;
  }

  const Bytes date = bytes("19700101000000Z");
  // With only a start of 0, the period holds only a [0] GeneralizedTime. The 15 date bytes get
  // header 80 0f, and the two headers make the outer length 17, i.e. 0x11.
  const Bytes period = tlv(0x30, tlv(0x80, date));
  EXPECT_EQ(period, (Bytes{0x30, 0x11, 0x80, 0x0f, '1', '9', '7', '0', '0', '1', '0', '1', '0', '0', '0', '0',
                           '0', '0', 'Z'}));
  const Bytes clientAuth = {0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
  const Bytes emailProtection = {0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x04};
  // The call names emailProtection first and clientAuth twice, once by OID, yet clientAuth is
  // expected once and before emailProtection.
  Bytes eku = clientAuth;
  eku.insert(eku.end(), emailProtection.begin(), emailProtection.end());
  const Bytes policy = tlv(0x30, {0x06, 0x06, 0x2a, 0x85, 0x03, 0x64, 0x71, 0x01});
  // The repeated policy OID is expected twice: policies are not deduplicated.
  Bytes policies = policy;
  policies.insert(policies.end(), policy.begin(), policy.end());
  // Expected order: keyUsage, extKeyUsage, policies, usage period, then the tool extension, then
  // the custom ones with .5.1 before .5.2 although .5.2 was given first. The "ignored" kind adds
  // nothing. The tool text's "critical," doesn't make its extension critical.
  const std::vector<Ext> expected = {
      {"2.5.29.15", true, {0x03, 0x02, 0x05, 0xa0}},
      {"2.5.29.37", false, tlv(0x30, eku)},
      {"2.5.29.32", false, tlv(0x30, policies)},
      {"2.5.29.16", false, period},
      {"1.2.643.100.111", false, tlv(0x0c, bytes("critical,DER:05:00"))},
      {"1.2.3.4.5.1", false, {0x05, 0x00}},
      {"1.2.3.4.5.2", true, custom},
  };
  EXPECT_EQ(extensionsOf(request.get()), expected);

  // The extension request and the custom attribute with both values (DER orders each SET).
  ASSERT_EQ(X509_REQ_get_attr_count(request.get()), 2);
  const std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj("1.2.3.4.77.1", 1),
                                                                      ASN1_OBJECT_free);
  X509_ATTRIBUTE* attribute =
      X509_REQ_get_attr(request.get(), X509_REQ_get_attr_by_OBJ(request.get(), oid.get(), -1));
  ASSERT_NE(attribute, nullptr);
  // The INTEGER sorts before the UTF8String in the DER SET even though the UTF8String was given
  // first.
  ASSERT_EQ(X509_ATTRIBUTE_count(attribute), 2);
  EXPECT_EQ(ASN1_TYPE_get(X509_ATTRIBUTE_get0_type(attribute, 0)), V_ASN1_INTEGER);
  EXPECT_EQ(ASN1_TYPE_get(X509_ATTRIBUTE_get0_type(attribute, 1)), V_ASN1_UTF8STRING);

  // The Debian engine's openssl agrees on the string types and the signature.
  const vqtest::ProcResult parsed = openssl({"asn1parse"}, pem);
  ASSERT_TRUE(parsed.ok()) << parsed.err;
  const std::string dump = str(parsed.out);
  for (const std::string& line : std::vector<std::string>{
           "NUMERICSTRING     :12345678901", "NUMERICSTRING     :123456789012",
           "IA5STRING         :alice@example.org", "PRINTABLESTRING   :RU",
           "UTF8STRING        :" + std::string(255, 'c'), "UTF8STRING        :" + std::string(1024, 'o')})
    EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
  // This second openssl run verifies the signature and shows the decoded extension texts.
  const vqtest::ProcResult text = openssl({"req", "-verify", "-noout", "-text"}, pem);
  EXPECT_TRUE(text.ok()) << text.err;
  const std::string shown = str(text.out);
  for (const char* line :
       {"X509v3 Key Usage: critical", "Digital Signature, Key Encipherment",
        "TLS Web Client Authentication, E-mail Protection", "Policy: Class of Signing Tool KC1"})
    EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
}

TEST_F(Pkcs10Test, UsagePeriodsComeFromTheKeyOrTheCallerAndStayWithinTheirBounds) {
  const auto periodOf = [](const Call& call) {
    const ReqPtr request = parse(make(call));
    for (const Ext& e : extensionsOf(request.get()))
      if (e.oid == "2.5.29.16") return e.value;
    return Bytes();
  };
  Call call;
  // 253402300799 is the last accepted second and renders as 99991231235959Z. A start of 1 gives
  // 19700101000001Z under tag [0], and the end goes under [1].
  call.period = {1, 253402300799};
  EXPECT_EQ(periodOf(call), tlv(0x30, [] {
              Bytes body = tlv(0x80, bytes("19700101000001Z"));
              const Bytes after = tlv(0x81, bytes("99991231235959Z"));
              body.insert(body.end(), after.begin(), after.end());
              return body;
            }()));
  // With only an end, only the [1] element is written.
  call.period = {std::nullopt, 0};
  EXPECT_EQ(periodOf(call), tlv(0x30, tlv(0x81, bytes("19700101000000Z"))));

  // The key's own period goes in and cannot be overridden.
  Call own;
  own.keyId = *periodKey;
  EXPECT_EQ(periodOf(own), tlv(0x30, [] {
              Bytes body = tlv(0x80, bytes("19700102000000Z"));
              const Bytes after = tlv(0x81, bytes("19700103000000Z"));
              body.insert(body.end(), after.begin(), after.end());
              return body;
            }()));
  const struct {
    Period period;
    const char* custom;
    int code;
  } rows[] = {
      {{5, std::nullopt}, nullptr, PrivateKeyUsagePeriodNotOverridableException::kCode},
      {{}, "privateKeyUsagePeriod", PrivateKeyUsagePeriodNotOverridableException::kCode},
      {{}, "2.5.29.16", PrivateKeyUsagePeriodNotOverridableException::kCode},
  };
  // Each row starts from the key with its own period and adds a caller period or a custom
  // extension, named either by short name or by OID; each is refused as NotOverridable.
  for (const auto& row : rows) {
    Call c = own;
    c.period = row.period;
    if (row.custom) c.custom = {{row.custom, {false, {0x30, 0x00}}}};
    EXPECT_EQ(fails(c).code, row.code) << (row.custom ? row.custom : "period");
  }
  // Without a period of the key's own, a second one is a duplicate.
  call.period = {0, std::nullopt};
  call.custom = {{"2.5.29.16", {false, {0x30, 0x00}}}};
  EXPECT_EQ(fails(call).code, DuplicateExtensionException::kCode);
}

TEST_F(Pkcs10Test, RefusedInputsReportTheirCodesInTheirOrder) {
  // A second core on the shared Crypto that has not called login reports NotLoggedIn before it
  // looks at the empty subject.
  CryptoPluginCore loggedOut(crypto);
  Call empty;
  empty.subject = {};
  EXPECT_EQ(outcomeOf([&] { empty.run(loggedOut); }).code, NotLoggedInException::kCode);
  Call badKey = empty;
  badKey.keyId = "zz";
  // The key id is judged before the subject: a malformed id gives BadParams without the subject's
  // comment, and a well-formed absent id gives KeyNotFound.
  EXPECT_EQ(fails(badKey).code, BadParamsException::kCode);
  EXPECT_NE(fails(badKey).comment, "empty subject array");
  badKey.keyId = "01:02:03";
  EXPECT_EQ(fails(badKey).code, KeyNotFoundException::kCode);
  EXPECT_EQ(fails(empty).comment, "empty subject array");

  const auto subjectCode = [](const std::string& rdn, const std::string& value) {
    Call call;
    call.subject = {{{"rdn", rdn}, {"value", value}}};
    return fails(call).code;
  };
  // Limits traced: CN 255 passes and 256 gives 33. O passes at 1024 and fails at 1025. Email
  // passes at 243+12=255 characters and fails at 256 or with non-ASCII. SNILS needs 11 plain
  // digits, where dashes give an ASN.1 error and 12 digits give 33. C takes two letters.
  const struct {
    const char* rdn;
    std::string value;
    int code;
  } subjects[] = {
      {"CN", "", BadParamsException::kCode},
      {"", "x", BadParamsException::kCode},
      {"CN", std::string(256, 'c'), 33},
      {"CN", std::string(255, 'c'), 0},
      {"O", std::string(1025, 'o'), 33},
      {"emailAddress", std::string(243, 'a') + "@example.org", 0},
      {"emailAddress", std::string(244, 'a') + "@example.org", 33},
      {"emailAddress", "\xd0\xb0@example.org", 33},
      {"SNILS", "123-456-789 01", Asn1ErrorException::kCode},
      {"SNILS", "123456789012", 33},
      {"C", "RUS", 33},
  };
  for (const auto& row : subjects)
    EXPECT_EQ(subjectCode(row.rdn, row.value), row.code) << row.rdn << " " << row.value.size();
  Call skipped;
  // Elements lacking rdn or value are dropped. When none is left, the subject is empty and
  // BadParams follows.
  skipped.subject = {{{"rdn", "CN"}}, {{"value", "x"}}};
  EXPECT_EQ(fails(skipped).code, BadParamsException::kCode) << "no usable element leaves the subject empty";
  EXPECT_NE(subjectCode("no-such-attribute", "x"), 0);

  const struct {
    const char* kind;
    std::vector<std::string> items;
    int code;
  } extensions[] = {
      {"keyUsage", {}, BadParamsException::kCode},
      {"extKeyUsage", {}, BadParamsException::kCode},
      {"certificatePolicies", {}, BadParamsException::kCode},
      {"keyUsage", {"digitalSignature", "noSuchBit"}, -1},
      {"extKeyUsage", {"noSuchPurpose"}, 179},
      {"certificatePolicies", {"noSuchPolicy"}, 179},
      // Texts that would steer OpenSSL's configuration parser.
      {"keyUsage", {"critical", "digitalSignature"}, BadParamsException::kCode},
      {"keyUsage", {"digitalSignature, ASN1:NULL"}, BadParamsException::kCode},
      {"keyUsage", {" \tDER:03:02:07:80"}, BadParamsException::kCode},
      {"extKeyUsage", {"clientAuth", "ASN1:UTF8String:x"}, BadParamsException::kCode},
      {"extKeyUsage", {"clientAuth,  critical"}, BadParamsException::kCode},
      {"keyUsage", {"Digital Signature", "cRLSign"}, 0},
  };
  for (const auto& row : extensions) {
    Call call;
    call.extensions = {{row.kind, {false, row.items}}};
    const int code = fails(call).code;
    // A negative row code means only that the call must fail.
    if (row.code < 0)
      EXPECT_NE(code, 0) << row.kind;
    else
      EXPECT_EQ(code, row.code) << row.kind << " " << (row.items.empty() ? "" : row.items[0]);
  }

  const struct {
    Period period;
    int code;
  } periods[] = {
      {{-1, std::nullopt}, PrivateKeyUsagePeriodValueNotSupportedException::kCode},
      {{std::nullopt, 253402300800}, PrivateKeyUsagePeriodValueNotSupportedException::kCode},
      {{0, 253402300799}, 0},
      {{10, 10}, PrivateKeyUsagePeriodValueInvalidException::kCode},
      {{-5, -1}, PrivateKeyUsagePeriodValueNotSupportedException::kCode},
  };
  for (const auto& row : periods) {
    Call call;
    call.period = row.period;
    EXPECT_EQ(fails(call).code, row.code);
  }

  Call custom;
  custom.extensions = {{"keyUsage", {false, {"digitalSignature"}}}};
  custom.custom = {{"keyUsage", {false, {0x03, 0x01, 0x00}}}};
  // The same extension from both the named map and the custom map is a duplicate.
  EXPECT_EQ(fails(custom).code, DuplicateExtensionException::kCode);
  custom.custom = {{"noSuchExtension", {false, {0x05, 0x00}}}};
  EXPECT_NE(fails(custom).code, 0);
  Call attribute;
  attribute.attributes = {{"1.2.3.4.78", {{0x02, 0x05}}}};
  EXPECT_NE(fails(attribute).code, 0) << "a value that is no DER";
  attribute.attributes = {{"1.2.3.4.78", {{0xa0, 0x00}}}};
  // Bytes under a non-universal tag are refused with BadParams.
  EXPECT_EQ(fails(attribute).code, BadParamsException::kCode) << "a value outside the universal class";
  attribute.attributes = {{"noSuchAttribute", {}}};
  EXPECT_NE(fails(attribute).code, 0);

  // The hash is judged last.
  const struct {
    const Key& key;
    Device::HashAlgorithm hash;
    const char* comment;
  } hashes[] = {
      {gost256(), Device::HASH_TYPE_GOST3411_94, "Wrong hash algorithm"},
      {keys->at(0), Device::HASH_TYPE_SHA256, "Wrong hash algorithm"},
      {keys->at(4), Device::HASH_TYPE_SHA1, "Only SHA256, SHA384, SHA512 for ECDSA"},
      {keys->at(4), Device::HASH_TYPE_MD5, "Only SHA256, SHA384, SHA512 for ECDSA"},
  };
  for (const auto& row : hashes) {
    Call call;
    call.keyId = row.key.id;
    call.hash = row.hash;
    const Outcome outcome = fails(call);
    EXPECT_EQ(outcome.code, BadParamsException::kCode);
    EXPECT_EQ(outcome.comment, row.comment);
    // The same call with an invalid period then reports the period error, so the period is judged
    // before the hash.
    call.period = {7, 7};
    EXPECT_EQ(fails(call).code, PrivateKeyUsagePeriodValueInvalidException::kCode);
  }
}

TEST_F(Pkcs10Test, AttributeValuesOfEveryKindAndAnEmptySetAreKept) {
  std::unique_ptr<Pkcs10RequestBase> builder(crypto->pkcs10());
  // An encoding value the builder doesn't know gives BadParams.
  EXPECT_EQ(outcomeOf([&] { builder->encode(static_cast<Pkcs10RequestBase::Encoding>(1)); }).code,
            BadParamsException::kCode);

  Call call;
  call.attributes = {
      {"1.2.3.4.79", {}},
      {"1.2.3.4.80", {{0x01, 0x01, 0xff}, {0x01, 0x01, 0x00}, {0x05, 0x00}, {0x06, 0x03, 0x2a, 0x03, 0x04}}},
  };
  make(call);  // registers both identifiers
  // The second call's request is the one inspected.
  const ReqPtr request = parse(make(call));
  ASSERT_TRUE(request);
  const auto attribute = [&](const char* oid) {
    const std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> object(OBJ_txt2obj(oid, 1),
                                                                           ASN1_OBJECT_free);
    return X509_REQ_get_attr(request.get(), X509_REQ_get_attr_by_OBJ(request.get(), object.get(), -1));
  };
  ASSERT_EQ(X509_REQ_get_attr_count(request.get()), 2);
  EXPECT_EQ(X509_ATTRIBUTE_count(attribute("1.2.3.4.79")), 0);
  // DER orders the values: FALSE, TRUE, NULL, the identifier.
  X509_ATTRIBUTE* values = attribute("1.2.3.4.80");
  ASSERT_EQ(X509_ATTRIBUTE_count(values), 4);
  // DER sorts FALSE's encoding before TRUE's, so index 0 holds FALSE although TRUE was given
  // first.
  const ASN1_TYPE* no = X509_ATTRIBUTE_get0_type(values, 0);
  const ASN1_TYPE* yes = X509_ATTRIBUTE_get0_type(values, 1);
  EXPECT_EQ(ASN1_TYPE_get(yes), V_ASN1_BOOLEAN);
  EXPECT_NE(yes->value.boolean, 0);
  EXPECT_EQ(no->value.boolean, 0);
  EXPECT_EQ(ASN1_TYPE_get(X509_ATTRIBUTE_get0_type(values, 2)), V_ASN1_NULL);
  const ASN1_TYPE* object = X509_ATTRIBUTE_get0_type(values, 3);
  ASSERT_EQ(ASN1_TYPE_get(object), V_ASN1_OBJECT);
  EXPECT_EQ(oidText(object->value.object), "1.2.3.4");
}

}  // namespace
