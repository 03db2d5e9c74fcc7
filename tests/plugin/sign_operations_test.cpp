// Certificate requests and CMS signatures through fbdriver on the software token, read
// back by the Debian engine's openssl req, cms and ts in child processes.
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fbdriver_env.h"
#include "tsa.h"

namespace {

using namespace vqtest;

// Time-stamp authorities are reached directly.
const bool kNoProxy = (unsetenv("http_proxy"), unsetenv("HTTP_PROXY"), true);

// The call's settlement: a code of the plug-in's error object, 0 when resolved, -1 for a
// rejection with the kit's own error object (its message is a text).
struct Settled {
  int code = 0;
  // Either the resolved value or the whole rejected object, so that a failed assertion can print
  // what actually came back.
  Json::Value value;
};

// Sends the call through the page and takes whichever member came back: "resolved" gives code 0
// with its value, otherwise rejected.message decides the code: an integer is taken as the code,
// and anything else (such as the kit's text message) gives -1. EXPECT_TRUE does not stop the test,
// so a reply with neither member also falls through to -1, because reading a missing member of a
// const Json::Value yields null.
Settled settle(Page& p, const std::string& method, const std::string& args) {
  const Json::Value out = p.call(method, args);
  if (out.isMember("resolved")) return {0, out["resolved"]};
  EXPECT_TRUE(out.isMember("rejected")) << method << args << " " << line(out);
  const Json::Value& message = out["rejected"]["message"];
  return {message.isInt() ? message.asInt() : -1, out["rejected"]};
}

// The token's keys: GOST R 34.10-2001, 2012 (256 and 512 bits) and RSA, by
// "publicKeyAlgorithm".
enum Algorithm { kGost2001 = 1, kGost256 = 2, kGost512 = 4, kRsa = 8 };

// gtest builds a new fixture object for each TEST_F, so the test authority and the serial counter
// below start fresh in every test. Within one test they are shared by every certificate() call.
class SignOperations : public LoggedInTest {
 protected:
  // Generates a key pair on the token with keySpec 0 and the chosen algorithm number, and returns
  // the key id as a string. That id is what createPkcs10 and certificate() expect.
  std::string key(Algorithm algorithm) {
    return p
        .ok("generateKeyPair",
            "[1,null,\"m\",{\"keySpec\":0,\"publicKeyAlgorithm\":" + std::to_string(algorithm) + "}]")
        .asString();
  }

  // `openssl req -verify -text` of a PEM request; empty when it does not verify.
  std::string requestText(const std::string& pem) {
    // The file name is reused, so each call overwrites the previous request; certificate() writes
    // to the same file.
    dir().write("req.pem", bytes(pem));
    // Passing -nameopt oneline,-esc_msb prints the subject as "O = …, C = RU" without escaping
    // bytes that have the high bit set. This lets Cyrillic subject values match the expected
    // strings byte for byte.
    const ProcResult r = GostOracle::openssl(
        {"req", "-verify", "-text", "-noout", "-nameopt", "oneline,-esc_msb", "-in", dir().file("req.pem")});
    EXPECT_TRUE(r.ok()) << r.err << pem;
    // Returning an empty string on failure makes every "present" substring in expectShown fail, so
    // a request that does not verify cannot pass silently.
    return r.ok() ? text(r.out) : "";
  }

  // A token certificate of `keyId`, requested with createPkcs10, issued by the test
  // authority and imported; its handle.
  std::string certificate(const std::string& keyId, int hash) {
    // The test authority is created lazily on first use: a self-signed GOST 2012-256 certificate
    // with paramset A, valid for two days, with an unencrypted key. verified() needs its ca.pem,
    // so certificate() must run before any signature check in a test.
    if (!authority) {
      GostOracle::run({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-subj",
                       "/CN=Test authority", "-days", "2", "-keyout", dir().file("ca.key"), "-out",
                       dir().file("ca.pem")});
      authority = true;
    }
    // Requests a certificate for the key with the fixed subject CN=signer, no extensions, and the
    // given hashAlgorithm; the call returns the PEM request.
    const std::string pem =
        p.ok("createPkcs10", "[1,\"" + keyId + R"(",[{"rdn":"CN","value":"signer"}],{},{"hashAlgorithm":)" +
                                 std::to_string(hash) + "}]")
            .asString();
    dir().write("req.pem", bytes(pem));
    // Incrementing before use gives serials 1, 2, 3… in issue order. For example, the second
    // certificate() call in a test gets serial 2, so no two certificates from the authority share
    // a serial.
    const Bytes issued =
        GostOracle::run({"x509", "-req", "-in", dir().file("req.pem"), "-CA", dir().file("ca.pem"), "-CAkey",
                         dir().file("ca.key"), "-set_serial", std::to_string(++serial), "-days", "2"});
    // The PEM certificate printed by openssl is imported to the token; the call returns a handle
    // that the sign calls then use.
    return p.ok("importCertificate", args(1, text(issued), 1)).asString();
  }

  // `openssl cms -verify` of a signature against the test authority; what it prints as the
  // content, or "<failed: ...>".
  std::string verified(const std::string& signature, bool pem, const std::string& detachedContent = "") {
    // -binary turns off the CRLF canonicalisation of text content, so the printed content can be
    // compared byte for byte with the data that was signed.
    std::vector<std::string> a = {"cms", "-verify", "-binary", "-CAfile", dir().file("ca.pem")};
    // A PEM signature is written as it is; a Base64 one is first decoded to DER.
    if (pem) {
      dir().write("sig", bytes(signature));
      a.insert(a.end(), {"-inform", "PEM", "-in", dir().file("sig")});
    } else {
      dir().write("sig", der(signature));
      a.insert(a.end(), {"-inform", "DER", "-in", dir().file("sig")});
    }
    // An empty detachedContent means "attached", so a detached signature over empty content cannot
    // be checked through this helper.
    if (!detachedContent.empty()) {
      dir().write("content", bytes(detachedContent));
      a.insert(a.end(), {"-content", dir().file("content")});
    }
    const ProcResult r = GostOracle::openssl(a);
    // The failure marker carries openssl's stderr, so an EXPECT_EQ against the data shows why
    // verification failed.
    return r.ok() ? text(r.out) : "<failed: " + r.err + ">";
  }

  // `openssl cms -cmsout -print` of a Base64 signature.
  std::string printed(const std::string& signature) {
    dir().write("sig", der(signature));
    const ProcResult r =
        GostOracle::openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", dir().file("sig")});
    EXPECT_TRUE(r.ok()) << r.err;
    return text(r.out);
  }

  // Decodes through a child openssl process; -A makes it expect the whole Base64 text on one line.
  static Bytes der(const std::string& base64) {
    return runProcess({"openssl", "base64", "-d", "-A"}, bytes(base64)).out;
  }
  // All helpers write into this one directory under fixed names, so "req.pem" and "sig" are
  // overwritten by whichever helper ran last.
  const TempDir& dir() const { return stand.dir; }

  // Becomes true once ca.key and ca.pem exist; serial holds the last serial number issued.
  bool authority = false;
  int serial = 0;
};

// Checks that every "present" substring occurs and no "absent" one does. The checks do not stop
// the test, so every entry is reported, each with the full text.
void expectShown(const std::string& shown, const std::vector<std::string>& present,
                 const std::vector<std::string>& absent) {
  for (const std::string& s : present) EXPECT_NE(std::string::npos, shown.find(s)) << s << "\n" << shown;
  for (const std::string& s : absent) EXPECT_EQ(std::string::npos, shown.find(s)) << s << "\n" << shown;
}

TEST_F(SignOperations, RequestsVerifyAndShowWhatWasAsked) {
  const std::string gost2001 = key(kGost2001), gost256 = key(kGost256);
  const char* const cn = R"([{"rdn":"CN","value":"a"}])";
  // Expected heading of the Subject Sign Tool extension in openssl's printout; the value starts on
  // the next line after 20 spaces of indentation.
  const std::string tool = "Signing Tool of Subject: \n" + std::string(20, ' ');
  // No standard extension is critical.
  const std::vector<std::string> critical = {"Usage: critical", "Policies: critical", "Period: critical",
                                             "Subject: critical"};
  // keyId is bound by reference to the key strings; the subject, extensions and options are raw
  // JSON fragments that are spliced into the argument array unchanged.
  const struct {
    const std::string& keyId;
    const char* subject;
    const char* extensions;
    const char* options;
    int code;  // 0: resolves, -1: the kit's error object
    std::vector<std::string> shows, lacks;
  } cases[] = {
      // Entries in the given order; extensions never critical; the first of a duplicated OID.
      {gost256,
       R"([{"rdn":"O","value":"Велкор"},{"rdn":"C","value":"RU"},{"rdn":"CN","value":"Иван"}])",
       R"({"keyUsage":["digitalSignature","nonRepudiation"],"extKeyUsage":["clientAuth","1.2.3.4.5"],
           "certificatePolicies":["1.2.3.4.6"],
           "privateKeyUsagePeriod":{"notBefore":1767225600,"notAfter":1798761600}})",
       R"({"hashAlgorithm":2,"customExtensions":[{"oid":"1.2.3.4.7","value":"BQA=","criticality":true},
           {"oid":"1.2.3.4.7","value":"AgEH","criticality":false},
           {"oid":"1.2.3.4.8","value":"DAJoaQ==","criticality":false}]})",
       0,
       {"Subject: O = Велкор, C = RU, CN = Иван", "X509v3 Key Usage: \n",
        "Digital Signature, Non Repudiation", "X509v3 Extended Key Usage: \n",
        "TLS Web Client Authentication", "1.2.3.4.5", "X509v3 Certificate Policies: \n", "Policy: 1.2.3.4.6",
        "Private Key Usage Period: \n",
        "Not Before: Jan  1 00:00:00 2026 GMT, Not After: Jan  1 00:00:00 2027 GMT", "1.2.3.4.7: critical",
        "1.2.3.4.8: \n", "GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)"},
       {"Signing Tool", "1.2.3.4.7: \n", critical[0], critical[1], critical[2]}},
      // Options true on a 2001 key: the fixed sign tool and GOST R 34.11-94.
      {gost2001,
       cn,
       "{}",
       "true",
       0,
       {tool + "СКЗИ \"ВЕЛКОР СИГМА\"", "GOST R 34.11-94 with GOST R 34.10-2001"},
       {"Key Usage", critical[3]}},
      {gost2001, cn, "{}", "false", 0, {"GOST R 34.11-94 with GOST R 34.10-2001"}, {"Signing Tool"}},
      {gost256, cn, "{}", "true", 2, {}, {}},
      // Configuration directives in a page's text stay text, or are refused.
      {gost256,
       cn,
       "{}",
       R"({"hashAlgorithm":2,"subjectSignTool":"critical,DER:01"})",
       0,
       {tool + "critical,DER:01"},
       {critical[3]}},
      {gost256,
       cn,
       "{}",
       R"({"hashAlgorithm":2,"subjectSignTool":"DER:0C0161"})",
       0,
       {tool + "DER:0C0161"},
       {}},
      {gost256, cn, R"({"keyUsage":["critical,digitalSignature"]})", R"({"hashAlgorithm":2})", 2, {}, {}},
      {gost256, cn, R"({"extKeyUsage":["DER:06032a0304"]})", R"({"hashAlgorithm":2})", 2, {}, {}},
      {gost256,
       cn,
       R"({"certificatePolicies":["critical"]})",
       R"({"hashAlgorithm":2})",
       179,
       {},
       {}},  // OpenSSL's "invalid object identifier"
      // Empty lists count as absent; elements without "value" are skipped.
      {gost256,
       R"([{"rdn":"CN"},{"rdn":"CN","value":"kept"},{"value":"x"}])",
       R"({"keyUsage":[]})",
       R"({"hashAlgorithm":2})",
       0,
       {"Subject: CN = kept\n"},
       {"Key Usage", "X509v3"}},
      {gost256, R"([{"rdn":"CN"}])", "{}", R"({"hashAlgorithm":2})", 2, {}, {}},
      {gost256, R"([{"rdn":"CN","value":5}])", "{}", R"({"hashAlgorithm":2})", 2, {}, {}},
      {gost256, cn, "{}", "{}", 2, {}, {}},
      {gost256, cn, "{}", R"({"hashAlgorithm":"02"})", 2, {}, {}},
      {gost256, cn, "{}", R"({"hashAlgorithm":3})", 2, {}, {}},
      {gost256, cn, "{}", R"({"hashAlgorithm":32})", 2, {}, {}},
      {gost256,
       cn,
       "{}",
       R"({"hashAlgorithm":2,"customExtensions":[{"oid":"1.2.3.4.7","value":"BQA="}]})",
       2,
       {},
       {}},
      {gost256,
       cn,
       "{}",
       R"({"hashAlgorithm":2,"customExtensions":[{"oid":"1.2.3.4.7","value":"B*A=","criticality":true}]})",
       32,
       {},
       {}},
      {"00", cn, "{}", R"({"hashAlgorithm":2})", 20, {}, {}},
      // A failed conversion at any level rejects the call: the subject and the extension
      // lists, the options, the custom extensions' array and its elements.
      {gost256, R"([5])", "{}", R"({"hashAlgorithm":2})", 1, {}, {}},
      {gost256, cn, R"({"keyUsage":{"a":1}})", R"({"hashAlgorithm":2})", -1, {}, {}},
      {gost256, cn, R"({"privateKeyUsagePeriod":null})", R"({"hashAlgorithm":2})", 1, {}, {}},
      {gost256, cn, "{}", "5", 1, {}, {}},
      {gost256, cn, "{}", R"({"hashAlgorithm":2,"customExtensions":{"a":1}})", -1, {}, {}},
      {gost256, cn, "{}", R"({"hashAlgorithm":2,"customExtensions":7})", 1, {}, {}},
      {gost256, cn, "{}", R"({"hashAlgorithm":2,"customExtensions":[7]})", 1, {}, {}},
      {gost256,
       cn,
       "{}",
       R"({"hashAlgorithm":2,"customExtensions":[{"oid":"1.2.3.4.7","value":"BQA=","criticality":true},{}]})",
       2,
       {},
       {}},
  };
  for (const auto& c : cases) {
    // Builds [1,"keyId",subject,extensions,options] by plain concatenation, so each fragment must
    // be valid JSON on its own.
    const std::string a = "[1,\"" + c.keyId + "\"," + c.subject + "," + c.extensions + "," + c.options + "]";
    SCOPED_TRACE(a);
    const Settled s = settle(p, "createPkcs10", a);
    // ASSERT stops at the first case whose code differs, so the cases after it are not run.
    ASSERT_EQ(c.code, s.code) << line(s.value);
    // Only resolved cases produce a PEM request; it is verified and printed by openssl before the
    // substring checks.
    if (c.code == 0) expectShown(requestText(s.value.asString()), c.shows, c.lacks);
  }
}

// For each key type, a certificate is issued from the test authority and the key signs the same
// data in several forms. openssl must recover exactly that data from each signature.
TEST_F(SignOperations, SignaturesVerifyWithOpenssl) {
  const std::string data = "signed data\n";
  const struct {
    Algorithm algorithm;
    int requestHash;
    const char* rsaHash;  // the "rsaHashAlgorithm" option, or none
  } signers[] = {{kGost256, 2, ""}, {kGost512, 4, ""}, {kRsa, 32, R"(,"rsaHashAlgorithm":32)"}};
  for (const auto& signer : signers) {
    SCOPED_TRACE(signer.algorithm);
    // Each signer gets a new key and certificate, issued with the request hash that suits its
    // algorithm: 2 and 4 for the GOST keys, 32 for RSA.
    const std::string handle = certificate(key(signer.algorithm), signer.requestHash);
    // The options passed in are never empty here. The RSA suffix begins with a comma, and an empty
    // prefix would produce "{," and invalid JSON; "x":0 fills that place in the first call.
    const auto sign = [&](const std::string& content, int format, const std::string& options) {
      return p
          .ok("sign", "[1,\"" + handle + "\"," + Json::valueToQuotedString(content.c_str()) + "," +
                          std::to_string(format) + ",{" + options + signer.rsaHash + "}]")
          .asString();
    };
    EXPECT_EQ(data, verified(sign(data, 0, R"("x":0)"), false));
    // Format 1 passes the content as Base64. The signature is detached, so the plain data is
    // supplied to openssl as -content.
    EXPECT_EQ(data, verified(sign("c2lnbmVkIGRhdGEK", 1, R"("detached":true)"), false, data));
    // The string "yes" is expected to mean detached, because the check supplies the content; "no"
    // on the next line is expected to stay attached.
    EXPECT_EQ(data, verified(sign(data, 0, R"("detached":"yes")"), false, data));
    EXPECT_EQ(data, verified(sign(data, 0, R"("detached":"no")"), false));
    const std::string pem = sign(data, 0, R"("outputFormat":3)");
    // rfind(prefix, 0) returns 0 only when the text starts with the prefix, so this checks the PEM
    // header.
    EXPECT_EQ(0u, pem.rfind("-----BEGIN CMS-----\n", 0)) << pem;
    EXPECT_EQ(data, verified(pem, true));
  }
}

TEST_F(SignOperations, SignedAttributesAndDefaultsAsRequested) {
  // Two certificates are issued from one authority, so the GOST one gets serial 1 and the RSA one
  // serial 2.
  const std::string gost = certificate(key(kGost256), 2), rsa = certificate(key(kRsa), 32);
  // There is no trailing comma, so the fragment can end an option object or follow another option,
  // as in the RSA case.
  const std::string attributes =
      R"("addSignTime":true,"addSystemInfo":true,"addSecurityProductsInfo":true,"addEssCert":true,)"
      R"("eContentType":"1.2.3.4.10")";
  const struct {
    const std::string& handle;
    std::string options;
    std::vector<std::string> shows, lacks;
  } cases[] = {
      // Absent flags take the core's defaults: the signer's certificate, no attributes.
      {gost, "", {"d.certificate:", "signedAttrs:\n          <ABSENT>"}, {"signingTime"}},
      {gost, R"("addUserCertificate":false)", {"certificates:\n      <ABSENT>"}, {}},
      {gost,
       attributes,
       {"signingTime", "1.2.643.2.74.2.1.1.1", "1.2.643.2.74.2.1.1.2", "id-smime-aa-signingCertificate",
        "1.2.3.4.10"},
       {}},
      {rsa,
       R"("rsaHashAlgorithm":64,)" + attributes,
       {"algorithm: sha512", "signingTime", "1.2.643.2.74.2.1.1.1", "id-smime-aa-signingCertificate"},
       {"sha256"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // Signs the literal "text" with format 0, with the case's options as the only contents of the
    // object.
    const Settled s = settle(p, "sign", "[1,\"" + c.handle + "\",\"text\",0,{" + c.options + "}]");
    ASSERT_EQ(0, s.code) << line(s.value);
    expectShown(printed(s.value.asString()), c.shows, c.lacks);
    // Cases that change the content type or leave out the signer's certificate are only inspected,
    // not verified. Without the certificate in the message, cms -verify has no signer certificate,
    // because none is supplied separately.
    if (c.options.find("eContentType") == std::string::npos &&
        c.options.find("addUserCertificate") == std::string::npos) {
      EXPECT_EQ("text", verified(s.value.asString(), false));
    }
  }
}

TEST_F(SignOperations, SignRefusals) {
  const std::string gost = certificate(key(kGost256), 2), rsa = certificate(key(kRsa), 32);
  const struct {
    const std::string& handle;
    const char* rest;  // data, format and options
    int code;          // -1: the kit's error object
  } cases[] = {
      // The data format is checked before any option is read.
      {gost, R"("YWJj",3,{})", 2},
      {gost, R"("YWJj",3,{"detached":{"a":1},"outputFormat":0})", 2},
      {gost, R"("YWJj",4,{})", 2},
      {gost, R"("YWJj",0,{"detached":{"a":1}})", 1},
      {gost, R"("YWJj",0,{"outputFormat":0})", 2},
      {gost, R"("YWJj",0,{"outputFormat":2})", 2},
      {gost, R"("YWJj",0,{"outputFormat":"03"})", 2},
      {gost, R"("YWJj",0,{"rsaHashAlgorithm":32})", 2},
      {rsa, R"("YWJj",0,{})", 2},
      {rsa, R"("YWJj",0,{"rsaHashAlgorithm":3})", 2},
      {rsa, R"("YWJj",0,{"rsaHashAlgorithm":"032"})", 2},
      {gost, R"("YWJj",0,{"addSystemInfo":true})", 2},
      {gost, R"("YWJj",2,{})", 2},  // a hash signs detached only
      {gost, R"("",0,{})", 2},
      {gost, R"("Y*Jj",1,{})", 32},
      // A failed conversion at any level of "tspOptions" rejects the call.
      {gost, R"("YWJj",0,{"tspOptions":5})", 1},
      {gost, R"("YWJj",0,{"tspOptions":{"digestAlg":"x"}})", 2},
      {gost, R"("YWJj",0,{"tspOptions":{"CA":{"a":1}}})", -1},
      {gost, R"("YWJj",0,{"tspOptions":{"CA":7}})", 1},
      {gost, R"("YWJj",0,{"tspOptions":{"CRL":[{"a":1}]}})", 1},
  };
  for (const auto& c : cases) {
    // Handle, data, format and options are concatenated into one argument array; the "rest"
    // fragments carry their own quotes and braces.
    const std::string a = "[1,\"" + c.handle + "\"," + c.rest + "]";
    SCOPED_TRACE(a);
    // EXPECT rather than ASSERT, so every refusal is checked even after one case differs.
    EXPECT_EQ(c.code, settle(p, "sign", a).code);
  }
  // After logout, the same valid handle and arguments must be refused, and with a code different
  // from the argument failures above.
  p.ok("logout", "[1]");
  EXPECT_EQ(19, settle(p, "sign", "[1,\"" + gost + R"(","YWJj",0,{}])").code);
}

// The time-stamp token in the signer's unsigned attributes and the signature it stamps.
struct Stamp {
  // token is the full DER of the time-stamp token; signature holds the signer's signature bytes,
  // which is what the token's message imprint must cover.
  Bytes token, signature;
};

// Parses the DER signature and takes the first SignerInfo, which must carry exactly one unsigned
// attribute whose first value is a SEQUENCE. Any mismatch, including a parse failure or no signer,
// returns an empty Stamp, which the caller catches through token.empty().
Stamp stampOf(const Bytes& der) {
  const unsigned char* in = der.data();
  const std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(der.size())), CMS_ContentInfo_free);
  if (!cms) return {};
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  if (!signer || CMS_unsigned_get_attr_count(signer) != 1) return {};
  const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(signer, 0), 0);
  if (!value || value->type != V_ASN1_SEQUENCE) return {};
  // Copies the bytes of an ASN1_STRING. For a SEQUENCE-typed value, the string holds the whole
  // encoding, tag included, so the token comes out as complete DER.
  const auto of = [](const ASN1_STRING* s) {
    return Bytes(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
  };
  return {of(value->value.sequence), of(CMS_SignerInfo_get0_signature(signer))};
}

// Signs with tspOptions aimed at a local time-stamp server. It then checks the stamp with openssl
// ts, the calls refused before any request is sent, and the time limit against a listener that
// never answers.
TEST_F(SignOperations, TimeStampsFromTheAuthority) {
  const TsaServer tsa;
  const std::string handle = certificate(key(kGost256), 2);
  const auto sign = [&](const Json::Value& tspOptions) {
    Json::Value options;
    options["tspOptions"] = tspOptions;
    return settle(p, "sign", args(1, handle, "text", 0, options));
  };
  // Options that succeed: a URL on the local server, digestAlg as the string "32", cert true, and
  // a one-element CA list naming the server's CA file.
  Json::Value good;
  good["url"] = tsa.url("rsa");
  good["digestAlg"] = "32";
  good["cert"] = true;
  good["CA"].append(tsa.file("rsa_ca.pem"));

  // The same reply sent whole and in chunks with a long extension and trailer.
  for (const char* mode : {"rsa", "chunked"}) {
    SCOPED_TRACE(mode);
    // Only the URL changes between the two modes; the other options stay the same.
    Json::Value options = good;
    options["url"] = tsa.url(mode);
    const Settled stamped = sign(options);
    ASSERT_EQ(0, stamped.code) << line(stamped.value);
    // The signature's Base64 is decoded to DER, and the stamp is pulled out of the signer's
    // unsigned attributes.
    const Stamp stamp = stampOf(der(stamped.value.asString()));
    ASSERT_FALSE(stamp.token.empty());
    dir().write("token.der", stamp.token);
    dir().write("signature", stamp.signature);
    // -token_in because the input is a bare token, not a full reply. -data is the signature value,
    // so this checks that the token's imprint was computed over the signature, not over the
    // content.
    const ProcResult checked =
        tsa.openssl({"ts", "-verify", "-data", dir().file("signature"), "-in", dir().file("token.der"),
                     "-token_in", "-CAfile", tsa.path("rsa_ca.pem")});
    EXPECT_TRUE(checked.ok()) << checked.err;
    // Adding the unsigned attribute must leave the CMS signature itself verifiable with its
    // content.
    EXPECT_EQ("text", verified(stamped.value.asString(), false));
  }

  // Refused before anything is sent.
  const size_t sent = tsa.requests().size();
  // Each entry is a copy of the options that succeed, with one field spoiled.
  std::vector<Json::Value> refused;
  // digestAlg missing, given as "032" or "-1", or given as a non-integer number: each must be
  // refused.
  for (const Json::Value& digest : {Json::Value(), Json::Value("032"), Json::Value("-1"), Json::Value(3.5)}) {
    Json::Value o = good;
    if (digest.isNull())
      o.removeMember("digestAlg");
    else
      o["digestAlg"] = digest;
    refused.push_back(o);
  }
  // A URL that contains a control character must be refused.
  for (const char* control : {"\r", "\n", "\t", "\x7f"}) {
    Json::Value o = good;
    o["url"] = tsa.url(std::string("rsa") + control + "x");
    refused.push_back(o);
  }
  for (const Json::Value& o : refused) {
    SCOPED_TRACE(line(o));
    // Every spoiled option set is expected to give code 2.
    EXPECT_EQ(2, sign(o).code);
  }
  // An unchanged request count shows that none of the refused calls reached the server.
  EXPECT_EQ(sent, tsa.requests().size());

  // An authority that never answers ends at the core's time limit.
  const StuckListener stuck;
  Json::Value silent = good;
  // The port of a listener that never answers, so only the core's own time limit can end the call.
  silent["url"] = "http://127.0.0.1:" + std::to_string(stuck.port()) + "/";
  const auto start = std::chrono::steady_clock::now();
  const int code = sign(silent).code;
  // Accepts any code from 192 to 194 for the timed-out call.
  EXPECT_GE(code, 192);
  EXPECT_LE(code, 194);
  // The whole call must end within 20 seconds, so a hang fails the test instead of blocking it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
