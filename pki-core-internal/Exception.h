/*
 * Declares the exception hierarchy and the free functions that raise it. Every class derives from
 * Exception, which joins std::exception and boost::exception and requires a message through what()
 * and a number through errorCode(). The fixed classes are generated by expanding
 * VQ_PLUGIN_EXCEPTIONS with VQ_DECLARE_PLUGIN_EXCEPTION, so each class's code and text live in one
 * row of that list. OpensslException instead gets its code at construction from
 * OpensslErrorHandler's table. Extra detail travels as boost error_info values streamed onto the
 * object, such as the CommentInfo that the comment constructor attaches.
 */
#pragma once
// The plug-in's error model: one class per kind of failure, each with the fixed code
// and text that page scripts receive, and the translators from PKCS#11 return values,
// OpenSSL errors and X.509 verification results.

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <exception>
#include <initializer_list>
#include <map>
#include <string>

// Tag types that are only declared. They serve purely to give CommentInfo and CertHandleInfo
// distinct boost::error_info identities, so each string can be attached to and read from the same
// exception separately.
struct tag_comment;
struct tag_cert_handle;
using CommentInfo = boost::error_info<tag_comment, std::string>;
using CertHandleInfo = boost::error_info<tag_cert_handle, std::string>;

// Abstract root of every class here. Both bases are virtual, so a class that inherits either base
// again along another path still holds one subobject of it. A catch by std::exception or
// boost::exception then stays unambiguous.
class Exception : public virtual std::exception, public virtual boost::exception {
 public:
  // Destruction through an Exception pointer or reference reaches the derived class, because
  // std::exception's destructor is already virtual.
  ~Exception() override = default;
  // Re-declared pure so every concrete class must supply its own text. The generated classes
  // return a string literal and OpensslException returns its inline buffer, so the pointer stays
  // valid as long as the exception object lives.
  const char* what() const noexcept override = 0;
  // The number page scripts receive. Generated classes return their kCode, while OpensslException
  // returns the value it looked up at construction, which is 1 when no table row matched.
  virtual int errorCode() const = 0;

 protected:
  // Protected so only subclasses create instances. An exception built this way carries no
  // CommentInfo.
  Exception() = default;
  // Streams the comment onto the boost::exception part as a CommentInfo value; what() and
  // errorCode() are unaffected. The pointer must not be null, because building a std::string from
  // a null pointer is undefined.
  explicit Exception(const char* comment) { *this << CommentInfo(std::string(comment)); }
  // Throwing copy-initializes the exception object, and the generated classes' implicit copy
  // constructors call this one. It is protected so a bare Exception can't be copied out of a
  // subclass on its own.
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
};

// Declared for a handler of the PKI core; never raised, so it stays abstract.
class InvalidSessionException : public Exception {};

// X(class, code, text): every class with a fixed code and text.
#define VQ_PLUGIN_EXCEPTIONS(X)                                                                              \
  X(BadParamsException, 2, "Bad parameters")                                                                 \
  X(DeviceNotFoundException, 3, "No device has been found")                                                  \
  X(WrongCertificateCategoryException, 5, "Wrong certificate category")                                      \
  X(CertificateExistsException, 6, "Certificate already exists")                                             \
  X(PinChangedException, 8, "PIN has been changed unexpectedly")                                             \
  X(InternalErrorException, 11, "Internal error")                                                            \
  X(NoCaCertificatesFoundException, 12, "No CA certificates found")                                          \
  X(CertificateVerificationException, 13, "Certificate verification failed")                                 \
  X(Pkcs11ModuleLoadException, 14, "Failed to load pkcs#11 module")                                          \
  X(NotEnoughMemoryException, 15, "Not enough memory")                                                       \
  X(InvalidPinLengthException, 16, "PIN length is invalid")                                                  \
  X(IncorrectPinException, 17, "PIN is incorrect")                                                           \
  X(PinLockedException, 18, "PIN is locked")                                                                 \
  X(NotLoggedInException, 19, "User login required to perform an operation")                                 \
  X(KeyNotFoundException, 20, "No key has been found")                                                       \
  X(KeyIdNotUniqueException, 21, "Key id is not unique")                                                     \
  X(CertificateNotFoundException, 22, "No certificate has been found")                                       \
  X(InvalidTokenException, 24, "Token state has been changed unexpectedly")                                  \
  X(WrongKeyTypeException, 25, "Key type is not supported in operation")                                     \
  X(DeviceErrorException, 26, "Token failed to perform operation")                                           \
  X(InvalidDataException, 27, "Data provided is invalid")                                                    \
  X(UnsupportedByTokenException, 28, "Unsupported by token")                                                 \
  X(KeyFunctionNotPermittedException, 29, "Key is not permitted to be used in operation")                    \
  X(FunctionRejectedException, 30, "Function processing rejected by user")                                   \
  X(FunctionFailedException, 31, "Function failed")                                                          \
  X(Base64DecodeException, 32, "Error while decoding base64")                                                \
  X(Asn1ErrorException, 33, "Something wrong happened when processing ASN1 structures")                      \
  X(Base64EncodeException, 35, "Error while encoding base64")                                                \
  X(X509UnableToGetIssuerCertException, 36, "Unable to get issuer certificate")                              \
  X(X509UnableToGetCrlException, 37, "Unable to get certificate CRL")                                        \
  X(X509UnableToDecryptCertSignatureException, 38, "Unable to decrypt certificate's signature")              \
  X(X509UnableToDecryptCrlSignatureException, 39, "Unable to decrypt CRL's signature")                       \
  X(X509UnableToDecodeIssuerPublicKeyException, 40, "Unable to decode issuer public key")                    \
  X(X509CertSignatureFailureException, 41, "Certificate signature failure")                                  \
  X(X509CrlSignatureFailureException, 42, "CRL signature failure")                                           \
  X(X509CertNotYetValidException, 43, "Certificate is not yet valid")                                        \
  X(X509CrlNotYetValidException, 44, "CRL is not yet valid")                                                 \
  X(X509CertHasExpiredException, 45, "Certificate has expired")                                              \
  X(X509CrlHasExpiredException, 46, "CRL has expired")                                                       \
  X(X509ErrorInCertNotBeforeFieldException, 47, "Format error in certificate's notBefore field")             \
  X(X509ErrorInCertNotAfterFieldException, 48, "Format error in certificate's notAfter field")               \
  X(X509ErrorInCrlLastUpdateFieldException, 49, "Format error in CRL's lastUpdate field")                    \
  X(X509ErrorInCrlNextUpdateFieldException, 50, "Format error in CRL's nextUpdate field")                    \
  X(X509OutOfMemException, 51, "Out of memory")                                                              \
  X(X509DepthZeroSelfSignedCertException, 52, "Self signed certificate")                                     \
  X(X509SelfSignedCertInChainException, 53, "Self signed certificate in certificate chain")                  \
  X(X509UnableToGetIssuerCertLocallyException, 54, "Unable to get local issuer certificate")                 \
  X(X509UnableToVerifyLeafSignatureException, 55, "Unable to verify the first certificate")                  \
  X(X509CertChainTooLongException, 56, "Certificate chain too long")                                         \
  X(X509CertRevokedException, 57, "Certificate revoked")                                                     \
  X(X509InvalidCaException, 58, "Invalid CA certificate")                                                    \
  X(X509InvalidNonCaException, 59, "Invalid non-CA certificate (has CA markings)")                           \
  X(X509PathLengthExceededException, 60, "Path length constraint exceeded")                                  \
  X(X509ProxyPathLengthExceededException, 61, "Proxy path length constraint exceeded")                       \
  X(X509ProxyCertificatesNotAllowedException, 62,                                                            \
    "Proxy certificates not allowed, please set the appropriate flag")                                       \
  X(X509InvalidPurposeException, 63, "Unsupported certificate purpose")                                      \
  X(X509CertUntrustedException, 64, "Certificate not trusted")                                               \
  X(X509CertRejectedException, 65, "Certificate rejected")                                                   \
  X(X509ApplicationVerificationException, 66, "Application verification failure")                            \
  X(X509SubjectIssuerMismatchException, 67, "Subject issuer mismatch")                                       \
  X(X509AkidSkidMismatchException, 68, "Authority and subject key identifier mismatch")                      \
  X(X509AkidIssuerSerialMismatchException, 69, "Authority and issuer serial number mismatch")                \
  X(X509KeyusageNoCertsignException, 70, "Key usage does not include certificate signing")                   \
  X(X509UnableToGetCrlIssuerException, 71, "Unable to get CRL issuer certificate")                           \
  X(X509UnhandledCriticalExtensionException, 72, "Unhandled critical extension")                             \
  X(X509KeyusageNoCrlSignException, 73, "Key usage does not include CRL signing")                            \
  X(X509KeyusageNoDigitalSignatureException, 74, "Key usage does not include digital signature")             \
  X(X509UnhandledCriticalCrlExtensionException, 75, "Unhandled critical CRL extension")                      \
  X(X509InvalidExtensionException, 76, "Invalid or inconsistent certificate extension")                      \
  X(X509InvalidPolicyExtensionException, 77, "Invalid or inconsistent certificate policy extension")         \
  X(X509NoExplicitPolicyException, 78, "No explicit policy")                                                 \
  X(X509DifferentCrlScopeException, 79, "Different CRL scope")                                               \
  X(X509UnsupportedExtensionFeatureException, 80, "Unsupported extension feature")                           \
  X(X509UnnestedResourceException, 81, "RFC 3779 resource not subset of parent's resources")                 \
  X(X509PermittedViolationException, 82, "Permitted subtree violation")                                      \
  X(X509ExcludedViolationException, 83, "Excluded subtree violation")                                        \
  X(X509SubtreeMinmaxException, 84, "Name constraints minimum and maximum not supported")                    \
  X(X509UnsupportedConstraintTypeException, 85, "Unsupported name constraint type")                          \
  X(X509UnsupportedConstraintSyntaxException, 86, "Unsupported or invalid name constraint syntax")           \
  X(X509UnsupportedNameSyntaxException, 87, "Unsupported or invalid name syntax")                            \
  X(X509CrlPathValidationErrorException, 88, "CRL path validation error")                                    \
  X(AttributeReadOnlyException, 89, "Object attribute can not be changed")                                   \
  X(CannotSavePinInCacheException, 90, "Cannot save pin in cache")                                           \
  X(AlreadyLoggedInException, 93, "Login has already been performed")                                        \
  X(CekNotAuthenticException, 94, "CEK not authentic")                                                       \
  X(AttributeTypeInvalidException, 97, "Pkcs11 attribute type invalid")                                      \
  X(AttributeValueInvalidException, 98, "Pkcs11 attribute value invalid")                                    \
  X(DataLenRangeException, 103, "Pkcs11 data len range")                                                     \
  X(Pkcs11GeneralErrorException, 105, "Pkcs11 general error")                                                \
  X(PinExpiredException, 122, "Pkcs11 pin expired")                                                          \
  X(MechanismInvalidException, 147, "Pkcs11 mechanism invalid")                                              \
  X(CantHardwareVerifyCMSException, 166, "Multitple signed CMS with hardware verification is not supported") \
  X(TsTokenMissedException, 170, "Timestamp token is missing")                                               \
  X(TsWrongContentTypeException, 171, "Timestamp token has wrong content type")                              \
  X(HostNotFoundException, 180, "Host not found")                                                            \
  X(HttpErrorException, 181, "Http status not 200 OK")                                                       \
  X(TstVerificationErrorException, 182, "Can't verify timestamp token")                                      \
  X(BfNotFoundException, 184, "Binary file was not found on device")                                         \
  X(BfEmptyNameException, 186, "Binary file name must not be empty")                                         \
  X(BfLargerThanAcceptableException, 187, "Binary file size is larger than acceptable")                      \
  X(BfAlreadyExistsException, 188, "Binary file with the same name already exists")                          \
  X(BfTooManyFilesException, 190, "Limit on the amount of binary files on device exceeded")                  \
  X(DeserializeResponseBodyErrorException, 191, "Could not deserialize response body")                       \
  X(ServerConnectionErrorException, 192, "Connection to server error occurred")                              \
  X(ServerSendErrorException, 193, "Sending message to server error occurred")                               \
  X(ServerReceiveErrorException, 194, "Receiving response from server error occurred")                       \
  X(HostResolveErrorException, 195, "Resolving host error occurred")                                         \
  X(EmptyResponseBodyException, 196, "Response from server has empty body")                                  \
  X(PrivateKeyUsagePeriodValueNotSupportedException, 197, "Private key usage period value is not supported") \
  X(PrivateKeyUsagePeriodValueInvalidException, 198, "Private key usage period value is invalid")            \
  X(PrivateKeyUsagePeriodNotOverridableException, 199, "Private key usage period is not overridable")        \
  X(KeySpecValueIncompatibleWithGenParamsException, 200,                                                     \
    "Key spec value is incompatible with other gen params")                                                  \
  X(KeySpecValueNotSupportedByDeviceException, 201, "Key spec value is not supported by device")             \
  X(DuplicateExtensionException, 202,                                                                        \
    "Params 'extensions' and 'customExtensions' set extension of same type")                                 \
  X(KeyPairIsJournalException, 203, "The operation is incompatible with the journal key pair")               \
  X(BioAuthenticatorNotFoundException, 204, "Fingerprints was not found on device")                          \
  X(BiometryNotSupportedException, 206, "Biometry is not supported on token")                                \
  X(EssMissingSigningCertificateAttributeException, 207, "Missing signing certificate attribute")            \
  X(BioAuthenticatorNotFoundByIdException, 208,                                                              \
    "Set of fingerprints with specified ID was not found on device")                                         \
  X(NeedConvolutionsIdException, 209,                                                                        \
    "Multiple fingerprint sets detected on the device, fingerprint set ID needs to be set")                  \
  X(MoreThatOneBioAuthenticatorFoundByIdException, 210,                                                      \
    "More than one set of fingerprints with the given ID was detected on the device")                        \
  X(FunctionalityNotSupportedException, 214, "The functionality is not implemented on this platform")        \
  X(BioAuthenticatorLockedException, 215, "Bio authenticator is locked")                                     \
  X(BioAuthenticatorMismatchException, 218,                                                                  \
    "Biometric login performed with an authenticator not associated with this object")

// Expanded once per row of VQ_PLUGIN_EXCEPTIONS to define one class. kCode is a compile-time
// constant, so code can compare against IncorrectPinException::kCode without an instance. what()
// returns the row's literal even when a comment was given. For example, the row
// (PinLockedException, 18, "PIN is locked") yields a class whose errorCode() is 18 and whose
// what() is "PIN is locked".
#define VQ_DECLARE_PLUGIN_EXCEPTION(name, code, text)           \
  class name : public Exception {                               \
   public:                                                      \
    static constexpr int kCode = code;                          \
    name() = default;                                           \
    explicit name(const char* comment) : Exception(comment) {}  \
    const char* what() const noexcept override { return text; } \
    int errorCode() const override { return kCode; }            \
  };
// Defines every listed class here at namespace scope, then undefines the helper macro so its name
// is free elsewhere. Adding a row to VQ_PLUGIN_EXCEPTIONS adds a class. Whether any PKCS#11 value,
// OpenSSL error or X.509 result leads to it still depends on the switches and tables in
// Exception.cpp.
VQ_PLUGIN_EXCEPTIONS(VQ_DECLARE_PLUGIN_EXCEPTION)
#undef VQ_DECLARE_PLUGIN_EXCEPTION

// An OpenSSL failure: the page code looked up for the error's library and reason, and
// OpenSSL's own text for it. Both constructors empty the calling thread's error queue.
class OpensslException : public Exception {
 public:
  // The earliest error of the calling thread's queue (0 when it is empty).
  OpensslException();
  // Takes an already extracted error value, so the caller chooses which entry of the queue is
  // reported. The constructor still discards whatever remains in the calling thread's queue.
  explicit OpensslException(unsigned long error);
  // Returns OpenSSL's text as formatted at construction, cut to at most 255 characters.
  const char* what() const noexcept override { return m_text; }
  // The code was looked up once at construction; later changes to the handler's table cannot alter
  // it.
  int errorCode() const override { return m_code; }

 private:
  // Every constructor replaces this default with the code from OpensslErrorHandler, which is
  // itself 1 for an error with no matching row.
  int m_code = 1;
  // Text stored inline, so copying the exception copies the array and what() needs no allocation.
  char m_text[256] = {};
};

// Page codes of OpenSSL errors by library and reason; reason 0 is a library's fallback.
class OpensslErrorHandler {
 public:
  // The constructor is private, so this accessor is the way other code reaches the table. It
  // builds the table on the first call and returns the same instance on every later call.
  static const OpensslErrorHandler& instance();
  // Maps a packed OpenSSL error value to a page code. It uses only std::map::find on the stored
  // table and returns 1 for an unknown library or reason, never throwing for one.
  int code(unsigned long error) const;

 private:
  // Private. It runs only through the function-local static inside instance() and fills the table
  // from the two row arrays in Exception.cpp.
  OpensslErrorHandler();
  // Outer key is the library number, inner key the reason, and the value the page code. Inner keys
  // are unsigned long to match the reason extracted from a packed error, which for ERR_LIB_SYS is
  // a full 31-bit errno value.
  std::map<int, std::map<unsigned long, int>> m_codes;
};

// Returns for CKR_OK and the tolerated values; otherwise throws the mapped class without
// location, or std::runtime_error("Unknown error") for a value outside the map.
void checkPkcs11Rv(unsigned long rv, std::initializer_list<unsigned long> tolerated = {});

// Throws the class named after an X.509 verification result, with its location.
[[noreturn]] void processX509Error(int error);
