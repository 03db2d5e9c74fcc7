#include "Pkcs11Device.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "Crypto.h"
#include "Exception.h"
#include "PinCache.h"

const std::uint32_t Pkcs11DeviceBase::hashArray[8] = {1, 2, 4, 8, 16, 32, 48, 64};
const std::uint32_t Pkcs11DeviceBase::publicKeyArray[12] = {1,    2,    4,    256,   512,   1024,
                                                            2048, 4096, 8192, 16384, 32768, 16};
const std::uint32_t Pkcs11DeviceBase::cipherArray[8] = {4, 8, 16, 32, 64, 128, 256, 512};
const std::uint64_t Pkcs11DeviceBase::keyExchangeArray[4] = {1, 2, 4, 8};
const std::uint32_t Pkcs11DeviceBase::interfaceArray[7] = {1, 2, 4, 8, 16, 32, 128};

const std::vector<ModelCheck> modelCheckList = {
    {TokenModel::Sigma3Nfc,
     [](const ModelSearchParams& p) { return p.firmwareMajor == 30 && p.hardwareMajor == 60 && p.nfc; }},
    {TokenModel::Sigma3,
     [](const ModelSearchParams& p) { return p.firmwareMajor == 30 && p.hardwareMajor == 60 && !p.nfc; }},
    {TokenModel::Sigma3220,
     [](const ModelSearchParams& p) { return p.firmwareMajor == 30 && p.hardwareMajor == 65; }},
};

const unsigned char gost3411_94_cryptopro_der_oid[9] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const unsigned char gost3411_2012_256_cryptopro_der_oid[10] = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                                               0x07, 0x01, 0x01, 0x02, 0x02};
const unsigned char gost3411_2012_512_cryptopro_der_oid[10] = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                                               0x07, 0x01, 0x01, 0x02, 0x03};

namespace {

constexpr CK_ULONG kExtendedInfoSize = 256;
static_assert(sizeof(CK_TOKEN_INFO_EXTENDED) == kExtendedInfoSize);

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

CK_UTF8CHAR_PTR utf8(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

CK_ULONG readUlongAttribute(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE_TYPE type) {
  CK_ULONG value = 0;
  CK_ATTRIBUTE attribute = {type, &value, sizeof value};
  checkPkcs11Rv(functions->C_GetAttributeValue(session, object, &attribute, 1));
  return value;
}

CK_BBOOL readByteAttribute(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           CK_ATTRIBUTE_TYPE type) {
  CK_BBOOL value = 0;
  CK_ATTRIBUTE attribute = {type, &value, sizeof value};
  checkPkcs11Rv(functions->C_GetAttributeValue(session, object, &attribute, 1));
  return value;
}

struct MechanismValue {
  CK_MECHANISM_TYPE mechanism;
  std::uint64_t Pkcs11DeviceBase::Mechanisms::*software;
  std::uint64_t Pkcs11DeviceBase::Mechanisms::*hardware;
  std::uint64_t value;
};

using M = Pkcs11DeviceBase::Mechanisms;
const MechanismValue kMechanismValues[] = {
    {CKM_GOST28147, &M::cipherSoftware, &M::cipherHardware, 32},
    {CKM_VQ_MAGMA_CTR_ACPKM, &M::cipherSoftware, &M::cipherHardware, 64},
    {CKM_VQ_MAGMA_CTR_ACPKM_OMAC, &M::cipherSoftware, &M::cipherHardware, 128},
    {CKM_VQ_KUZNYECHIK_CTR_ACPKM, &M::cipherSoftware, &M::cipherHardware, 256},
    {CKM_VQ_KUZNYECHIK_CTR_ACPKM_OMAC, &M::cipherSoftware, &M::cipherHardware, 512},
    {CKM_GOSTR3411, &M::hashSoftware, &M::hashHardware, 1},
    {CKM_VQ_GOSTR3411_12_256, &M::hashSoftware, &M::hashHardware, 2},
    {CKM_VQ_GOSTR3411_12_512, &M::hashSoftware, &M::hashHardware, 4},
    {CKM_MD5, &M::hashSoftware, &M::hashHardware, 8},
    {CKM_SHA_1, &M::hashSoftware, &M::hashHardware, 16},
    {CKM_SHA256, &M::hashSoftware, &M::hashHardware, 32},
    {CKM_SHA384, &M::hashSoftware, &M::hashHardware, 48},
    {CKM_SHA512, &M::hashSoftware, &M::hashHardware, 64},
    {CKM_GOSTR3410, &M::signSoftware, &M::signHardware, 1},
    {CKM_VQ_GOSTR3410_256, &M::signSoftware, &M::signHardware, 2},
    {CKM_VQ_GOSTR3410_512, &M::signSoftware, &M::signHardware, 4},
    {CKM_RSA_PKCS, &M::signSoftware, &M::signHardware, 8},
    {CKM_ECDSA, &M::signSoftware, &M::signHardware, 16},
    {CKM_GOSTR3410_DERIVE, &M::keyExchangeSoftware, &M::keyExchangeHardware, 1},
    {CKM_VQ_GOSTR3410_12_DERIVE, &M::keyExchangeSoftware, &M::keyExchangeHardware, 2},
    {CKM_VQ_GOSTR3410_12_512_DERIVE, &M::keyExchangeSoftware, &M::keyExchangeHardware, 4},
    {CKM_ECDH1_DERIVE, &M::keyExchangeSoftware, &M::keyExchangeHardware, 8},
};

// The RSA key sizes that have a PublicKeyAlgorithm value: 512 + 256 k bits, and 4096.
std::uint64_t rsaSizeValue(CK_ULONG bits) {
  switch (bits) {
    case 512:
      return Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_512;
    case 768:
      return Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_768;
    case 1024:
      return Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_1024;
    case 1280:
      return Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_1280;
    case 1536:
      return Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_1536;
    case 1792:
      return Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_1792;
    case 2048:
      return Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_2048;
    case 4096:
      return Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_4096;
    default:
      return 0;
  }
}
constexpr CK_ULONG kLargestRsaSizeWithValue = 4096;

}  // namespace

CK_OBJECT_HANDLE getHwFeatures(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session) {
  const CK_OBJECT_CLASS objectClass = CKO_HW_FEATURE;
  const CK_HW_FEATURE_TYPE featureType = CKH_VQ_HW_FEATURES;
  const CK_ATTRIBUTE attributes[] = {
      {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&objectClass), sizeof objectClass},
      {CKA_HW_FEATURE_TYPE, const_cast<CK_HW_FEATURE_TYPE*>(&featureType), sizeof featureType},
  };
  std::vector<unsigned long> handles;
  checkPkcs11Rv(findObjects(functions, session, {attributes, std::size(attributes)}, handles));
  if (handles.size() != 1) BOOST_THROW_EXCEPTION(InternalErrorException());
  return handles.front();
}

Pkcs11Device::Pkcs11Device(CryptoBase* crypto, unsigned long slot, boost::optional<std::string> pin)
    : m_crypto(crypto), m_slot(slot), m_functions(crypto->getFlist()), m_extensions(crypto->getFlistEx()) {
  checkPkcs11Rv(m_functions->C_GetTokenInfo(m_slot, &m_tokenInfo));
  m_label = trimmedInfoString(m_tokenInfo.label);
  m_model = trimmedInfoString(m_tokenInfo.model);
  m_serialNumber = trimmedInfoString(m_tokenInfo.serialNumber);
  m_tokenInfoExtended = readTokenInfoExtended();
  checkPkcs11Rv(
      m_functions->C_OpenSession(m_slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &m_session));
  try {
    if (const auto cached = m_crypto->pinCache()->load(serialNumber())) {
      try {
        login(*cached);
        m_pinCacheMode = true;
      } catch (const IncorrectPinException&) {
        m_crypto->pinCache()->remove(serialNumber());
      } catch (const PinLockedException&) {
        m_crypto->pinCache()->remove(serialNumber());
      }
    } else if (pin) {
      m_pin = *pin;
    }
  } catch (...) {
    // The destructor does not run for a failed constructor.
    if (m_loggedIn) m_functions->C_Logout(m_session);
    m_functions->C_CloseSession(m_session);
    throw;
  }
}

Pkcs11Device::~Pkcs11Device() {
  if (m_loggedIn && !m_pinCacheMode) {
    m_functions->C_Logout(m_session);
    m_loggedIn = false;
  }
  m_functions->C_CloseSession(m_session);
}

CK_TOKEN_INFO_EXTENDED Pkcs11Device::readTokenInfoExtended() const {
  CK_TOKEN_INFO_EXTENDED info{};
  info.ulSize = kExtendedInfoSize;
  checkPkcs11Rv(m_extensions->C_EX_GetTokenInfoExtended(m_slot, &info));
  return info;
}

// Identity

std::string Pkcs11Device::label() const {
  return m_label;
}
std::string Pkcs11Device::model() const {
  return m_model;
}
std::string Pkcs11Device::serialNumber() const {
  return m_serialNumber;
}

std::string Pkcs11Device::reader() const {
  CK_SLOT_INFO info{};
  checkPkcs11Rv(m_functions->C_GetSlotInfo(m_slot, &info));
  return trimmedInfoString(info.slotDescription);
}

Pkcs11DeviceBase::DeviceType Pkcs11Device::type() const {
  if (m_model == "Velkor Sigma") return TOKEN_TYPE_VELKOR_SIGMA;
  if (m_model == "Velkor Sigma SC") return TOKEN_TYPE_VELKOR_SIGMA_SC;
  if (m_model == "Velkor Net") return TOKEN_TYPE_VELKOR_NET;
  return TOKEN_TYPE_UNKNOWN;
}

std::string Pkcs11Device::vendorModelName() const {
  const Features f = features();
  if (f.vendorModelName) {
    const CK_OBJECT_HANDLE hw = getHwFeatures(m_functions, m_session);
    char name[128] = {};
    CK_ATTRIBUTE attribute = {CKA_VQ_HW_MODEL_NAME, name, sizeof name};
    checkPkcs11Rv(m_functions->C_GetAttributeValue(m_session, hw, &attribute, 1));
    return std::string(name, std::min<CK_ULONG>(attribute.ulValueLen, sizeof name));
  }
  if (m_tokenInfoExtended.ulModelCode == 2) BOOST_THROW_EXCEPTION(UnsupportedByTokenException());
  const ModelSearchParams params = {m_tokenInfo.hardwareVersion.major, m_tokenInfo.firmwareVersion.major,
                                    (f.interfaces & 0x20) != 0};
  for (const auto& check : modelCheckList) {
    if (!check.matches(params)) continue;
    switch (check.model) {
      case TokenModel::Sigma3:
        return "Велкор Сигма 3.0 (3100)";
      case TokenModel::Sigma3Nfc:
        return "Велкор Сигма 3.0 NFC (3100)";
      case TokenModel::Sigma3220:
        return "Велкор Сигма 3.0 (3220)";
    }
  }
  BOOST_THROW_EXCEPTION(UnsupportedByTokenException());
}

// Login and PINs

void Pkcs11Device::login(const std::string& pin) {
  if (m_pinCacheMode) return;
  m_loggedIn = false;
  checkPkcs11Rv(m_functions->C_Login(m_session, CKU_USER, utf8(pin), pin.size()),
                {CKR_USER_ALREADY_LOGGED_IN});
  m_loggedIn = true;
  m_pin = pin;
}

void Pkcs11Device::logout() {
  if (m_pinCacheMode) return;
  checkPkcs11Rv(m_functions->C_Logout(m_session), {CKR_USER_NOT_LOGGED_IN});
  m_loggedIn = false;
}

void Pkcs11Device::changePin(const std::string& oldPin, const std::string& newPin) {
  checkPkcs11Rv(m_functions->C_Logout(m_session), {CKR_USER_NOT_LOGGED_IN});
  m_loggedIn = false;
  checkPkcs11Rv(m_functions->C_Login(m_session, CKU_USER, utf8(oldPin), oldPin.size()));
  m_loggedIn = true;
  checkPkcs11Rv(m_functions->C_SetPIN(m_session, utf8(oldPin), oldPin.size(), utf8(newPin), newPin.size()));
  m_pin = newPin;
  if (m_pinCacheMode) savePin();
}

void Pkcs11Device::initPin(const std::string& soPin, const std::string& userPin) {
  checkPkcs11Rv(m_functions->C_Login(m_session, CKU_SO, utf8(soPin), soPin.size()),
                {CKR_USER_ALREADY_LOGGED_IN});
  const CK_RV rv = m_functions->C_InitPIN(m_session, utf8(userPin), userPin.size());
  const CK_RV logoutRv = m_functions->C_Logout(m_session);
  checkPkcs11Rv(rv);
  checkPkcs11Rv(logoutRv, {CKR_USER_NOT_LOGGED_IN});
}

void Pkcs11Device::unblockUserPin(const std::string& soPin) {
  checkPkcs11Rv(m_functions->C_Login(m_session, CKU_SO, utf8(soPin), soPin.size()),
                {CKR_USER_ALREADY_LOGGED_IN});
  const CK_RV rv = m_extensions->C_EX_UnblockUserPIN(m_session);
  const CK_RV logoutRv = m_functions->C_Logout(m_session);
  checkPkcs11Rv(rv);
  checkPkcs11Rv(logoutRv, {CKR_USER_NOT_LOGGED_IN});
}

void Pkcs11Device::updateState(bool loggedIn) {
  if (m_pinCacheMode) return;
  if (!m_loggedIn && loggedIn && !m_pin.empty()) {
    try {
      login(m_pin);
    } catch (const IncorrectPinException&) {
      BOOST_THROW_EXCEPTION(PinChangedException());
    }
  } else if (m_loggedIn && !loggedIn) {
    logout();
  }
}

bool Pkcs11Device::isLoggedIn() const {
  if (!m_loggedIn) return false;
  const CK_RV rv = checkSession(m_functions, m_extensions, m_session, m_slot);
  if (rv == CKR_OK) return true;
  m_loggedIn = false;
  checkPkcs11Rv(rv);
  return false;
}

std::string Pkcs11Device::getPin() const {
  return m_pin;
}
void Pkcs11Device::setPin(const std::string& pin) {
  m_pin = pin;
}

void Pkcs11Device::savePin() {
  m_crypto->pinCache()->save(serialNumber(), m_pin);
  m_pinCacheMode = true;
}

bool Pkcs11Device::removePin() {
  const bool removed = m_crypto->pinCache()->remove(serialNumber());
  if (removed) m_pinCacheMode = false;
  return removed;
}

// Fingerprint factor

void Pkcs11Device::checkBioSupport() const {
  const CK_OBJECT_HANDLE hw = getHwFeatures(m_functions, m_session);
  if ((readUlongAttribute(m_functions, m_session, hw, CKA_VQ_HW_BIO) & 1) == 0)
    BOOST_THROW_EXCEPTION(BiometryNotSupportedException());
}

unsigned long Pkcs11Device::getAuthenticationFactor(std::optional<unsigned long> convolutionsId) const {
  const CK_OBJECT_CLASS objectClass = CKO_VQ_FINGERPRINT_SET;
  const CK_ULONG setType = 1;
  const CK_ULONG id = convolutionsId.value_or(0);
  std::vector<CK_ATTRIBUTE> attributes = {
      {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&objectClass), sizeof objectClass},
      {CKA_VQ_FINGERPRINT_SET_TYPE, const_cast<CK_ULONG*>(&setType), sizeof setType},
  };
  if (convolutionsId) attributes.push_back({CKA_VQ_CONVOLUTIONS_ID, const_cast<CK_ULONG*>(&id), sizeof id});
  std::vector<unsigned long> handles;
  checkPkcs11Rv(findObjects(m_functions, m_session, attributes, handles));
  if (handles.size() == 1) return handles.front();
  if (handles.empty()) {
    if (convolutionsId) throw BioAuthenticatorNotFoundByIdException();
    throw BioAuthenticatorNotFoundException();
  }
  if (convolutionsId) throw MoreThatOneBioAuthenticatorFoundByIdException();
  throw NeedConvolutionsIdException();
}

std::uint64_t Pkcs11Device::getSingleConvolutionsId() const {
  const CK_OBJECT_HANDLE set = getAuthenticationFactor(std::nullopt);
  return readUlongAttribute(m_functions, m_session, set, CKA_VQ_CONVOLUTIONS_ID);
}

bool Pkcs11Device::loginBio(unsigned long convolutionsId, unsigned long factor,
                            std::vector<unsigned char, AllocatorWithRandom<unsigned char>>& data) const {
  const CK_RV rv = m_extensions->C_EX_FingerprintLogin(m_session, factor, data.data(), data.size());
  checkPkcs11Rv(rv, {CKR_PIN_INCORRECT, CKR_PIN_LOCKED});
  if (rv == CKR_PIN_LOCKED) BOOST_THROW_EXCEPTION(BioAuthenticatorLockedException());
  if (rv == CKR_PIN_INCORRECT) {
    m_bioLogin.reset();
    return false;
  }
  m_bioLogin = convolutionsId;
  return true;
}

void Pkcs11Device::logoutBio(unsigned long factor) const {
  const CK_RV rv = m_extensions->C_EX_FingerprintLogout(m_session, factor);
  checkPkcs11Rv(rv, {CKR_USER_NOT_LOGGED_IN});
  if (rv == CKR_OK) m_bioLogin.reset();
}

bool Pkcs11Device::isLoggedInBio() const {
  return m_bioLogin.has_value();
}
std::uint64_t Pkcs11Device::getLoggedInBioConvolutionsId() const {
  return m_bioLogin.value();
}

// Hardware information and formatting

void Pkcs11Device::format(std::string soPin, std::string userPin, const std::string& label) {
  if (soPin.empty()) soPin = setting("VQPLUGIN_DEFAULT_SO_PIN", "30692047");
  if (userPin.empty()) userPin = setting("VQPLUGIN_DEFAULT_USER_PIN", "51930486");
  CK_VQ_INIT_TOKEN_PARAMS params{};
  params.ulSize = sizeof params;
  params.pSoPin = utf8(soPin);
  params.ulSoPinLen = soPin.size();
  params.pUserPin = utf8(userPin);
  params.ulUserPinLen = userPin.size();
  const CK_ULONG policy[] = {2, 6, 6, 10, 10};
  std::copy(std::begin(policy), std::end(policy), params.ulPolicy);
  params.pLabel = utf8(label);
  params.ulLabelLen = label.size();
  checkPkcs11Rv(m_functions->C_CloseAllSessions(m_slot));
  checkPkcs11Rv(m_extensions->C_EX_InitToken(m_slot, utf8(soPin), soPin.size(), &params));
}

std::vector<unsigned char> Pkcs11Device::journal() {
  CK_ULONG length = 0;
  checkPkcs11Rv(m_extensions->C_EX_GetJournal(m_slot, nullptr, &length));
  std::vector<unsigned char> data(length, 0);
  checkPkcs11Rv(m_extensions->C_EX_GetJournal(m_slot, data.data(), &length));
  data.resize(length);
  return data;
}

std::uint64_t Pkcs11Device::formats() const {
  static const std::string kDeduRezez = "SAFETECH DEDUREZEZ";
  std::string name = reader();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return name.compare(0, kDeduRezez.size(), kDeduRezez) == 0 ? 17 : 1;
}

Pkcs11DeviceBase::Mechanisms Pkcs11Device::mechanisms() const {
  CK_ULONG count = 0;
  checkPkcs11Rv(m_functions->C_GetMechanismList(m_slot, nullptr, &count));
  std::vector<CK_MECHANISM_TYPE> list(count);
  checkPkcs11Rv(m_functions->C_GetMechanismList(m_slot, list.data(), &count));
  list.resize(count);
  Mechanisms result;
  for (CK_MECHANISM_TYPE mechanism : list) {
    const auto row = std::find_if(std::begin(kMechanismValues), std::end(kMechanismValues),
                                  [mechanism](const MechanismValue& v) { return v.mechanism == mechanism; });
    if (row == std::end(kMechanismValues)) continue;
    CK_MECHANISM_INFO info{};
    checkPkcs11Rv(m_functions->C_GetMechanismInfo(m_slot, mechanism, &info));
    std::uint64_t value = row->value;
    if (mechanism == CKM_RSA_PKCS && (info.flags & CKF_SIGN)) {
      // Sizes past the largest one with a value add nothing; stopping there also keeps
      // a huge maximum from running the walk for ever.
      const CK_ULONG last = std::min(info.ulMaxKeySize, kLargestRsaSizeWithValue);
      for (CK_ULONG size = info.ulMinKeySize; size <= last; size += 256) value |= rsaSizeValue(size);
    }
    result.*(row->software) |= value;
    if (info.flags & CKF_HW) result.*(row->hardware) |= value;
  }
  return result;
}

std::uint64_t Pkcs11Device::speed() const {
  const unsigned char hardware = m_tokenInfo.hardwareVersion.major;
  const CK_ULONG level = m_tokenInfoExtended.ulLevel;
  if (hardware == 0x8A || hardware == 0x36 || hardware == 0x3C) return 1;
  if (m_tokenInfoExtended.flags & CKF_VQ_FLASH_DRIVE) return level > 23 ? 5 : 4;
  const CK_ULONG typeCode = m_tokenInfoExtended.ulTokenType;
  if (typeCode == 1 || typeCode == 9 || typeCode == 105) {
    if (hardware == 0x3B || hardware == 0x41) return level == 30 ? 5 : 3;
    if (hardware == 0x43) return level == 31 || level == 32 ? 5 : 3;
    return 3;
  }
  return 0;
}

std::uint64_t Pkcs11Device::freeMemory() const {
  return readTokenInfoExtended().ulFreeMemory;
}

Pkcs11DeviceBase::Features Pkcs11Device::features() const {
  const CK_OBJECT_HANDLE hw = getHwFeatures(m_functions, m_session);
  CK_ULONG smType = 0, unused3003 = 0, interfaces = 0, bio = 0;
  CK_BBOOL sm = 0, externalAuth = 0, customPin = 0, unused3008 = 0, unused3009 = 0, unused800D = 0,
           unused300B = 0;
  CK_ATTRIBUTE attributes[] = {
      {CKA_VQ_HW_SM_TYPE, &smType, sizeof smType},
      {CKA_VQ_HW_3003, &unused3003, sizeof unused3003},
      {CKA_VQ_HW_INTERFACES, &interfaces, sizeof interfaces},
      {CKA_VQ_HW_BIO, &bio, sizeof bio},
      {CKA_VQ_HW_SM, &sm, sizeof sm},
      {CKA_VQ_HW_EXTERNAL_AUTH, &externalAuth, sizeof externalAuth},
      {CKA_VQ_HW_CUSTOM_PIN, &customPin, sizeof customPin},
      {CKA_VQ_HW_3008, &unused3008, sizeof unused3008},
      {CKA_VQ_HW_3009, &unused3009, sizeof unused3009},
      {CKA_VQ_HW_800D, &unused800D, sizeof unused800D},
      {CKA_VQ_HW_FKN, &unused300B, sizeof unused300B},
  };
  checkPkcs11Rv(m_functions->C_GetAttributeValue(m_session, hw, attributes, std::size(attributes)));
  Features f;
  const CK_ULONG flags = m_tokenInfoExtended.flags;
  f.journal = (flags & CKF_VQ_JOURNAL) != 0;
  f.sm = sm != 0;
  f.flashDrive = (flags & CKF_VQ_FLASH_DRIVE) != 0;
  f.rtc = false;
  f.confirmation = (flags & CKF_VQ_CONFIRMATION) != 0;
  f.externalAuth = externalAuth != 0;
  f.customPin = customPin != 0;
  f.interfaces = interfaces & ~CK_ULONG{0x40};
  f.bio = bio != 0 ? 1 : 0;
  switch (smType) {
    case 1:
      f.smType = 0;
      break;
    case 2:
      f.smType = 1;
      break;
    case 3:
      f.smType = 2;
      break;
    case 255:
      f.smType = 3;
      break;
    default:
      f.smType = 4;
      break;
  }
  f.vendorModelName = m_tokenInfoExtended.ulLevel >= 32;
  return f;
}

Pkcs11DeviceBase::Pins Pkcs11Device::pins() const {
  const CK_TOKEN_INFO_EXTENDED info = readTokenInfoExtended();
  Pins p;
  p.isPinCached = m_pinCacheMode;
  p.isPinDefault = (info.flags & CKF_VQ_USER_PIN_NOT_DEFAULT) == 0;
  p.isAdminPinDefault = (info.flags & CKF_VQ_ADMIN_PIN_NOT_DEFAULT) == 0;
  p.canUserChangeUserPin = (info.flags & CKF_VQ_USER_CHANGE_USER_PIN) != 0;
  p.canAdminChangeUserPin = (info.flags & CKF_VQ_ADMIN_CHANGE_USER_PIN) != 0;
  p.retriesLeft = info.ulUserRetryLeft;
  return p;
}

bool Pkcs11Device::fkn() const {
  const CK_OBJECT_HANDLE hw = getHwFeatures(m_functions, m_session);
  return readByteAttribute(m_functions, m_session, hw, CKA_VQ_HW_FKN) != 0 ||
         (m_tokenInfoExtended.flags & CKF_VQ_SUPPORT_FKN) != 0;
}

Pkcs11DeviceBase::BioAttempts Pkcs11Device::bioAttempts(unsigned long convolutionsId) const {
  const CK_OBJECT_HANDLE set = getAuthenticationFactor(convolutionsId);
  BioAttempts attempts;
  attempts.attemptsLeft = readUlongAttribute(m_functions, m_session, set, CKA_VQ_FINGERPRINT_ATTEMPTS);
  attempts.attemptsMax = readUlongAttribute(m_functions, m_session, set, CKA_VQ_FINGERPRINT_MAX_ATTEMPTS);
  return attempts;
}

bool Pkcs11Device::isGostVkoSupported() const {
  for (CK_MECHANISM_TYPE mechanism :
       {CKM_GOSTR3410_DERIVE, CKM_VQ_GOSTR3410_12_DERIVE, CKM_VQ_GOSTR3410_12_512_DERIVE}) {
    CK_MECHANISM_INFO info{};
    const CK_RV rv = m_functions->C_GetMechanismInfo(m_slot, mechanism, &info);
    checkPkcs11Rv(rv, {CKR_MECHANISM_INVALID});
    if (rv == CKR_OK && (info.flags & CKF_HW)) return true;
  }
  return false;
}

std::uint64_t Pkcs11Device::sigmaSubType() const {
  const Mechanisms m = mechanisms();
  if (!(m.cipherSoftware | m.cipherHardware | m.hashSoftware | m.hashHardware | m.signSoftware |
        m.signHardware | m.keyExchangeSoftware | m.keyExchangeHardware))
    return 3;
  const unsigned firmware = m_tokenInfo.firmwareVersion.major;
  if (firmware >= 20 && firmware <= 27) return firmware == 21 || firmware == 25 ? 0 : 1;
  if (firmware < 20) return 0;
  if (features().bio) return 4;
  if (firmware > 29) return 2;
  if (firmware == 28 && m_tokenInfo.hardwareVersion.major == 60) return 2;
  return 0;
}

std::vector<unsigned long> Pkcs11Device::findObjectHandles(
    const std::vector<CK_ATTRIBUTE>& attributes) const {
  std::vector<unsigned long> handles;
  checkPkcs11Rv(findObjects(m_functions, m_session, attributes, handles));
  return handles;
}

std::vector<unsigned char> Pkcs11Device::getAttrValue(unsigned long object, unsigned long type) const {
  return readAttributeValue(m_functions, m_session, object, type);
}

// Files, keys, certificates, digests and random numbers come with the next operations.

std::unique_ptr<PubKey> Pkcs11Device::importPubKey(int, int, std::vector<unsigned char>&&) {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
boost::shared_ptr<Certificate> Pkcs11Device::certificate(const std::string&) const {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
std::string Pkcs11Device::createBinaryFile(const std::string&, const std::vector<unsigned char>&, bool) {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
void Pkcs11Device::deleteBinaryFile(const std::string&) {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
void Pkcs11Device::deleteCertificate(const std::string&) {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
void Pkcs11Device::deleteKeyPair(const std::string&) {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
std::vector<unsigned char> Pkcs11Device::digest(const void*, unsigned long, HashAlgorithm, bool) {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
std::set<BinaryFileInfo> Pkcs11Device::enumerateBinaryFiles() const {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
std::vector<std::string> Pkcs11Device::enumerateCertificates(unsigned long) const {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
std::vector<std::string> Pkcs11Device::enumerateKeys(const std::string&) {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
std::string Pkcs11Device::generateKeyPair(const boost::optional<std::string>&, const std::string&,
                                          const std::vector<unsigned char>&, PublicKeyAlgorithm, int,
                                          const std::map<std::string, bool>&,
                                          const PrivateKeyBase::KeyUsagePeriod&,
                                          const boost::optional<unsigned long>&) {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
std::vector<unsigned char> Pkcs11Device::getRandom(unsigned long) {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
std::string Pkcs11Device::importCertificate(Certificate&) {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
boost::shared_ptr<PrivateKeyBase> Pkcs11Device::key(const std::string&) {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
boost::shared_ptr<PrivateKeyBase> Pkcs11Device::key(boost::shared_ptr<Certificate>) {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
boost::shared_ptr<PrivateKeyBase> Pkcs11Device::keyByObjectId(const std::string&) {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
std::vector<unsigned char> Pkcs11Device::readBinaryFile(const std::string&) const {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
