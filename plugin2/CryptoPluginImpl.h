/*
 * Declares the object that carries out the plugin's script-facing operations on a CryptoPluginCore
 * it holds by value, built from a CryptoBase pointer and a shared console. Each `_wrapped` method
 * takes the script's arguments and returns a promise of a nullary function whose return type is
 * that method's result: a string, a list of strings, a variant map, a variant, a bool or nothing.
 * Apart from these, tokenMonitor stores a script callback and starts the monitor thread.
 * m_eventCallback, m_monitorThread and m_monitorStarted hold that monitor's state, and
 * m_generation holds the context generation recorded for the object.
 */
#pragma once
// The operations behind the script methods: one `_wrapped` function per promise method,
// each yielding the work a worker thread runs later.

#include <boost/optional.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CryptoPluginCore.h"
#include "FB/BrowserHost.h"

// Only a forward declaration is needed, since this header holds the console solely through
// std::shared_ptr; code that calls into it needs the full definition.
class BrowserConsole;
// Only a pointer to it is passed to the constructor, so an incomplete type is enough here.
class CryptoBase;

// Because of the enable_shared_from_this base, shared_from_this works only while some
// std::shared_ptr already owns the object. Calling it from the constructor, or on an instance not
// owned that way, throws std::bad_weak_ptr.
class CryptoPluginImpl : public std::enable_shared_from_this<CryptoPluginImpl> {
 public:
  // The console is shared through std::shared_ptr, so it stays alive while this object holds it.
  // The signature gives no ownership of the CryptoBase pointer to this object.
  CryptoPluginImpl(CryptoBase* crypto, std::shared_ptr<BrowserConsole> console);
  // Copying is also impossible implicitly, since the std::thread and std::mutex members cannot be
  // copied. Because copy is declared, no implicit move constructor or move assignment is generated
  // either.
  CryptoPluginImpl(const CryptoPluginImpl&) = delete;
  CryptoPluginImpl& operator=(const CryptoPluginImpl&) = delete;
  // If m_monitorThread is still joinable when its member destructor runs, std::terminate is
  // called, so it has to be joined or detached by then.
  ~CryptoPluginImpl();

  // Stores the page's device-event callback (an empty one too); the first call starts
  // the monitor thread that reports device events to the callback stored last.
  void tokenMonitor(const FB::JSObjectPtr& callback);

  // All arguments arrive by const reference, while the returned function runs after this call has
  // returned. The function therefore has to own copies of any values it uses, not references to
  // these arguments.
  FB::Promise<std::function<std::string()>> authenticate_wrapped(unsigned long deviceId,
                                                                 const std::string& certificateHandle,
                                                                 const std::string& challenge);
  // boost::optional lets each PIN be absent, which stays distinct from a present but empty string.
  FB::Promise<std::function<void()>> changePin_wrapped(unsigned long deviceId,
                                                       const boost::optional<std::string>& oldPin,
                                                       const boost::optional<std::string>& newPin,
                                                       const FB::VariantMap& options);
  // Names the key by keyId, whereas cmsEncrypt, sign and authenticate name a certificate by
  // certificateHandle.
  FB::Promise<std::function<std::string()>> cmsDecrypt_wrapped(unsigned long deviceId,
                                                               const std::string& keyId,
                                                               const std::string& cms,
                                                               const FB::VariantMap& options);
  // recipientCertificates is a loose FB::variant rather than a typed string or list, so its shape
  // is checked only by the code that consumes it.
  FB::Promise<std::function<std::string()>> cmsEncrypt_wrapped(unsigned long deviceId,
                                                               const std::string& certificateHandle,
                                                               const FB::variant& recipientCertificates,
                                                               const std::string& data,
                                                               const FB::VariantMap& options);
  FB::Promise<std::function<std::string()>> createBinaryFile_wrapped(unsigned long deviceId,
                                                                     const std::string& fileName,
                                                                     const std::string& base64Data,
                                                                     bool isPrivate);
  // subject is an ordered list and extensions a map. options is a bare FB::variant here, not the
  // FB::VariantMap most methods take.
  FB::Promise<std::function<std::string()>> createPkcs10_wrapped(unsigned long deviceId,
                                                                 const std::string& keyId,
                                                                 const FB::VariantList& subject,
                                                                 const FB::VariantMap& extensions,
                                                                 const FB::variant& options);
  // One of the few operations with no deviceId, so the signature does not tie it to a token.
  FB::Promise<std::function<std::string()>> createTsRequest_wrapped(const std::string& data,
                                                                    unsigned long dataFormat,
                                                                    unsigned long hashType,
                                                                    const FB::VariantMap& options);
  FB::Promise<std::function<void()>> deleteBinaryFile_wrapped(unsigned long deviceId,
                                                              const std::string& fileName);
  FB::Promise<std::function<void()>> deleteCertificate_wrapped(unsigned long deviceId,
                                                               const std::string& certificateHandle);
  FB::Promise<std::function<void()>> deleteKeyPair_wrapped(unsigned long deviceId, const std::string& keyId);
  FB::Promise<std::function<std::string()>> derive_wrapped(unsigned long deviceId, const std::string& keyId,
                                                           const std::string& peerPublicKeyValue,
                                                           const FB::VariantMap& options);
  // Unlike createTsRequest, this hashing call is bound to a device through deviceId.
  FB::Promise<std::function<std::string()>> digest_wrapped(unsigned long deviceId, unsigned long hashType,
                                                           const std::string& data,
                                                           const FB::VariantMap& options);
  // The result is a list of strings, the same shape as enumerateCertificates,
  // enumerateStoreCertificates and enumerateKeys.
  FB::Promise<std::function<std::vector<std::string>()>> enumerateBinaryFiles_wrapped(unsigned long deviceId);
  FB::Promise<std::function<std::vector<std::string>()>> enumerateCertificates_wrapped(
      unsigned long deviceId, unsigned long certificateCategory);
  FB::Promise<std::function<std::vector<std::string>()>> enumerateStoreCertificates_wrapped(
      const FB::VariantMap& options);
  // Unlike the other enumerate methods, the result is an FB::variant rather than a string list,
  // and options may be left out entirely.
  FB::Promise<std::function<FB::variant()>> enumerateDevices_wrapped(
      const boost::optional<FB::variant>& options);
  FB::Promise<std::function<std::vector<std::string>()>> enumerateKeys_wrapped(unsigned long deviceId,
                                                                               const std::string& marker);
  FB::Promise<std::function<void()>> formatToken_wrapped(unsigned long deviceId,
                                                         const FB::VariantMap& options);
  // keyParameterSet may be absent while marker is always passed. The result is a single string.
  FB::Promise<std::function<std::string()>> generateKeyPair_wrapped(
      unsigned long deviceId, const boost::optional<std::string>& keyParameterSet, const std::string& marker,
      const FB::VariantMap& options);
  FB::Promise<std::function<std::string()>> getCertificate_wrapped(unsigned long deviceId,
                                                                   const std::string& certificateHandle);
  FB::Promise<std::function<std::string()>> getStoreCertificate_wrapped(const std::string& certificateHandle,
                                                                        const FB::VariantMap& options);
  FB::Promise<std::function<FB::variant()>> getCertificateInfo_wrapped(unsigned long deviceId,
                                                                       const std::string& certificateHandle,
                                                                       unsigned long informationType);
  FB::Promise<std::function<std::string()>> getCertLabel_wrapped(unsigned long deviceId,
                                                                 const std::string& certificateHandle);
  // options is optional here, unlike getKeyInfo and getCertificateInfo, which take no options at
  // all.
  FB::Promise<std::function<FB::variant()>> getDeviceInfo_wrapped(
      unsigned long deviceId, unsigned long informationType, const boost::optional<FB::variant>& options);
  FB::Promise<std::function<std::string()>> getDeviceLabel_wrapped(unsigned long deviceId);
  FB::Promise<std::function<std::string()>> getDeviceModel_wrapped(unsigned long deviceId);
  FB::Promise<std::function<FB::variant()>> getDeviceType_wrapped(unsigned long deviceId);
  FB::Promise<std::function<FB::variant()>> getJournal_wrapped(unsigned long deviceId,
                                                               const std::string& keyId,
                                                               const FB::VariantMap& options);
  FB::Promise<std::function<std::string()>> getKeyByCertificate_wrapped(unsigned long deviceId,
                                                                        const std::string& certificateHandle);
  FB::Promise<std::function<std::string()>> getKeyLabel_wrapped(unsigned long deviceId,
                                                                const std::string& keyId);
  FB::Promise<std::function<FB::variant()>> getKeyInfo_wrapped(unsigned long deviceId,
                                                               const std::string& keyId,
                                                               unsigned long informationType);
  FB::Promise<std::function<std::string()>> getPublicKeyValue_wrapped(unsigned long deviceId,
                                                                      const std::string& keyId,
                                                                      const FB::VariantMap& options);
  FB::Promise<std::function<FB::variant()>> getBinaryFileInfo_wrapped(unsigned long deviceId,
                                                                      const std::string& fileName,
                                                                      unsigned long informationType);
  FB::Promise<std::function<std::string()>> importCertificate_wrapped(unsigned long deviceId,
                                                                      const std::string& certificate,
                                                                      unsigned long certificateCategory);
  FB::Promise<std::function<void()>> login_wrapped(unsigned long deviceId, const std::string& pin);
  FB::Promise<std::function<void()>> logout_wrapped(unsigned long deviceId);
  FB::Promise<std::function<FB::VariantMap()>> parseCertificate_wrapped(unsigned long deviceId,
                                                                        const std::string& certificateHandle);
  FB::Promise<std::function<FB::VariantMap()>> parseCertificateFromString_wrapped(
      const std::string& certificate);
  FB::Promise<std::function<std::string()>> rawSign_wrapped(unsigned long deviceId, const std::string& keyId,
                                                            const std::string& data,
                                                            const FB::VariantMap& options);
  FB::Promise<std::function<std::string()>> readBinaryFile_wrapped(unsigned long deviceId,
                                                                   const std::string& fileName);
  // Unlike savePin, which returns nothing, this reports a bool.
  FB::Promise<std::function<bool()>> removePin_wrapped(unsigned long deviceId);
  FB::Promise<std::function<void()>> savePin_wrapped(unsigned long deviceId);
  FB::Promise<std::function<void()>> setCertLabel_wrapped(unsigned long deviceId,
                                                          const std::string& certificateHandle,
                                                          const std::string& label);
  FB::Promise<std::function<void()>> setKeyLabel_wrapped(unsigned long deviceId, const std::string& keyId,
                                                         const std::string& label);
  FB::Promise<std::function<std::string()>> sign_wrapped(unsigned long deviceId,
                                                         const std::string& certificateHandle,
                                                         const std::string& data, unsigned long dataFormat,
                                                         const FB::VariantMap& options);
  FB::Promise<std::function<void()>> unblockUserPin_wrapped(unsigned long deviceId,
                                                            const std::string& administratorPin);
  FB::Promise<std::function<bool()>> verify_wrapped(unsigned long deviceId, const std::string& cms,
                                                    const FB::VariantMap& options);
  FB::Promise<std::function<bool()>> verifyTsResponse_wrapped(unsigned long deviceId,
                                                              const std::string& timeStampResponse,
                                                              const std::string& timeStampRequest,
                                                              unsigned long dataFormat,
                                                              const FB::VariantMap& options);
  // Returns a bool per key, so callers can test the key before choosing between login and
  // loginBio.
  FB::Promise<std::function<bool()>> isLoginBioRequired_wrapped(unsigned long deviceId,
                                                                const std::string& keyId);
  // Takes its own callback argument, separate from the device-event callback that tokenMonitor
  // stores in m_eventCallback.
  FB::Promise<std::function<void()>> loginBio_wrapped(unsigned long deviceId, const FB::VariantMap& options,
                                                      const FB::JSObjectPtr& callback);
  FB::Promise<std::function<void()>> logoutBio_wrapped(unsigned long deviceId);
  // Takes no arguments at all, so it is not scoped to a device by its signature.
  FB::Promise<std::function<void()>> stopLoginBio_wrapped();

 private:
  // A work function: `body` runs on the worker with the live object.
  template <class T, class F>
  std::function<T()> work(F body);
  // A work function, resolved at once.
  template <class T, class F>
  FB::Promise<std::function<T()>> simple(F body);

  // Reports the events of the context of `generation` until that context closes.
  void workerLoop(unsigned generation);
  // Being const does not stop it from calling non-const members through m_console, because
  // constness does not reach the object a shared_ptr points to.
  void warn(const char* text) const;

  // selector is std::uint32_t, narrower than unsigned long on platforms where unsigned long is 64
  // bits. An unsigned long passed to it is reduced modulo 2^32, so 4294967297 becomes 1.
  FB::variant getDeviceInfo(unsigned long deviceId, std::uint32_t selector, unsigned long convolutionsId);
  // Takes the same arguments as getKeyInfo_wrapped but returns the variant directly instead of a
  // promise, so it can be called from inside a work function.
  FB::variant getKeyInfo(unsigned long deviceId, const std::string& keyId, unsigned long informationType);
  // Static, so it reads only the given CertFields and no object state. Its FB::VariantMap return
  // type matches the results of parseCertificate and parseCertificateFromString.
  static FB::VariantMap fillCertFields(const CertFields& fields);

  // Declared first, so it is constructed before every other member and destroyed after all of
  // them, including m_monitorThread and m_console.
  CryptoPluginCore m_core;
  std::shared_ptr<BrowserConsole> m_console;
  // tokenMonitor writes it on the caller's thread, and the monitor thread reads it to report
  // events. Without synchronisation the two sides race on it.
  FB::JSObjectPtr m_eventCallback;
  // Default-constructed, so it is not joinable until tokenMonitor starts it. It is destroyed
  // before m_core but after m_callbackMutex, m_monitorStarted and m_generation.
  std::thread m_monitorThread;
  std::mutex m_callbackMutex;
  // Starts false. The first-call-only rule in tokenMonitor needs an atomic test-and-set here, so
  // that two concurrent first calls cannot both start a thread.
  std::atomic<bool> m_monitorStarted{false};
  // The generation of the context this object was made with: its monitor waits on that
  // one only, never on a context made after it.
  unsigned m_generation;
};
