// CMS verification of Debian-made and own messages, with time-stamp tokens of the test
// authority.
#include <openssl/cms.h>

#include <algorithm>
#include <functional>

#include "Exception.h"
#include "Util.h"
#include "cms_env.h"
#include "tsa.h"

namespace {

using namespace vqtest;

// Checks the core's CMS verification against messages signed by the Debian openssl and by the
// token itself, covering tampered copies, the code of each refusal, and time-stamp tokens from a
// local test authority. The suite setup makes two peer signers and a signer certificate from the
// test CA whose validity has already ended. debianSign builds messages over the shared data file
// with a chosen signer, and verify trusts only the test CA, so tests vary just the message, data,
// options, extra certificates and time-stamp settings. Failure paths are rows of closures whose
// exception codes are compared.
const std::string kData = "verified content\n";

class VerifyTest : public vqtest::CmsSuite {
 protected:
  // Runs once after the base setup, whose ca.pem, ca.key and ca.cnf are used here; every file
  // written stays in the work directory for all tests.
  static void SetUpTestSuite() {
    CmsSuite::SetUpTestSuite();
    // makePeer writes name.pem and name.key, the pair debianSign picks by signer name: peer gets
    // an EC key and second a GOST 2012 256-bit key with parameter set A.
    makePeer("peer", "ec");
    makePeer("second", "gost2012_256:A");
    write("data", kData);
    // A signer whose certificate expired long ago.
    write("db.cnf", "[ca]\ndefault_ca = test\n[test]\ndatabase = " + path("index.txt") +
                        "\nnew_certs_dir = " + work->path() + "\nserial = " + path("serial") +
                        "\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n");
    write("index.txt", "");
    write("serial", "1000\n");
    debian({"req", "-config", path("ca.cnf"), "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-subj", "/CN=Expired", "-keyout", path("expired.key"), "-out", path("expired.csr")});
    // Signed by the test CA with the sign extensions, so the certificate chains and fails only on
    // its validity period.
    debian({"ca",           "-config",
            path("db.cnf"), "-batch",
            "-keyfile",     path("ca.key"),
            "-cert",        path("ca.pem"),
            "-in",          path("expired.csr"),
            "-startdate",   "20200101000000Z",
            "-enddate",     "20200201000000Z",
            "-extfile",     path("ca.cnf"),
            "-extensions",  "sign",
            "-out",         path("expired.pem")});
  }

  // `openssl cms -sign` over the data with the Debian engine; Base64 of the DER.
  static std::string debianSign(const std::vector<std::string>& extra, const std::string& signer = "peer") {
    std::vector<std::string> args = {"cms",
                                     "-sign",
                                     "-binary",
                                     "-in",
                                     path("data"),
                                     "-signer",
                                     path(signer + ".pem"),
                                     "-inkey",
                                     path(signer + ".key"),
                                     "-outform",
                                     "DER"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Bytes der = debian(args);
    return Base64::encode(der.data(), der.size());
  }
  // Returns the core's verdict on the signature. Refusals that are not a plain mismatch arrive as
  // exceptions, which the tests read through codeOf.
  static bool verify(const std::string& cms, const std::string& data = "", const Options& options = {},
                     const std::vector<std::string>& certificates = {},
                     const boost::optional<TspOptions>& tsp = boost::none) {
    return core->verify(1, cms, data, certificates, {caPem()}, {}, options, tsp);
  }
};

TEST_F(VerifyTest, DebianMadeMessagesVerifyAndChangedOnesDoNot) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool detached;
  } rows[] = {
      {"attached", {"-nodetach"}, false},
      {"detached", {}, true},
      {"no attributes", {"-nodetach", "-noattr"}, false},
      {"CAdES", {"-nodetach", "-cades"}, false},
      {"two signers", {"-nodetach", "-signer", path("second.pem"), "-inkey", path("second.key")}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string cms = debianSign(row.args);
    EXPECT_TRUE(verify(cms, row.detached ? kData : ""));
    if (row.detached) {
      // A case change in the detached content must make verification return false rather than
      // throw.
      EXPECT_FALSE(verify(cms, "Verified content\n"));
      // The same content as Base64 with the base64 option verifies, so the option decodes the data
      // before hashing.
      EXPECT_TRUE(verify(cms,
                         Base64::encode(reinterpret_cast<const unsigned char*>(kData.data()), kData.size()),
                         {{"base64", true}}));
    } else {
      Bytes der = Base64::decode(cms);
      // Finds the embedded content in the DER and flips bit 0x20 of its first byte, which changes
      // the case of an ASCII letter. The message still parses, but its digest no longer matches.
      const auto at = std::search(der.begin(), der.end(), kData.begin(), kData.end());
      ASSERT_NE(at, der.end());
      *at ^= 0x20;
      EXPECT_FALSE(verify(Base64::encode(der.data(), der.size())));
    }
  }
  // The signature value itself changed.
  Bytes der = Base64::decode(debianSign({"-nodetach", "-noattr"}));
  // With -noattr the signature value is the last element of the SignerInfo, which is last in
  // SignedData, so a byte three from the end lies inside it.
  der[der.size() - 3] ^= 1;
  EXPECT_FALSE(verify(Base64::encode(der.data(), der.size())));
}

TEST_F(VerifyTest, FailuresRaiseTheirCodes) {
  const std::string attached = debianSign({"-nodetach"});
  const std::string two =
      debianSign({"-nodetach", "-signer", path("second.pem"), "-inkey", path("second.key")});
  const std::string noAttributes = debianSign({"-nodetach", "-noattr"});
  const Bytes enveloped = debian(
      {"cms", "-encrypt", "-binary", "-aes256", "-in", path("data"), "-outform", "DER", path("peer.pem")});
  const std::string expired = debianSign({"-nodetach"}, "expired");
  // A detached message whose digest algorithm is unknown: its verification cannot start.
  Bytes unknownDigest = Base64::decode(debianSign({}));
  // The search finds the first copy of these 11 bytes. Setting the last one, digest[10], to 0x7f
  // keeps every length intact but leaves an identifier the verifier does not know.
  const Bytes sha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  const auto digest = std::search(unknownDigest.begin(), unknownDigest.end(), sha256.begin(), sha256.end());
  ASSERT_NE(digest, unknownDigest.end());
  digest[10] = 0x7f;
  const struct {
    const char* what;
    std::function<bool()> call;
    int code;
  } rows[] = {
      {"empty", [&] { return verify(""); }, 2},
      {"detached without data", [&] { return verify(debianSign({})); }, 2},
      {"attached with data", [&] { return verify(attached, kData); }, 2},
      {"expired signer", [&] { return verify(expired); }, 45},
      {"no CA", [&] { return core->verify(1, attached, "", {}, {}, {}, {}, boost::none); }, 12},
      {"two signers, hardware hash",
       [&] {
         return verify(two, "", {{"useHardwareHash", true}});
       },
       166},
      {"certificates without the signer", [&] { return verify(attached, "", {}, {text("second.pem")}); }, 2},
      {"enveloped data", [&] { return verify(Base64::encode(enveloped.data(), enveloped.size())); }, 205},
      {"CAdES without attributes",
       [&] {
         return verify(noAttributes, "", {{"requireCades", true}});
       },
       2},
      {"CAdES without ESS",
       [&] {
         return verify(attached, "", {{"requireCades", true}});
       },
       207},
      {"unknown digest, detached",
       [&] { return verify(Base64::encode(unknownDigest.data(), unknownDigest.size()), kData); }, 1},
      {"bad Base64 data",
       [&] {
         return verify(debianSign({}), "!!", {{"base64", true}});
       },
       32},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(codeOf(row.call), row.code);
  }
  // Without chain checks the expired signer and the missing CA no longer matter.
  EXPECT_TRUE(verify(expired, "", {{"verifyCertificate", false}}));
  EXPECT_TRUE(core->verify(1, attached, "", {}, {}, {}, {{"verifyCertificate", false}}, boost::none));
  // requireCades succeeds once -cades makes the Debian engine add the ESS signing-certificate
  // attribute, unlike the plain attached message refused above.
  EXPECT_TRUE(verify(debianSign({"-nodetach", "-cades"}), "", {{"requireCades", true}}));
  // An extra certificate list that holds the signer's own is accepted, unlike one holding only an
  // unrelated certificate.
  EXPECT_TRUE(verify(attached, "", {}, {text("peer.pem")}));
}

TEST_F(VerifyTest, OwnSignaturesVerifyAndTheirTimeStampsAreChecked) {
  // Clears the proxy variables so requests to the local TSA are not routed through a proxy.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  vqtest::TsaServer tsa;
  const vqtest::TokenKey& key = keys->at("gost256");
  TspOptions stamping;
  stamping.url = tsa.url("gost");
  stamping.digestAlg = Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256;
  // Asks the authority to include its certificate and a nonce; CA names the root used to check the
  // returned token.
  stamping.options = {{"cert", true}, {"nonce", true}};
  stamping.CA = {tsa.file("gost_ca.pem")};
  const Options withEss = {{"addSignTime", true}, {"addEssCert", true}};
  const auto sign = [&](const boost::optional<TspOptions>& tsp) {
    return core->sign(1, key.handle, {}, kData, "", boost::none, Core::DATA_FORMAT_PLAIN,
                      Core::DATA_FORMAT_BASE64, boost::none, withEss, tsp);
  };
  const std::string stamped = sign(stamping);
  // other is a second stamped signature whose stamp is later moved onto plain.
  const std::string other = sign(stamping);
  const std::string plain = sign(boost::none);
  TspOptions checking;
  checking.CA = {tsa.file("gost_ca.pem")};
  const Options cades = {{"requireCades", true}};

  // A stamped message verifies against the TSA root. An unstamped one verifies when no stamp
  // checking is asked for, but is refused when it is; stamp checking without requireCades is
  // refused too.
  EXPECT_TRUE(verify(stamped, "", cades, {}, checking));
  EXPECT_TRUE(verify(plain, "", cades));
  EXPECT_EQ(codeOf([&] { verify(plain, "", cades, {}, checking); }), 170);
  EXPECT_EQ(codeOf([&] { verify(stamped, "", {}, {}, checking); }), 2);

  // The stamp is an unsigned attribute over the signature value: moved onto another
  // signature it no longer matches.
  const CmsPtr source(getCmsContentInfo(other));
  const CmsPtr target(getCmsContentInfo(plain));
  CMS_SignerInfo* from = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(source.get()), 0);
  CMS_SignerInfo* to = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(target.get()), 0);
  ASSERT_EQ(CMS_unsigned_get_attr_count(from), 1);
  // The attribute is added as a copy, so from keeps its own and each message stays owned by its
  // pointer.
  ASSERT_EQ(CMS_unsigned_add1_attr(to, CMS_unsigned_get_attr(from, 0)), 1);
  // The signed part of target is untouched, so only the moved stamp can cause the refusal.
  const Bytes moved = serializeOpensslObject(target.get(), i2d_CMS_ContentInfo);
  EXPECT_EQ(codeOf([&] { verify(Base64::encode(moved.data(), moved.size()), "", cades, {}, checking); }),
            182);

  // The Debian engine checks the stamped signature and its token's imprint.
  const Bytes der = Base64::decode(stamped);
  work->write("stamped.der", der);
  const vqtest::ProcResult checked = debianRaw(
      {"cms", "-verify", "-binary", "-inform", "DER", "-in", path("stamped.der"), "-CAfile", path("ca.pem")});
  EXPECT_TRUE(checked.ok()) << checked.err;
  const CmsPtr parsed(getCmsContentInfo(stamped));
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(parsed.get()), 0);
  ASSERT_EQ(CMS_unsigned_get_attr_count(signer), 1);
  // The attribute value is the time-stamp token's full DER, tag included, which is what `ts
  // -verify -token_in` reads.
  const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(signer, 0), 0);
  ASSERT_EQ(value->type, V_ASN1_SEQUENCE);
  work->write("token.der", Bytes(ASN1_STRING_get0_data(value->value.sequence),
                                 ASN1_STRING_get0_data(value->value.sequence) +
                                     ASN1_STRING_length(value->value.sequence)));
  // The token's imprint covers the octets of the signature value, so those are written as the data
  // to check.
  const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(signer);
  work->write("signature", Bytes(ASN1_STRING_get0_data(signature),
                                 ASN1_STRING_get0_data(signature) + ASN1_STRING_length(signature)));
  const vqtest::ProcResult token =
      tsa.openssl({"ts", "-verify", "-data", path("signature"), "-in", path("token.der"), "-token_in",
                   "-CAfile", tsa.path("gost_ca.pem")});
  EXPECT_TRUE(token.ok()) << token.err;

  // A hash algorithm that is none fails before anything is sent.
  stamping.digestAlg = 0;
  // Comparing the request counts before and after shows that no request reached the authority.
  const size_t before = tsa.requests().size();
  EXPECT_EQ(codeOf([&] { sign(stamping); }), 2);
  EXPECT_EQ(tsa.requests().size(), before);
}

}  // namespace
