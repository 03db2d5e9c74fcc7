#include "CryptoPluginImpl.h"

#include <stdexcept>

#include "BrowserConsole.h"

CryptoPluginImpl::CryptoPluginImpl(CryptoBase* crypto, std::shared_ptr<BrowserConsole> console)
    : m_crypto(crypto), m_console(std::move(console)) {}

void CryptoPluginImpl::tokenMonitor(const FB::JSObjectPtr& callback) {
  std::lock_guard<std::mutex> lock(m_callbackMutex);
  m_eventCallback = callback;
}

template <class T>
FB::Promise<std::function<T()>> CryptoPluginImpl::notImplemented(const char* method) {
  FB::Deferred<std::function<T()>> dfd;
  std::weak_ptr<CryptoPluginImpl> weak = weak_from_this();
  std::string name = method;
  dfd.resolve(std::function<T()>([weak, name]() -> T {
    if (!weak.lock()) throw std::runtime_error("The plugin is invalid");
    throw std::logic_error(name + ": not implemented yet");
  }));
  return dfd.promise();
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::authenticate_wrapped(
    unsigned long /*deviceId*/, const std::string& /*certificateHandle*/, const std::string& /*challenge*/) {
  return notImplemented<std::string>("authenticate");
}

FB::Promise<std::function<void()>> CryptoPluginImpl::changePin_wrapped(
    unsigned long /*deviceId*/, const boost::optional<std::string>& /*oldPin*/,
    const boost::optional<std::string>& /*newPin*/, const FB::VariantMap& /*options*/) {
  return notImplemented<void>("changePin");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::cmsDecrypt_wrapped(
    unsigned long /*deviceId*/, const std::string& /*keyId*/, const std::string& /*cms*/,
    const FB::VariantMap& /*options*/) {
  return notImplemented<std::string>("cmsDecrypt");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::cmsEncrypt_wrapped(
    unsigned long /*deviceId*/, const std::string& /*certificateHandle*/,
    const FB::variant& /*recipientCertificates*/, const std::string& /*data*/,
    const FB::VariantMap& /*options*/) {
  return notImplemented<std::string>("cmsEncrypt");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::createBinaryFile_wrapped(
    unsigned long /*deviceId*/, const std::string& /*fileName*/, const std::string& /*base64Data*/,
    bool /*isPrivate*/) {
  return notImplemented<std::string>("createBinaryFile");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::createPkcs10_wrapped(
    unsigned long /*deviceId*/, const std::string& /*keyId*/, const FB::VariantList& /*subject*/,
    const FB::VariantMap& /*extensions*/, const FB::variant& /*options*/) {
  return notImplemented<std::string>("createPkcs10");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::createTsRequest_wrapped(
    const std::string& /*data*/, unsigned long /*dataFormat*/, unsigned long /*hashType*/,
    const FB::VariantMap& /*options*/) {
  return notImplemented<std::string>("createTsRequest");
}

FB::Promise<std::function<void()>> CryptoPluginImpl::deleteBinaryFile_wrapped(
    unsigned long /*deviceId*/, const std::string& /*fileName*/) {
  return notImplemented<void>("deleteBinaryFile");
}

FB::Promise<std::function<void()>> CryptoPluginImpl::deleteCertificate_wrapped(
    unsigned long /*deviceId*/, const std::string& /*certificateHandle*/) {
  return notImplemented<void>("deleteCertificate");
}

FB::Promise<std::function<void()>> CryptoPluginImpl::deleteKeyPair_wrapped(unsigned long /*deviceId*/,
                                                                           const std::string& /*keyId*/) {
  return notImplemented<void>("deleteKeyPair");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::derive_wrapped(
    unsigned long /*deviceId*/, const std::string& /*keyId*/, const std::string& /*peerPublicKeyValue*/,
    const FB::VariantMap& /*options*/) {
  return notImplemented<std::string>("derive");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::digest_wrapped(
    unsigned long /*deviceId*/, unsigned long /*hashType*/, const std::string& /*data*/,
    const FB::VariantMap& /*options*/) {
  return notImplemented<std::string>("digest");
}

FB::Promise<std::function<std::vector<std::string>()>> CryptoPluginImpl::enumerateBinaryFiles_wrapped(
    unsigned long /*deviceId*/) {
  return notImplemented<std::vector<std::string>>("enumerateBinaryFiles");
}

FB::Promise<std::function<std::vector<std::string>()>> CryptoPluginImpl::enumerateCertificates_wrapped(
    unsigned long /*deviceId*/, unsigned long /*certificateCategory*/) {
  return notImplemented<std::vector<std::string>>("enumerateCertificates");
}

FB::Promise<std::function<std::vector<std::string>()>> CryptoPluginImpl::enumerateStoreCertificates_wrapped(
    const FB::VariantMap& /*options*/) {
  return notImplemented<std::vector<std::string>>("enumerateStoreCertificates");
}

FB::Promise<std::function<FB::variant()>> CryptoPluginImpl::enumerateDevices_wrapped(
    const boost::optional<FB::variant>& /*options*/) {
  return notImplemented<FB::variant>("enumerateDevices");
}

FB::Promise<std::function<std::vector<std::string>()>> CryptoPluginImpl::enumerateKeys_wrapped(
    unsigned long /*deviceId*/, const std::string& /*marker*/) {
  return notImplemented<std::vector<std::string>>("enumerateKeys");
}

FB::Promise<std::function<void()>> CryptoPluginImpl::formatToken_wrapped(unsigned long /*deviceId*/,
                                                                         const FB::VariantMap& /*options*/) {
  return notImplemented<void>("formatToken");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::generateKeyPair_wrapped(
    unsigned long /*deviceId*/, const boost::optional<std::string>& /*keyParameterSet*/,
    const std::string& /*marker*/, const FB::VariantMap& /*options*/) {
  return notImplemented<std::string>("generateKeyPair");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::getCertificate_wrapped(
    unsigned long /*deviceId*/, const std::string& /*certificateHandle*/) {
  return notImplemented<std::string>("getCertificate");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::getStoreCertificate_wrapped(
    const std::string& /*certificateHandle*/, const FB::VariantMap& /*options*/) {
  return notImplemented<std::string>("getStoreCertificate");
}

FB::Promise<std::function<FB::variant()>> CryptoPluginImpl::getCertificateInfo_wrapped(
    unsigned long /*deviceId*/, const std::string& /*certificateHandle*/, unsigned long /*informationType*/) {
  return notImplemented<FB::variant>("getCertificateInfo");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::getCertLabel_wrapped(
    unsigned long /*deviceId*/, const std::string& /*certificateHandle*/) {
  return notImplemented<std::string>("getCertLabel");
}

FB::Promise<std::function<FB::variant()>> CryptoPluginImpl::getDeviceInfo_wrapped(
    unsigned long /*deviceId*/, unsigned long /*informationType*/,
    const boost::optional<FB::variant>& /*options*/) {
  return notImplemented<FB::variant>("getDeviceInfo");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::getDeviceLabel_wrapped(
    unsigned long /*deviceId*/) {
  return notImplemented<std::string>("getDeviceLabel");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::getDeviceModel_wrapped(
    unsigned long /*deviceId*/) {
  return notImplemented<std::string>("getDeviceModel");
}

FB::Promise<std::function<FB::variant()>> CryptoPluginImpl::getDeviceType_wrapped(
    unsigned long /*deviceId*/) {
  return notImplemented<FB::variant>("getDeviceType");
}

FB::Promise<std::function<FB::variant()>> CryptoPluginImpl::getJournal_wrapped(
    unsigned long /*deviceId*/, const std::string& /*keyId*/, const FB::VariantMap& /*options*/) {
  return notImplemented<FB::variant>("getJournal");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::getKeyByCertificate_wrapped(
    unsigned long /*deviceId*/, const std::string& /*certificateHandle*/) {
  return notImplemented<std::string>("getKeyByCertificate");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::getKeyLabel_wrapped(
    unsigned long /*deviceId*/, const std::string& /*keyId*/) {
  return notImplemented<std::string>("getKeyLabel");
}

FB::Promise<std::function<FB::variant()>> CryptoPluginImpl::getKeyInfo_wrapped(
    unsigned long /*deviceId*/, const std::string& /*keyId*/, unsigned long /*informationType*/) {
  return notImplemented<FB::variant>("getKeyInfo");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::getPublicKeyValue_wrapped(
    unsigned long /*deviceId*/, const std::string& /*keyId*/, const FB::VariantMap& /*options*/) {
  return notImplemented<std::string>("getPublicKeyValue");
}

FB::Promise<std::function<FB::variant()>> CryptoPluginImpl::getBinaryFileInfo_wrapped(
    unsigned long /*deviceId*/, const std::string& /*fileName*/, unsigned long /*informationType*/) {
  return notImplemented<FB::variant>("getBinaryFileInfo");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::importCertificate_wrapped(
    unsigned long /*deviceId*/, const std::string& /*certificate*/, unsigned long /*certificateCategory*/) {
  return notImplemented<std::string>("importCertificate");
}

FB::Promise<std::function<void()>> CryptoPluginImpl::login_wrapped(unsigned long /*deviceId*/,
                                                                   const std::string& /*pin*/) {
  return notImplemented<void>("login");
}

FB::Promise<std::function<void()>> CryptoPluginImpl::logout_wrapped(unsigned long /*deviceId*/) {
  return notImplemented<void>("logout");
}

FB::Promise<std::function<FB::VariantMap()>> CryptoPluginImpl::parseCertificate_wrapped(
    unsigned long /*deviceId*/, const std::string& /*certificateHandle*/) {
  return notImplemented<FB::VariantMap>("parseCertificate");
}

FB::Promise<std::function<FB::VariantMap()>> CryptoPluginImpl::parseCertificateFromString_wrapped(
    const std::string& /*certificate*/) {
  return notImplemented<FB::VariantMap>("parseCertificateFromString");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::rawSign_wrapped(
    unsigned long /*deviceId*/, const std::string& /*keyId*/, const std::string& /*data*/,
    const FB::VariantMap& /*options*/) {
  return notImplemented<std::string>("rawSign");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::readBinaryFile_wrapped(
    unsigned long /*deviceId*/, const std::string& /*fileName*/) {
  return notImplemented<std::string>("readBinaryFile");
}

FB::Promise<std::function<bool()>> CryptoPluginImpl::removePin_wrapped(unsigned long /*deviceId*/) {
  return notImplemented<bool>("removePin");
}

FB::Promise<std::function<void()>> CryptoPluginImpl::savePin_wrapped(unsigned long /*deviceId*/) {
  return notImplemented<void>("savePin");
}

FB::Promise<std::function<void()>> CryptoPluginImpl::setCertLabel_wrapped(
    unsigned long /*deviceId*/, const std::string& /*certificateHandle*/, const std::string& /*label*/) {
  return notImplemented<void>("setCertLabel");
}

FB::Promise<std::function<void()>> CryptoPluginImpl::setKeyLabel_wrapped(unsigned long /*deviceId*/,
                                                                         const std::string& /*keyId*/,
                                                                         const std::string& /*label*/) {
  return notImplemented<void>("setKeyLabel");
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::sign_wrapped(
    unsigned long /*deviceId*/, const std::string& /*certificateHandle*/, const std::string& /*data*/,
    unsigned long /*dataFormat*/, const FB::VariantMap& /*options*/) {
  return notImplemented<std::string>("sign");
}

FB::Promise<std::function<void()>> CryptoPluginImpl::unblockUserPin_wrapped(
    unsigned long /*deviceId*/, const std::string& /*administratorPin*/) {
  return notImplemented<void>("unblockUserPin");
}

FB::Promise<std::function<bool()>> CryptoPluginImpl::verify_wrapped(unsigned long /*deviceId*/,
                                                                    const std::string& /*cms*/,
                                                                    const FB::VariantMap& /*options*/) {
  return notImplemented<bool>("verify");
}

FB::Promise<std::function<bool()>> CryptoPluginImpl::verifyTsResponse_wrapped(
    unsigned long /*deviceId*/, const std::string& /*timeStampResponse*/,
    const std::string& /*timeStampRequest*/, unsigned long /*one*/, const FB::VariantMap& /*options*/) {
  return notImplemented<bool>("verifyTsResponse");
}

FB::Promise<std::function<bool()>> CryptoPluginImpl::isLoginBioRequired_wrapped(
    unsigned long /*deviceId*/, const std::string& /*keyId*/) {
  return notImplemented<bool>("isLoginBioRequired");
}

FB::Promise<std::function<void()>> CryptoPluginImpl::loginBio_wrapped(unsigned long /*deviceId*/,
                                                                      const FB::VariantMap& /*options*/,
                                                                      const FB::JSObjectPtr& /*callback*/) {
  return notImplemented<void>("loginBio");
}

FB::Promise<std::function<void()>> CryptoPluginImpl::logoutBio_wrapped(unsigned long /*deviceId*/) {
  return notImplemented<void>("logoutBio");
}

FB::Promise<std::function<void()>> CryptoPluginImpl::stopLoginBio_wrapped() {
  return notImplemented<void>("stopLoginBio");
}
