// The error model: the exception classes, the PKCS#11, OpenSSL and X.509 translations,
// and the hexadecimal codec whose failures they report.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/exception/get_error_info.hpp>

#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "Exception.h"
#include "Hex.h"
#include "oracle.h"
#include "vqengine/errors.h"
#include "vqengine/vqengine.h"

namespace {

using vqtest::TempDir;

// One exception class as name, code and what() text. Rows are ordered as tuples so they can go
// into std::set, and two sets then compare regardless of declaration order.
struct ClassRow {
  std::string name;
  int code;
  std::string text;
  bool operator<(const ClassRow& o) const {
    return std::tie(name, code, text) < std::tie(o.name, o.code, o.text);
  }
  // std::set equality compares elements with ==, so equality is derived from <: two rows are equal
  // when neither orders before the other.
  bool operator==(const ClassRow& o) const { return !(*this < o) && !(o < *this); }
  // Lets gtest print a differing row readably when the sets don't match.
  friend std::ostream& operator<<(std::ostream& os, const ClassRow& r) {
    return os << r.name << " " << r.code << " \"" << r.text << "\"";
  }
};

// The expected classes with their codes and what() texts. Codes are unique but not contiguous; for
// example, 4, 7, 9 and 10 are not used.
const std::vector<ClassRow> kExpectedClasses = {
    {"BadParamsException", 2, "Bad parameters"},
    {"DeviceNotFoundException", 3, "No device has been found"},
    {"WrongCertificateCategoryException", 5, "Wrong certificate category"},
    {"CertificateExistsException", 6, "Certificate already exists"},
    {"PinChangedException", 8, "PIN has been changed unexpectedly"},
    {"InternalErrorException", 11, "Internal error"},
    {"NoCaCertificatesFoundException", 12, "No CA certificates found"},
    {"CertificateVerificationException", 13, "Certificate verification failed"},
    {"Pkcs11ModuleLoadException", 14, "Failed to load pkcs#11 module"},
    {"NotEnoughMemoryException", 15, "Not enough memory"},
    {"InvalidPinLengthException", 16, "PIN length is invalid"},
    {"IncorrectPinException", 17, "PIN is incorrect"},
    {"PinLockedException", 18, "PIN is locked"},
    {"NotLoggedInException", 19, "User login required to perform an operation"},
    {"KeyNotFoundException", 20, "No key has been found"},
    {"KeyIdNotUniqueException", 21, "Key id is not unique"},
    {"CertificateNotFoundException", 22, "No certificate has been found"},
    {"InvalidTokenException", 24, "Token state has been changed unexpectedly"},
    {"WrongKeyTypeException", 25, "Key type is not supported in operation"},
    {"DeviceErrorException", 26, "Token failed to perform operation"},
    {"InvalidDataException", 27, "Data provided is invalid"},
    {"UnsupportedByTokenException", 28, "Unsupported by token"},
    {"KeyFunctionNotPermittedException", 29, "Key is not permitted to be used in operation"},
    {"FunctionRejectedException", 30, "Function processing rejected by user"},
    {"FunctionFailedException", 31, "Function failed"},
    {"Base64DecodeException", 32, "Error while decoding base64"},
    {"Asn1ErrorException", 33, "Something wrong happened when processing ASN1 structures"},
    {"Base64EncodeException", 35, "Error while encoding base64"},
    {"X509UnableToGetIssuerCertException", 36, "Unable to get issuer certificate"},
    {"X509UnableToGetCrlException", 37, "Unable to get certificate CRL"},
    {"X509UnableToDecryptCertSignatureException", 38, "Unable to decrypt certificate's signature"},
    {"X509UnableToDecryptCrlSignatureException", 39, "Unable to decrypt CRL's signature"},
    {"X509UnableToDecodeIssuerPublicKeyException", 40, "Unable to decode issuer public key"},
    {"X509CertSignatureFailureException", 41, "Certificate signature failure"},
    {"X509CrlSignatureFailureException", 42, "CRL signature failure"},
    {"X509CertNotYetValidException", 43, "Certificate is not yet valid"},
    {"X509CrlNotYetValidException", 44, "CRL is not yet valid"},
    {"X509CertHasExpiredException", 45, "Certificate has expired"},
    {"X509CrlHasExpiredException", 46, "CRL has expired"},
    {"X509ErrorInCertNotBeforeFieldException", 47, "Format error in certificate's notBefore field"},
    {"X509ErrorInCertNotAfterFieldException", 48, "Format error in certificate's notAfter field"},
    {"X509ErrorInCrlLastUpdateFieldException", 49, "Format error in CRL's lastUpdate field"},
    {"X509ErrorInCrlNextUpdateFieldException", 50, "Format error in CRL's nextUpdate field"},
    {"X509OutOfMemException", 51, "Out of memory"},
    {"X509DepthZeroSelfSignedCertException", 52, "Self signed certificate"},
    {"X509SelfSignedCertInChainException", 53, "Self signed certificate in certificate chain"},
    {"X509UnableToGetIssuerCertLocallyException", 54, "Unable to get local issuer certificate"},
    {"X509UnableToVerifyLeafSignatureException", 55, "Unable to verify the first certificate"},
    {"X509CertChainTooLongException", 56, "Certificate chain too long"},
    {"X509CertRevokedException", 57, "Certificate revoked"},
    {"X509InvalidCaException", 58, "Invalid CA certificate"},
    {"X509InvalidNonCaException", 59, "Invalid non-CA certificate (has CA markings)"},
    {"X509PathLengthExceededException", 60, "Path length constraint exceeded"},
    {"X509ProxyPathLengthExceededException", 61, "Proxy path length constraint exceeded"},
    {"X509ProxyCertificatesNotAllowedException", 62,
     "Proxy certificates not allowed, please set the appropriate flag"},
    {"X509InvalidPurposeException", 63, "Unsupported certificate purpose"},
    {"X509CertUntrustedException", 64, "Certificate not trusted"},
    {"X509CertRejectedException", 65, "Certificate rejected"},
    {"X509ApplicationVerificationException", 66, "Application verification failure"},
    {"X509SubjectIssuerMismatchException", 67, "Subject issuer mismatch"},
    {"X509AkidSkidMismatchException", 68, "Authority and subject key identifier mismatch"},
    {"X509AkidIssuerSerialMismatchException", 69, "Authority and issuer serial number mismatch"},
    {"X509KeyusageNoCertsignException", 70, "Key usage does not include certificate signing"},
    {"X509UnableToGetCrlIssuerException", 71, "Unable to get CRL issuer certificate"},
    {"X509UnhandledCriticalExtensionException", 72, "Unhandled critical extension"},
    {"X509KeyusageNoCrlSignException", 73, "Key usage does not include CRL signing"},
    {"X509KeyusageNoDigitalSignatureException", 74, "Key usage does not include digital signature"},
    {"X509UnhandledCriticalCrlExtensionException", 75, "Unhandled critical CRL extension"},
    {"X509InvalidExtensionException", 76, "Invalid or inconsistent certificate extension"},
    {"X509InvalidPolicyExtensionException", 77, "Invalid or inconsistent certificate policy extension"},
    {"X509NoExplicitPolicyException", 78, "No explicit policy"},
    {"X509DifferentCrlScopeException", 79, "Different CRL scope"},
    {"X509UnsupportedExtensionFeatureException", 80, "Unsupported extension feature"},
    {"X509UnnestedResourceException", 81, "RFC 3779 resource not subset of parent's resources"},
    {"X509PermittedViolationException", 82, "Permitted subtree violation"},
    {"X509ExcludedViolationException", 83, "Excluded subtree violation"},
    {"X509SubtreeMinmaxException", 84, "Name constraints minimum and maximum not supported"},
    {"X509UnsupportedConstraintTypeException", 85, "Unsupported name constraint type"},
    {"X509UnsupportedConstraintSyntaxException", 86, "Unsupported or invalid name constraint syntax"},
    {"X509UnsupportedNameSyntaxException", 87, "Unsupported or invalid name syntax"},
    {"X509CrlPathValidationErrorException", 88, "CRL path validation error"},
    {"AttributeReadOnlyException", 89, "Object attribute can not be changed"},
    {"CannotSavePinInCacheException", 90, "Cannot save pin in cache"},
    {"AlreadyLoggedInException", 93, "Login has already been performed"},
    {"CekNotAuthenticException", 94, "CEK not authentic"},
    {"AttributeTypeInvalidException", 97, "Pkcs11 attribute type invalid"},
    {"AttributeValueInvalidException", 98, "Pkcs11 attribute value invalid"},
    {"DataLenRangeException", 103, "Pkcs11 data len range"},
    {"Pkcs11GeneralErrorException", 105, "Pkcs11 general error"},
    {"PinExpiredException", 122, "Pkcs11 pin expired"},
    {"MechanismInvalidException", 147, "Pkcs11 mechanism invalid"},
    {"CantHardwareVerifyCMSException", 166,
     "Multitple signed CMS with hardware verification is not supported"},
    {"TsTokenMissedException", 170, "Timestamp token is missing"},
    {"TsWrongContentTypeException", 171, "Timestamp token has wrong content type"},
    {"HostNotFoundException", 180, "Host not found"},
    {"HttpErrorException", 181, "Http status not 200 OK"},
    {"TstVerificationErrorException", 182, "Can't verify timestamp token"},
    {"BfNotFoundException", 184, "Binary file was not found on device"},
    {"BfEmptyNameException", 186, "Binary file name must not be empty"},
    {"BfLargerThanAcceptableException", 187, "Binary file size is larger than acceptable"},
    {"BfAlreadyExistsException", 188, "Binary file with the same name already exists"},
    {"BfTooManyFilesException", 190, "Limit on the amount of binary files on device exceeded"},
    {"DeserializeResponseBodyErrorException", 191, "Could not deserialize response body"},
    {"ServerConnectionErrorException", 192, "Connection to server error occurred"},
    {"ServerSendErrorException", 193, "Sending message to server error occurred"},
    {"ServerReceiveErrorException", 194, "Receiving response from server error occurred"},
    {"HostResolveErrorException", 195, "Resolving host error occurred"},
    {"EmptyResponseBodyException", 196, "Response from server has empty body"},
    {"PrivateKeyUsagePeriodValueNotSupportedException", 197,
     "Private key usage period value is not supported"},
    {"PrivateKeyUsagePeriodValueInvalidException", 198, "Private key usage period value is invalid"},
    {"PrivateKeyUsagePeriodNotOverridableException", 199, "Private key usage period is not overridable"},
    {"KeySpecValueIncompatibleWithGenParamsException", 200,
     "Key spec value is incompatible with other gen params"},
    {"KeySpecValueNotSupportedByDeviceException", 201, "Key spec value is not supported by device"},
    {"DuplicateExtensionException", 202,
     "Params 'extensions' and 'customExtensions' set extension of same type"},
    {"KeyPairIsJournalException", 203, "The operation is incompatible with the journal key pair"},
    {"BioAuthenticatorNotFoundException", 204, "Fingerprints was not found on device"},
    {"BiometryNotSupportedException", 206, "Biometry is not supported on token"},
    {"EssMissingSigningCertificateAttributeException", 207, "Missing signing certificate attribute"},
    {"BioAuthenticatorNotFoundByIdException", 208,
     "Set of fingerprints with specified ID was not found on device"},
    {"NeedConvolutionsIdException", 209,
     "Multiple fingerprint sets detected on the device, fingerprint set ID needs to be set"},
    {"MoreThatOneBioAuthenticatorFoundByIdException", 210,
     "More than one set of fingerprints with the given ID was detected on the device"},
    {"FunctionalityNotSupportedException", 214, "The functionality is not implemented on this platform"},
    {"BioAuthenticatorLockedException", 215, "Bio authenticator is locked"},
    {"BioAuthenticatorMismatchException", 218,
     "Biometric login performed with an authenticator not associated with this object"},
};

// VQ_PLUGIN_EXCEPTIONS is an X-macro that expands VQ_ROW once per class. Each row
// default-constructs the class and reads code and text through the Exception base, not from the
// macro arguments, so it checks what the class really returns.
TEST(ExceptionClasses, EveryClassHasItsCodeAndText) {
  std::set<ClassRow> actual;
  std::set<int> codes;
#define VQ_ROW(name, code, text)                           \
  {                                                        \
    const name e;                                          \
    const Exception& base = e;                             \
    actual.insert({#name, base.errorCode(), base.what()}); \
    codes.insert(base.errorCode());                        \
  }
  VQ_PLUGIN_EXCEPTIONS(VQ_ROW)
#undef VQ_ROW
  EXPECT_EQ(actual.size(), 124u);
  EXPECT_EQ(codes.size(), 124u) << "a code belongs to one class";
  EXPECT_EQ(actual, std::set<ClassRow>(kExpectedClasses.begin(), kExpectedClasses.end()));
  // Classes that cannot be constructed cannot appear in the row list, so their abstractness is
  // checked at compile time instead.
  static_assert(std::is_abstract_v<Exception> && std::is_abstract_v<InvalidSessionException>);
}

// BOOST_THROW_EXCEPTION attaches the throw location, and the constructor argument goes into
// CommentInfo while what() keeps the class's fixed text. The second half shows that error info
// attached with << survives a copy.
TEST(ExceptionClasses, CommentAndHandleTravelWithCopiesButNeverChangeTheText) {
  try {
    BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash algorithm"));
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode(), 2);
    EXPECT_STREQ(e.what(), "Bad parameters");
    const std::string* comment = boost::get_error_info<CommentInfo>(e);
    ASSERT_NE(comment, nullptr);
    EXPECT_EQ(*comment, "Wrong hash algorithm");
    EXPECT_NE(boost::get_error_info<boost::throw_line>(e), nullptr) << "raised with its location";
  }
  CertificateNotFoundException original;
  original << CertHandleInfo("aa:bb");
  const CertificateNotFoundException copy = original;  // NOLINT: the copy is what is checked
  const std::exception& asStd = copy;
  EXPECT_STREQ(asStd.what(), "No certificate has been found");
  EXPECT_EQ(copy.errorCode(), 22);
  ASSERT_NE(boost::get_error_info<CertHandleInfo>(copy), nullptr);
  EXPECT_EQ(*boost::get_error_info<CertHandleInfo>(copy), "aa:bb");
}

TEST(CheckPkcs11Rv, MapsEveryValueAndThrowsItPlain) {
  // PKCS#11 return values and the class codes they map to. For example, 0x0A0 (CKR_PIN_INCORRECT)
  // gives 17 and 0x0A4 gives 18. Several values share a code: 0x002 and 0x031 give 15, and 0x054,
  // 0x0D1 and 0x140 give 28.
  const std::map<unsigned long, int> table = {
      {0x002, 15}, {0x006, 31},  {0x007, 2},  {0x010, 89},  {0x012, 97}, {0x013, 98},  {0x020, 27},
      {0x030, 26}, {0x031, 15},  {0x054, 28}, {0x063, 25},  {0x068, 29}, {0x070, 147}, {0x0A0, 17},
      {0x0A2, 16}, {0x0A3, 122}, {0x0A4, 18}, {0x0B3, 24},  {0x0D1, 28}, {0x0E0, 3},   {0x100, 93},
      {0x101, 19}, {0x140, 28},  {0x190, 14}, {0x1B9, 105}, {0x200, 30},
  };
  // Every value from 1 to 0x210 must throw. Mapped values throw an Exception with the table's
  // code, thrown plainly without a location or wrapper, and all other values throw a runtime_error
  // saying "Unknown error". Exception is caught first, so a mapped value never reaches the
  // runtime_error handler.
  for (unsigned long rv = 1; rv <= 0x210; ++rv) {
    const auto expected = table.find(rv);
    try {
      checkPkcs11Rv(rv);
      ADD_FAILURE() << std::hex << rv << " returned";
    } catch (const Exception& e) {
      ASSERT_NE(expected, table.end()) << std::hex << rv;
      EXPECT_EQ(e.errorCode(), expected->second) << std::hex << rv;
      EXPECT_EQ(boost::get_error_info<boost::throw_line>(e), nullptr) << "no location";
      // BOOST_THROW_EXCEPTION wraps the exception in a type derived from clone_base, so a failed
      // cast shows the value was thrown without it.
      EXPECT_EQ(dynamic_cast<const boost::exception_detail::clone_base*>(&e), nullptr) << "not wrapped";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(expected, table.end()) << std::hex << rv;
      EXPECT_STREQ(e.what(), "Unknown error");
    }
  }
  // 0 is success. The second argument lists values to accept without throwing, and a value missing
  // from that list still throws, so neither {} nor {0xA4} excuses 0xA0.
  EXPECT_NO_THROW(checkPkcs11Rv(0));
  EXPECT_NO_THROW(checkPkcs11Rv(0x100, {0x100}));
  EXPECT_NO_THROW(checkPkcs11Rv(0xA4, {0xA0, 0xA4}));
  EXPECT_THROW(checkPkcs11Rv(0xA0, {}), IncorrectPinException);
  EXPECT_THROW(checkPkcs11Rv(0xA0, {0xA4}), IncorrectPinException);
}

// OpenSSL errors are raised by real failing calls; each exception empties the queue.
class OpensslErrors : public ::testing::Test {
 protected:
  // OpensslException reads the error queue, so leftovers from earlier code would change which code
  // a test sees.
  void SetUp() override { ERR_clear_error(); }
  // Every test must leave the queue empty, which also checks that each OpensslException consumed
  // what it read.
  void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "queue left behind"; }
};

TEST_F(OpensslErrors, RealFailuresGiveTheirCodesAndOpensslText) {
  // Invalid base64 between the PEM markers makes the PEM reader fail, which the plugin reports as
  // 32.
  const char badPem[] = "-----BEGIN CERTIFICATE-----\nMI!!\n-----END CERTIFICATE-----\n";
  BIO* bio = BIO_new_mem_buf(badPem, -1);
  EXPECT_EQ(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), nullptr);
  BIO_free(bio);
  // The error is peeked before the exception is built, because construction empties the queue, as
  // the next check shows. what() must equal OpenSSL's own string for that packed error.
  const unsigned long pemError = ERR_peek_error();
  OpensslException pem;
  EXPECT_EQ(pem.errorCode(), 32);
  EXPECT_STREQ(pem.what(), ERR_error_string(pemError, nullptr));
  EXPECT_EQ(ERR_peek_error(), 0u);

  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01};
  const unsigned char* p = junk;
  // Bytes that d2i_X509 rejects leave an ASN.1 error, which maps to 33.
  EXPECT_EQ(d2i_X509(nullptr, &p, sizeof junk), nullptr);
  EXPECT_EQ(OpensslException().errorCode(), 33);

  // A missing file leaves a system error, which maps to the generic code 1.
  EXPECT_EQ(BIO_new_file("/nonexistent/file", "rb"), nullptr);
  ASSERT_TRUE(ERR_SYSTEM_ERROR(ERR_peek_error()));
  EXPECT_EQ(OpensslException().errorCode(), 1);

  // With nothing queued, the code is also 1.
  EXPECT_EQ(OpensslException().errorCode(), 1) << "an empty queue";
}

TEST_F(OpensslErrors, EngineReasonsKeepOpensslTextWithThePluginCode) {
  // The engine must be loaded so its library code and reason strings are registered before an
  // error is raised with them.
  ASSERT_EQ(vq_eng_load_engine(), 1);
  const int engine = ERR_VQENG_library_code();
  ERR_raise(engine, ZQENG_R_PKCS11_PIN_INCORRECT);
  const unsigned long error = ERR_peek_error();
  OpensslException e;
  // The code follows the plugin's mapping for this reason (17), but what() stays OpenSSL's text
  // for the error, which contains the reason name rather than the class text.
  EXPECT_EQ(e.errorCode(), 17);
  EXPECT_STREQ(e.what(), ERR_error_string(error, nullptr));
  EXPECT_NE(std::strstr(e.what(), "pkcs11_pin_incorrect"), nullptr) << e.what();
  EXPECT_NE(std::string(e.what()), "PIN is incorrect");
  EXPECT_EQ(vq_eng_unload_engine(), 1);
}

// code() maps a packed error by library and reason. Matching pairs give their code, while other
// reasons give 1, for example CMS 101, TS 100, engine 133 and engine reason 0.
TEST(OpensslErrorHandler, LooksUpReasonThenFallbackThenOne) {
  const auto& h = OpensslErrorHandler::instance();
  const int engine = ERR_VQENG_library_code();
  const struct {
    int library;
    int reason;
    int code;
  } cases[] = {
      {ERR_LIB_PEM, 100, 32},  {ERR_LIB_PEM, 5, 34},     {ERR_LIB_ASN1, 123, 33}, {ERR_LIB_CMS, 175, 91},
      {ERR_LIB_CMS, 108, 205}, {ERR_LIB_CMS, 101, 1},    {ERR_LIB_TS, 114, 171},  {ERR_LIB_TS, 100, 1},
      {ERR_LIB_OBJ, 103, 183}, {ERR_LIB_PROV, 100, 167}, {ERR_LIB_X509, 116, 20}, {ERR_LIB_EVP, 130, 94},
      {engine, 101, 11},       {engine, 158, 104},       {engine, 153, 108},      {engine, 156, 111},
      {engine, 197, 9},        {engine, 181, 165},       {engine, 133, 1},        {engine, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.code(ERR_PACK(c.library, 0, c.reason)), c.code) << c.library << "/" << c.reason;
  EXPECT_EQ(h.code(ERR_PACK(ERR_LIB_SYS, 0, 0)), 1);
  // The top bit marks a system error carrying an errno value, and such errors give 1 like any
  // other system error.
  EXPECT_EQ(h.code(0x80000000UL | ENOENT), 1) << "system errors";
}

TEST(ProcessX509Error, ThrowsTheClassOfEveryResult) {
  std::map<int, int> table;
  // Keys 2 to 54 without 24 are paired in ascending order with the codes array, giving 2→36, 9→43,
  // 10→45, 11→44 and 20→54. Result 79 is added with 58. Any other result from −2 to 100 must give
  // 13.
  for (int r = 2; r <= 54; ++r) table[r] = 0;
  table.erase(24);
  const int codes[] = {36, 37, 38, 39, 40, 41, 42, 43, 45, 44, 46, 47, 48, 49, 50, 51, 52, 53,
                       54, 55, 56, 57, 60, 63, 64, 65, 67, 68, 69, 70, 71, 72, 73, 75, 59, 61,
                       74, 62, 76, 77, 78, 79, 80, 81, 82, 83, 84, 66, 85, 86, 87, 88};
  std::size_t i = 0;
  // A std::map iterates in ascending key order, and the 52 keys take the 52 codes one by one.
  for (auto& [result, code] : table) code = codes[i++];
  table[79] = 58;
  for (int result = -2; result <= 100; ++result) {
    const auto expected = table.find(result);
    try {
      processX509Error(result);
    } catch (const Exception& e) {
      EXPECT_EQ(e.errorCode(), expected == table.end() ? 13 : expected->second) << result;
      // Unlike checkPkcs11Rv, these exceptions carry the throw location.
      EXPECT_NE(boost::get_error_info<boost::throw_line>(e), nullptr);
    }
  }
}

// Verification results of real chains, checked against `openssl verify -attime`.
TEST(ProcessX509Error, MatchesOpensslVerifyOnRealChains) {
  TempDir dir;
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    const auto r = vqtest::runProcess(args);
    return r;
  };
  // The CA is valid for 30 days and the leaf, signed by it, for 10 days; the cases below rely on
  // that gap.
  ASSERT_TRUE(
      openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               dir.file("ca.key"), "-out", dir.file("ca.pem"), "-subj", "/CN=Test CA", "-days", "30"})
          .ok());
  ASSERT_TRUE(openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                       dir.file("leaf.key"), "-out", dir.file("leaf.csr"), "-subj", "/CN=Leaf"})
                  .ok());
  ASSERT_TRUE(openssl({"x509", "-req", "-in", dir.file("leaf.csr"), "-CA", dir.file("ca.pem"), "-CAkey",
                       dir.file("ca.key"), "-CAcreateserial", "-out", dir.file("leaf.pem"), "-days", "10"})
                  .ok());
  auto load = [&](const std::string& name) {
    BIO* bio = BIO_new_file(dir.file(name).c_str(), "rb");
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return x;
  };
  X509* ca = load("ca.pem");
  X509* leaf = load("leaf.pem");
  ASSERT_TRUE(ca && leaf);
  // At now plus 20 days the leaf has expired but the CA has not (45). One day before now, neither
  // is valid yet (43). Without the CA in the store there is no local issuer (54, from result 20).
  const time_t now = time(nullptr);
  const struct {
    bool trustCa;
    time_t at;
    int code;
  } cases[] = {
      {true, now + 20 * 86400, 45},  // expired: result 10
      {true, now - 86400, 43},       // not yet valid
      {false, now, 54},              // no local issuer
  };
  for (const auto& c : cases) {
    X509_STORE* store = X509_STORE_new();
    if (c.trustCa) X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    // Validity is checked at the case's time instead of the current time.
    X509_STORE_CTX_set_time(ctx, 0, c.at);
    EXPECT_NE(X509_verify_cert(ctx), 1);
    const int result = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    // Verification can queue errors, which are cleared before the next case.
    ERR_clear_error();

    // The same check is repeated with the openssl command at the same time in seconds. Without
    // trust, every default CA location is disabled so no system store can supply an issuer.
    std::vector<std::string> args = {"verify", "-attime", std::to_string(c.at)};
    if (c.trustCa)
      args.insert(args.end(), {"-CAfile", dir.file("ca.pem")});
    else
      args.insert(args.end(), {"-no-CAfile", "-no-CApath", "-no-CAstore"});
    args.push_back(dir.file("leaf.pem"));
    const auto r = openssl(args);
    // Standard output and error are joined because the "error N at" line is looked for in both.
    // Finding the library's result number there shows the library and the command agree.
    const std::string out = std::string(r.out.begin(), r.out.end()) + r.err;
    EXPECT_NE(out.find("error " + std::to_string(result) + " at"), std::string::npos) << out;
    // The plugin must then map that same result to the case's class code.
    try {
      processX509Error(result);
    } catch (const Exception& e) {
      EXPECT_EQ(e.errorCode(), c.code) << "result " << result;
    }
  }
  X509_free(ca);
  X509_free(leaf);
}

TEST(Hex, EncodesAndDecodesAsSscanfReads) {
  const std::vector<unsigned char> bytes = {0x0A, 0xFF, 0x10, 0x00};
  // toHex writes each byte as two lowercase digits joined by colons, and an empty range gives an
  // empty string.
  EXPECT_EQ(toHex(bytes.begin(), bytes.end()), "0a:ff:10:00");
  EXPECT_EQ(toHex(bytes.data(), bytes.data()), "");
  // fromHex accepts uppercase digits and turns an empty string into no bytes.
  EXPECT_EQ(fromHex("0A:ff:10:00"), bytes);
  EXPECT_TRUE(fromHex("").empty());
  // sscanf's "%2x": leading blanks, a sign and a single digit are its own rules.
  EXPECT_EQ(fromHex(" a:+f:7z"), (std::vector<unsigned char>{0x0A, 0x0F, 0x07}));
  // Each string breaks the separator or digit rules. Every one must throw BadParamsException
  // carrying the fixed comment, and any string that decodes is recorded as a failure.
  for (const char* bad : {"0aff", "0a:", "0a-ff", "zz", "0a:zz", "0", ":0a"}) {
    try {
      fromHex(bad);
      ADD_FAILURE() << bad;
    } catch (const BadParamsException& e) {
      ASSERT_NE(boost::get_error_info<CommentInfo>(e), nullptr);
      EXPECT_EQ(*boost::get_error_info<CommentInfo>(e), "Cant decode hex string");
    }
  }
}

}  // namespace
