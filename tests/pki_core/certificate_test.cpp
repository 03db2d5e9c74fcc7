// Certificates made by the Debian openssl (GOST ones by the reference engine in a child)
// read by the certificate model and described as the script methods show them.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/get_error_info.hpp>

#include <boost/regex.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Certificate.h"
#include "Crypto.h"
#include "CryptoPluginCore.h"
#include "Exception.h"
#include "Util.h"
#include "oracle.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Tests the certificate model against certificates made by the openssl command line, plus GOST
// ones by the reference engine when it is available. Handles are compared with openssl's SHA-1
// fingerprint over many text wrappings; the tests also cover refusal exceptions for bad input,
// text and PEM output, name entries, serial numbers, extensions and validity times as both the
// model and the script-facing parser report them. Each test makes its certificates in a temporary
// directory with a fixed req configuration that defines one custom attribute. EditedCertificate
// rewrites extensions or notAfter of a parsed certificate, so malformed encodings reach the model
// without a valid signature. LockOnlyContext lets CryptoPluginCore be built with no devices.
std::string str(const vqtest::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// OPENSSL_CONF points to /dev/null so no system configuration changes the defaults. A failed run
// records a test failure but still returns its output, so callers go on.
std::string openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const vqtest::ProcResult r = vqtest::runProcess(argv, {}, {{"OPENSSL_CONF", "/dev/null"}});
  if (!r.ok()) ADD_FAILURE() << "openssl " << args[0] << ": " << r.err;
  return str(r.out);
}

std::string lower(std::string text) {
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// `openssl x509 -noout <what>` of a PEM file, without the "name=" prefix and final newline.
std::string x509Field(const std::string& pemFile, const std::string& option) {
  // Only -fingerprint uses -sha1. Everything up to the first '=' is dropped, so "SHA1
  // Fingerprint=AB:CD" becomes "AB:CD"; with no '=', find gives npos, npos + 1 is 0 and the whole
  // text is kept.
  std::string out = openssl({"x509", "-in", pemFile, "-noout", option, "-sha1"});
  out = out.substr(out.find('=') + 1);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The only service of the context the certificate parsing uses is its lock.
class LockOnlyContext : public CryptoBase {
 public:
  CK_FUNCTION_LIST* getFlist() const override { return nullptr; }
  CK_FUNCTION_LIST_EXTENDED* getFlistEx() const override { return nullptr; }
  PinCacheBase* pinCache() override { return nullptr; }
  std::vector<std::uint64_t> enumerateDevices() override { return {}; }
  std::pair<std::string, std::uint64_t> waitForDeviceEvent() override {
    throw std::logic_error("no devices");
  }
  std::map<std::string, std::vector<std::uint64_t>> updateDevices() override { return {}; }
  Pkcs11DeviceBase* device(unsigned long, bool) override { BOOST_THROW_EXCEPTION(DeviceNotFoundException()); }
  Pkcs10RequestBase* pkcs10() const override { return nullptr; }
};

class CertificateTest : public ::testing::Test {
 protected:
  // Clears OPENSSL_CONF in the test process, so the library code under test also runs without a
  // configuration file, as the child openssl calls do.
  static void SetUpTestSuite() { unsetenv("OPENSSL_CONF"); }

  // A self-signed certificate by `openssl req`; returns the PEM file's path.
  std::string make(const std::string& name, const std::string& key, std::vector<std::string> extra = {}) {
    // The configuration is rewritten on every call; sizeof kConfig - 1 leaves out the terminating
    // zero. It defines velkorTestAttr and restricts strings to UTF8String, so Cyrillic -subj
    // values are encoded as UTF-8.
    const std::string config = m_dir.file("req.cnf");
    m_dir.write("req.cnf", vqtest::Bytes(kConfig, kConfig + sizeof kConfig - 1));
    std::vector<std::string> args{"req",
                                  "-config",
                                  config,
                                  "-x509",
                                  "-nodes",
                                  "-days",
                                  "30",
                                  "-keyout",
                                  m_dir.file(name + ".key"),
                                  "-out",
                                  m_dir.file(name + ".pem")};
    // "rsa" gives a 2048-bit RSA key; any other key name gives an EC P-256 key.
    if (key == "rsa") {
      args.insert(args.end(), {"-newkey", "rsa:2048"});
    } else {
      args.insert(args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    }
    // extra goes last, so it can add -subj, -set_serial or -addext options after the key choice.
    args.insert(args.end(), extra.begin(), extra.end());
    openssl(args);
    return m_dir.file(name + ".pem");
  }

  // m_dir.read takes a name inside the directory, so only the last path component is used:
  // ".../rsa.pem" reads "rsa.pem".
  std::string pem(const std::string& file) { return str(m_dir.read(file.substr(file.rfind('/') + 1))); }

  // The dn section is empty because every make call gives the subject with -subj.
  static constexpr char kConfig[] =
      "oid_section = new_oids\n[new_oids]\nvelkorTestAttr = 1.2.3.4.5\n"
      "[req]\ndistinguished_name = dn\nutf8 = yes\nstring_mask = utf8only\n[dn]\n";

  vqtest::TempDir m_dir;
  LockOnlyContext m_context;
  // Declared after m_context, so it is constructed after the context whose address it takes.
  CryptoPluginCore m_core{&m_context};
};

// Returns the Base64 between the first line and the END marker, with newlines removed; the text
// must start with the BEGIN line, as openssl's PEM output does.
std::string body(const std::string& pemText) {
  std::string out;
  size_t from = pemText.find('\n') + 1;
  const size_t to = pemText.find("-----END");
  out = pemText.substr(from, to - from);
  out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
  return out;
}

TEST_F(CertificateTest, HandleFromEveryTextForm) {
  std::vector<std::pair<std::string, std::string>> files{{make("rsa", "rsa", {"-subj", "/CN=rsa"}), ""},
                                                         {make("ec", "ec", {"-subj", "/CN=ec"}), ""}};
  for (const char* algorithm : {"gost2001", "gost2012_256", "gost2012_512"}) {
    // Without the reference engine the loop stops at once, and only the RSA and EC certificates
    // are checked.
    if (!vqtest::GostOracle::available()) break;
    const std::string file = m_dir.file(std::string(algorithm) + ".pem");
    vqtest::GostOracle::run({"req", "-x509", "-newkey", algorithm, "-pkeyopt", "paramset:A", "-nodes",
                             "-subj", std::string("/CN=") + algorithm, "-days", "30", "-keyout",
                             m_dir.file("g.key"), "-out", file});
    files.push_back({file, ""});
  }
  ASSERT_GE(files.size(), 2u);
  // other is the EC certificate's PEM. When it comes before the tested certificate, the expected
  // handle is still the tested one, because the header expression is greedy and drops everything
  // up to the last BEGIN marker (see MarkersAsTheirExpressions).
  const std::string other = pem(files[1].first);
  for (const auto& entry : files) {
    const std::string& file = entry.first;
    SCOPED_TRACE(file);
    const std::string expected = lower(x509Field(file, "-fingerprint"));
    const std::string text = pem(file);
    // crlf turns each LF into CR LF. indented starts with two spaces and adds a tab and two spaces
    // after each newline, so whitespace inside and around the Base64 must be ignored.
    std::string crlf, indented = "  ";
    for (const char c : text) {
      if (c == '\n')
        crlf += "\r\n";
      else
        crlf += c;
      indented += c;
      if (c == '\n') indented += "\t  ";
    }
    const std::vector<std::string> forms{
        text,
        body(text),
        crlf,
        indented,
        "Subject: CN=someone\nIssuer: - - -\n\n" + text,
        other + text,
        "garbage -----BEGIN X509 CERTIFICATE----- " + other + "\n" + text + "\ntrailing text\n",
    };
    for (const std::string& form : forms) {
      const Certificate certificate(form, 0);
      EXPECT_EQ(certificate.handle(), expected) << form;
      // 59 characters are 20 SHA-1 bytes as 40 hex digits with 19 colons, in lower case like the
      // lowered openssl fingerprint.
      EXPECT_EQ(certificate.handle().size(), 59u);
    }
    // parseHandle turns the text back into the 20 raw bytes; too-short or non-hex text is refused
    // below.
    EXPECT_EQ(Certificate::parseHandle(expected).size(), 20u);
  }
  EXPECT_THROW(Certificate::parseHandle("ab:cd"), BadParamsException);
  EXPECT_THROW(Certificate::parseHandle("xyz"), BadParamsException);
}

TEST_F(CertificateTest, RefusedTexts) {
  const std::string text = pem(make("c", "ec", {"-subj", "/CN=c"}));
  // Category 4 is refused both for garbage and for a valid certificate with the same category
  // exception, so the category is checked before parsing; 0 to 3 are kept as given.
  EXPECT_THROW(Certificate("not a certificate", 4), WrongCertificateCategoryException);
  EXPECT_THROW(Certificate(text, 4), WrongCertificateCategoryException);
  for (unsigned long category : {0ul, 1ul, 2ul, 3ul})
    EXPECT_EQ(Certificate(text, category).category(), category);
  // Valid Base64 whose bytes are not a certificate: decoding passes and the X.509 parse fails, and
  // the error queue must be left empty afterwards.
  EXPECT_THROW(Certificate("YWJj", 0), OpensslException);
  EXPECT_EQ(ERR_peek_error(), 0u);
  // Characters outside the Base64 alphabet fail at decoding, with their own exception.
  EXPECT_THROW(Certificate("@@@@", 0), Base64DecodeException);
  // The URL-safe alphabet is refused too; the check runs only when the body contains '+' or '/',
  // since otherwise the text would be unchanged.
  std::string urlSafe = body(text);
  std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
  std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
  if (urlSafe != body(text)) {
    EXPECT_THROW(Certificate(urlSafe, 0), Base64DecodeException);
  }
  // Dropping the last four characters removes one whole Base64 quantum, so decoding still works
  // but the DER is truncated and the parse fails.
  EXPECT_THROW(Certificate(body(text).substr(0, body(text).size() - 4), 0), OpensslException);
}

// What the marker expressions erase, by a regular-expression engine: the text left
// must give the same certificate or the same failure as the certificate model.
TEST_F(CertificateTest, MarkersAsTheirExpressions) {
  const std::string text = pem(make("m", "ec", {"-subj", "/CN=m"}));
  const std::string b = body(text);
  // The header expression drops the text up to the last BEGIN marker it can complete, and the
  // footer drops the text from an END marker to the end. A label may contain single dashes between
  // other characters, as in X-Y, but no run of two.
  const boost::regex header(".*-----BEGIN[^-]*(-[^-]+)*-----"), footer("-----END[^-]*(-[^-]+)*-----.*");
  // Turns a plug-in exception into "error <code>" so accepted and refused forms compare as one
  // string; other exception types propagate and fail the test.
  const auto outcome = [](const std::function<std::string()>& parse) {
    try {
      return parse();
    } catch (const Exception& e) {
      return "error " + std::to_string(e.errorCode());
    }
  };
  // The junk includes stray markers, dashes and a second copy of the body, so the text around a
  // marker can itself look like part of a marker or of the Base64.
  const std::vector<std::string> junk{"-----BEGIN", "-----END", "-----", "-", "--", "X", "AAAA", b};
  const std::vector<std::string> labels{"", "CERTIFICATE", "X-Y", "X--Y", "-X", "X-", "A-B-C"};
  // The fixed seed gives the same 1000 forms on each run; only the key inside b changes between
  // runs.
  std::mt19937 random(7);
  const auto pick = [&random](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  const auto marker = [&](const char* word) {
    // Three times in four a marker is five dashes, the word, a random label and 1 to 6 closing
    // dashes, with no space before the label; otherwise the marker is left out.
    return random() % 4 ? "-----" + std::string(word) + pick(labels) + std::string(1 + random() % 6, '-')
                        : "";
  };
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string form;
    for (int n = static_cast<int>(random() % 3); n > 0; --n) form += pick(junk);
    form += marker("BEGIN") + b + marker("END");
    for (int n = static_cast<int>(random() % 3); n > 0; --n) form += pick(junk);
    std::string left = boost::regex_replace(form, header, "", boost::format_first_only);
    left = boost::regex_replace(left, footer, "", boost::format_first_only);
    // Applies the two expressions, decodes the rest as Base64 and parses the DER, mirroring the
    // model step by step.
    const std::string expected = outcome([&] {
      const std::vector<unsigned char> der = Base64::decode(left);
      const unsigned char* in = der.data();
      X509* x509 = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
      if (!x509) BOOST_THROW_EXCEPTION(OpensslException());
      const std::string handle = Certificate::makeHandle(*x509);
      X509_free(x509);
      return handle;
    });
    EXPECT_EQ(outcome([&] { return Certificate(form, 0).handle(); }), expected) << form;
    // rfind at position 0 tests whether expected starts with "error".
    accepted += expected.rfind("error", 0) != 0;
  }
  // How many forms parse depends on the fresh key's Base64 body (about 90-110 of 1000);
  // the bound only shows that accepted forms are exercised at all.
  EXPECT_GT(accepted, 50);
}

TEST_F(CertificateTest, TextAndPemAsOpenssl) {
  for (const std::string& key : {std::string("rsa"), std::string("ec")}) {
    SCOPED_TRACE(key);
    // The subject mixes Cyrillic UTF-8 values, a quoted organization, a multi-valued RDN (CN+SN),
    // the custom attribute and a subjectSignTool extension, so text() must handle names openssl
    // has to dump.
    const std::string file = make(
        key + "t", key,
        {"-subj", "/C=RU/ST=Москва/O=ООО \"Ромашка\"/CN=Иван+SN=Иванов/velkorTestAttr=x", "-multivalue-rdn",
         "-addext", "subjectSignTool=Средство", "-addext", "keyUsage=digitalSignature,keyEncipherment"});
    const Certificate certificate(pem(file), 0);
    // These name options make openssl join entries with comma and plus, dump fields it has no name
    // for and keep UTF-8; text() must reproduce that form.
    EXPECT_EQ(certificate.text(), openssl({"x509", "-in", file, "-noout", "-text", "-nameopt",
                                           "sep_comma_plus,dump_unknown,utf8"}));
    EXPECT_EQ(certificate.toPem(), openssl({"x509", "-in", file}));
  }
}

TEST_F(CertificateTest, NamesInEncodedOrder) {
  const Certificate certificate(
      pem(make(
          "n", "ec",
          {"-subj",
           "/C=RU/O=ООО \"Ромашка\"/CN=Иван+SN=Иванов/velkorTestAttr=x/emailAddress=a@b.c/INN=0012345678",
           "-multivalue-rdn"})),
      0);
  // Entries use the library's long names, and the custom attribute, whose identifier has no name
  // there, appears as "undefined".
  const CertificateBase::NameEntries expected{{"countryName", "RU"},  {"organizationName", "ООО \"Ромашка\""},
                                              {"commonName", "Иван"}, {"surname", "Иванов"},
                                              {"undefined", "x"},     {"emailAddress", "a@b.c"},
                                              {"INN", "0012345678"}};
  EXPECT_EQ(certificate.subject(), expected);
  // Self-signed, so the issuer equals the subject.
  EXPECT_EQ(certificate.issuer(), expected);
  // The script-facing parser gives each entry as a map with rdn and value keys, in the same order.
  const CertFields fields = m_core.parseCertificateFromString(certificate.toPem());
  ASSERT_EQ(fields.subject.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(fields.subject[i], (std::map<std::string, std::string>{{"rdn", expected[i].first},
                                                                     {"value", expected[i].second}}));
    EXPECT_EQ(fields.issuer[i], fields.subject[i]);
  }
}

TEST_F(CertificateTest, SerialsAsOpenssl) {
  const struct {
    const char* set;
    const char* hex;
    const char* dec;
  } cases[] = {
      {"0xEA0102", "EA:01:02", "15335682"},
      {"0", "0", "0"},
      {"-0x0A1B", "-0A:1B", "-2587"},
      {"0x0A1B", "0A:1B", "2587"},
      {"0x7F", "7F", "127"},
      {"0x112233445566778899AABBCCDDEEFF0011", "11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11",
       "5830260182622385135042017849058395095057"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    const std::string file = make("s" + std::to_string(n++), "ec", {"-subj", "/CN=s", "-set_serial", c.set});
    const Certificate certificate(pem(file), 0);
    // openssl prints the serial as plain upper-case hex after "serial=", such as EA0102, with a
    // leading '-' when it is negative.
    std::string fromOpenssl = x509Field(file, "-serial");
    // openssl writes zero as one byte, "00".
    if (fromOpenssl == "00") fromOpenssl = "0";
    const bool negative = fromOpenssl[0] == '-';
    std::string joined = negative ? "-" : "";
    // Splits the hex into byte pairs joined by colons, starting after any minus sign: "-0A1B"
    // becomes "-0A:1B". The cast of negative gives 0 or 1.
    for (size_t i = negative; i < fromOpenssl.size(); i += 2)
      joined += (i > static_cast<size_t>(negative) ? ":" : "") + fromOpenssl.substr(i, 2);
    // Each byte is two hex digits, so 0x0A1B keeps its 0A, zero is a single "0", and the decimal
    // form carries the sign.
    EXPECT_EQ(certificate.serialNumber(true, ":"), c.hex);
    EXPECT_EQ(certificate.serialNumber(true, ":"), joined);
    EXPECT_EQ(certificate.serialNumber(false, ":"), c.dec);
    EXPECT_EQ(certificate.serialNumber(true, ""), fromOpenssl);
    // The script parser uses the colon-separated hex form.
    EXPECT_EQ(m_core.parseCertificateFromString(certificate.toPem()).serialNumber, c.hex);
  }
}

TEST_F(CertificateTest, ExtensionsAsTheScriptsSeeThem) {
  const CertFields plain = m_core.parseCertificateFromString(pem(make("e0", "ec", {"-subj", "/CN=e"})));
  // Without the extensions the keys are missing from the map rather than mapped to empty lists.
  EXPECT_EQ(plain.extensions.count("keyUsage"), 0u);
  EXPECT_EQ(plain.extensions.count("extKeyUsage"), 0u);

  const CertFields fields = m_core.parseCertificateFromString(pem(
      make("e1", "ec",
           {"-subj", "/CN=e", "-addext", "keyUsage=critical,digitalSignature,keyEncipherment,decipherOnly",
            "-addext", "extendedKeyUsage=serverAuth,clientAuth,1.2.3.4.5,1.3.6.1.5.5.7.3.8", "-addext",
            "certificatePolicies=1.2.643.100.113.1,anyPolicy,1.2.3.4", "-addext",
            "subjectSignTool=Средство ЭП"})));
  // Known purposes and policies are shown by name (1.3.6.1.5.5.7.3.8 as timeStamping,
  // 1.2.643.100.113.1 as classSignToolKC1) and unknown ones as dotted identifiers, in the order
  // given.
  const std::map<std::string, std::vector<std::string>> expected{
      {"keyUsage", {"digitalSignature", "keyEncipherment", "decipherOnly"}},
      {"extKeyUsage", {"serverAuth", "clientAuth", "1.2.3.4.5", "timeStamping"}},
      {"certificatePolicies", {"classSignToolKC1", "anyPolicy", "1.2.3.4"}},
      {"subjectSignTool", {"Средство ЭП"}},
  };
  EXPECT_EQ(fields.extensions, expected);

  const CertFields signOnly = m_core.parseCertificateFromString(pem(make(
      "e2", "ec", {"-subj", "/CN=e", "-addext", "keyUsage=keyCertSign,cRLSign,encipherOnly,keyAgreement"})));
  // keyUsage names come in bit order, not command-line order: keyAgreement comes before
  // keyCertSign, cRLSign and encipherOnly.
  EXPECT_EQ(signOnly.extensions.at("keyUsage"),
            (std::vector<std::string>{"keyAgreement", "keyCertSign", "cRLSign", "encipherOnly"}));
}

// A certificate from openssl with its extensions or times replaced in place; the
// signature no longer matches, which the model never checks.
class EditedCertificate {
 public:
  // m_x509 stays null if the text holds no PEM certificate; the BIO is freed either way.
  explicit EditedCertificate(const std::string& pemText) {
    BIO* bio = BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size()));
    m_x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  ~EditedCertificate() { X509_free(m_x509); }
  void addExtension(const char* oid, const Bytes& value) {
    // X509_add_ext stores a copy, so the local extension is freed; -1 appends it after the
    // existing ones.
    X509_EXTENSION* extension = createX509Extension(oid, false, value);
    X509_add_ext(m_x509, extension, -1);
    X509_EXTENSION_free(extension);
  }
  void setNotAfter(int type, const std::string& value) {
    // The value is stored as raw bytes of the given ASN.1 type without any syntax check, so
    // malformed times reach the model; X509_set1_notAfter keeps its own copy.
    ASN1_STRING* time = ASN1_STRING_type_new(type);
    ASN1_STRING_set(time, value.data(), static_cast<int>(value.size()));
    X509_set1_notAfter(m_x509, time);
    ASN1_STRING_free(time);
  }
  std::string base64() const {
    // Drops the cached encoding of the edited part.
    i2d_re_X509_tbs(m_x509, nullptr);
    // The certificate is encoded with the edited to-be-signed part but the old signature.
    const Bytes der = serializeOpensslObject(m_x509, i2d_X509);
    return Base64::encode(der.data(), der.size());
  }

 private:
  X509* m_x509 = nullptr;
};

TEST_F(CertificateTest, RepeatedAndBrokenExtensions) {
  const std::string base = pem(make("x", "ec", {"-subj", "/CN=x"}));
  // Each value holds one entry so its name can be compared: eku gives serverAuth, policy gives
  // anyPolicy and tool gives "ok", as the single-copy block expects.
  const Bytes eku{0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
  const Bytes policy{0x30, 0x08, 0x30, 0x06, 0x06, 0x04, 0x55, 0x1d, 0x20, 0x00};
  const Bytes tool{0x0c, 0x02, 'o', 'k'};
  {
    EditedCertificate twice(base);
    // With each extension present twice, the model reports empty lists and an empty sign tool
    // rather than picking one copy.
    for (int i = 0; i < 2; ++i) {
      twice.addExtension("extendedKeyUsage", eku);
      twice.addExtension("certificatePolicies", policy);
      twice.addExtension("1.2.643.100.111", tool);
    }
    const Certificate certificate(twice.base64(), 0);
    EXPECT_TRUE(certificate.extKeyUsage().empty());
    EXPECT_TRUE(certificate.policies().empty());
    EXPECT_EQ(certificate.subjectSignTool(), "");
  }
  {
    EditedCertificate once(base);
    once.addExtension("extendedKeyUsage", eku);
    once.addExtension("certificatePolicies", policy);
    once.addExtension("1.2.643.100.111", tool);
    const Certificate certificate(once.base64(), 0);
    EXPECT_EQ(certificate.extKeyUsage(), std::vector<std::string>{"serverAuth"});
    EXPECT_EQ(certificate.policies(), std::vector<std::string>{"anyPolicy"});
    EXPECT_EQ(certificate.subjectSignTool(), "ok");
  }
  // A value none of the three extensions can parse. Building the certificate still works; only
  // reading the list fails.
  const Bytes broken{0x04, 0x01, 0x00};
  const struct {
    const char* oid;
    const char* comment;
    // nullptr marks subjectSignTool, which returns a string rather than a list.
    std::vector<std::string> (Certificate::*list)() const;
  } cases[] = {
      {"extendedKeyUsage", "can't parse extension", &Certificate::extKeyUsage},
      {"certificatePolicies", "can't parse extension", &Certificate::policies},
      {"1.2.643.100.111", "can't parse extension subjectSignTool", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    EditedCertificate edited(base);
    edited.addExtension(c.oid, broken);
    const Certificate certificate(edited.base64(), 0);
    // The error queue must be empty before and after the failing read, so a parse failure leaves
    // no stale errors for later OpenSSL calls.
    EXPECT_EQ(ERR_peek_error(), 0u);
    try {
      if (c.list)
        (certificate.*c.list)();
      else
        certificate.subjectSignTool();
      ADD_FAILURE() << "no exception";
    } catch (const OpensslException& e) {
      ASSERT_NE(boost::get_error_info<CommentInfo>(e), nullptr);
      EXPECT_EQ(*boost::get_error_info<CommentInfo>(e), c.comment);
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
    // The script parser fails as a whole on the broken extension.
    EXPECT_THROW(m_core.parseCertificateFromString(edited.base64()), OpensslException);
  }
}

TEST_F(CertificateTest, ValidityTimes) {
  const std::string base = pem(make("v", "ec", {"-subj", "/CN=v"}));
  // Time: a notAfter that parses. Openssl: rejected by the library's time syntax. Calendar: syntax
  // accepted but the day does not exist, which surfaces as std::out_of_range rather than a plug-in
  // exception.
  enum Outcome { Time, Openssl, Calendar };
  const struct {
    int type;
    const char* value;
    Outcome outcome;
    const char* utc;
  } cases[] = {
      {V_ASN1_GENERALIZEDTIME, "99991231235959Z", Time, "9999-12-31T23:59:59Z"},
      {V_ASN1_UTCTIME, "491231235959Z", Time, "2049-12-31T23:59:59Z"},
      {V_ASN1_UTCTIME, "500101000000Z", Time, "1950-01-01T00:00:00Z"},
      {V_ASN1_UTCTIME, "240301120000+0300", Time, "2024-03-01T09:00:00Z"},
      {V_ASN1_UTCTIME, "240301010000+0300", Time, "2024-02-29T22:00:00Z"},
      {V_ASN1_UTCTIME, "231231230000-0130", Time, "2024-01-01T00:30:00Z"},
      {V_ASN1_GENERALIZEDTIME, "20240101000000+0001", Time, "2023-12-31T23:59:00Z"},
      {V_ASN1_UTCTIME, "2403011200Z", Time, "2024-03-01T12:00:00Z"},
      {V_ASN1_GENERALIZEDTIME, "202402291200Z", Time, "2024-02-29T12:00:00Z"},
      {V_ASN1_UTCTIME, "240301120000.5Z", Openssl, ""},
      {V_ASN1_GENERALIZEDTIME, "20240301120000.5Z", Openssl, ""},
      {V_ASN1_UTCTIME, "24030112000Z", Openssl, ""},
      {V_ASN1_UTCTIME, "240301120000", Openssl, ""},
      {V_ASN1_UTCTIME, "240301120000+03", Openssl, ""},
      {V_ASN1_UTCTIME, "241301120000Z", Openssl, ""},
      {V_ASN1_UTCTIME, "240001120000Z", Openssl, ""},
      {V_ASN1_UTCTIME, "2403011Z", Openssl, ""},
      {V_ASN1_UTCTIME, "24O301120000Z", Openssl, ""},
      {V_ASN1_GENERALIZEDTIME, "2024030112Z", Openssl, ""},
      {V_ASN1_UTCTIME, "240230120000Z", Calendar, ""},
      {V_ASN1_UTCTIME, "240300120000Z", Calendar, ""},
  };
  // Two-digit years below 50 fall in the 2000s and the rest in the 1900s. Offsets are subtracted
  // to reach UTC: 12:00 at +0300 is 09:00Z, an early hour at +0300 falls back onto the leap day,
  // and -0130 carries 23:00 past midnight into the next year. Seconds may be left out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EditedCertificate edited(base);
    // Fractional seconds, a missing zone, an hour-only offset, month 13 or 00, too few digits and
    // a letter in place of a digit fail the library's parse. Day 30 or day 00 pass it and fail
    // only in the calendar conversion.
    edited.setNotAfter(c.type, c.value);
    const Certificate certificate(edited.base64(), 0);
    switch (c.outcome) {
      case Time:
        EXPECT_EQ(PosixTimeToUTCString(certificate.validNotAfter()), c.utc);
        // The script parser gives the same UTC string for every accepted time.
        EXPECT_EQ(m_core.parseCertificateFromString(edited.base64()).validNotAfter, c.utc);
        break;
      case Openssl:
        EXPECT_THROW(certificate.validNotAfter(), OpensslException);
        break;
      case Calendar:
        // Only std::out_of_range is expected here; a plug-in exception or no exception fails the
        // case.
        try {
          certificate.validNotAfter();
          ADD_FAILURE() << "accepted";
        } catch (const Exception&) {
          ADD_FAILURE() << "a plug-in exception";
        } catch (const std::out_of_range&) {
        }
        break;
    }
  }
}

}  // namespace
