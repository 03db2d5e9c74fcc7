// Codecs and OpenSSL helpers against python3's base64 module and the Debian openssl
// command; the hash-code mapping and the system stores as tables.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/x509v3.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/regex.hpp>

#include <random>
#include <string>
#include <vector>

#include "CryptoPluginCore.h"
#include "Exception.h"
#include "Hex.h"
#include "Util.h"
#include "certificatestore/CertificateHashStore.h"
#include "oracle.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the bytes into a string one for one, with no decoding, so NUL and non-ASCII bytes
// survive; it turns process output and file contents into text.
std::string text(const vqtest::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Runs argv with input on stdin and OPENSSL_CONF set to /dev/null, so the machine's OpenSSL
// configuration cannot change the command. On failure it records a non-fatal failure naming the
// program, its first argument and stderr, then returns the output anyway, so the test goes on and
// fails later on its own checks.
vqtest::Bytes runOk(const std::vector<std::string>& argv, const vqtest::Bytes& input = {}) {
  const vqtest::ProcResult r = vqtest::runProcess(argv, input, {{"OPENSSL_CONF", "/dev/null"}});
  if (!r.ok()) ADD_FAILURE() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
  return r.out;
}

template <class E, class F>
std::string commentOf(F&& call) {
  try {
    call();
  } catch (const E& e) {
    const std::string* comment = boost::get_error_info<CommentInfo>(e);
    return comment ? *comment : "<none>";
  } catch (const std::exception& e) {
    return std::string("<other: ") + e.what() + ">";
  }
  return "<no exception>";
}

// Encoding pads with '=' to a multiple of four. Decoding skips '\n' wherever it is, but rejects
// everything in the bad list below: CR, tab, space, the URL-safe alphabet, padding in the middle,
// too much padding and missing padding.
TEST(Base64, Tables) {
  const Bytes abc{'a', 'b', 'c'};
  EXPECT_EQ(Base64::encode(abc.data(), abc.size()), "YWJj");
  const unsigned char zero = 0;
  EXPECT_EQ(Base64::encode(&zero, 1), "AA==");
  EXPECT_EQ(Base64::encode(nullptr, 0), "");

  EXPECT_EQ(Base64::decode("YWJj"), abc);
  EXPECT_EQ(Base64::decode("YW\nJj"), abc);
  EXPECT_EQ(Base64::decode("\nYWJj\n\n"), abc);
  EXPECT_EQ(Base64::decode(""), Bytes());
  EXPECT_EQ(Base64::decode("AA=="), Bytes{0});
  // '+' is 62 and '/' is 63, so the bits 111110 111111 111110 111111 regroup into the bytes
  // 11111011 11111111 10111111, which are 0xfb 0xff 0xbf.
  EXPECT_EQ(Base64::decode("+/+/"), (Bytes{0xfb, 0xff, 0xbf}));

  for (const std::string& bad : std::vector<std::string>{"YWJj\r\n", "YQ", "YWJ", "Y===", "YW Jj", "YWJ\tj",
                                                         "YW-_", "YW==YWJj", "YWJj=", "===="}) {
    // The exception message repeats the input with newlines dropped, so the expected text strips
    // '\n' too. Only "YWJj\r\n" has one, and it is shown as "YWJj\r".
    std::string shown = bad;
    shown.erase(std::remove(shown.begin(), shown.end(), '\n'), shown.end());
    EXPECT_EQ(commentOf<Base64DecodeException>([&] { Base64::decode(bad); }), "Invalid base64 data: " + shown)
        << bad;
    EXPECT_FALSE(Base64::isBase64Encoded(bad));
  }
  // A NUL counts as a character outside the alphabet.
  EXPECT_THROW(Base64::decode(std::string("YW\0j", 4)), Base64DecodeException);
  // The length of 8 is a multiple of four, but the NULs lie outside the alphabet, so the text is
  // rejected.
  EXPECT_FALSE(Base64::isBase64Encoded(std::string("YWJj\0\0\0\0", 8)));
  EXPECT_TRUE(Base64::isBase64Encoded(""));
  EXPECT_TRUE(Base64::isBase64Encoded("YQ=="));
  // The check is stricter than decode: the empty string passes, but a newline fails even though
  // decode skips it.
  EXPECT_FALSE(Base64::isBase64Encoded("YWJj\n"));
}

// Random lengths 0 to 300 through python3 both ways, and the hand check against the
// pattern it stands for.
TEST(Base64, AgreesWithPython) {
  // The fixed seed makes the inputs and candidates the same on every run, so a failing index can
  // be reproduced.
  std::mt19937 random(1234);
  std::vector<Bytes> inputs;
  std::string lines;
  for (size_t length = 0; length <= 300; ++length) {
    Bytes data(length);
    for (auto& b : data) b = static_cast<unsigned char>(random());
    // Each input goes to python as one line in toHex's colon form, and the script strips the
    // colons. Length 0 gives an empty line that is still read, because split('\n')[:-1] drops only
    // the piece after the final newline.
    lines += toHex(data.begin(), data.end()) + "\n";
    inputs.push_back(std::move(data));
  }
  const std::string script =
      "import sys, base64\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(base64.b64encode(bytes.fromhex(line.replace(':', ''))).decode())\n";
  const std::string out = text(runOk({"python3", "-c", script}, vqtest::Bytes(lines.begin(), lines.end())));
  std::vector<std::string> encoded;
  // Each line ends in '\n', so the loop stops on the empty remainder after the last one. The empty
  // line for length 0 is kept as an empty string, so the 301 answers line up with the 301 inputs.
  for (size_t from = 0, to; (to = out.find('\n', from)) != std::string::npos; from = to + 1)
    encoded.push_back(out.substr(from, to - from));
  ASSERT_EQ(encoded.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(Base64::encode(inputs[i].data(), inputs[i].size()), encoded[i]) << i;
    EXPECT_EQ(Base64::decode(encoded[i]), inputs[i]) << i;
  }

  // The expected answer needs characters from the alphabet, at most two '=' and only at the end,
  // and a length that is a multiple of four. The candidates are 0 to 8 characters drawn from valid
  // characters mixed with '-', '_', space, CR, tab and '.', so both answers occur.
  const boost::regex pattern("^[A-Za-z0-9+/]*={0,2}$");
  const std::string alphabet = "AZaz09+/=-_ \r\t.";
  for (int i = 0; i < 3000; ++i) {
    std::string candidate(random() % 9, 'A');
    for (char& c : candidate) c = alphabet[random() % alphabet.size()];
    const bool expected = candidate.size() % 4 == 0 && boost::regex_match(candidate, pattern);
    EXPECT_EQ(Base64::isBase64Encoded(candidate), expected) << candidate;
  }
}

// A 64 MiB input; (n + 2) / 3 * 4 is the padded length (n = 4 gives 8), so the check also shows
// that encode adds no line breaks however long the input.
TEST(Base64, LargeTextDecodes) {
  Bytes data(64u << 20);
  std::mt19937 random(99);
  for (auto& b : data) b = static_cast<unsigned char>(random());
  const std::string encoded = Base64::encode(data.data(), data.size());
  EXPECT_EQ(encoded.size(), (data.size() + 2) / 3 * 4);
  EXPECT_EQ(Base64::decode(encoded), data);
}

// toHex writes lowercase pairs joined by colons, while fromHex also accepts uppercase.
TEST(Hex, Tables) {
  const Bytes bytes{0x0a, 0xff};
  EXPECT_EQ(toHex(bytes.begin(), bytes.end()), "0a:ff");
  EXPECT_EQ(toHex(bytes.data(), bytes.data()), "");
  EXPECT_EQ(fromHex("0A:ff"), bytes);
  EXPECT_EQ(fromHex(""), Bytes());
  // Fields are not held to two digits: a leading space, a sign and a single digit all pass, and
  // "-1" comes out as 0xff.
  EXPECT_EQ(fromHex(" a:+a:-1"), (Bytes{0x0a, 0x0a, 0xff}));
  // Missing colons, a trailing colon, another separator and non-hex digits all give the same
  // comment.
  for (const char* bad : {"0aff", "0a:", "0a-ff", "zz", "0a:zz"})
    EXPECT_EQ(commentOf<BadParamsException>([&] { fromHex(bad); }), "Cant decode hex string") << bad;
}

TEST(Dates, UtcText) {
  using namespace boost::posix_time;
  using boost::gregorian::date;
  // The output is in UTC with a 'Z' suffix and whole seconds, shown across a leap day, a date
  // before 1970 and the last second of year 9999.
  EXPECT_EQ(PosixTimeToUTCString(ptime(date(2024, 2, 29), hours(23) + minutes(59) + seconds(5))),
            "2024-02-29T23:59:05Z");
  EXPECT_EQ(PosixTimeToUTCString(ptime(date(1950, 1, 1))), "1950-01-01T00:00:00Z");
  EXPECT_EQ(PosixTimeToUTCString(ptime(date(9999, 12, 31), hours(23) + minutes(59) + seconds(59))),
            "9999-12-31T23:59:59Z");
}

// Neither pushed extension is freed here; the stack was given X509_EXTENSION_free, and the count
// is read straight from m_stack.
TEST(OpensslHelpers, StackTakesElementsOver) {
  Openssl::Stack<X509_EXTENSION> stack(X509_EXTENSION_free);
  stack.push(createX509Extension("basicConstraints", true, {0x30, 0x03, 0x01, 0x01, 0xff}));
  stack.push(createX509Extension("1.2.3.4", false, {0x05, 0x00}));
  EXPECT_EQ(OPENSSL_sk_num(stack.m_stack), 2);
}

TEST(OpensslHelpers, ExtensionCarriesTheValue) {
  const Bytes value{0x0c, 0x03, 'a', 'b', 'c'};
  X509_EXTENSION* extension = createX509Extension("1.2.643.100.111", true, value);
  ASSERT_NE(extension, nullptr);
  EXPECT_EQ(X509_EXTENSION_get_critical(extension), 1);
  char oid[64];
  // With no_name set to 1, OBJ_obj2txt gives the dotted numbers rather than a name.
  OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(extension), 1);
  EXPECT_STREQ(oid, "1.2.643.100.111");
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
  EXPECT_EQ(Bytes(ASN1_STRING_get0_data(data), ASN1_STRING_get0_data(data) + ASN1_STRING_length(data)),
            value);
  // Serialize, parse back and serialize again: equal DER means nothing was lost on the way.
  const Bytes der = serializeOpensslObject(extension, i2d_X509_EXTENSION);
  X509_EXTENSION* back = deserializeOpensslObject(der, d2i_X509_EXTENSION);
  EXPECT_EQ(serializeOpensslObject(back, i2d_X509_EXTENSION), der);
  X509_EXTENSION_free(back);
  X509_EXTENSION_free(extension);

  // An unknown name throws but leaves OpenSSL's error queue empty, so no stale error is left for a
  // later check to see.
  EXPECT_THROW(createX509Extension("noSuchExtensionName", false, value), OpensslException);
  EXPECT_EQ(ERR_peek_error(), 0u);
  // The bytes 0x30 0x01 announce a one-byte SEQUENCE but carry no content, so d2i fails.
  EXPECT_THROW(deserializeOpensslObject(Bytes{0x30, 0x01}, d2i_X509_EXTENSION), OpensslException);
}

// getCmsContentInfo has to accept PEM, one-line base64 of the DER, and base64 wrapped at 64
// columns; each must re-serialize to the DER that openssl itself wrote.
TEST(OpensslHelpers, CmsFromPemAndBase64) {
  vqtest::TempDir dir;
  // A self-signed certificate and an unencrypted key, both in the temporary directory.
  runOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=cms signer", "-days", "2",
         "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem")});
  dir.write("data.txt", {'h', 'e', 'l', 'l', 'o'});
  const std::vector<std::string> sign = {"openssl",
                                         "cms",
                                         "-sign",
                                         "-in",
                                         dir.file("data.txt"),
                                         "-signer",
                                         dir.file("cert.pem"),
                                         "-inkey",
                                         dir.file("key.pem"),
                                         "-out",
                                         dir.file("cms.pem"),
                                         "-outform",
                                         "PEM"};
  runOk(sign);
  runOk({"openssl", "cms", "-cmsout", "-in", dir.file("cms.pem"), "-inform", "PEM", "-outform", "DER", "-out",
         dir.file("cms.der")});
  const vqtest::Bytes der = dir.read("cms.der");

  CMS_ContentInfo* fromPem = getCmsContentInfo(text(dir.read("cms.pem")));
  const std::string oneLine = Base64::encode(der.data(), der.size());
  CMS_ContentInfo* fromBase64 = getCmsContentInfo(oneLine);
  std::string wrapped;
  for (size_t i = 0; i < oneLine.size(); i += 64) wrapped += oneLine.substr(i, 64) + "\n";
  CMS_ContentInfo* fromWrapped = getCmsContentInfo(wrapped);
  ASSERT_TRUE(fromPem && fromBase64 && fromWrapped);
  EXPECT_EQ(serializeOpensslObject(fromPem, i2d_CMS_ContentInfo), Bytes(der.begin(), der.end()));
  EXPECT_EQ(serializeOpensslObject(fromBase64, i2d_CMS_ContentInfo), Bytes(der.begin(), der.end()));
  EXPECT_EQ(serializeOpensslObject(fromWrapped, i2d_CMS_ContentInfo), Bytes(der.begin(), der.end()));
  CMS_ContentInfo_free(fromPem);
  CMS_ContentInfo_free(fromBase64);
  CMS_ContentInfo_free(fromWrapped);
  // Successful parses leave nothing in the error queue.
  EXPECT_EQ(ERR_peek_error(), 0u);

  // "not cms" and the raw DER fail as base64. "YWJj" decodes to "abc", which is not CMS, so the
  // failure comes from OpenSSL instead.
  EXPECT_THROW(getCmsContentInfo("not cms"), Base64DecodeException);
  EXPECT_THROW(getCmsContentInfo(std::string(der.begin(), der.end())), Base64DecodeException);
  EXPECT_THROW(getCmsContentInfo("YWJj"), OpensslException);
}

// hashTypeFromInt returns each listed code unchanged, and opensslHashAlgorithm maps it to the
// paired number. Codes off the list, such as 3, 5 and 49, are refused. A 3 cast past
// hashTypeFromInt reaches opensslHashAlgorithm and throws FunctionFailedException instead.
TEST(HashMapping, Tables) {
  const std::pair<int, int> codes[] = {{1, 809}, {2, 982},  {4, 983},  {8, 4},
                                       {16, 64}, {32, 672}, {48, 673}, {64, 674}};
  for (const auto& code : codes) {
    EXPECT_EQ(hashTypeFromInt(code.first), code.first);
    EXPECT_EQ(opensslHashAlgorithm(hashTypeFromInt(code.first)), code.second);
  }
  for (const int bad : {0, 3, 5, 49, 128, -1})
    EXPECT_EQ(commentOf<BadParamsException>([&] { hashTypeFromInt(bad); }), "Wrong hash algorithm") << bad;
  EXPECT_THROW(opensslHashAlgorithm(static_cast<Pkcs11DeviceBase::HashAlgorithm>(3)),
               FunctionFailedException);

  // (key NID, hash) -> digest NID, or 0 for "Wrong hash algorithm", -1 for "Wrong key type".
  const struct {
    int key, hash, digest;
  } rows[] = {
      {811, 1, 809}, {811, 2, 0}, {979, 2, 982}, {979, 1, 0},    {980, 4, 983}, {980, 2, 0},   {6, 8, 4},
      {6, 64, 674},  {6, 1, 0},   {408, 8, 4},   {408, 48, 673}, {408, 4, 0},   {116, 32, -1}, {0, 32, -1},
  };
  // Each key NID accepts only some hashes. Keys 116 and 0 fail on the key type whatever the hash.
  for (const auto& row : rows) {
    const auto hash = static_cast<Pkcs11DeviceBase::HashAlgorithm>(row.hash);
    if (row.digest > 0)
      EXPECT_EQ(opensslHashAlgorithmByKeyType(row.key, hash), row.digest);
    else
      EXPECT_EQ(commentOf<BadParamsException>([&] { opensslHashAlgorithmByKeyType(row.key, hash); }),
                row.digest == 0 ? "Wrong hash algorithm" : "Wrong key type")
          << row.key << " " << row.hash;
  }
}

// Only 0, 1 and 2 make a store type, and each store is empty here. A well-formed handle of 20 hex
// bytes is simply not found. "abc" (not hex) and "00:11" (valid hex but two bytes) are refused as
// bad parameters.
TEST(SystemStores, ListNothingAndFindNothing) {
  using CertificateStore::SystemStoreType;
  for (const int bad : {-1, 3, 1 << 30})
    EXPECT_EQ(commentOf<BadParamsException>([&] { SystemStoreType::fromInt(bad); }),
              "Wrong system store type");
  const std::string handle = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33";
  for (const int type : {0, 1, 2}) {
    const CertificateStore::CertificateHashStore store(SystemStoreType::fromInt(type));
    EXPECT_TRUE(store.enumerateCertificates().empty());
    EXPECT_THROW(store.getCertificate(handle), CertificateNotFoundException);
    EXPECT_THROW(store.getCertificate("abc"), BadParamsException);
    EXPECT_THROW(store.getCertificate("00:11"), BadParamsException);
  }
}

}  // namespace
