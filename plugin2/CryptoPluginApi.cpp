/*
 * Exposes the token operations to page script as promise-returning methods, along with fixed
 * numeric attributes and the version and errorCodes properties. Each method hands a producer to
 * functionBody. functionBody rejects at once if the token context failed; otherwise it asks
 * CryptoPluginImpl for a promise of the work to run. When that promise resolves, the work runs
 * through runOnOwnThread, which joins its thread before returning, and the work's result or
 * exception settles the page's promise. Failures reach the page as maps with error, message and
 * description keys, built by makePluginError.
 */
#include "CryptoPluginApi.h"

#include <system_error>

#include "CallThread.h"
#include "CryptoPlugin.h"
#include "CryptoPluginImpl.h"
#include "ErrorCodesApi.h"
#include "Exception.h"

namespace {

struct Constant {
  const char* name;
  FB::variant value;  // int or unsigned long, as the page's code expects
};

// The constructor registers these in this order under these names. Many values repeat across
// groups and within them, so a value alone does not identify its name.
const Constant kConstants[] = {
    {"CERT_CATEGORY_UNSPEC", 0},
    {"CERT_CATEGORY_USER", 1},
    {"CERT_CATEGORY_CA", 2},
    {"CERT_CATEGORY_OTHER", 3},
    {"CERT_INFO_SERIAL_NUMBER", 0},
    {"CIPHER_ALGORITHM_AES128", 4UL},
    {"CIPHER_ALGORITHM_AES192", 8UL},
    {"CIPHER_ALGORITHM_AES256", 16UL},
    {"CIPHER_ALGORITHM_GOST28147", 32UL},
    {"CIPHER_ALGORITHM_MAGMA_CTR_ACPKM", 64UL},
    {"CIPHER_ALGORITHM_MAGMA_CTR_ACPKM_OMAC", 128UL},
    {"CIPHER_ALGORITHM_KUZNECHIK_CTR_ACPKM", 256UL},
    {"CIPHER_ALGORITHM_KUZNECHIK_CTR_ACPKM_OMAC", 512UL},
    {"PUBLIC_KEY_ALGORITHM_EXCHANGE_VKO_GOST3410_2001", 1UL},
    {"PUBLIC_KEY_ALGORITHM_EXCHANGE_VKO_GOST3410_2012_256", 2UL},
    {"PUBLIC_KEY_ALGORITHM_EXCHANGE_VKO_GOST3410_2012_512", 4UL},
    {"PUBLIC_KEY_ALGORITHM_EXCHANGE_ECDH", 8UL},
    {"KEY_TYPE_COMMON", 0UL},
    {"KEY_TYPE_JOURNAL", 1UL},
    {"TOKEN_TYPE_VELKOR_SIGMA", 1UL},
    {"TOKEN_TYPE_VELKOR_SIGMA_SC", 4UL},
    {"TOKEN_TYPE_VELKOR_NET", 2UL},
    {"TOKEN_TYPE_VELKOR_KEYPAD_2", 3UL},
    {"TOKEN_TYPE_UNKNOWN", 0UL},
    {"INTERFACE_TYPE_USB", 1UL},
    {"INTERFACE_TYPE_BT", 2UL},
    {"INTERFACE_TYPE_UART", 4UL},
    {"INTERFACE_TYPE_ISO", 8UL},
    {"INTERFACE_TYPE_SD", 16UL},
    {"INTERFACE_TYPE_NFC_TYPE_A", 128UL},
    {"INTERFACE_TYPE_NFC_TYPE_B", 32UL},
    {"TOKEN_INFO_MODEL", 4UL},
    {"TOKEN_INFO_READER", 6UL},
    {"TOKEN_INFO_LABEL", 3UL},
    {"TOKEN_INFO_DEVICE_TYPE", 0UL},
    {"TOKEN_INFO_SERIAL", 5UL},
    {"TOKEN_INFO_IS_PIN_CACHED", 2UL},
    {"TOKEN_INFO_IS_LOGGED_IN", 1UL},
    {"TOKEN_INFO_FORMATS", 7UL},
    {"TOKEN_INFO_ALGORITHMS", 10UL},
    {"TOKEN_INFO_SUPPORTED_MECHANISMS", 11UL},
    {"TOKEN_INFO_SPEED", 9UL},
    {"TOKEN_INFO_FREE_MEMORY", 15UL},
    {"TOKEN_INFO_FEATURES", 8UL},
    {"TOKEN_INFO_PIN_RETRIES_LEFT", 12UL},
    {"TOKEN_INFO_PINS_INFO", 13UL},
    {"TOKEN_INFO_FKN_SUPPORTED", 14UL},
    {"TOKEN_INFO_BIO_ATTEMPTS_INFO", 17UL},
    {"TOKEN_INFO_VENDOR_MODEL_NAME", 16UL},
    {"BIO_TYPE_NOT_SUPPORTED", 0UL},
    {"BIO_TYPE_NOT_SPECIFIED", 1UL},
    {"SECURE_MESSAGING_OFF", 0UL},
    {"SECURE_MESSAGING_ON", 1UL},
    {"SECURE_MESSAGING_ENHANCED", 2UL},
    {"SECURE_MESSAGING_UNSUPPORTED", 3UL},
    {"SECURE_MESSAGING_NOT_SPECIFIED", 4UL},
    {"KEY_INFO_ALGORITHM", 1UL},
    {"KEY_INFO_SPEC", 2UL},
    {"KEY_INFO_USAGE_PERIOD", 3UL},
    {"DATA_FORMAT_BASE64", 1},
    {"DATA_FORMAT_PLAIN", 0},
    {"DATA_FORMAT_HASH", 2},
    {"DATA_FORMAT_PEM", 3},
    {"HASH_TYPE_GOST3411_94", 1UL},
    {"HASH_TYPE_GOST3411_12_256", 2UL},
    {"HASH_TYPE_GOST3411_12_512", 4UL},
    {"HASH_TYPE_MD5", 8UL},
    {"HASH_TYPE_SHA1", 16UL},
    {"HASH_TYPE_SHA256", 32UL},
    {"HASH_TYPE_SHA384", 48UL},
    {"HASH_TYPE_SHA512", 64UL},
    {"PUBLIC_KEY_ALGORITHM_GOST3410_2001", 1UL},
    {"PUBLIC_KEY_ALGORITHM_GOST3410_2012_256", 2UL},
    {"PUBLIC_KEY_ALGORITHM_GOST3410_2012_512", 4UL},
    {"PUBLIC_KEY_ALGORITHM_RSA", 8UL},
    {"PUBLIC_KEY_ALGORITHM_RSA_512", 256UL},
    {"PUBLIC_KEY_ALGORITHM_RSA_768", 512UL},
    {"PUBLIC_KEY_ALGORITHM_RSA_1024", 1024UL},
    {"PUBLIC_KEY_ALGORITHM_RSA_1280", 2048UL},
    {"PUBLIC_KEY_ALGORITHM_RSA_1536", 4096UL},
    {"PUBLIC_KEY_ALGORITHM_RSA_1792", 8192UL},
    {"PUBLIC_KEY_ALGORITHM_RSA_2048", 16384UL},
    {"PUBLIC_KEY_ALGORITHM_RSA_4096", 32768UL},
    {"PUBLIC_KEY_ALGORITHM_ECDSA", 16UL},
    {"DEVICE_DATA_FORMAT_PLAIN", 1UL},
    {"DEVICE_DATA_FORMAT_RAW", 2UL},
    {"DEVICE_DATA_FORMAT_KEYPAD2", 4UL},
    {"DEVICE_DATA_FORMAT_XML", 8UL},
    {"DEVICE_DATA_FORMAT_DEDUREZEZ", 16UL},
    {"ENUMERATE_DEVICES_UNDEFINED", 0UL},
    {"ENUMERATE_DEVICES_LIST", 1UL},
    {"ENUMERATE_DEVICES_EVENTS", 2UL},
    {"BINARY_FILE_INFO_PRIVATE", 0UL},
    {"KEY_SPEC_SIGN", 0UL},
    {"KEY_SPEC_SIGN_AND_EXCHANGE", 1UL},
};

}  // namespace

// m_impl is built from m_console, so it relies on m_console being initialised first, which the
// order of the member declarations in the class decides.
CryptoPluginApi::CryptoPluginApi(const std::shared_ptr<CryptoPlugin>& plugin, const FB::BrowserHostPtr& host,
                                 CryptoBase* crypto, const std::shared_ptr<BrowserConsole>& console)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>"),
      m_plugin(plugin),
      m_console(console),
      m_impl(std::make_shared<CryptoPluginImpl>(crypto, m_console)),
      m_errorCodes(std::make_shared<ErrorCodesApi>(host)) {
  // Without a token context, the reason is captured once, here: the failure CryptoPlugin last
  // recorded, or a generic script error if none was recorded. Every later call through
  // functionBody, and tokenMonitor, rejects with it.
  if (!crypto) {
    m_contextFailure = CryptoPlugin::cryptoFailure();
    if (!m_contextFailure)
      m_contextFailure = std::make_exception_ptr(FB::script_error("The plugin is invalid"));
  }
  // The script names match the member names one to one; the constants are the only entries taken
  // from a table.
  registerMethod("tokenMonitor", FB::make_method(this, &CryptoPluginApi::tokenMonitor));
  registerProperty("version", FB::make_property(this, &CryptoPluginApi::version));
  registerProperty("errorCodes", FB::make_property(this, &CryptoPluginApi::errorCodes));
  for (const auto& c : kConstants) registerAttribute(c.name, c.value, true);
  registerMethod("authenticate", FB::make_method(this, &CryptoPluginApi::authenticate));
  registerMethod("changePin", FB::make_method(this, &CryptoPluginApi::changePin));
  registerMethod("cmsDecrypt", FB::make_method(this, &CryptoPluginApi::cmsDecrypt));
  registerMethod("cmsEncrypt", FB::make_method(this, &CryptoPluginApi::cmsEncrypt));
  registerMethod("createBinaryFile", FB::make_method(this, &CryptoPluginApi::createBinaryFile));
  registerMethod("createPkcs10", FB::make_method(this, &CryptoPluginApi::createPkcs10));
  registerMethod("createTsRequest", FB::make_method(this, &CryptoPluginApi::createTsRequest));
  registerMethod("deleteBinaryFile", FB::make_method(this, &CryptoPluginApi::deleteBinaryFile));
  registerMethod("deleteCertificate", FB::make_method(this, &CryptoPluginApi::deleteCertificate));
  registerMethod("deleteKeyPair", FB::make_method(this, &CryptoPluginApi::deleteKeyPair));
  registerMethod("derive", FB::make_method(this, &CryptoPluginApi::derive));
  registerMethod("digest", FB::make_method(this, &CryptoPluginApi::digest));
  registerMethod("enumerateBinaryFiles", FB::make_method(this, &CryptoPluginApi::enumerateBinaryFiles));
  registerMethod("enumerateCertificates", FB::make_method(this, &CryptoPluginApi::enumerateCertificates));
  registerMethod("enumerateStoreCertificates",
                 FB::make_method(this, &CryptoPluginApi::enumerateStoreCertificates));
  registerMethod("enumerateDevices", FB::make_method(this, &CryptoPluginApi::enumerateDevices));
  registerMethod("enumerateKeys", FB::make_method(this, &CryptoPluginApi::enumerateKeys));
  registerMethod("formatToken", FB::make_method(this, &CryptoPluginApi::formatToken));
  registerMethod("generateKeyPair", FB::make_method(this, &CryptoPluginApi::generateKeyPair));
  registerMethod("getCertificate", FB::make_method(this, &CryptoPluginApi::getCertificate));
  registerMethod("getStoreCertificate", FB::make_method(this, &CryptoPluginApi::getStoreCertificate));
  registerMethod("getCertificateInfo", FB::make_method(this, &CryptoPluginApi::getCertificateInfo));
  registerMethod("getCertLabel", FB::make_method(this, &CryptoPluginApi::getCertLabel));
  registerMethod("getDeviceInfo", FB::make_method(this, &CryptoPluginApi::getDeviceInfo));
  registerMethod("getDeviceLabel", FB::make_method(this, &CryptoPluginApi::getDeviceLabel));
  registerMethod("getDeviceModel", FB::make_method(this, &CryptoPluginApi::getDeviceModel));
  registerMethod("getDeviceType", FB::make_method(this, &CryptoPluginApi::getDeviceType));
  registerMethod("getJournal", FB::make_method(this, &CryptoPluginApi::getJournal));
  registerMethod("getKeyByCertificate", FB::make_method(this, &CryptoPluginApi::getKeyByCertificate));
  registerMethod("getKeyLabel", FB::make_method(this, &CryptoPluginApi::getKeyLabel));
  registerMethod("getKeyInfo", FB::make_method(this, &CryptoPluginApi::getKeyInfo));
  registerMethod("getPublicKeyValue", FB::make_method(this, &CryptoPluginApi::getPublicKeyValue));
  registerMethod("getBinaryFileInfo", FB::make_method(this, &CryptoPluginApi::getBinaryFileInfo));
  registerMethod("importCertificate", FB::make_method(this, &CryptoPluginApi::importCertificate));
  registerMethod("login", FB::make_method(this, &CryptoPluginApi::login));
  registerMethod("logout", FB::make_method(this, &CryptoPluginApi::logout));
  registerMethod("parseCertificate", FB::make_method(this, &CryptoPluginApi::parseCertificate));
  registerMethod("parseCertificateFromString",
                 FB::make_method(this, &CryptoPluginApi::parseCertificateFromString));
  registerMethod("rawSign", FB::make_method(this, &CryptoPluginApi::rawSign));
  registerMethod("readBinaryFile", FB::make_method(this, &CryptoPluginApi::readBinaryFile));
  registerMethod("removePin", FB::make_method(this, &CryptoPluginApi::removePin));
  registerMethod("savePin", FB::make_method(this, &CryptoPluginApi::savePin));
  registerMethod("setCertLabel", FB::make_method(this, &CryptoPluginApi::setCertLabel));
  registerMethod("setKeyLabel", FB::make_method(this, &CryptoPluginApi::setKeyLabel));
  registerMethod("sign", FB::make_method(this, &CryptoPluginApi::sign));
  registerMethod("unblockUserPin", FB::make_method(this, &CryptoPluginApi::unblockUserPin));
  registerMethod("verify", FB::make_method(this, &CryptoPluginApi::verify));
  registerMethod("verifyTsResponse", FB::make_method(this, &CryptoPluginApi::verifyTsResponse));
  registerMethod("isLoginBioRequired", FB::make_method(this, &CryptoPluginApi::isLoginBioRequired));
  registerMethod("loginBio", FB::make_method(this, &CryptoPluginApi::loginBio));
  registerMethod("logoutBio", FB::make_method(this, &CryptoPluginApi::logoutBio));
  registerMethod("stopLoginBio", FB::make_method(this, &CryptoPluginApi::stopLoginBio));
}

CryptoPluginApi::~CryptoPluginApi() = default;

// Rethrows the error to recover its type. An Exception, tried first, supplies its own code and
// text. Any other std::exception keeps code 1 and its what(). A type that is neither escapes this
// function, which is why callImplCallback wraps the call. Example: an Exception with code 5 and
// text "x" gives {error: "Could not execute command", message: 5, description: "x"}.
FB::VariantMap CryptoPluginApi::makePluginError(std::exception_ptr error) {
  // Code 1 is the fallback for any failure that carries no code of its own.
  int code = 1;
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    code = e.errorCode();
    text = e.what();
  } catch (const std::exception& e) {
    text = e.what();
  }
  return {{"error", "Could not execute command"}, {"message", code}, {"description", text}};
}

namespace {
// The error object of a failure that is no standard exception.
FB::VariantMap unknownError() {
  return {{"error", "Could not execute command"}, {"message", 1}, {"description", "Unknown error"}};
}
}  // namespace

// m_plugin is weak, so a call can outlive the plugin. The lock fails once the plugin is gone, and
// the script error then rejects the call. The returned pointer keeps the plugin alive for as long
// as the caller holds it.
std::shared_ptr<CryptoPlugin> CryptoPluginApi::lockPlugin() {
  std::shared_ptr<CryptoPlugin> plugin = m_plugin.lock();
  if (!plugin) throw FB::script_error("The plugin is invalid", "plugin2/CryptoPluginApi", "lockPlugin");
  return plugin;
}

// Returns the page's promise without waiting for the work. Every rejection caught here goes
// through makePluginError.
template <class T>
FB::Promise<T> CryptoPluginApi::functionBody(
    const std::function<FB::Promise<std::function<T()>>()>& producer) {
  FB::Deferred<T> dfd;
  try {
    // Taken inside the try, so a failing shared_from_this also rejects. The done callback keeps
    // self, which keeps this object and m_impl alive until the work has run, even if the page
    // drops its reference.
    auto self = std::static_pointer_cast<CryptoPluginApi>(shared_from_this());
    // Checked before producer, so no impl method is reached without a context.
    if (m_contextFailure) std::rethrow_exception(m_contextFailure);
    // producer runs here, synchronously, so the per-method lambdas may capture their arguments by
    // reference: the lambda is not used after this line.
    FB::Promise<std::function<T()>> work = producer();
    // dfd is copied into the callback and shares its state with the promise returned below. The
    // resolved function is run through callImplCallbackAsync by whichever thread fires this
    // callback.
    work.done([dfd, self](const std::function<T()>& fn) { self->callImplCallbackAsync(dfd, fn); });
    // A failed producer promise passes its error map to the page unchanged, without going through
    // makePluginError.
    work.fail([dfd](const FB::VariantMap& error) { dfd.reject(error); });
  } catch (...) {
    dfd.reject(makePluginError(std::current_exception()));
  }
  return dfd.promise();
}

// This blocks: runOnOwnThread starts a thread for the work and joins it, so this returns only
// after the work has finished or the thread could not start. The lambda's reference captures stay
// valid because of that join.
template <class T>
void CryptoPluginApi::callImplCallbackAsync(FB::Deferred<T> dfd, const std::function<T()>& work) {
  auto self = std::static_pointer_cast<CryptoPluginApi>(shared_from_this());
  try {
    runOnOwnThread([&] { self->callImplCallback(dfd, work); });
  } catch (const std::system_error&) {
    dfd.reject(makePluginError(std::current_exception()));
  }
}

template <class T>
void CryptoPluginApi::callImplCallback(FB::Deferred<T> dfd, const std::function<T()>& work) {
  // Nothing leaves the worker: whatever the work throws settles the call.
  try {
    try {
      // Holding the plugin for the length of the work keeps it from being destroyed mid-call. If
      // it is already gone, the call rejects with the script error and the work never runs.
      std::shared_ptr<CryptoPlugin> plugin = lockPlugin();
      resolveDfdByCallback(dfd, work);
    } catch (...) {
      FB::VariantMap error;
      // makePluginError rethrows types it does not know, so its throw is caught and replaced by
      // the generic error map.
      try {
        error = makePluginError(std::current_exception());
      } catch (...) {
        error = unknownError();
      }
      // If reject itself throws, the outer handler drops the exception, because anything leaving
      // the thread's entry would end the process.
      dfd.reject(error);
    }
  } catch (...) {
  }
}

// A void work has no value to pass, so the two branches differ only in resolve's arguments. If
// work throws, dfd is left for the caller to reject.
template <class T>
void CryptoPluginApi::resolveDfdByCallback(FB::Deferred<T> dfd, const std::function<T()>& work) {
  if constexpr (std::is_void_v<T>) {
    work();
    dfd.resolve();
  } else {
    dfd.resolve(work());
  }
}

// Unlike the other methods, this calls the impl on the calling thread, with no producer and no
// worker, and resolves as soon as the impl returns. A throw from the impl leaves this method
// rather than rejecting.
FB::Promise<void> CryptoPluginApi::tokenMonitor(const FB::JSObjectPtr& callback) {
  // No context, nothing to watch: a monitor started now would wait on a later page's one.
  if (m_contextFailure) return FB::Promise<void>::rejected(makePluginError(m_contextFailure));
  m_impl->tokenMonitor(callback);
  return FB::Promise<void>::resolved();
}

// A fixed string with no context check, so it reads the same even when every call rejects.
std::string CryptoPluginApi::version() const {
  return "4.12.3.0";
}

// Hands out a weak reference, so the error-codes object lives only as long as this object owns it.
std::weak_ptr<ErrorCodesApi> CryptoPluginApi::errorCodes() const {
  return m_errorCodes;
}

FB::Promise<std::string> CryptoPluginApi::authenticate(unsigned long deviceId,
                                                       const std::string& certificateHandle,
                                                       const std::string& challenge) {
  // impl is a raw pointer because the producer runs only inside functionBody, while m_impl still
  // holds the object. Every method below follows the same pattern.
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>(
      [&] { return impl->authenticate_wrapped(deviceId, certificateHandle, challenge); });
}

// Both PINs are optional and are passed on unchecked. Whether an absent one is accepted is up to
// the impl, and any refusal reaches the page as a rejection.
FB::Promise<void> CryptoPluginApi::changePin(unsigned long deviceId,
                                             const boost::optional<std::string>& oldPin,
                                             const boost::optional<std::string>& newPin,
                                             const FB::VariantMap& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<void>([&] { return impl->changePin_wrapped(deviceId, oldPin, newPin, options); });
}

// A throw from cmsDecrypt_wrapped itself, before any promise exists, is caught by functionBody and
// rejected in the same way as a failure on the worker.
FB::Promise<std::string> CryptoPluginApi::cmsDecrypt(unsigned long deviceId, const std::string& keyId,
                                                     const std::string& cms, const FB::VariantMap& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>([&] { return impl->cmsDecrypt_wrapped(deviceId, keyId, cms, options); });
}

// recipientCertificates stays an untyped variant here, so whatever shape the page sends reaches
// the impl unchecked.
FB::Promise<std::string> CryptoPluginApi::cmsEncrypt(unsigned long deviceId,
                                                     const std::string& certificateHandle,
                                                     const FB::variant& recipientCertificates,
                                                     const std::string& data, const FB::VariantMap& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>([&] {
    return impl->cmsEncrypt_wrapped(deviceId, certificateHandle, recipientCertificates, data, options);
  });
}

// base64Data is forwarded as text; no decoding happens in this layer.
FB::Promise<std::string> CryptoPluginApi::createBinaryFile(unsigned long deviceId,
                                                           const std::string& fileName,
                                                           const std::string& base64Data, bool isPrivate) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>(
      [&] { return impl->createBinaryFile_wrapped(deviceId, fileName, base64Data, isPrivate); });
}

// subject, extensions and options are script containers passed by reference; they are read only
// while producer runs inside functionBody.
FB::Promise<std::string> CryptoPluginApi::createPkcs10(unsigned long deviceId, const std::string& keyId,
                                                       const FB::VariantList& subject,
                                                       const FB::VariantMap& extensions,
                                                       const FB::variant& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>(
      [&] { return impl->createPkcs10_wrapped(deviceId, keyId, subject, extensions, options); });
}

// Takes no deviceId. dataFormat and hashType are plain numbers, so a table value such as
// DATA_FORMAT_BASE64 = 1 is passed on as it comes, without being matched against the table.
FB::Promise<std::string> CryptoPluginApi::createTsRequest(const std::string& data, unsigned long dataFormat,
                                                          unsigned long hashType,
                                                          const FB::VariantMap& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>(
      [&] { return impl->createTsRequest_wrapped(data, dataFormat, hashType, options); });
}

// A void result resolves with no value; the page learns only whether the call succeeded.
FB::Promise<void> CryptoPluginApi::deleteBinaryFile(unsigned long deviceId, const std::string& fileName) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<void>([&] { return impl->deleteBinaryFile_wrapped(deviceId, fileName); });
}

FB::Promise<void> CryptoPluginApi::deleteCertificate(unsigned long deviceId,
                                                     const std::string& certificateHandle) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<void>([&] { return impl->deleteCertificate_wrapped(deviceId, certificateHandle); });
}

FB::Promise<void> CryptoPluginApi::deleteKeyPair(unsigned long deviceId, const std::string& keyId) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<void>([&] { return impl->deleteKeyPair_wrapped(deviceId, keyId); });
}

FB::Promise<std::string> CryptoPluginApi::derive(unsigned long deviceId, const std::string& keyId,
                                                 const std::string& peerPublicKeyValue,
                                                 const FB::VariantMap& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>(
      [&] { return impl->derive_wrapped(deviceId, keyId, peerPublicKeyValue, options); });
}

// hashType, for example HASH_TYPE_SHA256 = 32, is not checked against kConstants here.
FB::Promise<std::string> CryptoPluginApi::digest(unsigned long deviceId, unsigned long hashType,
                                                 const std::string& data, const FB::VariantMap& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>([&] { return impl->digest_wrapped(deviceId, hashType, data, options); });
}

// An empty list resolves normally; this layer does not turn it into an error.
FB::Promise<std::vector<std::string>> CryptoPluginApi::enumerateBinaryFiles(unsigned long deviceId) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::vector<std::string>>([&] { return impl->enumerateBinaryFiles_wrapped(deviceId); });
}

FB::Promise<std::vector<std::string>> CryptoPluginApi::enumerateCertificates(
    unsigned long deviceId, unsigned long certificateCategory) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::vector<std::string>>(
      [&] { return impl->enumerateCertificates_wrapped(deviceId, certificateCategory); });
}

// Needs no device, yet it still rejects without a token context, because functionBody checks the
// context for every method.
FB::Promise<std::vector<std::string>> CryptoPluginApi::enumerateStoreCertificates(
    const FB::VariantMap& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::vector<std::string>>(
      [&] { return impl->enumerateStoreCertificates_wrapped(options); });
}

// options is forwarded as it is, so an absent argument reaches the impl as an empty optional.
FB::Promise<FB::variant> CryptoPluginApi::enumerateDevices(const boost::optional<FB::variant>& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<FB::variant>([&] { return impl->enumerateDevices_wrapped(options); });
}

FB::Promise<std::vector<std::string>> CryptoPluginApi::enumerateKeys(unsigned long deviceId,
                                                                     const std::string& marker) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::vector<std::string>>(
      [&] { return impl->enumerateKeys_wrapped(deviceId, marker); });
}

FB::Promise<void> CryptoPluginApi::formatToken(unsigned long deviceId, const FB::VariantMap& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<void>([&] { return impl->formatToken_wrapped(deviceId, options); });
}

// keyParameterSet may be absent; marker and options are forwarded unchanged.
FB::Promise<std::string> CryptoPluginApi::generateKeyPair(unsigned long deviceId,
                                                          const boost::optional<std::string>& keyParameterSet,
                                                          const std::string& marker,
                                                          const FB::VariantMap& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>(
      [&] { return impl->generateKeyPair_wrapped(deviceId, keyParameterSet, marker, options); });
}

FB::Promise<std::string> CryptoPluginApi::getCertificate(unsigned long deviceId,
                                                         const std::string& certificateHandle) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>([&] { return impl->getCertificate_wrapped(deviceId, certificateHandle); });
}

FB::Promise<std::string> CryptoPluginApi::getStoreCertificate(const std::string& certificateHandle,
                                                              const FB::VariantMap& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>(
      [&] { return impl->getStoreCertificate_wrapped(certificateHandle, options); });
}

// Resolves with an FB::variant, the instantiation used for results whose type is not fixed in this
// file.
FB::Promise<FB::variant> CryptoPluginApi::getCertificateInfo(unsigned long deviceId,
                                                             const std::string& certificateHandle,
                                                             unsigned long informationType) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<FB::variant>(
      [&] { return impl->getCertificateInfo_wrapped(deviceId, certificateHandle, informationType); });
}

FB::Promise<std::string> CryptoPluginApi::getCertLabel(unsigned long deviceId,
                                                       const std::string& certificateHandle) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>([&] { return impl->getCertLabel_wrapped(deviceId, certificateHandle); });
}

FB::Promise<FB::variant> CryptoPluginApi::getDeviceInfo(unsigned long deviceId, unsigned long informationType,
                                                        const boost::optional<FB::variant>& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<FB::variant>(
      [&] { return impl->getDeviceInfo_wrapped(deviceId, informationType, options); });
}

FB::Promise<std::string> CryptoPluginApi::getDeviceLabel(unsigned long deviceId) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>([&] { return impl->getDeviceLabel_wrapped(deviceId); });
}

FB::Promise<std::string> CryptoPluginApi::getDeviceModel(unsigned long deviceId) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>([&] { return impl->getDeviceModel_wrapped(deviceId); });
}

FB::Promise<FB::variant> CryptoPluginApi::getDeviceType(unsigned long deviceId) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<FB::variant>([&] { return impl->getDeviceType_wrapped(deviceId); });
}

FB::Promise<FB::variant> CryptoPluginApi::getJournal(unsigned long deviceId, const std::string& keyId,
                                                     const FB::VariantMap& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<FB::variant>([&] { return impl->getJournal_wrapped(deviceId, keyId, options); });
}

FB::Promise<std::string> CryptoPluginApi::getKeyByCertificate(unsigned long deviceId,
                                                              const std::string& certificateHandle) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>(
      [&] { return impl->getKeyByCertificate_wrapped(deviceId, certificateHandle); });
}

FB::Promise<std::string> CryptoPluginApi::getKeyLabel(unsigned long deviceId, const std::string& keyId) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>([&] { return impl->getKeyLabel_wrapped(deviceId, keyId); });
}

FB::Promise<FB::variant> CryptoPluginApi::getKeyInfo(unsigned long deviceId, const std::string& keyId,
                                                     unsigned long informationType) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<FB::variant>(
      [&] { return impl->getKeyInfo_wrapped(deviceId, keyId, informationType); });
}

FB::Promise<std::string> CryptoPluginApi::getPublicKeyValue(unsigned long deviceId, const std::string& keyId,
                                                            const FB::VariantMap& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>([&] { return impl->getPublicKeyValue_wrapped(deviceId, keyId, options); });
}

FB::Promise<FB::variant> CryptoPluginApi::getBinaryFileInfo(unsigned long deviceId,
                                                            const std::string& fileName,
                                                            unsigned long informationType) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<FB::variant>(
      [&] { return impl->getBinaryFileInfo_wrapped(deviceId, fileName, informationType); });
}

FB::Promise<std::string> CryptoPluginApi::importCertificate(unsigned long deviceId,
                                                            const std::string& certificate,
                                                            unsigned long certificateCategory) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>(
      [&] { return impl->importCertificate_wrapped(deviceId, certificate, certificateCategory); });
}

// pin is held by reference only while producer runs; what happens to it after that is up to the
// impl.
FB::Promise<void> CryptoPluginApi::login(unsigned long deviceId, const std::string& pin) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<void>([&] { return impl->login_wrapped(deviceId, pin); });
}

FB::Promise<void> CryptoPluginApi::logout(unsigned long deviceId) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<void>([&] { return impl->logout_wrapped(deviceId); });
}

// Resolves with a VariantMap, one of the six result types instantiated at the end of this file.
FB::Promise<FB::VariantMap> CryptoPluginApi::parseCertificate(unsigned long deviceId,
                                                              const std::string& certificateHandle) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<FB::VariantMap>(
      [&] { return impl->parseCertificate_wrapped(deviceId, certificateHandle); });
}

FB::Promise<FB::VariantMap> CryptoPluginApi::parseCertificateFromString(const std::string& certificate) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<FB::VariantMap>([&] { return impl->parseCertificateFromString_wrapped(certificate); });
}

FB::Promise<std::string> CryptoPluginApi::rawSign(unsigned long deviceId, const std::string& keyId,
                                                  const std::string& data, const FB::VariantMap& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>([&] { return impl->rawSign_wrapped(deviceId, keyId, data, options); });
}

FB::Promise<std::string> CryptoPluginApi::readBinaryFile(unsigned long deviceId,
                                                         const std::string& fileName) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>([&] { return impl->readBinaryFile_wrapped(deviceId, fileName); });
}

// One of the four methods here that resolve with a bool, with verify, verifyTsResponse and
// isLoginBioRequired.
FB::Promise<bool> CryptoPluginApi::removePin(unsigned long deviceId) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<bool>([&] { return impl->removePin_wrapped(deviceId); });
}

FB::Promise<void> CryptoPluginApi::savePin(unsigned long deviceId) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<void>([&] { return impl->savePin_wrapped(deviceId); });
}

FB::Promise<void> CryptoPluginApi::setCertLabel(unsigned long deviceId, const std::string& certificateHandle,
                                                const std::string& label) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<void>([&] { return impl->setCertLabel_wrapped(deviceId, certificateHandle, label); });
}

FB::Promise<void> CryptoPluginApi::setKeyLabel(unsigned long deviceId, const std::string& keyId,
                                               const std::string& label) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<void>([&] { return impl->setKeyLabel_wrapped(deviceId, keyId, label); });
}

FB::Promise<std::string> CryptoPluginApi::sign(unsigned long deviceId, const std::string& certificateHandle,
                                               const std::string& data, unsigned long dataFormat,
                                               const FB::VariantMap& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<std::string>(
      [&] { return impl->sign_wrapped(deviceId, certificateHandle, data, dataFormat, options); });
}

FB::Promise<void> CryptoPluginApi::unblockUserPin(unsigned long deviceId,
                                                  const std::string& administratorPin) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<void>([&] { return impl->unblockUserPin_wrapped(deviceId, administratorPin); });
}

FB::Promise<bool> CryptoPluginApi::verify(unsigned long deviceId, const std::string& cms,
                                          const FB::VariantMap& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<bool>([&] { return impl->verify_wrapped(deviceId, cms, options); });
}

// one is forwarded unchanged, between the request and options, in the order the impl takes them.
FB::Promise<bool> CryptoPluginApi::verifyTsResponse(unsigned long deviceId,
                                                    const std::string& timeStampResponse,
                                                    const std::string& timeStampRequest, unsigned long one,
                                                    const FB::VariantMap& options) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<bool>([&] {
    return impl->verifyTsResponse_wrapped(deviceId, timeStampResponse, timeStampRequest, one, options);
  });
}

FB::Promise<bool> CryptoPluginApi::isLoginBioRequired(unsigned long deviceId, const std::string& keyId) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<bool>([&] { return impl->isLoginBioRequired_wrapped(deviceId, keyId); });
}

// callback is a script object handed to the impl; the page's promise still settles only through
// functionBody.
FB::Promise<void> CryptoPluginApi::loginBio(unsigned long deviceId, const FB::VariantMap& options,
                                            const FB::JSObjectPtr& callback) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<void>([&] { return impl->loginBio_wrapped(deviceId, options, callback); });
}

FB::Promise<void> CryptoPluginApi::logoutBio(unsigned long deviceId) {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<void>([&] { return impl->logoutBio_wrapped(deviceId); });
}

// Takes no deviceId, yet it still goes through functionBody, so it runs on a worker thread like
// any other call and rejects without a context.
FB::Promise<void> CryptoPluginApi::stopLoginBio() {
  CryptoPluginImpl* impl = m_impl.get();
  return functionBody<void>([&] { return impl->stopLoginBio_wrapped(); });
}

// Explicit instantiations for the six result types the methods above use, so that functionBody,
// together with the helpers it calls, is emitted in this file for each of them.
template FB::Promise<std::string> CryptoPluginApi::functionBody(
    const std::function<FB::Promise<std::function<std::string()>>()>&);
template FB::Promise<void> CryptoPluginApi::functionBody(
    const std::function<FB::Promise<std::function<void()>>()>&);
template FB::Promise<bool> CryptoPluginApi::functionBody(
    const std::function<FB::Promise<std::function<bool()>>()>&);
template FB::Promise<FB::variant> CryptoPluginApi::functionBody(
    const std::function<FB::Promise<std::function<FB::variant()>>()>&);
template FB::Promise<std::vector<std::string>> CryptoPluginApi::functionBody(
    const std::function<FB::Promise<std::function<std::vector<std::string>()>>()>&);
template FB::Promise<FB::VariantMap> CryptoPluginApi::functionBody(
    const std::function<FB::Promise<std::function<FB::VariantMap()>>()>&);
