#pragma once
// One connected token: one PKCS#11 slot with its read-write session, identity, login,
// PINs, hardware information and every token operation of the plug-in.

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "PrivateKey.h"
#include "Util.h"
#include "vqpkcs11/vendor.h"

class Certificate;
class CryptoBase;

struct BinaryFileInfo {
  std::string name;
  bool isPrivate = false;
  bool operator<(const BinaryFileInfo& other) const { return name < other.name; }
};

class Pkcs11DeviceBase : private boost::noncopyable {
 public:
  enum HashAlgorithm {
    HASH_TYPE_GOST3411_94 = 1,
    HASH_TYPE_GOST3411_12_256 = 2,
    HASH_TYPE_GOST3411_12_512 = 4,
    HASH_TYPE_MD5 = 8,
    HASH_TYPE_SHA1 = 16,
    HASH_TYPE_SHA256 = 32,
    HASH_TYPE_SHA384 = 48,
    HASH_TYPE_SHA512 = 64,
  };
  enum CipherAlgorithm {
    CIPHER_ALGORITHM_AES128 = 4,
    CIPHER_ALGORITHM_AES192 = 8,
    CIPHER_ALGORITHM_AES256 = 16,
    CIPHER_ALGORITHM_GOST28147 = 32,
    CIPHER_ALGORITHM_MAGMA_CTR_ACPKM = 64,
    CIPHER_ALGORITHM_MAGMA_CTR_ACPKM_OMAC = 128,
    CIPHER_ALGORITHM_KUZNECHIK_CTR_ACPKM = 256,
    CIPHER_ALGORITHM_KUZNECHIK_CTR_ACPKM_OMAC = 512,
  };
  enum PublicKeyAlgorithm {
    PUBLIC_KEY_ALGORITHM_GOST3410_2001 = 1,
    PUBLIC_KEY_ALGORITHM_GOST3410_2012_256 = 2,
    PUBLIC_KEY_ALGORITHM_GOST3410_2012_512 = 4,
    PUBLIC_KEY_ALGORITHM_RSA = 8,
    PUBLIC_KEY_ALGORITHM_ECDSA = 16,
    PUBLIC_KEY_ALGORITHM_RSA_512 = 256,
    PUBLIC_KEY_ALGORITHM_RSA_768 = 512,
    PUBLIC_KEY_ALGORITHM_RSA_1024 = 1024,
    PUBLIC_KEY_ALGORITHM_RSA_1280 = 2048,
    PUBLIC_KEY_ALGORITHM_RSA_1536 = 4096,
    PUBLIC_KEY_ALGORITHM_RSA_1792 = 8192,
    PUBLIC_KEY_ALGORITHM_RSA_2048 = 16384,
    PUBLIC_KEY_ALGORITHM_RSA_4096 = 32768,
  };
  enum KeySpec { KEY_SPEC_SIGN = 0, KEY_SPEC_SIGN_AND_EXCHANGE = 1 };
  enum DeviceType {
    TOKEN_TYPE_UNKNOWN = 0,
    TOKEN_TYPE_VELKOR_SIGMA = 1,
    TOKEN_TYPE_VELKOR_NET = 2,
    TOKEN_TYPE_VELKOR_KEYPAD_2 = 3,
    TOKEN_TYPE_VELKOR_SIGMA_SC = 4,
  };
  enum DeviceInfo {
    TOKEN_INFO_DEVICE_TYPE = 0,
    TOKEN_INFO_IS_LOGGED_IN = 1,
    TOKEN_INFO_IS_PIN_CACHED = 2,
    TOKEN_INFO_LABEL = 3,
    TOKEN_INFO_MODEL = 4,
    TOKEN_INFO_SERIAL = 5,
    TOKEN_INFO_READER = 6,
    TOKEN_INFO_FORMATS = 7,
    TOKEN_INFO_FEATURES = 8,
    TOKEN_INFO_SPEED = 9,
    TOKEN_INFO_ALGORITHMS = 10,
    TOKEN_INFO_SUPPORTED_MECHANISMS = 11,
    TOKEN_INFO_PIN_RETRIES_LEFT = 12,
    TOKEN_INFO_PINS_INFO = 13,
    TOKEN_INFO_FKN_SUPPORTED = 14,
    TOKEN_INFO_FREE_MEMORY = 15,
    TOKEN_INFO_VENDOR_MODEL_NAME = 16,
    TOKEN_INFO_BIO_ATTEMPTS_INFO = 17,
  };
  enum EnumDevicesMode {
    ENUMERATE_DEVICES_UNDEFINED = 0,
    ENUMERATE_DEVICES_LIST = 1,
    ENUMERATE_DEVICES_EVENTS = 2,
  };

  struct Mechanisms {
    std::uint64_t cipherSoftware = 0;
    std::uint64_t cipherHardware = 0;
    std::uint64_t hashSoftware = 0;
    std::uint64_t hashHardware = 0;
    std::uint64_t signSoftware = 0;
    std::uint64_t signHardware = 0;
    std::uint64_t keyExchangeSoftware = 0;
    std::uint64_t keyExchangeHardware = 0;
  };
  struct Features {
    bool journal = false;
    bool sm = false;
    bool flashDrive = false;
    bool rtc = false;
    bool confirmation = false;
    bool externalAuth = false;
    bool customPin = false;
    std::uint64_t interfaces = 0;
    std::uint64_t bio = 0;
    std::uint64_t smType = 0;
    bool vendorModelName = false;
  };
  struct Pins {
    bool isPinCached = false;
    bool isPinDefault = false;
    bool isAdminPinDefault = false;
    bool canUserChangeUserPin = false;
    bool canAdminChangeUserPin = false;
    std::uint64_t retriesLeft = 0;
  };
  struct BioAttempts {
    std::uint64_t attemptsLeft = 0;
    std::uint64_t attemptsMax = 0;
  };

  static const std::uint32_t hashArray[8];
  static const std::uint32_t publicKeyArray[12];
  static const std::uint32_t cipherArray[8];
  static const std::uint64_t keyExchangeArray[4];
  static const std::uint32_t interfaceArray[7];

  virtual ~Pkcs11DeviceBase() = default;
  virtual std::unique_ptr<PubKey> importPubKey(int keyNid, int paramsetNid,
                                               std::vector<unsigned char>&& value) = 0;
  virtual boost::shared_ptr<Certificate> certificate(const std::string& handle) const = 0;
  virtual void changePin(const std::string& oldPin, const std::string& newPin) = 0;
  virtual std::string createBinaryFile(const std::string& name, const std::vector<unsigned char>& data,
                                       bool isPrivate) = 0;
  virtual void deleteBinaryFile(const std::string& name) = 0;
  virtual void deleteCertificate(const std::string& handle) = 0;
  virtual void deleteKeyPair(const std::string& keyId) = 0;
  virtual std::vector<unsigned char> digest(const void* data, unsigned long size, HashAlgorithm algorithm,
                                            bool onToken) = 0;
  virtual std::set<BinaryFileInfo> enumerateBinaryFiles() const = 0;
  virtual std::vector<std::string> enumerateCertificates(unsigned long category) const = 0;
  virtual std::vector<std::string> enumerateKeys(const std::string& marker) = 0;
  virtual std::string generateKeyPair(const boost::optional<std::string>& paramSet, const std::string& marker,
                                      const std::vector<unsigned char>& keyId, PublicKeyAlgorithm algorithm,
                                      int signatureSize, const std::map<std::string, bool>& flags,
                                      const PrivateKeyBase::KeyUsagePeriod& period,
                                      const boost::optional<unsigned long>& convolutionsId) = 0;
  virtual std::string getPin() const = 0;
  virtual std::vector<unsigned char> getRandom(unsigned long size) = 0;
  virtual std::string importCertificate(Certificate& certificate) = 0;
  virtual void initPin(const std::string& soPin, const std::string& userPin) = 0;
  virtual bool isLoggedIn() const = 0;
  virtual boost::shared_ptr<PrivateKeyBase> key(const std::string& keyId) = 0;
  virtual boost::shared_ptr<PrivateKeyBase> key(boost::shared_ptr<Certificate> certificate) = 0;
  virtual boost::shared_ptr<PrivateKeyBase> keyByObjectId(const std::string& id) = 0;
  virtual std::string label() const = 0;
  virtual void login(const std::string& pin) = 0;
  virtual void logout() = 0;
  virtual std::string model() const = 0;
  virtual std::string vendorModelName() const = 0;
  virtual void checkBioSupport() const = 0;
  virtual std::uint64_t getSingleConvolutionsId() const = 0;
  virtual unsigned long getAuthenticationFactor(std::optional<unsigned long> convolutionsId) const = 0;
  virtual std::string reader() const = 0;
  virtual std::vector<unsigned char> readBinaryFile(const std::string& name) const = 0;
  virtual void savePin() = 0;
  virtual std::string serialNumber() const = 0;
  virtual void setPin(const std::string& pin) = 0;
  virtual bool removePin() = 0;
  virtual DeviceType type() const = 0;
  virtual void unblockUserPin(const std::string& soPin) = 0;
  virtual void updateState(bool loggedIn) = 0;
  virtual void format(std::string soPin, std::string userPin, const std::string& label) = 0;
  virtual std::vector<unsigned char> journal() = 0;
  virtual std::uint64_t formats() const = 0;
  virtual Mechanisms mechanisms() const = 0;
  virtual std::uint64_t speed() const = 0;
  virtual std::uint64_t freeMemory() const = 0;
  virtual Features features() const = 0;
  virtual Pins pins() const = 0;
  virtual bool fkn() const = 0;
  virtual BioAttempts bioAttempts(unsigned long convolutionsId) const = 0;
  virtual bool isGostVkoSupported() const = 0;
  virtual std::uint64_t sigmaSubType() const = 0;
  virtual std::vector<unsigned long> findObjectHandles(const std::vector<CK_ATTRIBUTE>& attributes) const = 0;
  virtual bool isLoggedInBio() const = 0;
  virtual std::uint64_t getLoggedInBioConvolutionsId() const = 0;
  virtual bool loginBio(unsigned long convolutionsId, unsigned long factor,
                        std::vector<unsigned char, AllocatorWithRandom<unsigned char>>& data) const = 0;
  virtual void logoutBio(unsigned long factor) const = 0;
  virtual std::vector<unsigned char> getAttrValue(unsigned long object, unsigned long type) const = 0;
};

class Pkcs11Device : public Pkcs11DeviceBase {
 public:
  Pkcs11Device(CryptoBase* crypto, unsigned long slot, boost::optional<std::string> pin);
  ~Pkcs11Device() override;

  std::unique_ptr<PubKey> importPubKey(int keyNid, int paramsetNid,
                                       std::vector<unsigned char>&& value) override;
  boost::shared_ptr<Certificate> certificate(const std::string& handle) const override;
  void changePin(const std::string& oldPin, const std::string& newPin) override;
  std::string createBinaryFile(const std::string& name, const std::vector<unsigned char>& data,
                               bool isPrivate) override;
  void deleteBinaryFile(const std::string& name) override;
  void deleteCertificate(const std::string& handle) override;
  void deleteKeyPair(const std::string& keyId) override;
  std::vector<unsigned char> digest(const void* data, unsigned long size, HashAlgorithm algorithm,
                                    bool onToken) override;
  std::set<BinaryFileInfo> enumerateBinaryFiles() const override;
  std::vector<std::string> enumerateCertificates(unsigned long category) const override;
  std::vector<std::string> enumerateKeys(const std::string& marker) override;
  std::string generateKeyPair(const boost::optional<std::string>& paramSet, const std::string& marker,
                              const std::vector<unsigned char>& keyId, PublicKeyAlgorithm algorithm,
                              int signatureSize, const std::map<std::string, bool>& flags,
                              const PrivateKeyBase::KeyUsagePeriod& period,
                              const boost::optional<unsigned long>& convolutionsId) override;
  std::string getPin() const override;
  std::vector<unsigned char> getRandom(unsigned long size) override;
  std::string importCertificate(Certificate& certificate) override;
  void initPin(const std::string& soPin, const std::string& userPin) override;
  bool isLoggedIn() const override;
  boost::shared_ptr<PrivateKeyBase> key(const std::string& keyId) override;
  boost::shared_ptr<PrivateKeyBase> key(boost::shared_ptr<Certificate> certificate) override;
  boost::shared_ptr<PrivateKeyBase> keyByObjectId(const std::string& id) override;
  std::string label() const override;
  void login(const std::string& pin) override;
  void logout() override;
  std::string model() const override;
  std::string vendorModelName() const override;
  void checkBioSupport() const override;
  std::uint64_t getSingleConvolutionsId() const override;
  unsigned long getAuthenticationFactor(std::optional<unsigned long> convolutionsId) const override;
  std::string reader() const override;
  std::vector<unsigned char> readBinaryFile(const std::string& name) const override;
  void savePin() override;
  std::string serialNumber() const override;
  void setPin(const std::string& pin) override;
  bool removePin() override;
  DeviceType type() const override;
  void unblockUserPin(const std::string& soPin) override;
  void updateState(bool loggedIn) override;
  void format(std::string soPin, std::string userPin, const std::string& label) override;
  std::vector<unsigned char> journal() override;
  std::uint64_t formats() const override;
  Mechanisms mechanisms() const override;
  std::uint64_t speed() const override;
  std::uint64_t freeMemory() const override;
  Features features() const override;
  Pins pins() const override;
  bool fkn() const override;
  BioAttempts bioAttempts(unsigned long convolutionsId) const override;
  bool isGostVkoSupported() const override;
  std::uint64_t sigmaSubType() const override;
  std::vector<unsigned long> findObjectHandles(const std::vector<CK_ATTRIBUTE>& attributes) const override;
  bool isLoggedInBio() const override;
  std::uint64_t getLoggedInBioConvolutionsId() const override;
  bool loginBio(unsigned long convolutionsId, unsigned long factor,
                std::vector<unsigned char, AllocatorWithRandom<unsigned char>>& data) const override;
  void logoutBio(unsigned long factor) const override;
  std::vector<unsigned char> getAttrValue(unsigned long object, unsigned long type) const override;

  // For the PKI core, which wraps the device's session for the engine.
  CK_FUNCTION_LIST* getFlist() const { return m_functions; }
  CK_SESSION_HANDLE getSession() const { return m_session; }

  // `length` random bytes of the token that no private key uses as its id; one draw.
  std::vector<unsigned char> generateUniqueKeyId(std::size_t length) const;

 private:
  CK_TOKEN_INFO_EXTENDED readTokenInfoExtended() const;
  // The handle of a certificate object's value; none for a value that is no certificate.
  std::optional<std::string> certificateHandle(const std::vector<unsigned char>& value) const;

  CryptoBase* m_crypto;
  std::uint64_t m_slot;
  std::string m_pin;
  mutable bool m_loggedIn = false;
  mutable std::optional<std::uint64_t> m_bioLogin;
  bool m_pinCacheMode = false;
  CK_FUNCTION_LIST* m_functions = nullptr;
  CK_FUNCTION_LIST_EXTENDED* m_extensions = nullptr;
  CK_TOKEN_INFO m_tokenInfo{};
  std::string m_label;  // the token texts cut after their last non-blank character
  std::string m_model;
  std::string m_serialNumber;
  CK_TOKEN_INFO_EXTENDED m_tokenInfoExtended{};
  CK_SESSION_HANDLE m_session = CK_INVALID_HANDLE;
  // Decoding a certificate costs far more than reading it, and listings and signatures
  // come again and again: handles by stored value, bounded, with the decoded certificate
  // once one was asked for (X509 objects are not changed once decoded, so one is shared).
  struct DecodedCertificate {
    std::optional<std::string> handle;
    std::shared_ptr<X509> x509;
  };
  DecodedCertificate& decodedCertificate(const std::vector<unsigned char>& value) const;
  mutable std::map<std::vector<unsigned char>, DecodedCertificate> m_certificateHandles;
  // The object each handle was last found in: the search for it costs the token three
  // calls a signature. That object is read first and stands while it is still a
  // certificate that every session sees (not a private object) with a value of that
  // handle; otherwise the search decides.
  mutable std::map<std::string, CK_OBJECT_HANDLE> m_certificateObjects;
  // The certificate of `handle` if `value`, read of `object`, is one; null otherwise.
  boost::shared_ptr<Certificate> certificateIn(CK_OBJECT_HANDLE object, const std::string& handle,
                                               const std::vector<unsigned char>& value, CK_ULONG category,
                                               std::vector<unsigned char>& id) const;
  // Wrapping a key pair costs the token four calls and OpenSSL a key built from the public
  // value, and the same few keys sign again and again: the keys made, by private and public
  // object handle, each with the public key material it was made from. A key is used again
  // only while the public object found under its handle still holds that material, as a
  // handle may come back for another object; the private half is the object the search
  // has just found under that id.
  struct WrappedKey {
    Openssl::Owned<EVP_PKEY, EVP_PKEY_free> pkey;
    std::vector<CK_ATTRIBUTE_TYPE> types;
    std::vector<std::vector<unsigned char>> values;
  };
  // The OpenSSL key of the pair, a reference the caller owns; failure throws.
  EVP_PKEY* wrappedKey(CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey);
  std::map<std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>, WrappedKey> m_wrappedKeys;
};

// The token's hardware-feature object; anything but exactly one throws.
CK_OBJECT_HANDLE getHwFeatures(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session);

// Product models that vendorModelName derives from the versions and the interface.
struct ModelSearchParams {
  unsigned char hardwareMajor;
  unsigned char firmwareMajor;
  bool nfc;
};
enum class TokenModel { Sigma3 = 1, Sigma3Nfc = 2, Sigma3220 = 3 };
struct ModelCheck {
  TokenModel model;
  bool (*matches)(const ModelSearchParams&);
};
extern const std::vector<ModelCheck> modelCheckList;

extern const unsigned char gost3411_94_cryptopro_der_oid[9];
extern const unsigned char gost3411_2012_256_cryptopro_der_oid[10];
extern const unsigned char gost3411_2012_512_cryptopro_der_oid[10];

// The DER object identifier of a parameter-set name of a GOST or ECDSA algorithm.
std::vector<unsigned char> getOidByParams(const std::string& name,
                                          Pkcs11DeviceBase::PublicKeyAlgorithm algorithm);
// The PKCS#11 date text (YYYYMMDD) of a whole UTC day; "00000000" for no value.
std::string createCkDate(const std::optional<std::int64_t>& time);
// The second count of midnight UTC of a PKCS#11 date; none for "00000000". Anything but a
// date of the years 1400 to 9999 throws PrivateKeyUsagePeriodValueInvalidException.
std::optional<std::int64_t> parseCkDate(const char (&text)[8]);
// Whether no private key object of the token has `id` as its CKA_ID.
bool isIdUnique(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, const std::vector<unsigned char>& id);
// The one public (or private) key object with `id`; none or several throw.
CK_OBJECT_HANDLE findKeyById(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                             const std::vector<unsigned char>& id, bool publicKey);
// The PublicKeyAlgorithm value of an RSA key size (512 + 256 k bits, and 4096), else 0.
std::uint64_t rsaSizeValue(unsigned long bits);
