// Time-stamp requests and response checks through fbdriver, read back by openssl ts and
// answered by the test authority's openssl ts -reply.
#include <string>

#include "fbdriver_env.h"
#include "tsa.h"

namespace {

using namespace vqtest;

// `openssl ts -query -text` of a Base64 request; an empty text when it does not parse.
std::string queryText(const TsaServer& tsa, const std::string& base64) {
  // openssl ts -query reads only from a file, so the Base64 text is first decoded into q.tsq; -A
  // reads the input as one unbroken line, which is the form the plug-in returns.
  TempDir dir;
  const ProcResult decoded = runProcess({"openssl", "base64", "-d", "-A", "-out", dir.file("q.tsq")},
                                        Bytes(base64.begin(), base64.end()));
  // EXPECT rather than ASSERT: a failed decode is recorded but the function carries on, and
  // callers then see an empty or mismatched imprint.
  EXPECT_TRUE(decoded.ok()) << decoded.err;
  // -text prints the parsed request fields, and the tests search that output as plain strings.
  const ProcResult r = tsa.openssl({"ts", "-query", "-in", dir.file("q.tsq"), "-text"});
  EXPECT_TRUE(r.ok()) << r.err;
  return r.ok() ? text(r.out) : "";
}

// The hash algorithm and message lines of a request's text.
std::string imprint(const std::string& query) {
  // The span runs from the "Hash Algorithm:" label up to, but not including, "Policy OID:". It
  // therefore holds the algorithm and digest but not the nonce or policy, so requests that differ
  // only in those still compare equal. If either label is missing, the result is empty.
  const size_t from = query.find("Hash Algorithm:"), to = query.find("Policy OID:");
  return from == std::string::npos || to == std::string::npos ? "" : query.substr(from, to - from);
}

size_t occurrences(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  // Each search restarts one character past the last hit, not past its end, so overlapping matches
  // count too: "aaa" holds "aa" twice.
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The answer of `openssl ts -reply` from the RSA authority to a Base64 request, in Base64.
std::string reply(const TsaServer& tsa, const std::string& base64) {
  TempDir dir;
  const ProcResult decoded = runProcess({"openssl", "base64", "-d", "-A", "-out", dir.file("q.tsq")},
                                        Bytes(base64.begin(), base64.end()));
  EXPECT_TRUE(decoded.ok()) << decoded.err;
  // The reply is produced under the tsa_rsa section, so verification needs the RSA authority's CA.
  const ProcResult r = tsa.openssl({"ts", "-reply", "-queryfile", dir.file("q.tsq"), "-section", "tsa_rsa"});
  EXPECT_TRUE(r.ok()) << r.err;
  // The DER reply is re-encoded as a single Base64 line; if any step fails, the result is empty,
  // which the caller asserts against.
  const ProcResult encoded = runProcess({"openssl", "base64", "-A"}, r.out);
  return text(encoded.out);
}

// Members are built in declaration order, so d receives a finished stand and p a finished driver;
// reordering them would hand over references to unbuilt objects.
class TspOperations : public ::testing::Test {
 protected:
  TsaServer tsa;
  Stand stand;
  Driver d{stand};
  Page p{d};
};

TEST_F(TspOperations, RequestsCarryTheImprintNonceCertReqPolicyAndExtensionsAsked) {
  // The expected digest as colon-joined hex; it is used at the end with 2 as the second argument,
  // where the first argument is the hash itself.
  const std::string abcSha256 =
      "ba:78:16:bf:8f:01:cf:ea:41:41:40:de:5d:ae:22:23:b0:03:61:a3:96:17:7a:9c:b4:10:ff:"
      "61:f2:00:15:ad";
  TempDir dir;
  dir.write("abc", {'a', 'b', 'c'});
  // openssl hashes the same three bytes with -sha256, and every resolving request below must carry
  // this imprint.
  const ProcResult expected = tsa.openssl({"ts", "-query", "-data", dir.file("abc"), "-sha256", "-text"});
  ASSERT_TRUE(expected.ok()) << expected.err;
  const std::string abcImprint = imprint(text(expected.out));
  // Without this guard, a failed label search would give empty imprints that trivially match each
  // other.
  ASSERT_FALSE(abcImprint.empty());

  // Each case holds the createTsRequest arguments, the rejection code expected (0 when it
  // resolves), and text fragments the parsed request must contain. The "other" key is ignored, an
  // empty policy counts as unspecified, and extension values or lists of the wrong type are
  // refused.
  const struct {
    const char* args;
    int code;                        // 0: resolves
    std::vector<std::string> shows;  // in `openssl ts -query -text`
  } cases[] = {
      {R"(["YWJj", 1, 32, {}])", 0, {"Nonce: 0x", "Certificate required: no", "Policy OID: unspecified"}},
      {R"(["YWJj", 1, 32, {"other": 1}])", 0, {"Nonce: 0x"}},
      {R"(["YWJj", 2, 32, {}])", 2, {}},  // not a hash of 32 bytes
      {R"(["YWJj", 0, 32, {}])", 2, {}},
      {R"(["YWJj", 3, 32, {}])", 2, {}},
      {R"(["abc", 0, 1, {"extensions": 5}])", 2, {}},  // the format comes before any option
      {R"(["YWJj", 1, 3, {}])", 2, {}},
      {R"(["", 1, 32, {}])", 2, {}},
      {R"(["YWJj", 1, 32, {"cert": true, "nonce": false, "policy": "1.2.3.4.9"}])",
       0,
       {"Nonce: unspecified", "Certificate required: yes", "Policy OID: 1.2.3.4.9"}},
      {R"(["YWJj", 1, 32, {"policy": ""}])", 0, {"Policy OID: unspecified"}},
      {R"(["YWJj", 1, 32, {"extensions": [{"oid": "1.2.3.4", "value": "BQA=", "criticality": true},
                                          {"oid": "1.2.3.4", "value": "qrs=", "criticality": false},
                                          {"oid": "1.2.3.5", "value": "qrs=", "criticality": false}]}])",
       0,
       {"1.2.3.4: critical", "1.2.3.5:"}},
      {R"(["YWJj", 1, 32, {"extensions": []}])", 0, {"Nonce: 0x"}},
      {R"(["YWJj", 1, 32, {"extensions": [{"oid": "1.2.3.4", "value": "BQA="}]}])", 2, {}},
      {R"(["YWJj", 1, 32, {"extensions": [{"oid": "1.2.3.4", "value": "B*A=", "criticality": true}]}])",
       32,
       {}},
      {R"(["YWJj", 1, 32, {"extensions": [{"oid": "1.2.3.4", "value": "BQA=", "criticality": true}, 7]}])",
       1,
       {}},
      {R"(["YWJj", 1, 32, {"extensions": 7}])", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Rejected cases check only the code; resolving ones are parsed back through openssl.
    if (c.code) {
      EXPECT_EQ(c.code, p.code("createTsRequest", c.args));
      continue;
    }
    const std::string query = queryText(tsa, p.ok("createTsRequest", c.args).asString());
    // Options never change the imprint, whatever else each case sets.
    EXPECT_EQ(abcImprint, imprint(query));
    for (const std::string& shown : c.shows)
      EXPECT_NE(query.find(shown), std::string::npos) << shown << query;
    EXPECT_LE(occurrences(query, "1.2.3.4:"), 1u) << query;
  }
  // The hash itself, as ":"-joined hexadecimal.
  const std::string query =
      queryText(tsa, p.ok("createTsRequest", "[\"" + abcSha256 + "\", 2, 32, {}]").asString());
  // A ready hash given as hex must yield the same imprint as letting the plug-in hash the Base64
  // data.
  EXPECT_EQ(abcImprint, imprint(query));
}

TEST_F(TspOperations, ResponsesVerifyAgainstTheirOwnRequestOnly) {
  const std::string args = R"(["YWJj", 1, 32, {"cert": true}])";
  const std::string request = p.ok("createTsRequest", args).asString();
  const std::string other = p.ok("createTsRequest", args).asString();
  // Two requests made from identical arguments must still differ; only the first one is answered
  // below.
  ASSERT_NE(request, other);  // nonces differ
  const std::string response = reply(tsa, request);
  ASSERT_FALSE(response.empty());
  Json::Value ca(Json::arrayValue);
  ca.append(tsa.file("rsa_ca.pem"));
  Json::Value options;
  options["CA"] = ca;
  // verifyTsResponse takes a device handle, so the first enumerated device is used, and 99 stands
  // for an id not among them.
  const Json::Value devices = p.ok("enumerateDevices", "[]");
  ASSERT_FALSE(devices.empty());
  const Json::Value device = devices[0], unknown = 99;
  // Builds [device, response, request, format, options]; the response is always the one answered
  // for request, so only the other four vary.
  const auto call = [&](const Json::Value& id, const std::string& req, int format, const Json::Value& opts) {
    Json::Value a(Json::arrayValue);
    a.append(id);
    a.append(response);
    a.append(req);
    a.append(format);
    a.append(opts);
    return line(a);
  };
  EXPECT_EQ(Json::Value(true), p.ok("verifyTsResponse", call(device, request, 1, options)));
  // Checked against a request with a different nonce, the same response resolves false rather than
  // rejecting.
  EXPECT_EQ(Json::Value(false), p.ok("verifyTsResponse", call(device, other, 1, options)));

  Json::Value notTexts = options;
  // A number where a list of texts is expected must be refused with code 1.
  notTexts["CRL"] = 5;
  const struct {
    std::string args;
    int code;
  } refused[] = {
      {call(device, request, 0, options), 2},  {call(device, request, 3, options), 2},
      {call(unknown, request, 0, options), 2},  // the format before the device
      {call(unknown, request, 1, options), 3}, {call(device, request, 1, notTexts), 1},
  };
  // Formats 0 and 3 give code 2. An unknown device with a bad format still gives 2, while with
  // format 1 it gives 3, so the format is checked before the device.
  for (const auto& r : refused) {
    // Only a prefix is traced, because the arguments embed the whole Base64 response.
    SCOPED_TRACE(r.args.substr(0, 40));
    EXPECT_EQ(r.code, p.code("verifyTsResponse", r.args));
  }
}

}  // namespace
