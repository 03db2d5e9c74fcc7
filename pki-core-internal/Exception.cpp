/*
 * Turns failures from three sources into the plug-in's exception classes and page codes. OpenSSL
 * errors go through OpensslErrorHandler, a lookup built once per process from two tables. The
 * first table is keyed by reason under the library number that ERR_VQENG_library_code reports. The
 * second is keyed by library and reason for stock OpenSSL libraries. OpensslException captures an
 * error from the thread's queue and asks the handler for its code. PKCS#11 return values and X.509
 * verification results go through switches that throw one fixed class per value: the PKCS#11 path
 * without a source location, the X.509 path with one.
 */
#include "Exception.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <stdexcept>

#include "vqengine/errors.h"
#include "vqpkcs11/cryptoki.h"

namespace {

// One mapping for an engine reason: the reason value from vqengine/errors.h and the page code it
// reports. Many reasons share one code. For example, every row with 11 reports the same number as
// InternalErrorException, and every row with 14 the same as Pkcs11ModuleLoadException, so a page
// cannot tell those reasons apart.
struct EngineErrorRow {
  int reason;
  int code;
};

// Read only by the OpensslErrorHandler constructor, which files every row under the engine's
// library number. Rows are grouped by code, not sorted by reason, and their order matters only if
// a reason appeared twice, where the later row would win. A reason with no row falls to the
// fallback logic in code(). To make a new engine reason report a specific class's code, add a row
// whose code equals that class's kCode, such as 17 for IncorrectPinException.
const EngineErrorRow vqengineErrors[] = {
    {ZQENG_R_CRYPT_INVALID_PARAMSET, 2},
    {ZQENG_R_NO_EC_GROUP, 2},
    {ZQENG_R_PKCS11_ARGUMENTS_BAD, 2},
    {ZQENG_R_PKCS11_DEVICE_REMOVED, 3},
    {ZQENG_R_PKCS11_SESSION_HANDLE_INVALID, 9},
    {ZQENG_R_AMBIGUOUS_P11_URI, 11},
    {ZQENG_R_BUFFER_TOO_SMALL, 11},
    {ZQENG_R_CRYPT_BAD_ALG, 11},
    {ZQENG_R_CRYPT_INVALID_LENGTH, 11},
    {ZQENG_R_CRYPT_NOT_PADDED, 11},
    {ZQENG_R_CRYPT_OVERLAPPED_DATA, 11},
    {ZQENG_R_CRYPT_UNSUPPORTED_ALG, 11},
    {ZQENG_R_CRYPT_UNSUPPORTED_MODE, 11},
    {ZQENG_R_ERROR_PARSING_KEY_TRANSPORT_INFO, 11},
    {ZQENG_R_INVALID_MAC_KEY_SIZE, 11},
    {ZQENG_R_PKCS11_KEY_CHANGED, 11},
    {ZQENG_R_REFERENCES_REMAINED, 11},
    {ZQENG_R_UNSUPPORTED_ATTR_TYPE, 11},
    {ZQENG_R_VALUE_HAS_BEEN_ALREADY_SET, 11},
    {ZQENG_R_WRONG_CONTEXT, 11},
    {ZQENG_R_WRONG_CTRL, 11},
    {ZQENG_R_WRONG_DATA_FROM_TOKEN, 11},
    {ZQENG_R_WRONG_ENGINE_ID, 11},
    {ZQENG_R_WRONG_KEK_LEN, 11},
    {ZQENG_R_WRONG_MAC_LEN, 11},
    {ZQENG_R_WRONG_UKM_LEN, 11},
    {ZQENG_R_WRONG_URI, 11},
    {ZQENG_R_WRONG_DIGEST_LEN, 11},
    {ZQENG_R_COULD_NOT_FIND_SYMBOL_IN_LIBRARY, 14},
    {ZQENG_R_COULD_NOT_LOAD_LIBRARY, 14},
    {ZQENG_R_COULD_NOT_UNLOAD_LIBRARY, 14},
    {ZQENG_R_CRYPT_NOT_INITIALIZED, 14},
    {ZQENG_R_ENGINE_HAS_NOT_BEEN_INITIALIZED, 14},
    {ZQENG_R_ENGINE_NOT_DEFAULT, 14},
    {ZQENG_R_NO_PKCS11_LIBRARY_LOADED, 14},
    {ZQENG_R_PKCS11_CRYPTOKI_NOT_INITIALIZED, 14},
    {ZQENG_R_PKCS11_DEVICE_MEMORY, 15},
    {ZQENG_R_PKCS11_HOST_MEMORY, 15},
    {ZQENG_R_PKCS11_PIN_LEN_RANGE, 16},
    {ZQENG_R_PKCS11_PIN_INCORRECT, 17},
    {ZQENG_R_PKCS11_PIN_LOCKED, 18},
    {ZQENG_R_PKCS11_USER_NOT_LOGGED_IN, 19},
    {ZQENG_R_COULD_NOT_FIND_PRIVATE_KEY, 20},
    {ZQENG_R_COULD_NOT_FIND_PUBLIC_KEY, 20},
    {ZQENG_R_MAC_KEY_NOT_SET, 20},
    {ZQENG_R_NO_PEER_KEY, 20},
    {ZQENG_R_NO_PUBLIC_KEY, 20},
    {ZQENG_R_SESSION_NOT_SET, 24},
    {ZQENG_R_CRYPT_INVALID_KEY, 25},
    {ZQENG_R_PKCS11_KEY_TYPE_INCONSISTENT, 25},
    {ZQENG_R_WRONG_KEY, 25},
    {ZQENG_R_PKCS11_DEVICE_ERROR, 26},
    {ZQENG_R_INVALID_IV_LENGTH, 27},
    {ZQENG_R_PKCS11_DATA_INVALID, 27},
    {ZQENG_R_PKCS11_TEMPLATE_INCONSISTENT, 28},
    {ZQENG_R_FUNCTION_NOT_PERMITTED, 29},
    {ZQENG_R_PKCS11_KEY_FUNCTION_NOT_PERMITTED, 29},
    {ZQENG_R_PKCS11_FUNCTION_NOT_SUPPORTED, 30},
    {ZQENG_R_PKCS11_FUNCTION_REJECTED, 30},
    {ZQENG_R_PKCS11_FUNCTION_FAILED, 31},
    {ZQENG_R_PKCS11_ATTRIBUTE_READ_ONLY, 89},
    {ZQENG_R_PKCS11_USER_ALREADY_LOGGED_IN, 93},
    {ZQENG_R_PKCS11_WRAPPED_KEY_INVALID, 94},
    {ZQENG_R_PKCS11_ATTRIBUTE_SENSITIVE, 96},
    {ZQENG_R_PKCS11_ATTRIBUTE_TYPE_INVALID, 97},
    {ZQENG_R_PKCS11_ATTRIBUTE_VALUE_INVALID, 98},
    {ZQENG_R_PKCS11_BUFFER_TOO_SMALL, 99},
    {ZQENG_R_PKCS11_CANCEL, 100},
    {ZQENG_R_MUTEX_LOCK_FAILED, 101},
    {ZQENG_R_PKCS11_CANT_LOCK, 101},
    {ZQENG_R_CRYPT_HAS_BEEN_ALREADY_INITIALIZED, 102},
    {ZQENG_R_ENGINE_HAS_BEEN_ALREADY_CREATED, 102},
    {ZQENG_R_PKCS11_CRYPTOKI_ALREADY_INITIALIZED, 102},
    {ZQENG_R_PKCS11_DATA_LEN_RANGE, 103},
    {ZQENG_R_PKCS11_FUNCTION_NOT_PARALLEL, 104},
    {ZQENG_R_CRYPT_UNKNOWN_ERROR, 105},
    {ZQENG_R_PKCS11_GENERAL_ERROR, 105},
    {ZQENG_R_PKCS11_UNKNOWN_ERROR, 105},
    {ZQENG_R_PKCS11_INFORMATION_SENSITIVE, 106},
    {ZQENG_R_PKCS11_DOMAIN_PARAMS_INVALID, 108},
    {ZQENG_R_PKCS11_ENCRYPTED_DATA_INVALID, 109},
    {ZQENG_R_PKCS11_ENCRYPTED_DATA_LEN_RANGE, 110},
    {ZQENG_R_PKCS11_FUNCTION_CANCELED, 111},
    {ZQENG_R_PKCS11_KEY_HANDLE_INVALID, 112},
    {ZQENG_R_PKCS11_KEY_INDIGESTIBLE, 113},
    {ZQENG_R_PKCS11_KEY_NEEDED, 114},
    {ZQENG_R_PKCS11_KEY_NOT_NEEDED, 115},
    {ZQENG_R_PKCS11_KEY_NOT_WRAPPABLE, 116},
    {ZQENG_R_PKCS11_KEY_SIZE_RANGE, 117},
    {ZQENG_R_WRONG_KEY_LEN, 117},
    {ZQENG_R_PKCS11_KEY_UNEXTRACTABLE, 118},
    {ZQENG_R_PKCS11_SESSION_CLOSED, 119},
    {ZQENG_R_PKCS11_SESSION_COUNT, 120},
    {ZQENG_R_PKCS11_SESSION_EXISTS, 121},
    {ZQENG_R_PKCS11_PIN_EXPIRED, 122},
    {ZQENG_R_PKCS11_PIN_INVALID, 123},
    {ZQENG_R_CRYPT_RNG_NOT_INITIALIZED, 124},
    {ZQENG_R_PKCS11_RANDOM_NO_RNG, 124},
    {ZQENG_R_RNG_ERROR, 124},
    {ZQENG_R_PKCS11_RANDOM_SEED_NOT_SUPPORTED, 125},
    {ZQENG_R_PKCS11_SAVED_STATE_INVALID, 126},
    {ZQENG_R_PKCS11_USER_PIN_NOT_INITIALIZED, 127},
    {ZQENG_R_PKCS11_USER_TOO_MANY_TYPES, 128},
    {ZQENG_R_PKCS11_USER_TYPE_INVALID, 129},
    {ZQENG_R_COULD_NOT_FIND_TOKEN, 130},
    {ZQENG_R_PKCS11_TOKEN_NOT_PRESENT, 130},
    {ZQENG_R_PKCS11_TOKEN_NOT_RECOGNIZED, 131},
    {ZQENG_R_PKCS11_TOKEN_WRITE_PROTECTED, 132},
    {ZQENG_R_UNKNOWN_KEY_TYPE, 133},
    {ZQENG_R_INVALID_CIPHER_PARAM_OID, 134},
    {ZQENG_R_UNKNOWN_OID, 134},
    {ZQENG_R_PKCS11_SESSION_PARALLEL_NOT_SUPPORTED, 137},
    {ZQENG_R_PKCS11_SESSION_READ_ONLY, 138},
    {ZQENG_R_PKCS11_SESSION_READ_ONLY_EXISTS, 139},
    {ZQENG_R_PKCS11_SESSION_READ_WRITE_SO_EXISTS, 140},
    {ZQENG_R_PKCS11_MUTEX_BAD, 141},
    {ZQENG_R_MUTEX_UNLOCK_FAILED, 142},
    {ZQENG_R_PKCS11_MUTEX_NOT_LOCKED, 142},
    {ZQENG_R_PKCS11_OBJECT_HANDLE_INVALID, 143},
    {ZQENG_R_PKCS11_OK, 144},
    {ZQENG_R_PKCS11_OPERATION_ACTIVE, 145},
    {ZQENG_R_PKCS11_OPERATION_NOT_INITIALIZED, 146},
    {ZQENG_R_PKCS11_MECHANISM_INVALID, 147},
    {ZQENG_R_PKCS11_MECHANISM_PARAM_INVALID, 148},
    {ZQENG_R_CRYPT_INVALID_SIGNATURE, 149},
    {ZQENG_R_PKCS11_SIGNATURE_INVALID, 149},
    {ZQENG_R_PKCS11_SIGNATURE_LEN_RANGE, 150},
    {ZQENG_R_PKCS11_SLOT_ID_INVALID, 151},
    {ZQENG_R_PKCS11_STATE_UNSAVEABLE, 152},
    {ZQENG_R_PKCS11_TEMPLATE_INCOMPLETE, 153},
    {ZQENG_R_PKCS11_USER_ANOTHER_ALREADY_LOGGED_IN, 154},
    {ZQENG_R_PKCS11_UNWRAPPING_KEY_HANDLE_INVALID, 155},
    {ZQENG_R_PKCS11_UNWRAPPING_KEY_SIZE_RANGE, 156},
    {ZQENG_R_PKCS11_UNWRAPPING_KEY_TYPE_INCONSISTENT, 157},
    {ZQENG_R_PKCS11_WRAPPED_KEY_LEN_RANGE, 158},
    {ZQENG_R_PKCS11_WRAPPING_KEY_HANDLE_INVALID, 159},
    {ZQENG_R_PKCS11_WRAPPING_KEY_SIZE_RANGE, 160},
    {ZQENG_R_PKCS11_WRAPPING_KEY_TYPE_INCONSISTENT, 161},
    {ZQENG_R_PKCS11_NEED_TO_CREATE_THREADS, 162},
    {ZQENG_R_PKCS11_NEW_PIN_MODE, 163},
    {ZQENG_R_PKCS11_NEXT_OTP, 164},
    {ZQENG_R_PKCS11_NO_EVENT, 165},
};

// One mapping for a stock OpenSSL library: library number, reason within that library, and page
// code. A reason of 0 is the library's fallback, used by code() when the exact reason has no row.
struct OpensslErrorRow {
  int library;
  int reason;
  int code;
};

// Applied after the engine rows, so a row here with the same library and reason as an engine row
// would overwrite it. ASN1 and PEM get reason-0 fallbacks. Any ASN1 error reports 33, the code of
// Asn1ErrorException, because ASN1 has no exact rows. Any PEM error other than reason 100 reports
// 34. Libraries that appear in neither table report 1.
const OpensslErrorRow opensslErrors[] = {
    {ERR_LIB_ASN1, 0, 33},      {ERR_LIB_PEM, 0, 34}, {ERR_LIB_PEM, 100, 32},  // bad base64 decode
    {ERR_LIB_CMS, 175, 91},                                                    // certificate already present
    {ERR_LIB_CMS, 108, 205},                                                   // content type not signed data
    {ERR_LIB_X509, 116, 20},                                                   // key values mismatch
    {ERR_LIB_EVP, 130, 94},                                                    // invalid key length
    {ERR_LIB_TS, 107, 170},                                                    // no time stamp token
    {ERR_LIB_TS, 102, 2},                                                      // invalid null pointer
    {ERR_LIB_TS, 114, 171},                                                    // wrong content type
    {ERR_LIB_TS, 110, 172},                                                    // there must be one signer
    {ERR_LIB_TS, 106, 173},                                                    // no content
    {ERR_LIB_TS, 101, 174},      // ess signing certificate error
    {ERR_LIB_TS, 113, 175},      // unsupported version
    {ERR_LIB_TS, 108, 176},      // policy mismatch
    {ERR_LIB_TS, 105, 177},      // nonce not returned
    {ERR_LIB_TS, 112, 178},      // tsa untrusted
    {ERR_LIB_X509V3, 110, 179},  // invalid object identifier
    {ERR_LIB_OBJ, 103, 183},     // unknown object name
    {ERR_LIB_PROV, 100, 167},    // bad decrypt
};

// Throws a default-constructed E directly, so no boost throw location is recorded. checkPkcs11Rv
// uses it, so its exceptions carry no file, line or function information.
template <class E>
[[noreturn]] void throwPlain() {
  throw E();
}

// Throws through boost::throw_exception, which records the given location in the thrown object's
// boost::exception data. The object is still catchable as E and as Exception. processX509Error
// passes one location for every case.
template <class E>
[[noreturn]] void throwLocated(const boost::source_location& location) {
  boost::throw_exception(E(), location);
}

}  // namespace

// Fills m_codes from both tables, engine rows first. operator[] creates a missing inner map on
// first use and overwrites an existing key, so an OpenSSL row with the same library and reason as
// an engine row replaces it.
OpensslErrorHandler::OpensslErrorHandler() {
  // Read once here, so the engine rows stay filed under whatever number the engine reports at the
  // first call to instance().
  const int engineLibrary = ERR_VQENG_library_code();
  for (const auto& row : vqengineErrors) m_codes[engineLibrary][row.reason] = row.code;
  for (const auto& row : opensslErrors) m_codes[row.library][row.reason] = row.code;
}

// Returns the single process-wide table, built on first use. The language guarantees that
// concurrent first calls wait for one initialization instead of building it twice.
const OpensslErrorHandler& OpensslErrorHandler::instance() {
  // A failed construction leaves nothing behind, so the next call tries again.
  static const OpensslErrorHandler handler;
  return handler;
}

// Splits a packed OpenSSL error value into library and reason, then looks up the page code in up
// to three steps. It tries the exact reason, then the library's reason-0 row, and otherwise
// returns 1. For example, 0x04800064 has bit 31 clear, so library = (0x04800064 >> 23) & 0xFF = 9
// and reason = 0x64 = 100. If library 9 has a row for 100, that row's code is returned; if not,
// its reason-0 row decides. The method only reads m_codes and never throws for an unknown value.
int OpensslErrorHandler::code(unsigned long error) const {
  int library;
  unsigned long reason;
  // Bit 31 marks a system error. Its other 31 bits hold the errno value, not a library/reason
  // pair, so it is filed under ERR_LIB_SYS with that whole value as the reason.
  if (error & 0x80000000UL) {
    library = ERR_LIB_SYS;
    reason = error & 0x7FFFFFFFUL;
  } else {
    // Otherwise bits 23 to 30 hold the library number and bits 0 to 22 the reason, the packing
    // OpenSSL 3 uses for non-system errors.
    library = static_cast<int>((error >> 23) & 0xFF);
    reason = error & 0x7FFFFFUL;
  }
  const auto lib = m_codes.find(library);
  // A library with no rows at all reports 1, and no fallback is tried.
  if (lib == m_codes.end()) return 1;
  auto entry = lib->second.find(reason);
  if (entry != lib->second.end()) return entry->second;
  // Reason 0 is the library-wide fallback. For ERR_LIB_PEM, any reason other than 100 lands here
  // and yields 34.
  entry = lib->second.find(0);
  // 1 is also the result when the library has rows but neither the exact reason nor a reason-0
  // row.
  return entry != lib->second.end() ? entry->second : 1;
}

// ERR_get_error removes the earliest entry from the calling thread's queue. The delegated
// constructor then discards the rest, so one OpensslException consumes the whole queue.
OpensslException::OpensslException() : OpensslException(ERR_get_error()) {}

// The value arrives already extracted, so clearing the queue first cannot change what is reported.
// It also keeps leftover entries from this failure out of the next OpensslException created on
// this thread.
OpensslException::OpensslException(unsigned long error) {
  ERR_clear_error();
  // If building the handler throws on this first use, that exception leaves this constructor in
  // place of an OpensslException, with the queue already cleared.
  m_code = OpensslErrorHandler::instance().code(error);
  // Writes at most sizeof m_text bytes including the terminator, cutting longer text, so what()
  // returns a terminated string of at most 255 characters.
  ERR_error_string_n(error, m_text, sizeof m_text);
}

// Checks a PKCS#11 return value in three steps: CKR_OK returns, any value listed in tolerated
// returns, and anything else throws. For example, checkPkcs11Rv(rv, {CKR_USER_ALREADY_LOGGED_IN})
// returns when rv is that constant. The same rv checked without the list throws
// AlreadyLoggedInException. Listing CKR_OK, or listing a value twice, has no effect.
void checkPkcs11Rv(unsigned long rv, std::initializer_list<unsigned long> tolerated) {
  if (rv == CKR_OK) return;
  for (unsigned long allowed : tolerated)
    if (rv == allowed) return;
  // Several values share a class. CKR_HOST_MEMORY and CKR_DEVICE_MEMORY both give
  // NotEnoughMemoryException. CKR_FUNCTION_NOT_SUPPORTED, CKR_TEMPLATE_INCONSISTENT and
  // CKR_CURVE_NOT_SUPPORTED all give UnsupportedByTokenException, so a caller can't tell them
  // apart by class or code. No case needs a break, because throwPlain never returns.
  switch (rv) {
    case CKR_HOST_MEMORY:
      throwPlain<NotEnoughMemoryException>();
    case CKR_FUNCTION_FAILED:
      throwPlain<FunctionFailedException>();
    case CKR_ARGUMENTS_BAD:
      throwPlain<BadParamsException>();
    case CKR_ATTRIBUTE_READ_ONLY:
      throwPlain<AttributeReadOnlyException>();
    case CKR_ATTRIBUTE_TYPE_INVALID:
      throwPlain<AttributeTypeInvalidException>();
    case CKR_ATTRIBUTE_VALUE_INVALID:
      throwPlain<AttributeValueInvalidException>();
    case CKR_DATA_INVALID:
      throwPlain<InvalidDataException>();
    case CKR_DEVICE_ERROR:
      throwPlain<DeviceErrorException>();
    case CKR_DEVICE_MEMORY:
      throwPlain<NotEnoughMemoryException>();
    case CKR_FUNCTION_NOT_SUPPORTED:
      throwPlain<UnsupportedByTokenException>();
    case CKR_KEY_TYPE_INCONSISTENT:
      throwPlain<WrongKeyTypeException>();
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
      throwPlain<KeyFunctionNotPermittedException>();
    case CKR_MECHANISM_INVALID:
      throwPlain<MechanismInvalidException>();
    case CKR_PIN_INCORRECT:
      throwPlain<IncorrectPinException>();
    case CKR_PIN_LEN_RANGE:
      throwPlain<InvalidPinLengthException>();
    case CKR_PIN_EXPIRED:
      throwPlain<PinExpiredException>();
    case CKR_PIN_LOCKED:
      throwPlain<PinLockedException>();
    case CKR_SESSION_HANDLE_INVALID:
      throwPlain<InvalidTokenException>();
    case CKR_TEMPLATE_INCONSISTENT:
      throwPlain<UnsupportedByTokenException>();
    case CKR_TOKEN_NOT_PRESENT:
      throwPlain<DeviceNotFoundException>();
    case CKR_USER_ALREADY_LOGGED_IN:
      throwPlain<AlreadyLoggedInException>();
    case CKR_USER_NOT_LOGGED_IN:
      throwPlain<NotLoggedInException>();
    case CKR_CURVE_NOT_SUPPORTED:
      throwPlain<UnsupportedByTokenException>();
    case CKR_CRYPTOKI_NOT_INITIALIZED:
      throwPlain<Pkcs11ModuleLoadException>();
    case CKR_PUBLIC_KEY_INVALID:
      throwPlain<Pkcs11GeneralErrorException>();
    case CKR_FUNCTION_REJECTED:
      throwPlain<FunctionRejectedException>();
    // Any value without a case, for example CKR_SESSION_CLOSED, throws std::runtime_error. That is
    // not an Exception, so it has no errorCode() and escapes handlers that catch only Exception.
    default:
      throw std::runtime_error("Unknown error");
  }
}

// Throws the class whose name matches the given X509_V_ERR_ value and never returns. The classes
// carry codes 36 to 88 in Exception.h, in an order that differs from the cases here.
void processX509Error(int error) {
  // Captured once before the switch, so every exception thrown here records this line inside
  // processX509Error, not the caller's location or the individual case.
  const boost::source_location here = BOOST_CURRENT_LOCATION;
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      throwLocated<X509UnableToGetIssuerCertException>(here);
    case X509_V_ERR_UNABLE_TO_GET_CRL:
      throwLocated<X509UnableToGetCrlException>(here);
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
      throwLocated<X509UnableToDecryptCertSignatureException>(here);
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
      throwLocated<X509UnableToDecryptCrlSignatureException>(here);
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      throwLocated<X509UnableToDecodeIssuerPublicKeyException>(here);
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      throwLocated<X509CertSignatureFailureException>(here);
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
      throwLocated<X509CrlSignatureFailureException>(here);
    case X509_V_ERR_CERT_NOT_YET_VALID:
      throwLocated<X509CertNotYetValidException>(here);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      throwLocated<X509CertHasExpiredException>(here);
    case X509_V_ERR_CRL_NOT_YET_VALID:
      throwLocated<X509CrlNotYetValidException>(here);
    case X509_V_ERR_CRL_HAS_EXPIRED:
      throwLocated<X509CrlHasExpiredException>(here);
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
      throwLocated<X509ErrorInCertNotBeforeFieldException>(here);
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      throwLocated<X509ErrorInCertNotAfterFieldException>(here);
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
      throwLocated<X509ErrorInCrlLastUpdateFieldException>(here);
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
      throwLocated<X509ErrorInCrlNextUpdateFieldException>(here);
    case X509_V_ERR_OUT_OF_MEM:
      throwLocated<X509OutOfMemException>(here);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      throwLocated<X509DepthZeroSelfSignedCertException>(here);
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      throwLocated<X509SelfSignedCertInChainException>(here);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      throwLocated<X509UnableToGetIssuerCertLocallyException>(here);
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      throwLocated<X509UnableToVerifyLeafSignatureException>(here);
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
      throwLocated<X509CertChainTooLongException>(here);
    case X509_V_ERR_CERT_REVOKED:
      throwLocated<X509CertRevokedException>(here);
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      throwLocated<X509PathLengthExceededException>(here);
    case X509_V_ERR_INVALID_PURPOSE:
      throwLocated<X509InvalidPurposeException>(here);
    case X509_V_ERR_CERT_UNTRUSTED:
      throwLocated<X509CertUntrustedException>(here);
    case X509_V_ERR_CERT_REJECTED:
      throwLocated<X509CertRejectedException>(here);
    case X509_V_ERR_SUBJECT_ISSUER_MISMATCH:
      throwLocated<X509SubjectIssuerMismatchException>(here);
    case X509_V_ERR_AKID_SKID_MISMATCH:
      throwLocated<X509AkidSkidMismatchException>(here);
    case X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH:
      throwLocated<X509AkidIssuerSerialMismatchException>(here);
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      throwLocated<X509KeyusageNoCertsignException>(here);
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
      throwLocated<X509UnableToGetCrlIssuerException>(here);
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      throwLocated<X509UnhandledCriticalExtensionException>(here);
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
      throwLocated<X509KeyusageNoCrlSignException>(here);
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
      throwLocated<X509UnhandledCriticalCrlExtensionException>(here);
    case X509_V_ERR_INVALID_NON_CA:
      throwLocated<X509InvalidNonCaException>(here);
    case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
      throwLocated<X509ProxyPathLengthExceededException>(here);
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
      throwLocated<X509KeyusageNoDigitalSignatureException>(here);
    case X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED:
      throwLocated<X509ProxyCertificatesNotAllowedException>(here);
    case X509_V_ERR_INVALID_EXTENSION:
      throwLocated<X509InvalidExtensionException>(here);
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
      throwLocated<X509InvalidPolicyExtensionException>(here);
    case X509_V_ERR_NO_EXPLICIT_POLICY:
      throwLocated<X509NoExplicitPolicyException>(here);
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
      throwLocated<X509DifferentCrlScopeException>(here);
    case X509_V_ERR_UNSUPPORTED_EXTENSION_FEATURE:
      throwLocated<X509UnsupportedExtensionFeatureException>(here);
    case X509_V_ERR_UNNESTED_RESOURCE:
      throwLocated<X509UnnestedResourceException>(here);
    case X509_V_ERR_PERMITTED_VIOLATION:
      throwLocated<X509PermittedViolationException>(here);
    case X509_V_ERR_EXCLUDED_VIOLATION:
      throwLocated<X509ExcludedViolationException>(here);
    case X509_V_ERR_SUBTREE_MINMAX:
      throwLocated<X509SubtreeMinmaxException>(here);
    case X509_V_ERR_APPLICATION_VERIFICATION:
      throwLocated<X509ApplicationVerificationException>(here);
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
      throwLocated<X509UnsupportedConstraintTypeException>(here);
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
      throwLocated<X509UnsupportedConstraintSyntaxException>(here);
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
      throwLocated<X509UnsupportedNameSyntaxException>(here);
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
      throwLocated<X509CrlPathValidationErrorException>(here);
    case X509_V_ERR_INVALID_CA:
      throwLocated<X509InvalidCaException>(here);
    // Any value without a case, X509_V_OK included, throws the generic
    // CertificateVerificationException with code 13. Callers must therefore pass only a failed
    // verification result, or this still throws.
    default:
      throwLocated<CertificateVerificationException>(here);
  }
}
