// CMS signing with each kind of token key, read back and verified by the Debian engine.
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <set>

#include "Exception.h"
#include "Hex.h"
#include "Util.h"
#include "cms_env.h"

namespace {

using namespace vqtest;

// Drives the core's CMS signing with each key on the token and checks every result twice: with the
// Debian openssl `cms -verify` run on files in the work directory, and by parsing the Base64
// output with OpenSSL's CMS API to read detachment, signer count, signed attribute identifiers,
// certificates and eContentType. The sign helper fixes slot 1, Base64 output and a hash choice
// taken from the key, so tests vary only data, options, input format, content type and an existing
// message to join. Option checks are closures that must throw, and token calls are counted or made
// to fail through the suite's trace and inject services. kData holds both a CR LF and a bare LF,
// so any line-ending change on either side breaks the comparison of verified content.
const std::string kData = "signed content\r\nwith a CR LF kept as it is\n";

class SignTest : public vqtest::CmsSuite {
 protected:
  // Passes an explicit hash algorithm only where hashOf gives one. The certificate list defaults
  // to empty, and a non-empty cms adds the new signer to that existing Base64 message instead of
  // making a new one, as the joining test relies on.
  static std::string sign(const vqtest::TokenKey& key, const std::string& data, const Options& options,
                          Core::DataFormat input = Core::DATA_FORMAT_PLAIN,
                          const boost::optional<std::string>& eContentType = boost::none,
                          const std::string& cms = "", const std::vector<std::string>& certificates = {}) {
    return core->sign(1, key.handle, certificates, data, cms, hashOf(key), input, Core::DATA_FORMAT_BASE64,
                      eContentType, options, boost::none);
  }
  // Only the key named "rsa" gets SHA-256; every other key, EC included, gets none. This matches
  // the option checks below, which refuse RSA without a hash and EC with one.
  static boost::optional<Pkcs11DeviceBase::HashAlgorithm> hashOf(const vqtest::TokenKey& key) {
    if (std::string(key.name) == "rsa") return Pkcs11DeviceBase::HASH_TYPE_SHA256;
    return boost::none;
  }
  // `openssl cms -verify` of a Base64 SignedData; the content it prints.
  static vqtest::ProcResult debianVerify(const std::string& signedData, const std::string& content = "",
                                         const std::vector<std::string>& extra = {}) {
    // The DER goes to sig.der in the work directory, so each call overwrites the previous message.
    // An empty content means the message must carry its own content.
    const Bytes der = Base64::decode(signedData);
    work->write("sig.der", der);
    std::vector<std::string> args = {"cms", "-verify",       "-binary", "-inform",     "DER",
                                     "-in", path("sig.der"), "-CAfile", path("ca.pem")};
    if (!content.empty()) {
      write("content", content);
      args.insert(args.end(), {"-content", path("content")});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    // debianRaw returns the whole process result rather than just its output, so callers can check
    // both the exit status and the "CMS Verification successful" text on stderr.
    return debianRaw(args);
  }
  static CmsPtr parse(const std::string& signedData) {
    // Callers assert that the result is non-null before reading signer infos from it.
    return CmsPtr(getCmsContentInfo(signedData));
  }
  // The dotted identifiers of a signer's signed attributes.
  static std::multiset<std::string> signedAttributes(CMS_SignerInfo* signerInfo) {
    // A multiset keeps duplicates, so an attribute added twice compares unequal to an expected set
    // that names it once, while the order of attributes in the message does not matter.
    std::multiset<std::string> names;
    for (int i = 0; i < CMS_signed_get_attr_count(signerInfo); ++i) {
      char text[80];
      // The final argument 1 makes OBJ_obj2txt write the numeric dotted form even for objects it
      // knows, so results compare with the OID strings below.
      OBJ_obj2txt(text, sizeof text, X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(signerInfo, i)), 1);
      names.insert(text);
    }
    return names;
  }
  // Returns the encoding of the first value of the named signed attribute, or empty when the
  // attribute is absent or its value is not a SEQUENCE. For a sequence-typed ASN1_TYPE the string
  // holds the full encoding, tag and length included, which is why the caller can check for 0x30
  // first.
  static Bytes attributeValue(CMS_SignerInfo* signerInfo, const char* oid) {
    // With 1, OBJ_txt2obj accepts only the dotted form. The object is freed right after the
    // lookup, and -1 starts the search at the first attribute.
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    const int index = CMS_signed_get_attr_by_OBJ(signerInfo, object, -1);
    ASN1_OBJECT_free(object);
    if (index < 0) return {};
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(signerInfo, index), 0);
    if (!value || value->type != V_ASN1_SEQUENCE) return {};
    const ASN1_STRING* sequence = value->value.sequence;
    return Bytes(ASN1_STRING_get0_data(sequence),
                 ASN1_STRING_get0_data(sequence) + ASN1_STRING_length(sequence));
  }
};

const char kContentType[] = "1.2.840.113549.1.9.3";
const char kMessageDigest[] = "1.2.840.113549.1.9.4";
const char kSigningTime[] = "1.2.840.113549.1.9.5";
const char kSigningCertificateV2[] = "1.2.840.113549.1.9.16.2.47";
const char kSystemInfo[] = "1.2.643.2.74.2.1.1.1";
const char kSecurityProductsInfo[] = "1.2.643.2.74.2.1.1.2";

TEST_F(SignTest, EveryKeyKindSignsOverTheOptionMatrixAndTheDebianEngineVerifies) {
  // addSignTime alone gives three attributes: content type and message digest, which accompany any
  // signed attributes, plus the signing time.
  const std::multiset<std::string> timeOnly = {kContentType, kMessageDigest, kSigningTime};
  struct Row {
    const char* what;
    Options options;
    std::multiset<std::string> attributes;
    bool detached;
    bool hashInput;
    boost::optional<std::string> eContentType;
  };
  // The hash rows feed the hex digest of kData instead of the data and are always detached. The
  // id-data row names the default content type in dotted form. The private-type row sets
  // addSignTime because a non-default eContentType without a signed time is refused (see the
  // option-check test).
  const Row rows[] = {
      {"no options", {}, {}, false, false, boost::none},
      {"all attributes",
       {{"addSignTime", true},
        {"addSystemInfo", true},
        {"addSecurityProductsInfo", true},
        {"addEssCert", true}},
       {kContentType, kMessageDigest, kSigningTime, kSigningCertificateV2, kSystemInfo,
        kSecurityProductsInfo},
       false,
       false,
       boost::none},
      {"detached", {{"detached", true}}, {}, true, false, boost::none},
      {"detached with time", {{"detached", true}, {"addSignTime", true}}, timeOnly, true, false, boost::none},
      {"without certificate", {{"addUserCertificate", false}}, {}, false, false, boost::none},
      {"hash", {{"detached", true}}, {}, true, true, boost::none},
      {"hash with time", {{"detached", true}, {"addSignTime", true}}, timeOnly, true, true, boost::none},
      {"id-data dotted", {}, {}, false, false, std::string("1.2.840.113549.1.7.1")},
      {"private type", {{"addSignTime", true}}, timeOnly, false, false, std::string("1.2.643.2.74.9.9")},
  };
  // The Debian engine hashes this file for the hash rows, so it must hold exactly kData; otherwise
  // the digest would not match what the verifier recomputes from the detached content.
  work->write("data", vqtest::bytes(kData));
  for (const auto& entry : *keys) {
    const vqtest::TokenKey& key = entry.second;
    // gost2001 gets md_gost94, gost256 gets md_gost12_256, every other GOST key gets md_gost12_512
    // and the rest get sha256. The hash rows need the same digest the signer expects for that key.
    const std::string md = key.isGost() ? (key.name == std::string("gost2001")  ? "md_gost94"
                                           : key.name == std::string("gost256") ? "md_gost12_256"
                                                                                : "md_gost12_512")
                                        : "sha256";
    const Bytes hash = debian({"dgst", "-" + md, "-binary", path("data")});
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(key.name) + ": " + row.what);
      // For hash rows the input is the hex text of the precomputed digest; for example, 32 digest
      // bytes become 64 hex characters.
      const std::string data = row.hashInput ? toHex(hash.begin(), hash.end()) : kData;
      const std::string signedData =
          sign(key, data, row.options, row.hashInput ? Core::DATA_FORMAT_HASH : Core::DATA_FORMAT_PLAIN,
               row.eContentType);
      std::vector<std::string> extra;
      // Only the row that turns addUserCertificate off leaves the signer certificate out, so
      // openssl must be given it with -certfile. count tests whether the option is present, not
      // its value.
      if (row.options.count("addUserCertificate")) {
        write("signer.pem", key.pem);
        extra = {"-certfile", path("signer.pem")};
      }
      // Detached messages get kData as external content; for attached ones, openssl's printed
      // content is compared with kData instead.
      const vqtest::ProcResult verified = debianVerify(signedData, row.detached ? kData : "", extra);
      EXPECT_TRUE(verified.ok()) << verified.err;
      EXPECT_NE(verified.err.find("CMS Verification successful"), std::string::npos) << verified.err;
      if (!row.detached) {
        EXPECT_EQ(str(verified.out), kData);
      }

      const CmsPtr parsed = parse(signedData);
      ASSERT_TRUE(parsed);
      // CMS_is_detached gives 1 when the eContent is absent, as for the detached option and every
      // hash row.
      EXPECT_EQ(CMS_is_detached(parsed.get()), row.detached ? 1 : 0);
      STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(parsed.get());
      ASSERT_EQ(sk_CMS_SignerInfo_num(signers), 1);
      EXPECT_EQ(signedAttributes(sk_CMS_SignerInfo_value(signers, 0)), row.attributes);
      // CMS_get1_certs returns a new stack, or null when the message holds no certificates, hence
      // the null check. pop_free releases the stack and its certificate references.
      STACK_OF(X509)* certificates = CMS_get1_certs(parsed.get());
      EXPECT_EQ(certificates ? sk_X509_num(certificates) : 0,
                row.options.count("addUserCertificate") ? 0 : 1);
      sk_X509_pop_free(certificates, X509_free);
      if (row.eContentType) {
        char type[80];
        // Read back in dotted form, so the id-data row compares against the numeric identifier
        // rather than a short name.
        OBJ_obj2txt(type, sizeof type, CMS_get0_eContentType(parsed.get()), 1);
        EXPECT_EQ(std::string(type), *row.eContentType);
      }
      // Only the all-attributes row carries system info; its encoding is checked byte by byte
      // below.
      if (row.attributes.count(kSystemInfo)) {
        const Bytes systemInfo = attributeValue(sk_CMS_SignerInfo_value(signers, 0), kSystemInfo);
        ASSERT_GT(systemInfo.size(), 7u);
        // SEQUENCE { INTEGER 1, UTF8String }
        EXPECT_EQ(systemInfo[0], 0x30);
        // The SEQUENCE header is two bytes for a short length; a long-form length byte 0x8n adds n
        // length bytes, so 0x81 gives a header of 3. The next four bytes must be INTEGER 1 and the
        // UTF8String tag.
        const size_t header = systemInfo[1] & 0x80 ? 2 + (systemInfo[1] & 0x7F) : 2;
        EXPECT_EQ(Bytes(systemInfo.begin() + header, systemInfo.begin() + header + 4),
                  (Bytes{0x02, 0x01, 0x01, 0x0C}));
        // The security products info has the same shape with a zero-length UTF8String, a 5-byte
        // SEQUENCE in all.
        EXPECT_EQ(attributeValue(sk_CMS_SignerInfo_value(signers, 0), kSecurityProductsInfo),
                  (Bytes{0x30, 0x05, 0x02, 0x01, 0x01, 0x0C, 0x00}));
      }
    }
  }
}

// Each row is a call that must throw, and for code 2 its comment must match too. Rows 4 to 6 break
// overlapping rules: noTime sets all three attribute options without addSignTime, and the expected
// comments show the checks fire in the order system info, security products info, ESS.
TEST_F(SignTest, OptionChecksComeInTheirOrderWithTheirComments) {
  const vqtest::TokenKey& gost = keys->at("gost256");
  const vqtest::TokenKey& rsa = keys->at("rsa");
  const vqtest::TokenKey& ec = keys->at("ec");
  // signWith only captures its arguments by value into a closure. Nothing runs until the row is
  // called inside the try block, so each call's exception is caught by the loop.
  const auto signWith = [](const vqtest::TokenKey& key, const Options& options,
                           boost::optional<Pkcs11DeviceBase::HashAlgorithm> hash, Core::DataFormat input,
                           const std::string& data, const boost::optional<std::string>& type = boost::none,
                           const std::string& cms = "") {
    return [=] {
      core->sign(1, key.handle, {}, data, cms, hash, input, Core::DATA_FORMAT_BASE64, type, options,
                 boost::none);
    };
  };
  const auto sha256 = Pkcs11DeviceBase::HASH_TYPE_SHA256;
  struct Row {
    std::function<void()> call;
    int code;
    const char* comment;
  };
  // 31 bytes is one short of a 32-byte digest, so its hex text is a hash of the wrong length for
  // the gost256 key.
  const Bytes short31(31, 1);
  const Options noTime = {{"addSystemInfo", true}, {"addSecurityProductsInfo", true}, {"addEssCert", true}};
  // The last rows are refused without a fixed comment: a short name where a dotted identifier is
  // needed, PEM as the input format, a hash one byte short, and empty data with no existing
  // message. Only their codes are compared.
  const Row rows[] = {
      {signWith(rsa, {}, boost::none, Core::DATA_FORMAT_PLAIN, "x"), 2, "RSA key requires hash algorithm"},
      {signWith(ec, {}, sha256, Core::DATA_FORMAT_PLAIN, "x"), 2,
       "Do not specify hash algorithm when using GOST keys"},
      {signWith(gost, {}, boost::none, Core::DATA_FORMAT_HASH, "zz"), 2,
       "Signature must be detached if hash is provided"},
      {signWith(gost, noTime, boost::none, Core::DATA_FORMAT_PLAIN, "x"), 2,
       "addSystemInfo == true requires addSignTime == true"},
      {signWith(gost, {{"addSecurityProductsInfo", true}, {"addEssCert", true}}, boost::none,
                Core::DATA_FORMAT_PLAIN, "x"),
       2, "addSecurityProductsInfo == true require addSignTime == true"},
      {signWith(gost, {{"addEssCert", true}}, boost::none, Core::DATA_FORMAT_PLAIN, "x"), 2,
       "addEssCert == true require addSignTime == true"},
      {signWith(rsa, {{"useHardwareHash", true}}, sha256, Core::DATA_FORMAT_PLAIN, "x"), 2,
       "Hardware hash is not supported for RSA keys"},
      {signWith(gost, {}, boost::none, Core::DATA_FORMAT_PLAIN, "", std::string("1.2.840.113549.1.7.1"),
                "MIIB"),
       2, "Can't change content type of existing CMS"},
      {signWith(gost, {}, boost::none, Core::DATA_FORMAT_PLAIN, "x", std::string("1.2.643.2.74.9.9")), 2,
       "Non-default eContentType requires signed timestamp"},
      {signWith(gost, {{"addSignTime", true}}, boost::none, Core::DATA_FORMAT_PLAIN, "x",
                std::string("pkcs7-data")),
       33, ""},  // OBJ_txt2obj's ASN.1 error
      {signWith(gost, {}, boost::none, Core::DATA_FORMAT_PEM, "x"), 2, ""},
      {signWith(gost, {{"detached", true}}, boost::none, Core::DATA_FORMAT_HASH,
                toHex(short31.begin(), short31.end())),
       103, ""},
      {signWith(gost, {}, boost::none, Core::DATA_FORMAT_PLAIN, "", boost::none, ""), 2, ""},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    SCOPED_TRACE(i);
    try {
      rows[i].call();
      // Reached only when the call returned normally, which is a failure for every row.
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.errorCode(), rows[i].code);
      // Rows with other codes have empty comment strings and are checked by code alone.
      if (rows[i].code == 2) {
        EXPECT_EQ(commentOf(e), rows[i].comment);
      }
    }
  }
  // Not logged in: 19, before the key type is looked at.
  core->logout(1);
  EXPECT_EQ(codeOf(signWith(rsa, {}, boost::none, Core::DATA_FORMAT_PLAIN, "x")), 19);
  // The core is static and shared by the suite, so the session is logged back in for the tests
  // that follow.
  core->login(1, vqtest::kUserPin);
}

// A message signed by the Debian engine with a separate EC key gets a second signer from the
// token. The token's certificate is handed to openssl with -certfile, so it is already in the
// message, and the joined result must still hold just two certificates.
TEST_F(SignTest, SignersJoinDebianMadeMessagesAndTheCertificateIsStoredOnce) {
  const vqtest::TokenKey& key = keys->at("gost256");
  write("signer.pem", key.pem);
  write("data", kData);
  // The other signer is a fresh self-signed P-256 certificate with the sign extensions of ca.cnf.
  // It is not issued by the test CA, so verification must also trust it (both.pem below).
  debian({"req", "-config", path("ca.cnf"), "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
          "-nodes", "-subj", "/CN=Other", "-days", "3", "-extensions", "sign", "-keyout", path("other.key"),
          "-out", path("other.pem")});
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached);
    std::vector<std::string> args = {"cms",
                                     "-sign",
                                     "-binary",
                                     "-in",
                                     path("data"),
                                     "-signer",
                                     path("other.pem"),
                                     "-inkey",
                                     path("other.key"),
                                     "-certfile",
                                     path("signer.pem"),
                                     "-outform",
                                     "DER"};
    // Without -nodetach, openssl writes a detached message.
    if (!detached) args.push_back("-nodetach");
    const Bytes existing = debian(args);
    const std::string existingText = Base64::encode(existing.data(), existing.size());
    // A detached existing message needs the data again, with the detached option, so the new
    // signer can hash it; for an attached one the data is empty and the content comes from the
    // message.
    const std::string joined =
        sign(key, detached ? kData : "", detached ? Options{{"detached", true}} : Options{},
             Core::DATA_FORMAT_PLAIN, boost::none, existingText);
    write("both.pem", caPem() + text("other.pem"));
    const vqtest::ProcResult verified =
        debianVerify(joined, detached ? kData : "", {"-CAfile", path("both.pem")});
    EXPECT_TRUE(verified.ok()) << verified.err;
    const CmsPtr parsed = parse(joined);
    EXPECT_EQ(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(parsed.get())), 2);
    STACK_OF(X509)* certificates = CMS_get1_certs(parsed.get());
    EXPECT_EQ(sk_X509_num(certificates), 2);  // the other signer's and ours, once
    sk_X509_pop_free(certificates, X509_free);
    // The wrong form of either message.
    const std::string wrong = "Can't add attached signature to detached or vice a versa";
    // Asking for the opposite form of the existing message is refused with the shared comment.
    EXPECT_EQ(commentOf([&] {
                sign(key, detached ? "" : kData, {{"detached", !detached}}, Core::DATA_FORMAT_PLAIN,
                     boost::none, existingText);
              }),
              wrong);
    // Without the detached option: a detached existing message clashes with the default attached
    // form. For the attached one this is the same call that joined successfully above, so nothing
    // is thrown.
    EXPECT_EQ(commentOf([&] {
                sign(key, detached ? kData : "", {}, Core::DATA_FORMAT_PLAIN, boost::none, existingText);
              }),
              detached ? wrong : "(none thrown)");
  }
}

// trace->calls counts how often the named PKCS#11 function is entered while the closure runs, and
// inject makes that function return the given value.
TEST_F(SignTest, HardwareHashRunsOnTheTokenForGostKeysOnly) {
  const Options hardware = {{"useHardwareHash", true}, {"addSignTime", true}};
  // GOST: the token hashes; an injected failure of its digest reaches the page's code.
  const vqtest::TokenKey& gost = keys->at("gost256");
  std::string signedData;
  // Only a lower bound is checked, since the test does not fix how many token digests one signing
  // takes.
  EXPECT_GE(trace->calls("C_Digest", [&] { signedData = sign(gost, kData, hardware); }), 1);
  vqtest::ProcResult verified = debianVerify(signedData);
  EXPECT_TRUE(verified.ok()) << verified.err;
  // With no attributes too, on an existing message as well as a new one.
  EXPECT_GE(trace->calls("C_Digest",
                         [&] {
                           signedData = sign(gost, kData, {{"useHardwareHash", true}});
                         }),
            1);
  EXPECT_GE(trace->calls("C_Digest",
                         [&] {
                           // Empty data plus the previous result adds a second signer to an
                           // existing attached message, and the token still hashes its content.
                           signedData = sign(gost, "", {{"useHardwareHash", true}}, Core::DATA_FORMAT_PLAIN,
                                             boost::none, signedData);
                         }),
            1);
  verified = debianVerify(signedData);
  EXPECT_TRUE(verified.ok()) << verified.err;
  inject("C_Digest", 0x30);  // CKR_DEVICE_ERROR
  const int digestFailure = codeOf([&] { sign(gost, kData, hardware); });
  // endOperations follows each injected failure, before the token is used again.
  endOperations();

  // EC: SHA-256 stays in software; a signing failure is reported, not the declined attach.
  const vqtest::TokenKey& ec = keys->at("ec");
  // Zero C_Digest calls: for the EC key useHardwareHash is accepted, but the hash is still
  // computed in software.
  EXPECT_EQ(trace->calls("C_Digest", [&] { signedData = sign(ec, kData, hardware); }), 0);
  verified = debianVerify(signedData);
  EXPECT_TRUE(verified.ok()) << verified.err;
  inject("C_Sign", 0x30);
  // With and without the hardware option, an injected C_Sign failure must surface as the same
  // device error code, so on EC the option changes nothing in the error path.
  const int withHardware = codeOf([&] { sign(ec, kData, hardware); });
  endOperations();
  inject("C_Sign", 0x30);
  const int withoutHardware = codeOf([&] { sign(ec, kData, {{"addSignTime", true}}); });
  endOperations();
  EXPECT_EQ(withHardware, DeviceErrorException::kCode);
  EXPECT_EQ(withoutHardware, DeviceErrorException::kCode);
  EXPECT_EQ(digestFailure, DeviceErrorException::kCode);
}

// authenticate draws token random bytes exactly once and signs the challenge followed by their hex
// text; only GOST keys are accepted.
TEST_F(SignTest, AuthenticateSignsTheChallengeWithTokenRandomBytes) {
  const vqtest::TokenKey& gost = keys->at("gost512");
  std::string signedData;
  EXPECT_EQ(trace->calls("C_GenerateRandom", [&] { signedData = core->authenticate(1, gost.handle, "abc"); }),
            1);
  const vqtest::ProcResult verified = debianVerify(signedData);
  ASSERT_TRUE(verified.ok()) << verified.err;
  const std::string content = str(verified.out);
  // 95 characters hold 32 bytes as 64 hex digits with a one-character separator between pairs (64
  // + 31). The round trip below requires exactly toHex's form.
  ASSERT_EQ(content.size(), 3u + 95u);
  EXPECT_EQ(content.substr(0, 3), "abc");
  const Bytes random = fromHex<Bytes>(content.substr(3));
  EXPECT_EQ(random.size(), 32u);
  EXPECT_EQ(toHex(random.begin(), random.end()), content.substr(3));
  // No signed attributes, so the signature covers the content directly.
  EXPECT_EQ(
      signedAttributes(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(parse(signedData).get()), 0)).size(), 0u);

  // RSA and EC keys are refused before any random bytes are drawn.
  for (const char* other : {"rsa", "ec"}) {
    int code = 0;
    EXPECT_EQ(
        trace->calls("C_GenerateRandom",
                     [&] { code = codeOf([&] { core->authenticate(1, keys->at(other).handle, "abc"); }); }),
        0);
    EXPECT_EQ(code, 25);
  }
  EXPECT_EQ(codeOf([&] { core->authenticate(1, gost.handle, ""); }), 2);
  // Logged out, the token hides its private keys: the key lookup fails before the draw.
  core->logout(1);
  int code = 0;
  EXPECT_EQ(trace->calls("C_GenerateRandom",
                         [&] { code = codeOf([&] { core->authenticate(1, gost.handle, "abc"); }); }),
            0);
  core->login(1, vqtest::kUserPin);
  EXPECT_EQ(code, KeyNotFoundException::kCode);
}

}  // namespace
