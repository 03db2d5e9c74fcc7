// Time-stamp requests read back by openssl ts and answered by the test authority, and the
// verification of its responses and tokens against openssl ts -verify.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ts.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Crypto.h"
#include "CryptoPluginCore.h"
#include "Exception.h"
#include "Hex.h"
#include "Tsp.h"
#include "Util.h"
#include "core_env.h"
#include "tsa.h"

namespace {

using vqtest::Bytes;
using vqtest::codeOf;

std::string b64(const Bytes& bytes) { return Base64::encode(bytes.data(), bytes.size()); }
Bytes unb64(const std::string& text) { return Base64::decode(text); }
std::string str(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Returns the attached comment, or the empty string if none was attached, so a comparison fails
// with a message instead of a null dereference.
std::string commentOf(const Exception& e) {
  const std::string* comment = boost::get_error_info<CommentInfo>(e);
  return comment ? *comment : "";
}

// True when needle occurs as a contiguous run of bytes inside haystack. An empty needle always
// matches.
bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

constexpr auto kPlain = CryptoPluginCore::DATA_FORMAT_PLAIN;
// Asks the authority to include its certificate in the response, so verification needs no extra
// certificate from the caller.
const std::map<std::string, bool> kWithCert = {{"cert", true}};

class TspTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Removes the OpenSSL configuration and the proxy variables, so neither affects the in-process
    // library or the requests sent to the local authority.
    unsetenv("OPENSSL_CONF");
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    folder = new vqtest::PluginFolder;
    // The token store is reset and one token created, so enumerateDevices returns this token
    // first.
    folder->env.tokenctl({"reset"});
    folder->env.tokenctl({"create", "75A1", "--profile", "standard", "--label", "stamps"});
    crypto = new Crypto(&folder->cache, folder->env.folder());
    core = new CryptoPluginCore(crypto);
    deviceId = core->enumerateDevices().at(0);
    tsa = new vqtest::TsaServer;
  }
  static void TearDownTestSuite() {
    delete tsa;
    delete core;
    delete crypto;
    delete folder;
  }

  // Builds a request through the plugin core and returns its DER bytes, decoded from the base64
  // the core returns.
  static Bytes request(const std::string& data, unsigned long hash, const std::map<std::string, bool>& flags = {},
                       const boost::optional<std::string>& policy = boost::none, const TsExtensions& extensions = {},
                       CryptoPluginCore::DataFormat format = kPlain) {
    return unb64(core->createTsRequest(data, format, hash, policy, extensions, flags));
  }
  // Sends the DER query to the test authority's URL for the given mode and returns the raw
  // response.
  static Bytes stamp(const Bytes& query, const std::string& mode) { return sendTsRequestInternal(query, tsa->url(mode)); }
  // Has the openssl CLI print the request as text, so tests check its fields through an
  // independent parser.
  static std::string queryText(const Bytes& query) {
    vqtest::TempDir dir;
    dir.write("q.tsq", query);
    const vqtest::ProcResult r = tsa->openssl({"ts", "-query", "-in", dir.file("q.tsq"), "-text"});
    EXPECT_TRUE(r.ok()) << r.err;
    return str(r.out);
  }
  // ca names a CA file of the authority. extra lists further certificates that can supply the
  // signer, as used when the response does not carry the TSA certificate.
  static bool verify(const Bytes& response, const Bytes& query, const std::string& ca,
                     const std::vector<std::string>& extra = {}) {
    return core->verifyTsResponse(deviceId, b64(response), b64(query), extra, {tsa->file(ca)}, {});
  }

  static vqtest::PluginFolder* folder;
  static Crypto* crypto;
  static CryptoPluginCore* core;
  static unsigned long deviceId;
  static vqtest::TsaServer* tsa;
};

vqtest::PluginFolder* TspTest::folder = nullptr;
Crypto* TspTest::crypto = nullptr;
CryptoPluginCore* TspTest::core = nullptr;
unsigned long TspTest::deviceId = 0;
vqtest::TsaServer* TspTest::tsa = nullptr;

TEST_F(TspTest, ImprintIsTheDigestOfTheDataInEachFormatOrTheGivenHash) {
  vqtest::TempDir dir;
  dir.write("data", {'a', 'b', 'c'});
  const struct {
    unsigned long hash;
    const char* md;
    const char* authority;
  } digests[] = {{Pkcs11DeviceBase::HASH_TYPE_SHA256, "sha256", "rsa"},
                 {Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256, "md_gost12_256", "gost"},
                 {Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512, "md_gost12_512", "gost"}};
  for (const auto& digest : digests) {
    SCOPED_TRACE(digest.md);
    // The digest computed by openssl dgst serves as the reference imprint and also as the input
    // for the hash format.
    const vqtest::ProcResult dgst = tsa->openssl({"dgst", std::string("-") + digest.md, "-binary", dir.file("data")});
    ASSERT_TRUE(dgst.ok()) << dgst.err;
    // The same data is supplied as plain text, as base64 and as a precomputed hex digest. All
    // three must give an imprint that openssl ts -verify -data accepts.
    const Bytes queries[] = {request("abc", digest.hash), request("YWJj", digest.hash, {}, {}, {},
                                                                     CryptoPluginCore::DATA_FORMAT_BASE64),
                             request(toHex(dgst.out.begin(), dgst.out.end()), digest.hash, {}, {}, {},
                                     CryptoPluginCore::DATA_FORMAT_HASH)};
    for (const Bytes& query : queries) {
      dir.write("reply.tsr", stamp(query, digest.authority));
      const vqtest::ProcResult verified =
          tsa->openssl({"ts", "-verify", "-data", dir.file("data"), "-in", dir.file("reply.tsr"), "-CAfile",
                        tsa->path(std::string(digest.authority) + "_ca.pem"), "-untrusted",
                        tsa->path(std::string(digest.authority) + "_tsa.pem")});
      EXPECT_TRUE(verified.ok()) << verified.err;
    }
  }
  const Bytes bytes31(31, 0xAB);
  const std::string hash31 = toHex(bytes31.begin(), bytes31.end());
  // A digest one byte short of SHA-256's 32 and one with extra bytes appended must both be
  // rejected with the same comment.
  for (const std::string& hash : {hash31, hash31 + ":ab:cd"}) {
    try {
      request(hash, Pkcs11DeviceBase::HASH_TYPE_SHA256, {}, {}, {}, CryptoPluginCore::DATA_FORMAT_HASH);
      ADD_FAILURE() << "accepted";
    } catch (const BadParamsException& e) {
      EXPECT_EQ(commentOf(e), "Wrong hash size");
    }
  }
}

TEST_F(TspTest, RequestCarriesNonceCertReqPolicyAndExtensionsAsAsked) {
  const unsigned long sha256 = Pkcs11DeviceBase::HASH_TYPE_SHA256;
  // By default a request has a nonce, does not ask for the certificate and carries no policy.
  std::string text = queryText(request("abc", sha256));
  EXPECT_NE(text.find("Nonce: 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("Certificate required: no"), std::string::npos) << text;
  EXPECT_NE(text.find("Policy OID: unspecified"), std::string::npos) << text;

  text = queryText(request("abc", sha256, {{"nonce", false}, {"cert", true}}, std::string("1.2.3.4.9")));
  EXPECT_NE(text.find("Nonce: unspecified"), std::string::npos) << text;
  EXPECT_NE(text.find("Certificate required: yes"), std::string::npos) << text;
  EXPECT_NE(text.find("Policy OID: 1.2.3.4.9"), std::string::npos) << text;
  // An empty policy string is treated like no policy.
  EXPECT_NE(queryText(request("abc", sha256, {}, std::string())).find("Policy OID: unspecified"), std::string::npos);

  // Extensions by identifier, in ascending order, with their bytes as given.
  const Bytes query = request("abc", sha256, {}, {},
                              {{"1.2.3.5", {false, {0xAA, 0xBB}}}, {"1.2.3.4", {true, {0x05, 0x00}}}});
  EXPECT_TRUE(contains(query, {0x30, 0x0C, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x01, 0x01, 0xFF, 0x04, 0x02, 0x05, 0x00,
                               0x30, 0x09, 0x06, 0x03, 0x2A, 0x03, 0x05, 0x04, 0x02, 0xAA, 0xBB}));
  text = queryText(query);
  // The printed order confirms that the extensions are sorted, not kept in the order the map was
  // given.
  EXPECT_LT(text.find("1.2.3.4: critical"), text.find("1.2.3.5:")) << text;
}

TEST_F(TspTest, NoncesAreUnsignedSixtyFourBitValues) {
  std::set<std::uint64_t> seen;
  int topBit = 0;
  for (int i = 0; i < 48; ++i) {
    const Bytes query = request("abc", Pkcs11DeviceBase::HASH_TYPE_SHA256);
    const unsigned char* in = query.data();
    // Parses the request with OpenSSL, so the nonce is read as the DER carries it.
    const std::unique_ptr<TS_REQ, decltype(&TS_REQ_free)> parsed(
        d2i_TS_REQ(nullptr, &in, static_cast<long>(query.size())), TS_REQ_free);
    ASSERT_TRUE(parsed);
    std::uint64_t nonce = 0;
    // ASN1_INTEGER_get_uint64 fails on negative values and on values wider than 64 bits, so
    // success shows the nonce is a non-negative integer of at most 64 bits.
    ASSERT_EQ(ASN1_INTEGER_get_uint64(&nonce, TS_REQ_get_nonce(parsed.get())), 1);
    seen.insert(nonce);
    if (nonce >> 63 == 0) continue;
    ++topBit;
    // When bit 63 is set, DER needs a leading zero byte to keep the integer positive. The encoding
    // is therefore tag 0x02, length 9, a zero pad, then the 8 bytes most significant first.
    Bytes encoded = {0x02, 0x09, 0x00};
    for (int shift = 56; shift >= 0; shift -= 8) encoded.push_back(static_cast<unsigned char>(nonce >> shift));
    EXPECT_TRUE(contains(query, encoded));
  }
  // Across 48 random nonces, the chance that none has the top bit set is 2^-48. The set size check
  // requires all 48 to be distinct.
  EXPECT_GT(topBit, 0);
  EXPECT_EQ(seen.size(), 48u);
}

TEST_F(TspTest, RequestErrorsComeInTheirOrder) {
  const auto code = [](const std::string& data, int format, unsigned long hash,
                       const boost::optional<std::string>& policy = boost::none) {
    // codeOf runs the call and returns the error code of the exception it throws, so each case
    // shows which check rejects first.
    return codeOf([&] {
      core->createTsRequest(data, static_cast<CryptoPluginCore::DataFormat>(format), hash, policy, {}, {});
    });
  };
  // Data, format and hash are all invalid at once, and the result must still be BadParams.
  EXPECT_EQ(code("", 7, 3), BadParamsException::kCode);
  EXPECT_EQ(code("abc", 3, Pkcs11DeviceBase::HASH_TYPE_SHA256), BadParamsException::kCode);
  EXPECT_EQ(code("abc", 0, 3), BadParamsException::kCode);
  EXPECT_EQ(code("a!c", 1, Pkcs11DeviceBase::HASH_TYPE_SHA256), Base64DecodeException::kCode);
  // An unknown policy name has its own error code, raised only after data, format and hash have
  // passed.
  EXPECT_EQ(code("abc", 0, Pkcs11DeviceBase::HASH_TYPE_SHA256, std::string("noSuchPolicy")), 183);
}

TEST_F(TspTest, ResponsesOfEachAuthorityVerifyAndMismatchesAreFalse) {
  for (const char* authority : {"rsa", "rsa-v1", "gost", "gost-v1"}) {
    SCOPED_TRACE(authority);
    // The part before '-' selects the CA file and the hash, so "rsa-v1" uses rsa_ca.pem and
    // SHA-256.
    const std::string kind = std::string(authority).substr(0, std::string(authority).find('-'));
    const unsigned long hash = kind == "rsa" ? Pkcs11DeviceBase::HASH_TYPE_SHA256
                                             : Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256;
    const Bytes query = request("abc", hash, kWithCert);
    const Bytes response = stamp(query, authority);
    EXPECT_TRUE(verify(response, query, kind + "_ca.pem"));
    // Another request's response: another nonce, and another imprint.
    EXPECT_FALSE(verify(response, request("abc", hash, kWithCert), kind + "_ca.pem"));
    // Without a nonce, this request still differs in its imprint.
    EXPECT_FALSE(verify(response, request("abd", hash, {{"cert", true}, {"nonce", false}}), kind + "_ca.pem"));
  }
}

TEST_F(TspTest, VerificationFailuresRaiseTheirClasses) {
  const unsigned long sha256 = Pkcs11DeviceBase::HASH_TYPE_SHA256;
  // This request does not ask for the certificate, so the response has no signer certificate
  // inside.
  const Bytes query = request("abc", sha256);
  const Bytes response = stamp(query, "rsa");

  // Without the TSA certificate in the token it must come from the caller.
  try {
    verify(response, query, "rsa_ca.pem");
    ADD_FAILURE() << "verified";
  } catch (const BadParamsException& e) {
    EXPECT_EQ(commentOf(e), "Signer's certificate not found");
  }
  EXPECT_TRUE(verify(response, query, "rsa_ca.pem", {tsa->file("rsa_tsa.pem")}));
  // The signer certificate is found, but its issuer is missing from the other authority's CA file.
  EXPECT_EQ(codeOf([&] { verify(response, query, "gost_ca.pem", {tsa->file("rsa_tsa.pem")}); }),
            X509UnableToGetIssuerCertLocallyException::kCode);

  const Bytes unstamped = request("abc", sha256, {{"nonce", false}});
  const Bytes withPolicy = request("abc", sha256, {{"nonce", false}}, std::string("1.2.3.4.9"));
  // The response has no policy but the request asks for one. The mismatch gives its own code
  // rather than false.
  EXPECT_EQ(codeOf([&] { verify(stamp(unstamped, "rsa"), withPolicy, "rsa_ca.pem", {tsa->file("rsa_tsa.pem")}); }),
            176);

  // A hand-built response with a status but no token. The test expects the code to report the
  // status fields in the comment.
  const Bytes rejection = {0x30, 0x14, 0x30, 0x12, 0x02, 0x01, 0x02, 0x30, 0x09, 0x0C, 0x07, 'r',
                           'e',  'f',  'u',  's',  'e',  'd',  0x03, 0x02, 0x07, 0x80};
  try {
    verify(rejection, query, "rsa_ca.pem");
    ADD_FAILURE() << "verified";
  } catch (const TsTokenMissedException& e) {
    EXPECT_EQ(commentOf(e), "status code: rejection, status text: refused, failure codes: badAlg");
  }

  // Neither a CA list nor token CA certificates are given.
  EXPECT_EQ(codeOf([&] { core->verifyTsResponse(deviceId, b64(response), b64(query), {}, {}, {}); }),
            NoCaCertificatesFoundException::kCode);
  // The device is looked up before the response and request are examined, so empty inputs still
  // give DeviceNotFound.
  EXPECT_EQ(codeOf([&] { core->verifyTsResponse(deviceId + 100, "", "", {}, {}, {}); }),
            DeviceNotFoundException::kCode);
  for (const auto& [responseText, requestText, comment] :
       {std::make_tuple(std::string(), b64(query), "TimeStamp Response is empty"),
        std::make_tuple(b64(response), std::string(), "TimeStamp Request is empty")}) {
    try {
      core->verifyTsResponse(deviceId, responseText, requestText, {}, {}, {});
      ADD_FAILURE() << "verified";
    } catch (const BadParamsException& e) {
      EXPECT_EQ(commentOf(e), comment);
    }
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TspTest, TokenVerifiesOverTheBytesItStampsAsOpensslDoes) {
  vqtest::TempDir dir;
  // The data contains a zero byte and 0xFF, so it must pass through as bytes rather than a C
  // string. "other" is a prefix of it.
  const Bytes stamped = {'s', 'i', 'g', 0x00, 0xFF};
  dir.write("stamped", stamped);
  dir.write("other", {'s', 'i', 'g'});
  for (const char* authority : {"rsa", "gost"}) {
    SCOPED_TRACE(authority);
    const unsigned long hash = std::string(authority) == "rsa" ? Pkcs11DeviceBase::HASH_TYPE_SHA256
                                                               : Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512;
    const Bytes response = stamp(request(str(stamped), hash, kWithCert), authority);
    const unsigned char* in = response.data();
    const std::unique_ptr<TS_RESP, decltype(&TS_RESP_free)> parsed(
        d2i_TS_RESP(nullptr, &in, static_cast<long>(response.size())), TS_RESP_free);
    ASSERT_TRUE(parsed);
    // The response owns the token, and parsed keeps it alive for the rest of this iteration.
    PKCS7* token = TS_RESP_get_token(parsed.get());
    // The DER token goes to a file for openssl ts -verify -token_in.
    dir.write("token.der", serializeOpensslObject(token, i2d_PKCS7));
    const std::vector<std::string> ca = {tsa->file(std::string(authority) + "_ca.pem")};

    // The crypto mutex is taken before the device lookup and held through both internal
    // verifications.
    const boost::mutex::scoped_lock lock(crypto->m_mutex);
    const Pkcs11DeviceBase* device = crypto->device(deviceId, false);
    for (const char* data : {"stamped", "other"}) {
      SCOPED_TRACE(data);
      // Each result must agree with openssl's, and must be true only for the stamped bytes.
      const bool ours = verifyTsTokenInternal(device, token, dir.read(data), {}, ca, {});
      const vqtest::ProcResult theirs =
          tsa->openssl({"ts", "-verify", "-token_in", "-data", dir.file(data), "-in", dir.file("token.der"),
                        "-CAfile", tsa->path(std::string(authority) + "_ca.pem")});
      EXPECT_EQ(ours, theirs.ok()) << theirs.err;
      EXPECT_EQ(ours, std::string(data) == "stamped");
    }
  }
}

}  // namespace
