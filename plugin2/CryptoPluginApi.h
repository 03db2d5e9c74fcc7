/*
 * Declares the single scriptable object through which page scripts reach tokens, certificates,
 * keys, binary files, signatures and time stamps. Each script method returns a promise.
 * functionBody turns a producer's promised work function into the settled result of that promise,
 * and its private helpers each take a deferred plus a work function of the same result type. The
 * object holds the plugin only weakly and shares the console, the implementation and the
 * error-code object. It keeps the failure of building the token context for later calls, and
 * failures reach the page as objects built by the static makePluginError.
 */
#pragma once
// The one scriptable object page scripts see: its vocabulary, and the machinery that
// runs each call's work on a thread of its own and settles the page's promise.

#include <boost/optional.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FB/BrowserHost.h"

// Forward declarations are enough because each of these types is held here only through a pointer
// or a smart pointer.
class BrowserConsole;
class CryptoBase;
class CryptoPlugin;
class CryptoPluginImpl;
class ErrorCodesApi;

// Derives from the kit's automatic scripting base; the promise-returning methods below form the
// vocabulary the page sees.
class CryptoPluginApi : public FB::JSAPIAuto {
 public:
  // Only a weak reference to the plugin is kept (m_plugin), so this object does not keep the
  // plugin alive.
  CryptoPluginApi(const std::shared_ptr<CryptoPlugin>& plugin, const FB::BrowserHostPtr& host,
                  CryptoBase* crypto, const std::shared_ptr<BrowserConsole>& console);
  ~CryptoPluginApi() override;

  // Validity is reported unconditionally: it does not reflect m_contextFailure or whether the
  // plugin still exists.
  bool get_valid() const override { return true; }

  // The page's error object for a failure: its code and fixed text.
  static FB::VariantMap makePluginError(std::exception_ptr error);

  // Resolves once the callback is stored; without a token context it rejects as every call does.
  FB::Promise<void> tokenMonitor(const FB::JSObjectPtr& callback);
  std::string version() const;
  // Returns a weak reference although m_errorCodes is held shared, so callers do not extend the
  // error-code object's lifetime.
  std::weak_ptr<ErrorCodesApi> errorCodes() const;

  // From here to stopLoginBio, each method has an implementation counterpart with the suffix
  // _wrapped. The counterpart takes the same argument types and returns a promise of a work
  // function that yields this method's result type.
  FB::Promise<std::string> authenticate(unsigned long deviceId, const std::string& certificateHandle,
                                        const std::string& challenge);
  // Absent PINs get through at this level; the implementation's work rejects the call unless both
  // are present.
  FB::Promise<void> changePin(unsigned long deviceId, const boost::optional<std::string>& oldPin,
                              const boost::optional<std::string>& newPin, const FB::VariantMap& options);
  FB::Promise<std::string> cmsDecrypt(unsigned long deviceId, const std::string& keyId,
                                      const std::string& cms, const FB::VariantMap& options);
  FB::Promise<std::string> cmsEncrypt(unsigned long deviceId, const std::string& certificateHandle,
                                      const FB::variant& recipientCertificates, const std::string& data,
                                      const FB::VariantMap& options);
  FB::Promise<std::string> createBinaryFile(unsigned long deviceId, const std::string& fileName,
                                            const std::string& base64Data, bool isPrivate);
  FB::Promise<std::string> createPkcs10(unsigned long deviceId, const std::string& keyId,
                                        const FB::VariantList& subject, const FB::VariantMap& extensions,
                                        const FB::variant& options);
  FB::Promise<std::string> createTsRequest(const std::string& data, unsigned long dataFormat,
                                           unsigned long hashType, const FB::VariantMap& options);
  FB::Promise<void> deleteBinaryFile(unsigned long deviceId, const std::string& fileName);
  FB::Promise<void> deleteCertificate(unsigned long deviceId, const std::string& certificateHandle);
  FB::Promise<void> deleteKeyPair(unsigned long deviceId, const std::string& keyId);
  FB::Promise<std::string> derive(unsigned long deviceId, const std::string& keyId,
                                  const std::string& peerPublicKeyValue, const FB::VariantMap& options);
  FB::Promise<std::string> digest(unsigned long deviceId, unsigned long hashType, const std::string& data,
                                  const FB::VariantMap& options);
  FB::Promise<std::vector<std::string>> enumerateBinaryFiles(unsigned long deviceId);
  FB::Promise<std::vector<std::string>> enumerateCertificates(unsigned long deviceId,
                                                              unsigned long certificateCategory);
  FB::Promise<std::vector<std::string>> enumerateStoreCertificates(const FB::VariantMap& options);
  // options may be omitted entirely; the implementation reads only its "mode" key.
  FB::Promise<FB::variant> enumerateDevices(const boost::optional<FB::variant>& options);
  FB::Promise<std::vector<std::string>> enumerateKeys(unsigned long deviceId, const std::string& marker);
  FB::Promise<void> formatToken(unsigned long deviceId, const FB::VariantMap& options);
  FB::Promise<std::string> generateKeyPair(unsigned long deviceId,
                                           const boost::optional<std::string>& keyParameterSet,
                                           const std::string& marker, const FB::VariantMap& options);
  FB::Promise<std::string> getCertificate(unsigned long deviceId, const std::string& certificateHandle);
  FB::Promise<std::string> getStoreCertificate(const std::string& certificateHandle,
                                               const FB::VariantMap& options);
  FB::Promise<FB::variant> getCertificateInfo(unsigned long deviceId, const std::string& certificateHandle,
                                              unsigned long informationType);
  FB::Promise<std::string> getCertLabel(unsigned long deviceId, const std::string& certificateHandle);
  // options matter only for the biometric attempts query, where they may carry "convolutionsId";
  // for every other information type they are ignored.
  FB::Promise<FB::variant> getDeviceInfo(unsigned long deviceId, unsigned long informationType,
                                         const boost::optional<FB::variant>& options);
  FB::Promise<std::string> getDeviceLabel(unsigned long deviceId);
  FB::Promise<std::string> getDeviceModel(unsigned long deviceId);
  FB::Promise<FB::variant> getDeviceType(unsigned long deviceId);
  FB::Promise<FB::variant> getJournal(unsigned long deviceId, const std::string& keyId,
                                      const FB::VariantMap& options);
  FB::Promise<std::string> getKeyByCertificate(unsigned long deviceId, const std::string& certificateHandle);
  FB::Promise<std::string> getKeyLabel(unsigned long deviceId, const std::string& keyId);
  FB::Promise<FB::variant> getKeyInfo(unsigned long deviceId, const std::string& keyId,
                                      unsigned long informationType);
  FB::Promise<std::string> getPublicKeyValue(unsigned long deviceId, const std::string& keyId,
                                             const FB::VariantMap& options);
  FB::Promise<FB::variant> getBinaryFileInfo(unsigned long deviceId, const std::string& fileName,
                                             unsigned long informationType);
  FB::Promise<std::string> importCertificate(unsigned long deviceId, const std::string& certificate,
                                             unsigned long certificateCategory);
  FB::Promise<void> login(unsigned long deviceId, const std::string& pin);
  FB::Promise<void> logout(unsigned long deviceId);
  FB::Promise<FB::VariantMap> parseCertificate(unsigned long deviceId, const std::string& certificateHandle);
  FB::Promise<FB::VariantMap> parseCertificateFromString(const std::string& certificate);
  FB::Promise<std::string> rawSign(unsigned long deviceId, const std::string& keyId, const std::string& data,
                                   const FB::VariantMap& options);
  FB::Promise<std::string> readBinaryFile(unsigned long deviceId, const std::string& fileName);
  FB::Promise<bool> removePin(unsigned long deviceId);
  FB::Promise<void> savePin(unsigned long deviceId);
  FB::Promise<void> setCertLabel(unsigned long deviceId, const std::string& certificateHandle,
                                 const std::string& label);
  FB::Promise<void> setKeyLabel(unsigned long deviceId, const std::string& keyId, const std::string& label);
  FB::Promise<std::string> sign(unsigned long deviceId, const std::string& certificateHandle,
                                const std::string& data, unsigned long dataFormat,
                                const FB::VariantMap& options);
  FB::Promise<void> unblockUserPin(unsigned long deviceId, const std::string& administratorPin);
  FB::Promise<bool> verify(unsigned long deviceId, const std::string& cms, const FB::VariantMap& options);
  FB::Promise<bool> verifyTsResponse(unsigned long deviceId, const std::string& timeStampResponse,
                                     const std::string& timeStampRequest, unsigned long one,
                                     const FB::VariantMap& options);
  FB::Promise<bool> isLoginBioRequired(unsigned long deviceId, const std::string& keyId);
  // Declared with a callback, but in the implementation this call and the two after it fail as not
  // supported when their work runs.
  FB::Promise<void> loginBio(unsigned long deviceId, const FB::VariantMap& options,
                             const FB::JSObjectPtr& callback);
  FB::Promise<void> logoutBio(unsigned long deviceId);
  FB::Promise<void> stopLoginBio();

  // Runs the work `producer` yields on a new thread; the result settles the promise.
  // `producer` runs before this returns, so it may borrow the script method's arguments.
  template <class T>
  FB::Promise<T> functionBody(const std::function<FB::Promise<std::function<T()>>()>& producer);

 private:
  // These helpers share functionBody's type parameter T, so a work returning void goes through the
  // same templates as one returning a value.
  template <class T>
  void callImplCallbackAsync(FB::Deferred<T> dfd, const std::function<T()>& work);
  template <class T>
  void callImplCallback(FB::Deferred<T> dfd, const std::function<T()>& work);
  template <class T>
  void resolveDfdByCallback(FB::Deferred<T> dfd, const std::function<T()>& work);
  std::shared_ptr<CryptoPlugin> lockPlugin();

  // Weak so this object never keeps the plugin alive; lockPlugin is the declared way back to a
  // strong reference.
  std::weak_ptr<CryptoPlugin> m_plugin;
  std::shared_ptr<BrowserConsole> m_console;
  // The work functions handed out by the implementation hold it only weakly, so work that runs
  // after it is gone fails with "The plugin is invalid".
  std::shared_ptr<CryptoPluginImpl> m_impl;
  std::shared_ptr<ErrorCodesApi> m_errorCodes;
  // Set when the token context could not be made: every call fails with it.
  std::exception_ptr m_contextFailure;
};
