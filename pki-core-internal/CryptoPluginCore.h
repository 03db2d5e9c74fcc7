#pragma once
// The operations behind the plug-in's script methods. Every object shares the one
// process context and its lock; each keeps the login state of its own page.

#include <openssl/x509_vfy.h>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Certificate.h"
#include "Pkcs11Device.h"
#include "TspOptions.h"

class CryptoBase;

// A parsed certificate as the script methods describe it.
struct CertFields {
  std::vector<std::map<std::string, std::string>> issuer;
  std::vector<std::map<std::string, std::string>> subject;
  std::string serialNumber;
  std::string validNotBefore;
  std::string validNotAfter;
  std::map<std::string, std::vector<std::string>> extensions;
  std::string text;
};

// "%Y-%m-%dT%H:%M:%SZ" of a UTC time point.
std::string PosixTimeToUTCString(const boost::posix_time::ptime& time);

// A token's hexadecimal serial text in decimal, at least ten digits; reading stops at
// the first character that is no hexadecimal digit, and beyond 64 bits it saturates.
std::string decimalSerialNumber(const std::string& serial);

// Hash codes of the script interface and their OpenSSL digests.
Pkcs11DeviceBase::HashAlgorithm hashTypeFromInt(int value);
int opensslHashAlgorithm(Pkcs11DeviceBase::HashAlgorithm algorithm);
// The digest only when the hash is allowed for keys of that type.
int opensslHashAlgorithmByKeyType(int keyNid, Pkcs11DeviceBase::HashAlgorithm algorithm);

using X509StorePtr = std::unique_ptr<X509_STORE, void (*)(X509_STORE*)>;

// The token's CA certificates, the caller's CA certificates and CRLs in a new store.
// Runs under its caller's lock.
X509StorePtr fillX509Store(const Pkcs11DeviceBase* device, const std::vector<std::string>& caCertificates,
                           const std::vector<std::string>& crls, bool verifyCertificate);

// Result type of each device-information selector.
template <Pkcs11DeviceBase::DeviceInfo Info>
struct DeviceInfoResult;
#define VQ_DEVICE_INFO_RESULT(info, result)         \
  template <>                                       \
  struct DeviceInfoResult<Pkcs11DeviceBase::info> { \
    using type = result;                            \
  };
VQ_DEVICE_INFO_RESULT(TOKEN_INFO_DEVICE_TYPE, Pkcs11DeviceBase::DeviceType)
VQ_DEVICE_INFO_RESULT(TOKEN_INFO_IS_LOGGED_IN, bool)
VQ_DEVICE_INFO_RESULT(TOKEN_INFO_LABEL, std::string)
VQ_DEVICE_INFO_RESULT(TOKEN_INFO_MODEL, std::string)
VQ_DEVICE_INFO_RESULT(TOKEN_INFO_SERIAL, std::string)
VQ_DEVICE_INFO_RESULT(TOKEN_INFO_READER, std::string)
VQ_DEVICE_INFO_RESULT(TOKEN_INFO_FORMATS, unsigned long)
VQ_DEVICE_INFO_RESULT(TOKEN_INFO_FEATURES, Pkcs11DeviceBase::Features)
VQ_DEVICE_INFO_RESULT(TOKEN_INFO_SPEED, unsigned long)
VQ_DEVICE_INFO_RESULT(TOKEN_INFO_SUPPORTED_MECHANISMS, Pkcs11DeviceBase::Mechanisms)
VQ_DEVICE_INFO_RESULT(TOKEN_INFO_PINS_INFO, Pkcs11DeviceBase::Pins)
VQ_DEVICE_INFO_RESULT(TOKEN_INFO_FKN_SUPPORTED, bool)
VQ_DEVICE_INFO_RESULT(TOKEN_INFO_FREE_MEMORY, unsigned long)
VQ_DEVICE_INFO_RESULT(TOKEN_INFO_VENDOR_MODEL_NAME, std::string)
VQ_DEVICE_INFO_RESULT(TOKEN_INFO_BIO_ATTEMPTS_INFO, Pkcs11DeviceBase::BioAttempts)
#undef VQ_DEVICE_INFO_RESULT

// Result type of each key-information selector.
template <PrivateKeyBase::KeyInfo Info>
struct KeyInfoResult;
template <>
struct KeyInfoResult<PrivateKeyBase::KEY_INFO_ALGORITHM> {
  using type = Pkcs11DeviceBase::PublicKeyAlgorithm;
};
template <>
struct KeyInfoResult<PrivateKeyBase::KEY_INFO_SPEC> {
  using type = Pkcs11DeviceBase::KeySpec;
};
template <>
struct KeyInfoResult<PrivateKeyBase::KEY_INFO_USAGE_PERIOD> {
  using type = PrivateKeyBase::KeyUsagePeriod;
};

// Arguments of createPkcs10: extension name -> (critical, items); identifier ->
// (critical, DER value); identifier -> DER values.
using Pkcs10Extensions = std::map<std::string, std::pair<bool, std::vector<std::string>>>;
using Pkcs10CustomExtensions = std::map<std::string, std::pair<bool, std::vector<unsigned char>>>;
using Pkcs10CustomAttributes = std::map<std::string, std::vector<std::vector<unsigned char>>>;

// The key-algorithm value of a token key; BadParamsException for kinds it has none for.
Pkcs11DeviceBase::PublicKeyAlgorithm getPublicKeyAlgorithmFromKey(
    const boost::shared_ptr<PrivateKeyBase>& key, const CryptoBase* crypto);

// A cipher number of the script interface; anything else throws BadParamsException.
Pkcs11DeviceBase::CipherAlgorithm cipherAlgFromInt(int value);

class CryptoPluginCore {
 public:
  // How a data text is read (and how an encoding is written).
  enum DataFormat : int {
    DATA_FORMAT_PLAIN = 0,
    DATA_FORMAT_BASE64 = 1,
    DATA_FORMAT_HASH = 2,
    DATA_FORMAT_PEM = 3
  };

  // A token's journal and the signature over its digest (both empty for an empty journal).
  struct JournalData {
    std::vector<unsigned char> journal;
    std::vector<unsigned char> signature;
  };

  explicit CryptoPluginCore(CryptoBase* crypto);
  CryptoPluginCore(const CryptoPluginCore&) = delete;
  CryptoPluginCore& operator=(const CryptoPluginCore&) = delete;

  // Devices. waitForDeviceEvent runs without the lock, on a monitor thread.
  std::pair<std::string, unsigned long> waitForDeviceEvent();
  std::vector<unsigned long> enumerateDevices();
  std::map<std::string, std::vector<unsigned long>> updateDevices();
  void checkBioSupport(unsigned long deviceId);
  unsigned long getSingleConvolutionsId(unsigned long deviceId);
  template <Pkcs11DeviceBase::DeviceInfo Info>
  typename DeviceInfoResult<Info>::type getDeviceInfo(unsigned long deviceId);
  // The fingerprint-attempts selector, which names a fingerprint set.
  template <Pkcs11DeviceBase::DeviceInfo Info>
  typename DeviceInfoResult<Info>::type getDeviceInfo(unsigned long deviceId, unsigned long convolutionsId);

  // Binary files.
  std::string createBinaryFile(unsigned long deviceId, const std::string& name,
                               const std::vector<unsigned char>& data, bool isPrivate);
  void deleteBinaryFile(unsigned long deviceId, const std::string& name);
  std::set<BinaryFileInfo> enumerateBinaryFiles(unsigned long deviceId);
  std::vector<unsigned char> readBinaryFile(unsigned long deviceId, const std::string& name);
  BinaryFileInfo getBinaryFileInfo(unsigned long deviceId, const std::string& name);

  // PINs and logins.
  void changePin(unsigned long deviceId, const std::string& oldPin, const std::string& newPin);
  void initPin(unsigned long deviceId, const std::string& adminPin, const std::string& newUserPin);
  void unblockUserPin(unsigned long deviceId, const std::string& adminPin);
  void login(unsigned long deviceId, const std::string& pin);
  void logout(unsigned long deviceId);
  void savePin(unsigned long deviceId);
  bool removePin(unsigned long deviceId);
  void formatToken(unsigned long deviceId, const std::map<std::string, std::string>& options);
  bool isLoginBioRequired(unsigned long deviceId, const std::string& objectId);

  // Certificates.
  std::string importCertificate(unsigned long deviceId, const std::string& certificate,
                                unsigned long category);
  std::vector<std::string> enumerateCertificates(unsigned long deviceId, unsigned long category);
  std::string getCertificate(unsigned long deviceId, const std::string& handle);
  template <CertificateBase::CertificateInfo Info>
  std::string getCertificateInfo(unsigned long deviceId, const std::string& handle);
  CertFields parseCertificate(unsigned long deviceId, const std::string& handle);
  CertFields parseCertificateFromString(const std::string& certificate);
  std::string getCertLabel(unsigned long deviceId, const std::string& handle);
  void setCertLabel(unsigned long deviceId, const std::string& handle, const std::string& label);
  void deleteCertificate(unsigned long deviceId, const std::string& handle);
  // The system stores; no lock, no token.
  std::vector<std::string> enumerateStoreCertificates(const std::map<std::string, int>& options);
  std::string getStoreCertificate(const std::string& handle, const std::map<std::string, int>& options);

  // Key pairs.
  std::vector<std::string> enumerateKeys(unsigned long deviceId, const std::string& marker);
  std::string generateKeyPair(unsigned long deviceId, const boost::optional<std::string>& paramSet,
                              const std::string& marker, const std::vector<unsigned char>& keyId,
                              Pkcs11DeviceBase::PublicKeyAlgorithm algorithm, int signatureSize,
                              const std::map<std::string, bool>& flags,
                              const PrivateKeyBase::KeyUsagePeriod& period,
                              const boost::optional<unsigned long>& convolutionsId);
  std::string getKeyLabel(unsigned long deviceId, const std::string& keyId);
  void setKeyLabel(unsigned long deviceId, const std::string& keyId, const std::string& label);
  template <PrivateKeyBase::KeyInfo Info>
  typename KeyInfoResult<Info>::type getKeyInfo(unsigned long deviceId, const std::string& keyId);
  void deleteKeyPair(unsigned long deviceId, const std::string& keyId);
  std::string getKeyByCertificate(unsigned long deviceId, const std::string& handle);
  std::string getPublicKeyValue(unsigned long deviceId, const std::string& keyId,
                                const std::map<std::string, bool>& options);

  // A PEM certificate request for a key on the token.
  std::string createPkcs10(unsigned long deviceId, const std::string& keyId,
                           const std::vector<std::map<std::string, std::string>>& subject,
                           const Pkcs10Extensions& extensions,
                           const boost::optional<std::pair<bool, std::string>>& subjectSignTool,
                           Pkcs11DeviceBase::HashAlgorithm hashAlgorithm,
                           const PrivateKeyBase::KeyUsagePeriod& period,
                           const Pkcs10CustomExtensions& customExtensions,
                           const Pkcs10CustomAttributes& customAttributes);

  // Time stamps. createTsRequest needs no device.
  std::string createTsRequest(const std::string& data, DataFormat format, unsigned long hashType,
                              const boost::optional<std::string>& policy, const TsExtensions& extensions,
                              const std::map<std::string, bool>& flags);
  bool verifyTsResponse(unsigned long deviceId, const std::string& response, const std::string& request,
                        const std::vector<std::string>& certificates, const std::vector<std::string>& ca,
                        const std::vector<std::string>& crls);

  // Signing.
  std::string sign(unsigned long deviceId, const std::string& handle,
                   const std::vector<std::string>& certificates, const std::string& data,
                   const std::string& cms, const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hash,
                   DataFormat inputFormat, DataFormat outputFormat,
                   const boost::optional<std::string>& eContentType,
                   const std::map<std::string, bool>& options, const boost::optional<TspOptions>& tspOptions);
  std::string authenticate(unsigned long deviceId, const std::string& handle, const std::string& challenge);
  std::string rawSign(unsigned long deviceId, const std::string& keyId, const std::string& data,
                      const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hash,
                      const std::map<std::string, bool>& options);
  // Runs under the caller's lock.
  std::vector<unsigned char> signHash(PrivateKeyBase* key, const std::vector<unsigned char>& hash,
                                      const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hashCode);
  JournalData journal(unsigned long deviceId, const std::string& keyId);

  // Verification: false only for a plain mismatch of a signature or content digest.
  bool verify(unsigned long deviceId, const std::string& cms, const std::string& data,
              const std::vector<std::string>& certificates, const std::vector<std::string>& ca,
              const std::vector<std::string>& crls, const std::map<std::string, bool>& options,
              const boost::optional<TspOptions>& tspOptions);

  // Encryption, decryption, key agreement and hashing.
  std::string cmsEncrypt(unsigned long deviceId, const std::string& handle,
                         const std::vector<std::string>& recipients, const std::string& data,
                         const boost::optional<Pkcs11DeviceBase::CipherAlgorithm>& cipher,
                         DataFormat outputFormat, const std::map<std::string, bool>& options);
  std::vector<unsigned char> cmsDecrypt(unsigned long deviceId, const std::string& keyId,
                                        const std::string& cms);
  std::string derive(unsigned long deviceId, const std::string& keyId, const std::string& publicKey,
                     std::string ukm);
  // Runs under the caller's lock.
  std::vector<unsigned char> derive(PrivateKeyBase* key, PubKey* peer, const std::vector<unsigned char>& ukm);
  std::string digest(unsigned long deviceId, unsigned long hashType, const std::string& data,
                     const std::map<std::string, bool>& options);

 private:
  // With the lock held: the device, brought to this page's login state.
  Pkcs11DeviceBase* deviceById(unsigned long deviceId);
  // With the lock held: the device, which must be logged in for this page.
  Pkcs11DeviceBase* loggedInDeviceById(unsigned long deviceId);
  // With the lock held: the device, which must not be logged in.
  Pkcs11DeviceBase* loggedOutDeviceById(unsigned long deviceId);
  // Runs under the caller's lock.
  CertFields parseCertificate(const boost::shared_ptr<CertificateBase>& certificate);

  CryptoBase* m_crypto;
  std::map<unsigned long, bool> m_loggedIn;
};
