// verify and cmsEncrypt through fbdriver, against messages that openssl signs and opens with
// software keys (the Debian GOST engine in a child process for the GOST ones).
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fbdriver_env.h"

namespace {

using namespace vqtest;

// Builds an option object in one expression; a repeated key keeps its last value.
Json::Value object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value out(Json::objectValue);
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

// Elements keep their order, which matters for recipient lists where each position is opened with
// its own key.
Json::Value array(std::initializer_list<Json::Value> elements) {
  Json::Value out(Json::arrayValue);
  for (const Json::Value& e : elements) out.append(e);
  return out;
}

std::string base64(const Bytes& der) {
  // -A puts the whole encoding on one line, with no breaks.
  return text(runProcess({"openssl", "base64", "-A"}, der).out);
}

// Keys, certificates and signed messages made once by openssl with software keys.
struct Pki {
  // Holds every key, certificate and message file. decrypt later reads <name>.key and <name>.crt
  // from here, so it must live as long as the suite does.
  TempDir dir;
  // PEM, except `caDer` (Base64 of the DER encoding).
  std::string ca, caDer, otherCa, signer, rsa;
  // Signed "hello world": attached in Base64 DER, detached in PEM.
  std::string attached, detached, tampered, twoSigners;

  // Order matters: ca.crt and ca.key must exist before the signer's certificate is issued, and
  // signer.* and rsa.* must exist before any message is signed.
  Pki() {
    const auto f = [this](const char* name) { return dir.file(name); };
    // Each call makes a fresh unencrypted key in <name>.key and a self-signed certificate valid
    // for two days, marked as a CA, and returns its PEM from stdout.
    const auto selfSigned = [&](const char* name, std::vector<std::string> key, const char* subject) {
      std::vector<std::string> a = {"req", "-x509", "-nodes", "-newkey"};
      a.insert(a.end(), key.begin(), key.end());
      a.insert(a.end(), {"-keyout", f(name) + ".key", "-subj", subject, "-days", "2", "-addext",
                         "basicConstraints=critical,CA:true", "-addext", "keyUsage=keyCertSign,cRLSign"});
      return text(GostOracle::run(a));
    };
    ca = selfSigned("ca", {"gost2012_256", "-pkeyopt", "paramset:A"}, "/CN=authority");
    // Same key type but a different name, used as the wrong trust anchor.
    otherCa = selfSigned("other", {"gost2012_256", "-pkeyopt", "paramset:A"}, "/CN=other authority");
    // The RSA certificate serves as the second signer and as the RSA encryption recipient.
    rsa = selfSigned("rsa", {"rsa:2048"}, "/CN=rsa");
    dir.write("ca.crt", bytes(ca));
    dir.write("rsa.crt", bytes(rsa));
    // The CA again, as one-line Base64 DER, to show that CA options accept that form as well as
    // PEM.
    caDer = base64(GostOracle::run({"x509", "-in", f("ca.crt"), "-outform", "DER"}));

    GostOracle::run({"req", "-new", "-nodes", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-keyout",
                     f("signer.key"), "-subj", "/CN=signer", "-out", f("signer.csr")});
    // These key usages let one certificate serve both the signature and the encryption tests.
    dir.write("ext", bytes("keyUsage=digitalSignature,keyEncipherment,keyAgreement\n"));
    // Issued by "ca" with serial 3; the printed PEM is kept and also written to signer.crt for the
    // signing steps.
    signer = text(GostOracle::run({"x509", "-req", "-in", f("signer.csr"), "-CA", f("ca.crt"), "-CAkey",
                                   f("ca.key"), "-set_serial", "3", "-days", "2", "-extfile", f("ext")}));
    dir.write("signer.crt", bytes(signer));

    dir.write("content", bytes("hello world"));
    // -binary keeps the content bytes unchanged, so the detached signature matches exactly "hello
    // world" as the rows pass it.
    const std::vector<std::string> sign = {"cms",           "-sign",      "-binary",
                                           "-in",           f("content"), "-signer",
                                           f("signer.crt"), "-inkey",     f("signer.key")};
    const auto run = [&](std::vector<std::string> more) {
      std::vector<std::string> a = sign;
      a.insert(a.end(), more.begin(), more.end());
      return GostOracle::run(a);
    };
    // The DER bytes are kept because the tampered message is derived from them.
    Bytes der = run({"-nodetach", "-outform", "DER"});
    attached = base64(der);
    detached = text(run({"-outform", "PEM"}));
    // A second -signer/-inkey pair adds the RSA signer beside the GOST one.
    twoSigners =
        base64(run({"-nodetach", "-outform", "DER", "-signer", f("rsa.crt"), "-inkey", f("rsa.key")}));
    const std::string content = "hello world";
    // Changing one byte of the embedded content keeps the DER lengths intact, so the message still
    // parses while its signature no longer matches.
    const auto at = std::search(der.begin(), der.end(), content.begin(), content.end());
    EXPECT_NE(der.end(), at);
    *at = 'H';
    tampered = base64(der);
  }
};

class VerifyEncrypt : public DriverTest {
 protected:
  // The PKI is built once for the whole suite and only when the GOST oracle is available;
  // otherwise pki stays null and SetUp skips every test.
  static void SetUpTestSuite() {
    if (GostOracle::available()) pki = std::make_unique<Pki>();
  }
  static void TearDownTestSuite() { pki.reset(); }
  void SetUp() override {
    if (!pki) GTEST_SKIP() << "the Debian GOST engine is not installed";
    // Devices are enumerated before each test, because every call below names device 1.
    p.ok("enumerateDevices", "[]");
  }
  // The call's outcome: the boolean or text it resolves with, or the code of its rejection.
  Json::Value outcome(const char* method, const std::string& arguments) {
    // A rejection yields its message: a numeric code for most rows, or the browser's own text such
    // as "Not an array". If neither member is present, the failure is recorded and null is
    // returned.
    const Json::Value out = p.call(method, arguments);
    if (out.isMember("resolved")) return out["resolved"];
    EXPECT_TRUE(out.isMember("rejected")) << method << " never settled: " << line(out);
    return out["rejected"]["message"];
  }
  // Shared by all tests in the suite and read-only once built.
  static std::unique_ptr<Pki> pki;
};

std::unique_ptr<Pki> VerifyEncrypt::pki;

TEST_F(VerifyEncrypt, VerifyAnswersForOpensslSignatures) {
  const Pki& k = *pki;
  const Json::Value trusted = array({k.ca});
  // The expected value is compared directly with outcome: a boolean where the call resolves, a
  // number where it rejects. Changed content resolves false rather than rejecting, and unknown or
  // differently cased keys are ignored.
  const struct {
    const char* name;
    std::string cms;
    Json::Value options;
    Json::Value expected;  // true, false or the rejection's code
  } rows[] = {
      {"attached", k.attached, object({{"CA", trusted}}), true},
      {"CA in Base64 DER", k.attached, object({{"CA", array({k.caDer})}}), true},
      {"detached", k.detached, object({{"data", "hello world"}, {"CA", trusted}}), true},
      {"detached, Base64 data", k.detached,
       object({{"data", "aGVsbG8gd29ybGQ="}, {"base64", true}, {"CA", trusted}}), true},
      {"detached, base64 as text", k.detached,
       object({{"data", "aGVsbG8gd29ybGQ="}, {"base64", "yes"}, {"CA", trusted}}), true},
      {"changed detached data", k.detached, object({{"data", "hello World"}, {"CA", trusted}}), false},
      {"changed attached content", k.tampered, object({{"CA", trusted}}), false},
      // The chain is checked unless the page says otherwise: no CA on the token nor given.
      {"no CA", k.attached, Json::Value(Json::objectValue), 12},
      {"another CA", k.attached, object({{"CA", array({k.otherCa})}}), 54},
      {"chain not verified", k.attached, object({{"verifyCertificate", false}}), true},
      {"chain not verified, as text", k.attached, object({{"verifyCertificate", "no"}}), true},
      {"CAdES verifies chains anyway", k.attached,
       object({{"verifyCertificate", false}, {"requireCades", true}}), 54},
      {"no candidates", k.attached,
       object({{"certificates", Json::Value(Json::arrayValue)}, {"CA", trusted}}), true},
      {"the signer as candidate", k.attached, object({{"certificates", array({k.signer})}, {"CA", trusted}}),
       true},
      {"candidates without the signer", k.attached,
       object({{"certificates", array({k.otherCa})}, {"CA", trusted}}), 2},
      {"a CRL that is none", k.attached, object({{"CRL", array({"AAAA"})}, {"CA", trusted}}), 33},
      {"detached without data", k.detached, object({{"CA", trusted}}), 2},
      {"attached with data", k.attached, object({{"data", "hello world"}, {"CA", trusted}}), 2},
      {"two signers", k.twoSigners, object({{"verifyCertificate", false}}), true},
      {"two signers, hardware hash", k.twoSigners,
       object({{"verifyCertificate", false}, {"useHardwareHash", true}}), 166},
      {"time stamps without CAdES", k.attached,
       object({{"verifyCertificate", false}, {"tspOptions", Json::Value(Json::objectValue)}}), 2},
      {"time stamps not checked", k.attached,
       object({{"verifyCertificate", false}, {"tspOptions", object({{"verifyTsToken", false}})}}), true},
      {"time stamp missing", k.attached,
       object({{"CA", trusted}, {"requireCades", true}, {"tspOptions", Json::Value(Json::objectValue)}}),
       170},
      {"unknown keys", k.attached, object({{"CA", trusted}, {"ca", 5}, {"Data", "x"}}), true},
      {"empty CMS", "", object({{"verifyCertificate", false}}), 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row calls device 1.
    EXPECT_EQ(r.expected, outcome("verify", args(1, r.cms, r.options)));
  }
  // An unknown device is rejected with code 3.
  EXPECT_EQ(3, p.code("verify", args(99, k.attached, object({{"verifyCertificate", false}}))));
}

// A conversion the kit refuses at any depth of the options rejects the call; none leaves it pending.
TEST_F(VerifyEncrypt, VerifyRejectsEveryRefusedConversion) {
  // notArray is an object where a list belongs; badElement is a list whose element is an object
  // rather than text.
  const Json::Value notArray = object({{"x", 1}}), badElement = array({object({})});
  const struct {
    const char* name;
    Json::Value options;
    Json::Value expected;  // the rejection's code, or the browser's message
  } rows[] = {
      {"data", object({{"data", object({})}}), 1},
      {"flag", object({{"verifyCertificate", array({1})}}), 1},
      {"list", object({{"certificates", 5}}), 1},
      {"list not an array", object({{"CA", notArray}}), "Not an array"},
      {"list element", object({{"CRL", badElement}}), 1},
      {"tspOptions", object({{"tspOptions", 5}}), 1},
      {"tspOptions member", object({{"tspOptions", object({{"digestAlg", "032"}})}}), 2},
      {"tspOptions list", object({{"tspOptions", object({{"CA", 5}})}}), 1},
      {"tspOptions list not an array", object({{"tspOptions", object({{"CA", notArray}})}}), "Not an array"},
      {"tspOptions list element", object({{"tspOptions", object({{"certificates", badElement}})}}), 1},
      {"both levels", object({{"CA", array({pki->ca})}, {"tspOptions", object({{"CRL", notArray}})}}),
       "Not an array"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Reaching the core, the call would resolve true.
    Json::Value options = r.options;
    // Unless a row sets it, verifyCertificate is forced to false so that a call passing option
    // conversion would resolve true; any rejection therefore comes from conversion. Wrong types
    // give code 1, a bad digestAlg value gives 2, and an object given for a list fails in the
    // browser with "Not an array".
    options["verifyCertificate"] = options.get("verifyCertificate", false);
    EXPECT_EQ(r.expected, outcome("verify", args(1, pki->attached, options)));
  }
}

// Base64 with a line break after every 64 characters and after the last line.
bool inLinesOf64(const std::string& s) {
  // A non-empty result must end in a newline, so every find below succeeds.
  if (s.empty() || s.back() != '\n') return false;
  for (size_t from = 0; from < s.size();) {
    const size_t end = s.find('\n', from);
    const size_t length = end - from;
    // Every line holds 1 to 64 characters, and only the last may be shorter: 100 characters pass
    // as 64 + "\n" + 36 + "\n", but a 36-character line followed by another fails.
    if (length == 0 || length > 64 || (length < 64 && end + 1 != s.size())) return false;
    from = end + 1;
  }
  // Beyond line lengths, only Base64 characters and newlines may appear.
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n") ==
         std::string::npos;
}

// `openssl cms -decrypt` of the plug-in's output (PEM or Base64 DER) with a software key.
ProcResult decrypt(const TempDir& dir, const std::string& cms, const std::string& name) {
  // PEM is recognised by its exact header at the very start; anything else is treated as Base64
  // DER. It is decoded without -A because it arrives in 64-character lines.
  const bool pem = cms.rfind("-----BEGIN CMS-----\n", 0) == 0;
  dir.write("enveloped", pem ? bytes(cms) : runProcess({"openssl", "base64", "-d"}, bytes(cms)).out);
  // The named key and certificate from the PKI directory must match one recipient for openssl to
  // open the message.
  return GostOracle::openssl({"cms", "-decrypt", "-binary", "-inform", pem ? "PEM" : "DER", "-in",
                              dir.file("enveloped"), "-inkey", dir.file(name + ".key"), "-recip",
                              dir.file(name + ".crt")});
}

TEST_F(VerifyEncrypt, EncryptedMessagesOpenWithOpenssl) {
  const Pki& k = *pki;
  // Before login, encryption is refused with code 19.
  EXPECT_EQ(19, p.code("cmsEncrypt", args(1, "", k.signer, "hello", Json::Value(Json::objectValue))));
  // Logs in on device 1, so later results reflect only the arguments.
  p.ok("login", R"([1,"51930486"])");
  const struct {
    const char* name;
    Json::Value recipients;
    std::string data;
    Json::Value options;
    const char* key;
    bool pem;
  } rows[] = {
      {"GOST as text", k.signer, "hello", Json::Value(Json::objectValue), "signer", false},
      {"GOST as an array", array({k.signer}), "hello", Json::Value(Json::objectValue), "signer", false},
      {"GOST in PEM", k.signer, "hello", object({{"outputFormat", 3}}), "signer", true},
      {"GOST, Base64 data", k.signer, "aGVsbG8=", object({{"base64", true}}), "signer", false},
      {"Kuznyechik", array({k.signer}), "hello", object({{"cipherAlgorithm", 256}}), "signer", false},
      {"Magma", k.signer, "hello", object({{"cipherAlgorithm", "64"}}), "signer", false},
      {"RSA as text", k.rsa, "hello", object({{"cipherAlgorithm", 16}}), "rsa", false},
      {"RSA as an array in PEM", array({k.rsa}), "hello",
       object({{"cipherAlgorithm", 4}, {"outputFormat", 3}}), "rsa", true},
      {"two recipients, the first", array({k.signer, k.ca}), "hello", Json::Value(Json::objectValue),
       "signer", false},
      {"two recipients, the second", array({k.signer, k.ca}), "hello", Json::Value(Json::objectValue), "ca",
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The second argument is the sender-certificate handle, left empty here; a non-empty one is
    // refused in the next test.
    const std::string cms = p.ok("cmsEncrypt", args(1, "", r.recipients, r.data, r.options)).asString();
    if (r.pem) {
      // outputFormat 3 must give PEM, beginning with its header line.
      EXPECT_EQ(0u, cms.rfind("-----BEGIN CMS-----\n", 0)) << cms;
    } else {
      EXPECT_TRUE(inLinesOf64(cms)) << cms;
      // More than 65 characters means more than one full line plus its newline.
      EXPECT_GT(cms.size(), 65u);
    }
    // Each row is opened with a software key; the Base64-data row must also yield "hello", so the
    // base64 flag decodes the data before encrypting. With two recipients, each one's key alone
    // opens the same message.
    const ProcResult opened = decrypt(k.dir, cms, r.key);
    EXPECT_TRUE(opened.ok()) << opened.err;
    EXPECT_EQ("hello", text(opened.out));
  }
}

TEST_F(VerifyEncrypt, EncryptionRefusesBadRecipientsAndOptions) {
  const Pki& k = *pki;
  // Logged in first, so each code below reflects only the row's arguments.
  p.ok("login", R"([1,"51930486"])");
  const Json::Value none(Json::objectValue);
  const struct {
    const char* name;
    std::string handle;
    Json::Value recipients;
    std::string data;
    Json::Value options;
    int code;
  } rows[] = {
      {"recipients an object", "", object({{"x", 1}}), "hello", none, 2},
      {"recipients a number", "", 5, "hello", none, 2},
      {"recipients null", "", Json::Value(), "hello", none, 2},
      {"recipient not text", "", array({object({})}), "hello", none, 1},
      {"recipient empty", "", array({""}), "hello", none, 2},
      {"recipient no certificate", "", "text", "hello", none, 33},
      {"RSA and GOST mixed", "", array({k.rsa, k.signer}), "hello", object({{"cipherAlgorithm", 16}}), 2},
      {"RSA without cipher", "", k.rsa, "hello", none, 2},
      {"GOST with an AES cipher", "", k.signer, "hello", object({{"cipherAlgorithm", 16}}), 2},
      {"cipher 3", "", k.signer, "hello", object({{"cipherAlgorithm", 3}}), 2},
      {"cipher not whole", "", k.signer, "hello", object({{"cipherAlgorithm", 1.5}}), 2},
      {"output format 0", "", k.signer, "hello", object({{"outputFormat", 0}}), 2},
      {"output format 2", "", k.signer, "hello", object({{"outputFormat", 2}}), 2},
      {"output format text", "", k.signer, "hello", object({{"outputFormat", "03"}}), 2},
      {"base64 not a flag", "", k.signer, "hello", object({{"base64", array({1})}}), 1},
      {"data not Base64", "", k.signer, "he*lo", object({{"base64", true}}), 32},
      {"a sender certificate", "00:11", k.signer, "hello", none, 2},
      {"no data", "", k.signer, "", none, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row names device 1, and the rows cover recipient types, mixed key kinds, cipher and
    // format values, and empty data.
    EXPECT_EQ(r.code, p.code("cmsEncrypt", args(1, r.handle, r.recipients, r.data, r.options)));
  }
  // An unknown device again gives code 3.
  EXPECT_EQ(3, p.code("cmsEncrypt", args(99, "", k.signer, "hello", none)));
}

}  // namespace
