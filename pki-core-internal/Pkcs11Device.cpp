/*
 * Drives one PKCS#11 token slot through the standard function list and a vendor extension list,
 * over a single read-write session opened in the constructor and closed in the destructor. Login
 * state lives in m_loggedIn, m_pin and m_pinCacheMode: a PIN found in the crypto object's PIN
 * cache puts the device in pin-cache mode, where login() and logout() do nothing. Binary files are
 * plug-in data objects named by label, key pairs are found by CKA_ID and handed out as hex text,
 * and certificates are addressed by a handle computed from their DER value. Wrapped keys and
 * certificate objects are cached and checked against the token before reuse, decoded certificates
 * are cached by their bytes, and token failures become exceptions through checkPkcs11Rv.
 */
#include "Pkcs11Device.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "Certificate.h"
#include "Crypto.h"
#include "Exception.h"
#include "Hex.h"
#include "PinCache.h"

const std::uint32_t Pkcs11DeviceBase::hashArray[8] = {1, 2, 4, 8, 16, 32, 48, 64};
const std::uint32_t Pkcs11DeviceBase::publicKeyArray[12] = {1,    2,    4,    256,   512,   1024,
                                                            2048, 4096, 8192, 16384, 32768, 16};
const std::uint32_t Pkcs11DeviceBase::cipherArray[8] = {4, 8, 16, 32, 64, 128, 256, 512};
const std::uint64_t Pkcs11DeviceBase::keyExchangeArray[4] = {1, 2, 4, 8};
const std::uint32_t Pkcs11DeviceBase::interfaceArray[7] = {1, 2, 4, 8, 16, 32, 128};

// Tried in order by vendorModelName(), where the first match wins; for firmware 30 and hardware 60
// the two entries differ only in the nfc flag, so exactly one of them matches such a token, while
// hardware 65 matches with or without NFC.
const std::vector<ModelCheck> modelCheckList = {
    {TokenModel::Sigma3Nfc,
     [](const ModelSearchParams& p) { return p.firmwareMajor == 30 && p.hardwareMajor == 60 && p.nfc; }},
    {TokenModel::Sigma3,
     [](const ModelSearchParams& p) { return p.firmwareMajor == 30 && p.hardwareMajor == 60 && !p.nfc; }},
    {TokenModel::Sigma3220,
     [](const ModelSearchParams& p) { return p.firmwareMajor == 30 && p.hardwareMajor == 65; }},
};

// Complete DER object identifiers, tag and length included, used as CKA_GOSTR3411_PARAMS in key
// templates and as the mechanism parameter of the software GOST digests.
const unsigned char gost3411_94_cryptopro_der_oid[9] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const unsigned char gost3411_2012_256_cryptopro_der_oid[10] = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                                               0x07, 0x01, 0x01, 0x02, 0x02};
const unsigned char gost3411_2012_512_cryptopro_der_oid[10] = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                                               0x07, 0x01, 0x01, 0x02, 0x03};

namespace {

// The extended token-info structure states its own size in ulSize; the assertion keeps this
// constant and the compiled structure in step, so the module is given the exact size of the buffer
// it fills.
constexpr CK_ULONG kExtendedInfoSize = 256;
static_assert(sizeof(CK_TOKEN_INFO_EXTENDED) == kExtendedInfoSize);

// An environment value wins only when it is set and non-empty; an empty variable falls back just
// like an unset one.
std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// The pointer is valid only while `text` lives and stays unmodified, so every caller passes a
// string that outlives the token call.
CK_UTF8CHAR_PTR utf8(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

// Reads one fixed-size attribute into a zeroed local; a failing return code goes to checkPkcs11Rv
// instead of coming back as 0.
CK_ULONG readUlongAttribute(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE_TYPE type) {
  CK_ULONG value = 0;
  CK_ATTRIBUTE attribute = {type, &value, sizeof value};
  checkPkcs11Rv(functions->C_GetAttributeValue(session, object, &attribute, 1));
  return value;
}

// The same read for one-byte boolean attributes.
CK_BBOOL readByteAttribute(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           CK_ATTRIBUTE_TYPE type) {
  CK_BBOOL value = 0;
  CK_ATTRIBUTE attribute = {type, &value, sizeof value};
  checkPkcs11Rv(functions->C_GetAttributeValue(session, object, &attribute, 1));
  return value;
}

// A row maps one mechanism to the value it adds and to the pair of Mechanisms fields, software and
// hardware, that receive it; the member pointers let mechanisms() fill every category with a
// single loop.
struct MechanismValue {
  CK_MECHANISM_TYPE mechanism;
  std::uint64_t Pkcs11DeviceBase::Mechanisms::*software;
  std::uint64_t Pkcs11DeviceBase::Mechanisms::*hardware;
  std::uint64_t value;
};

using M = Pkcs11DeviceBase::Mechanisms;
// Searched linearly by mechanisms(), and mechanisms without a row are ignored; values of one
// category are OR-ed, so each field ends up as the union of the rows the token reports.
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

// Upper bound of the RSA size walk in mechanisms(), equal to the largest size rsaSizeValue maps.
constexpr CK_ULONG kLargestRsaSizeWithValue = 4096;

}  // namespace

// The RSA key sizes that have a PublicKeyAlgorithm value: 512 + 256 k bits, and 4096.
std::uint64_t rsaSizeValue(unsigned long bits) {
  // Only exact sizes match: a size off the list, such as 1000, gives 0, which adds nothing once
  // OR-ed into the mechanisms value.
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

// Finds the vendor hardware-features object of the session's token; none or more than one is an
// internal error, so callers can read its attributes from the single handle returned.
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
  // Token info is read once here and kept: label, model and serial number are trimmed copies, and
  // later methods such as speed() and sigmaSubType() use the stored structure.
  checkPkcs11Rv(m_functions->C_GetTokenInfo(m_slot, &m_tokenInfo));
  m_label = trimmedInfoString(m_tokenInfo.label);
  m_model = trimmedInfoString(m_tokenInfo.model);
  m_serialNumber = trimmedInfoString(m_tokenInfo.serialNumber);
  // The extended info is cached as well, for features(), speed() and vendorModelName();
  // freeMemory() and pins() read it afresh.
  m_tokenInfoExtended = readTokenInfoExtended();
  // This one read-write serial session serves every later call of the object, logins included.
  checkPkcs11Rv(
      m_functions->C_OpenSession(m_slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &m_session));
  try {
    // A cached PIN for this serial number is tried first, while m_pinCacheMode is still false so
    // that login() does not return early. Success switches to pin-cache mode; a wrong or locked
    // cached PIN is dropped from the cache and the device stays logged out without failing
    // construction.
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
      // With no cached PIN, a given PIN is only stored: nothing logs in here, and
      // updateState(true) or a caller uses it later.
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
  m_wrappedKeys.clear();  // the keys borrow the session
  // In pin-cache mode no logout is issued before the session closes; otherwise the login is ended
  // explicitly first.
  if (m_loggedIn && !m_pinCacheMode) {
    m_functions->C_Logout(m_session);
    m_loggedIn = false;
  }
  m_functions->C_CloseSession(m_session);
}

// ulSize is preset to the size asserted above before the module fills in the rest.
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

// Queried from the slot on each call rather than cached; the description is trimmed like the token
// strings.
std::string Pkcs11Device::reader() const {
  CK_SLOT_INFO info{};
  checkPkcs11Rv(m_functions->C_GetSlotInfo(m_slot, &info));
  return trimmedInfoString(info.slotDescription);
}

// Exact matches on the cached model string; any other text, even one differing only in spacing, is
// an unknown type.
Pkcs11DeviceBase::DeviceType Pkcs11Device::type() const {
  if (m_model == "Velkor Sigma") return TOKEN_TYPE_VELKOR_SIGMA;
  if (m_model == "Velkor Sigma SC") return TOKEN_TYPE_VELKOR_SIGMA_SC;
  if (m_model == "Velkor Net") return TOKEN_TYPE_VELKOR_NET;
  return TOKEN_TYPE_UNKNOWN;
}

std::string Pkcs11Device::vendorModelName() const {
  const Features f = features();
  // Tokens whose extended level is 32 or more (the same test as in features()) report the name in
  // a hardware attribute; it is read into a 128-byte buffer and cut to the reported length,
  // clamped to that buffer.
  if (f.vendorModelName) {
    const CK_OBJECT_HANDLE hw = getHwFeatures(m_functions, m_session);
    char name[128] = {};
    CK_ATTRIBUTE attribute = {CKA_VQ_HW_MODEL_NAME, name, sizeof name};
    checkPkcs11Rv(m_functions->C_GetAttributeValue(m_session, hw, &attribute, 1));
    return std::string(name, std::min<CK_ULONG>(attribute.ulValueLen, sizeof name));
  }
  // Without that attribute, model code 2 is refused outright; other tokens are matched by hardware
  // and firmware major versions and interface bit 0x20. For example firmware 30, hardware 60 and
  // interfaces 0x21 give the NFC name.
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
  // No entry of modelCheckList matched.
  BOOST_THROW_EXCEPTION(UnsupportedByTokenException());
}

// Login and PINs

void Pkcs11Device::login(const std::string& pin) {
  // In pin-cache mode the cached login stands and the given PIN is ignored. m_loggedIn is cleared
  // before the call so that a thrown failure leaves it false; an already-logged-in answer counts
  // as success, and the PIN is then kept for updateState() to reuse.
  if (m_pinCacheMode) return;
  m_loggedIn = false;
  checkPkcs11Rv(m_functions->C_Login(m_session, CKU_USER, utf8(pin), pin.size()),
                {CKR_USER_ALREADY_LOGGED_IN});
  m_loggedIn = true;
  m_pin = pin;
}

void Pkcs11Device::logout() {
  // A no-op in pin-cache mode; a session that is not logged in is accepted and simply marked
  // logged out.
  if (m_pinCacheMode) return;
  checkPkcs11Rv(m_functions->C_Logout(m_session), {CKR_USER_NOT_LOGGED_IN});
  m_loggedIn = false;
}

void Pkcs11Device::changePin(const std::string& oldPin, const std::string& newPin) {
  // The old PIN is verified by a fresh login: any login, a cached one included, is dropped first,
  // tolerating none, so the login that follows checks oldPin instead of meeting an existing login.
  checkPkcs11Rv(m_functions->C_Logout(m_session), {CKR_USER_NOT_LOGGED_IN});
  m_loggedIn = false;
  const CK_RV rv = m_functions->C_Login(m_session, CKU_USER, utf8(oldPin), oldPin.size());
  // In PIN-cache mode nothing else logs the device in again: back in with the kept PIN, or,
  // when that is refused too, logged out as the failure leaves it.
  if (rv != CKR_OK && m_pinCacheMode) {
    const CK_RV again = m_functions->C_Login(m_session, CKU_USER, utf8(m_pin), m_pin.size());
    m_loggedIn = again == CKR_OK || again == CKR_USER_ALREADY_LOGGED_IN;
  }
  // A refused old PIN throws here, after the pin-cache recovery above.
  checkPkcs11Rv(rv);
  m_loggedIn = true;
  // C_SetPIN runs in the user login just made; if it fails the token keeps the old PIN and m_pin
  // is unchanged, while the session stays logged in.
  checkPkcs11Rv(m_functions->C_SetPIN(m_session, utf8(oldPin), oldPin.size(), utf8(newPin), newPin.size()));
  m_pin = newPin;
  // In pin-cache mode the cache entry is replaced with the new PIN, so the next construction logs
  // in with it.
  if (m_pinCacheMode) savePin();
}

void Pkcs11Device::initPin(const std::string& soPin, const std::string& userPin) {
  // Runs as security officer: the logout is always attempted, even after a failed C_InitPIN, and
  // the C_InitPIN error is reported before the logout's; a session found not logged in at logout
  // is accepted.
  checkPkcs11Rv(m_functions->C_Login(m_session, CKU_SO, utf8(soPin), soPin.size()),
                {CKR_USER_ALREADY_LOGGED_IN});
  const CK_RV rv = m_functions->C_InitPIN(m_session, utf8(userPin), userPin.size());
  const CK_RV logoutRv = m_functions->C_Logout(m_session);
  checkPkcs11Rv(rv);
  checkPkcs11Rv(logoutRv, {CKR_USER_NOT_LOGGED_IN});
}

// Same order as initPin() around the vendor unblock call: SO login, unblock, logout, then the
// unblock result ahead of the logout result.
void Pkcs11Device::unblockUserPin(const std::string& soPin) {
  checkPkcs11Rv(m_functions->C_Login(m_session, CKU_SO, utf8(soPin), soPin.size()),
                {CKR_USER_ALREADY_LOGGED_IN});
  const CK_RV rv = m_extensions->C_EX_UnblockUserPIN(m_session);
  const CK_RV logoutRv = m_functions->C_Logout(m_session);
  checkPkcs11Rv(rv);
  checkPkcs11Rv(logoutRv, {CKR_USER_NOT_LOGGED_IN});
}

// Brings the session to the wanted state: logs in with the kept PIN when asked and not logged in,
// and logs out when asked not to be. With no kept PIN nothing happens; a kept PIN that the token
// now rejects is reported as PinChangedException; pin-cache mode ignores the request.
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

// A cleared flag is trusted without asking the token, and a set flag is verified with
// checkSession. A failed check clears the flag, which this const method can change, and passes the
// code to checkPkcs11Rv, so false is returned only when that lets the code through.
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

// Stores m_pin, whatever was last set or used to log in, under the serial number and enters
// pin-cache mode, so login() and logout() stop acting from then on.
void Pkcs11Device::savePin() {
  m_crypto->pinCache()->save(serialNumber(), m_pin);
  m_pinCacheMode = true;
}

// Pin-cache mode ends only when an entry existed and was removed; the session's current login is
// left as it is.
bool Pkcs11Device::removePin() {
  const bool removed = m_crypto->pinCache()->remove(serialNumber());
  if (removed) m_pinCacheMode = false;
  return removed;
}

// Fingerprint factor

void Pkcs11Device::checkBioSupport() const {
  // Bit 0 of the hardware biometry attribute tells whether biometry is supported; all other bits
  // are ignored.
  const CK_OBJECT_HANDLE hw = getHwFeatures(m_functions, m_session);
  if ((readUlongAttribute(m_functions, m_session, hw, CKA_VQ_HW_BIO) & 1) == 0)
    BOOST_THROW_EXCEPTION(BiometryNotSupportedException());
}

// Finds the fingerprint set objects of set type 1, narrowed to one convolutions id when one is
// given. Exactly one match is the answer; no match or several matches throw, with the exception
// chosen by whether an id was given, so a token with several sets and no id asks the caller for
// one.
unsigned long Pkcs11Device::getAuthenticationFactor(std::optional<unsigned long> convolutionsId) const {
  const CK_OBJECT_CLASS objectClass = CKO_VQ_FINGERPRINT_SET;
  const CK_ULONG setType = 1;
  // `id` stays alive until findObjects returns, because the optional attribute points at it;
  // without an id its value 0 is never sent.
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

// Succeeds only when the token holds exactly one fingerprint set; otherwise
// getAuthenticationFactor() throws.
std::uint64_t Pkcs11Device::getSingleConvolutionsId() const {
  const CK_OBJECT_HANDLE set = getAuthenticationFactor(std::nullopt);
  return readUlongAttribute(m_functions, m_session, set, CKA_VQ_CONVOLUTIONS_ID);
}

// The scan data goes to the vendor fingerprint login. A locked factor throws, any other failure
// except a mismatch throws from checkPkcs11Rv, and a mismatch returns false after forgetting any
// earlier biometric login; success records convolutionsId for isLoggedInBio().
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

// The recorded biometric login is forgotten only on CKR_OK; a not-logged-in answer is tolerated
// and leaves m_bioLogin as it was.
void Pkcs11Device::logoutBio(unsigned long factor) const {
  const CK_RV rv = m_extensions->C_EX_FingerprintLogout(m_session, factor);
  checkPkcs11Rv(rv, {CKR_USER_NOT_LOGGED_IN});
  if (rv == CKR_OK) m_bioLogin.reset();
}

bool Pkcs11Device::isLoggedInBio() const {
  return m_bioLogin.has_value();
}
// Precondition: isLoggedInBio(); otherwise std::optional::value throws std::bad_optional_access.
std::uint64_t Pkcs11Device::getLoggedInBioConvolutionsId() const {
  return m_bioLogin.value();
}

// Hardware information and formatting

void Pkcs11Device::format(std::string soPin, std::string userPin, const std::string& label) {
  // Empty PINs are replaced by environment settings or built-in fallbacks, so a format without
  // PINs still leaves known ones on the token.
  if (soPin.empty()) soPin = setting("VQPLUGIN_DEFAULT_SO_PIN", "30692047");
  if (userPin.empty()) userPin = setting("VQPLUGIN_DEFAULT_USER_PIN", "51930486");
  // The parameter block carries its own size, both PINs, the label and a five-value policy copied
  // into ulPolicy; every pointer in it refers to the strings above, which outlive C_EX_InitToken.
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
  // Every session on the slot is closed before the vendor initialisation runs.
  checkPkcs11Rv(m_functions->C_CloseAllSessions(m_slot));
  // The SO PIN is passed both as the call's PIN argument and inside the parameter block.
  checkPkcs11Rv(m_extensions->C_EX_InitToken(m_slot, utf8(soPin), soPin.size(), &params));
  // The token has a new label now: a later format without one must keep it, not the old.
  // The format is done either way, so a failed read keeps the label just written.
  if (m_functions->C_GetTokenInfo(m_slot, &m_tokenInfo) == CKR_OK)
    m_label = trimmedInfoString(m_tokenInfo.label);
  else
    m_label = label;
}

// Two calls: the first asks only for the length, the second fills a buffer of that size, and the
// vector is then cut to the length the second call reports.
std::vector<unsigned char> Pkcs11Device::journal() {
  CK_ULONG length = 0;
  checkPkcs11Rv(m_extensions->C_EX_GetJournal(m_slot, nullptr, &length));
  std::vector<unsigned char> data(length, 0);
  checkPkcs11Rv(m_extensions->C_EX_GetJournal(m_slot, data.data(), &length));
  data.resize(length);
  return data;
}

// Upper-cases the ASCII letters of the slot description and tests it for a fixed prefix, so letter
// case does not matter; a matching reader yields 17 and any other reader yields 1.
std::uint64_t Pkcs11Device::formats() const {
  static const std::string kDeduRezez = "SAFETECH DEDUREZEZ";
  std::string name = reader();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return name.compare(0, kDeduRezez.size(), kDeduRezez) == 0 ? 17 : 1;
}

// Walks the slot's mechanism list, read in two calls, and adds each mechanism that has a table
// row: its value always goes into the row's software field, and into the hardware field as well
// when the module reports CKF_HW.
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
    // For RSA with signing, size bits are added to the row value. For example a range of 512 to
    // 2048 visits 512, 768 and so on to 2048 and adds RSA_512 through RSA_2048; a minimum off the
    // 512 + 256 k grid, such as 1000, matches no size and adds none.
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

// The order of the tests decides. Three hardware majors return 1 first; then the flash-drive flag
// gives 5 above level 23 and 4 otherwise; then token types 1, 9 and 105 give 3, raised to 5 for
// hardware 0x3B or 0x41 at level 30 and for 0x43 at level 31 or 32; every other token gives 0. For
// example hardware 0x41, type 9 and level 30 give 5.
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
  // Read afresh on every call, because the extended info cached at construction does not follow
  // the memory in use.
  return readTokenInfoExtended().ulFreeMemory;
}

Pkcs11DeviceBase::Features Pkcs11Device::features() const {
  // All hardware attributes are fetched in one C_GetAttributeValue call; any failure, or a token
  // without exactly one hardware-features object, throws.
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
  // The flag-based features come from the extended info cached at construction, not from the
  // hardware object.
  const CK_ULONG flags = m_tokenInfoExtended.flags;
  f.journal = (flags & CKF_VQ_JOURNAL) != 0;
  f.sm = sm != 0;
  f.flashDrive = (flags & CKF_VQ_FLASH_DRIVE) != 0;
  f.rtc = false;
  f.confirmation = (flags & CKF_VQ_CONFIRMATION) != 0;
  f.externalAuth = externalAuth != 0;
  f.customPin = customPin != 0;
  // vendorModelName() tests bit 0x20 of this value, which has bit 0x40 cleared.
  f.interfaces = interfaces & ~CK_ULONG{0x40};
  f.bio = bio != 0 ? 1 : 0;
  // The token's sm type codes are renumbered: 1, 2 and 3 become 0, 1 and 2, 255 becomes 3, and
  // every other code becomes 4.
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
  // vendorModelName() uses this same test to choose the attribute path.
  f.vendorModelName = m_tokenInfoExtended.ulLevel >= 32;
  return f;
}

Pkcs11DeviceBase::Pins Pkcs11Device::pins() const {
  // Reads the extended info afresh so that retries and PIN flags are current; the two default
  // answers invert the NOT_DEFAULT flags, so a token that sets neither bit reports both PINs as
  // default.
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
  // True when either the hardware attribute or the extended-info flag is set; a missing or
  // duplicated hardware object still throws.
  const CK_OBJECT_HANDLE hw = getHwFeatures(m_functions, m_session);
  return readByteAttribute(m_functions, m_session, hw, CKA_VQ_HW_FKN) != 0 ||
         (m_tokenInfoExtended.flags & CKF_VQ_SUPPORT_FKN) != 0;
}

Pkcs11DeviceBase::BioAttempts Pkcs11Device::bioAttempts(unsigned long convolutionsId) const {
  // The fingerprint set for this convolutions id must exist exactly once; both counters are read
  // from it.
  const CK_OBJECT_HANDLE set = getAuthenticationFactor(convolutionsId);
  BioAttempts attempts;
  attempts.attemptsLeft = readUlongAttribute(m_functions, m_session, set, CKA_VQ_FINGERPRINT_ATTEMPTS);
  attempts.attemptsMax = readUlongAttribute(m_functions, m_session, set, CKA_VQ_FINGERPRINT_MAX_ATTEMPTS);
  return attempts;
}

bool Pkcs11Device::isGostVkoSupported() const {
  // True as soon as any of the three GOST derivation mechanisms is available with CKF_HW; an
  // invalid-mechanism answer moves on to the next, and other errors throw.
  for (CK_MECHANISM_TYPE mechanism :
       {CKM_GOSTR3410_DERIVE, CKM_VQ_GOSTR3410_12_DERIVE, CKM_VQ_GOSTR3410_12_512_DERIVE}) {
    CK_MECHANISM_INFO info{};
    const CK_RV rv = m_functions->C_GetMechanismInfo(m_slot, mechanism, &info);
    checkPkcs11Rv(rv, {CKR_MECHANISM_INVALID});
    if (rv == CKR_OK && (info.flags & CKF_HW)) return true;
  }
  return false;
}

// The order of the tests decides: a token with none of the table's mechanisms gives 3; firmware
// majors 20 to 27 give 0 for 21 and 25 and 1 otherwise; below 20 gives 0; then biometry gives 4;
// above 29 gives 2, as does 28 on hardware 60; any other 28 and 29 give 0. For example firmware 31
// gives 2 without biometry and 4 with it.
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

// A failed search throws instead of returning a partial list of handles.
std::vector<unsigned long> Pkcs11Device::findObjectHandles(
    const std::vector<CK_ATTRIBUTE>& attributes) const {
  std::vector<unsigned long> handles;
  checkPkcs11Rv(findObjects(m_functions, m_session, attributes, handles));
  return handles;
}

std::vector<unsigned char> Pkcs11Device::getAttrValue(unsigned long object, unsigned long type) const {
  return readAttributeValue(m_functions, m_session, object, type);
}

// Binary files

namespace {

constexpr std::size_t kMaxFileBytes = 32768;  // name and data together
// Counted per privacy class: private files and public files each have their own limit.
constexpr std::size_t kMaxFilesPerClass = 250;

// Every search for or creation of a plug-in file adds this attribute, so plug-in files are told
// apart from other data objects by the kApplication tag.
CK_ATTRIBUTE applicationAttribute() {
  return ckBytes(CKA_APPLICATION, kApplication.data(), kApplication.size());
}

}  // namespace

std::string Pkcs11Device::createBinaryFile(const std::string& name, const std::vector<unsigned char>& data,
                                           bool isPrivate) {
  // The checks all run before anything is written: empty name, existing name, name plus data above
  // 32768 bytes, then file count. For example 30000 bytes of data with a 3000-byte name are
  // refused, while a 2768-byte name would just fit.
  if (name.empty()) BOOST_THROW_EXCEPTION(BfEmptyNameException());
  const CK_ATTRIBUTE byName[] = {ckBytes(CKA_LABEL, name.data(), name.size()),
                                 ckAttribute(CKA_CLASS, kDataObj), ckAttribute(CKA_TOKEN, ckTrue),
                                 applicationAttribute()};
  std::vector<unsigned long> handles;
  checkPkcs11Rv(findObjects(m_functions, m_session, {byName, std::size(byName)}, handles));
  if (!handles.empty()) BOOST_THROW_EXCEPTION(BfAlreadyExistsException());
  if (name.size() + data.size() > kMaxFileBytes) BOOST_THROW_EXCEPTION(BfLargerThanAcceptableException());
  // Both privacy classes are searched on every call, but only the class of the new file can refuse
  // it: with 250 private files a public file is still accepted.
  for (const CK_BBOOL privateClass : {CK_TRUE, CK_FALSE}) {
    const CK_ATTRIBUTE byClass[] = {ckAttribute(CKA_CLASS, kDataObj), ckAttribute(CKA_TOKEN, ckTrue),
                                    applicationAttribute(), ckAttribute(CKA_PRIVATE, privateClass)};
    handles.clear();
    checkPkcs11Rv(findObjects(m_functions, m_session, {byClass, std::size(byClass)}, handles));
    if (handles.size() >= kMaxFilesPerClass && isPrivate == (privateClass == CK_TRUE))
      BOOST_THROW_EXCEPTION(BfTooManyFilesException());
  }
  checkPkcs11Rv(createDataObject(m_functions, m_session, name, data, isPrivate));
  return name;
}

namespace {

// The plug-in's files named `name`; a failed search counts as none.
std::vector<unsigned long> findFiles(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                                     const std::string& name) {
  const CK_ATTRIBUTE byName[] = {ckAttribute(CKA_CLASS, kDataObj), ckAttribute(CKA_TOKEN, ckTrue),
                                 applicationAttribute(), ckBytes(CKA_LABEL, name.data(), name.size())};
  std::vector<unsigned long> handles;
  // An empty result and a failed search both throw, so callers can take front() without checking.
  if (findObjects(functions, session, {byName, std::size(byName)}, handles) != CKR_OK || handles.empty())
    BOOST_THROW_EXCEPTION(BfNotFoundException());
  return handles;
}

}  // namespace

// Every file with that name is destroyed; a failure does not stop the loop, and the last failing
// code is reported after all the others have been tried.
void Pkcs11Device::deleteBinaryFile(const std::string& name) {
  if (name.empty()) BOOST_THROW_EXCEPTION(BfEmptyNameException());
  CK_RV failure = CKR_OK;
  for (const unsigned long handle : findFiles(m_functions, m_session, name)) {
    const CK_RV rv = m_functions->C_DestroyObject(m_session, handle);
    if (rv != CKR_OK) failure = rv;
  }
  checkPkcs11Rv(failure);
}

// Each data object is read in two steps: a label-length query, which skips objects whose label
// fails, is empty or is unavailable, then the label and the private flag together. An object whose
// second read fails is skipped and does not end the listing.
std::set<BinaryFileInfo> Pkcs11Device::enumerateBinaryFiles() const {
  std::vector<unsigned long> handles;
  checkPkcs11Rv(findDataObjects(m_functions, m_session, handles));
  std::set<BinaryFileInfo> files;
  for (const unsigned long handle : handles) {
    CK_ATTRIBUTE query = {CKA_LABEL, nullptr, 0};
    if (m_functions->C_GetAttributeValue(m_session, handle, &query, 1) != CKR_OK || query.ulValueLen == 0 ||
        query.ulValueLen == CK_UNAVAILABLE_INFORMATION)
      continue;
    std::string name(query.ulValueLen, '\0');
    CK_BBOOL isPrivate = CK_FALSE;
    CK_ATTRIBUTE read[] = {{CKA_LABEL, name.data(), query.ulValueLen}, {CKA_PRIVATE, &isPrivate, 1}};
    if (m_functions->C_GetAttributeValue(m_session, handle, read, std::size(read)) != CKR_OK) continue;
    // The label is cut to the length the second read reports and never grown past the first.
    name.resize(std::min<CK_ULONG>(read[0].ulValueLen, name.size()));
    // A private flag the token withholds counts as private; the set collapses equal entries and
    // orders the result by BinaryFileInfo's comparison.
    files.insert({name, isPrivate != CK_FALSE || read[1].ulValueLen == CK_UNAVAILABLE_INFORMATION});
  }
  return files;
}

// When several files share the name, the value of the first handle found is returned.
std::vector<unsigned char> Pkcs11Device::readBinaryFile(const std::string& name) const {
  if (name.empty()) BOOST_THROW_EXCEPTION(BfEmptyNameException());
  return readAttributeValue(m_functions, m_session, findFiles(m_functions, m_session, name).front(),
                            CKA_VALUE);
}

// Key pairs

namespace {

// The DER form of a dotted object identifier of the tables below.
std::vector<unsigned char> derOid(const char* dotted) {
  std::vector<unsigned long> arcs;
  // Arcs are parsed with strtoul and the dot after each one is skipped; the text needs at least
  // two arcs, because the first two are read unconditionally.
  for (const char* p = dotted; *p;) {
    char* end = nullptr;
    arcs.push_back(std::strtoul(p, &end, 10));
    p = *end ? end + 1 : end;
  }
  std::vector<unsigned char> content;
  // Each value is written in base 128, most significant group first, with the high bit set on
  // every group but the last. For example 840 = 6·128 + 72 gives 0x86 0x48.
  auto base128 = [&content](unsigned long value) {
    unsigned char groups[10];
    int n = 0;
    do {
      groups[n++] = value & 0x7F;
      value >>= 7;
    } while (value);
    while (n > 1) content.push_back(groups[--n] | 0x80);
    content.push_back(groups[0]);
  };
  // The first two arcs share one value: 1.2 gives 1·40 + 2 = 42, that is 0x2A.
  base128(arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) base128(arcs[i]);
  // A single length byte is the DER short form, so the content must stay below 128 bytes; the
  // tables here are far shorter.
  std::vector<unsigned char> der = {0x06, static_cast<unsigned char>(content.size())};
  der.insert(der.end(), content.begin(), content.end());
  return der;
}

using OidMap = std::map<std::string, std::vector<unsigned char>>;

// Each row is encoded once; a repeated name keeps its first entry, because emplace does not
// overwrite.
OidMap oidMap(std::initializer_list<std::pair<const char*, const char*>> rows) {
  OidMap map;
  for (const auto& [name, oid] : rows) map.emplace(name, derOid(oid));
  return map;
}

// Each table is built on first use and kept in a function-local static.
const OidMap& gost3410_2001_oids() {
  static const OidMap map = oidMap({{"A", "1.2.643.2.2.35.1"},
                                    {"B", "1.2.643.2.2.35.2"},
                                    {"C", "1.2.643.2.2.35.3"},
                                    {"XA", "1.2.643.2.2.36.0"},
                                    {"XB", "1.2.643.2.2.36.1"}});
  return map;
}

const OidMap& gost3410_2012_256_oids() {
  // The 2012 256-bit table is the 2001 table plus the TC26 names; merge moves the new rows in, and
  // none of their names clash with the copied ones.
  static const OidMap map = [] {
    OidMap m = gost3410_2001_oids();
    m.merge(oidMap({{"TC26-A", "1.2.643.7.1.2.1.1.1"},
                    {"TC26-B", "1.2.643.7.1.2.1.1.2"},
                    {"TC26-C", "1.2.643.7.1.2.1.1.3"},
                    {"TC26-D", "1.2.643.7.1.2.1.1.4"}}));
    return m;
  }();
  return map;
}

const OidMap& gost3410_2012_512_oids() {
  // Both short and TC26 names are accepted here, the short ones as aliases of the TC26 entries
  // with the same identifiers.
  static const OidMap map = oidMap({{"A", "1.2.643.7.1.2.1.2.1"},
                                    {"B", "1.2.643.7.1.2.1.2.2"},
                                    {"TC26-A", "1.2.643.7.1.2.1.2.1"},
                                    {"TC26-B", "1.2.643.7.1.2.1.2.2"},
                                    {"TC26-C", "1.2.643.7.1.2.1.2.3"}});
  return map;
}

const OidMap& ecdsaOids() {
  static const OidMap map = oidMap({{"secp256k1", "1.3.132.0.10"},
                                    {"secp256r1", "1.2.840.10045.3.1.7"},
                                    {"secp384r1", "1.3.132.0.34"},
                                    {"secp521r1", "1.3.132.0.35"}});
  return map;
}

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Starting the year in March puts the leap day last, so January and February count as months 10
  // and 11 of the previous year. For example 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe
  // 135080, and 4·146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse: day 0 gives 1970-01-01 and day 1 gives 1970-01-02. Eras of 400 years, 146097 days
// each, with floor division done by hand, make negative day counts work.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// A PublicKeyAlgorithm counts as RSA when its numeric value is one of these; generateKeyPair()
// then uses encrypt and decrypt in place of derive.
constexpr CK_ULONG kRsaAlgorithms[] = {8, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768};

bool isRsa(Pkcs11DeviceBase::PublicKeyAlgorithm algorithm) {
  return std::find(std::begin(kRsaAlgorithms), std::end(kRsaAlgorithms), CK_ULONG(algorithm)) !=
         std::end(kRsaAlgorithms);
}

bool isGost(Pkcs11DeviceBase::PublicKeyAlgorithm algorithm) {
  return algorithm == Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001 ||
         algorithm == Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256 ||
         algorithm == Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512;
}

// Looks up a key-generation flag by name; an absent name yields the given default.
bool flag(const std::map<std::string, bool>& flags, const char* name, bool fallback) {
  const auto it = flags.find(name);
  return it == flags.end() ? fallback : it->second;
}

// The DER encoding of an OpenSSL object; a missing object or a failed encoding throws.
template <class T>
std::vector<unsigned char> derOf(const T* object, int (*encode)(const T*, unsigned char**)) {
  unsigned char* der = nullptr;
  const int length = object ? encode(object, &der) : -1;
  if (length <= 0) {
    // OPENSSL_free accepts null, so the buffer is released whether or not the encoder allocated
    // it.
    OPENSSL_free(der);
    BOOST_THROW_EXCEPTION(OpensslException());
  }
  // The bytes are copied out so that the OpenSSL allocation can be freed before returning.
  std::vector<unsigned char> bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

// Picks the table for the algorithm and returns a copy of the DER identifier stored under the
// set's name; an algorithm without a table, RSA among them, or an unknown name throws
// BadParamsException.
std::vector<unsigned char> getOidByParams(const std::string& name,
                                          Pkcs11DeviceBase::PublicKeyAlgorithm algorithm) {
  const OidMap* map = nullptr;
  switch (algorithm) {
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001:
      map = &gost3410_2001_oids();
      break;
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256:
      map = &gost3410_2012_256_oids();
      break;
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512:
      map = &gost3410_2012_512_oids();
      break;
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_ECDSA:
      map = &ecdsaOids();
      break;
    default:
      BOOST_THROW_EXCEPTION(BadParamsException());
  }
  const auto it = map->find(name);
  if (it == map->end()) BOOST_THROW_EXCEPTION(BadParamsException());
  return it->second;
}

// Gives the eight-digit YYYYMMDD text of a PKCS#11 date, or eight zeros for no date. Only
// midnights UTC below the limit pass: 86400 gives 19700102, while 86401, or a negative time that
// wraps to a huge unsigned value, throws.
std::string createCkDate(const std::optional<std::int64_t>& time) {
  if (!time) return "00000000";
  // 9999-12-31T00:00:00Z is the last day a date of four year digits can name.
  constexpr std::uint64_t kEnd = 253402214401;
  const std::uint64_t value = static_cast<std::uint64_t>(*time);
  if (value >= kEnd || value % kSecondsPerDay != 0)
    BOOST_THROW_EXCEPTION(PrivateKeyUsagePeriodValueNotSupportedException());
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civilFromDays(static_cast<std::int64_t>(value / kSecondsPerDay), year, month, day);
  char text[32];
  std::snprintf(text, sizeof text, "%04u%02u%02u", static_cast<unsigned>(year), month, day);
  return std::string(text, 8);
}

// The inverse of createCkDate(): eight zeros mean no date; otherwise exactly eight digits, read as
// year, month and day, must give a year from 1400 to 9999, a month from 1 to 12 and a day inside
// that Gregorian month. For example 20240229 is accepted and 20230229 rejected; the result is
// seconds at midnight UTC, negative before 1970.
std::optional<std::int64_t> parseCkDate(const char (&text)[8]) {
  if (std::all_of(std::begin(text), std::end(text), [](char c) { return c == '0'; })) return std::nullopt;
  unsigned fields[3] = {};
  const int widths[3] = {4, 2, 2};
  const char* p = text;
  for (int f = 0; f < 3; ++f)
    for (int i = 0; i < widths[f]; ++i, ++p) {
      if (*p < '0' || *p > '9')
        BOOST_THROW_EXCEPTION(PrivateKeyUsagePeriodValueInvalidException("Date holds a non-digit"));
      fields[f] = fields[f] * 10 + static_cast<unsigned>(*p - '0');
    }
  const unsigned year = fields[0], month = fields[1], day = fields[2];
  if (year < 1400 || year > 9999)
    BOOST_THROW_EXCEPTION(PrivateKeyUsagePeriodValueInvalidException("Year is out of valid range"));
  if (month < 1 || month > 12)
    BOOST_THROW_EXCEPTION(PrivateKeyUsagePeriodValueInvalidException("Month number is out of range"));
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kDays[month - 1] + (month == 2 && leap))
    BOOST_THROW_EXCEPTION(PrivateKeyUsagePeriodValueInvalidException("Day of month is not valid for year"));
  return daysFromCivil(year, month, day) * kSecondsPerDay;
}

// Reads CKA_ID of every key object that findKeyObjects returns for true and compares the bytes
// exactly; each object costs one read, so the check grows with the number of keys.
bool isIdUnique(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                const std::vector<unsigned char>& id) {
  std::vector<unsigned long> handles;
  checkPkcs11Rv(findKeyObjects(functions, session, true, handles));
  for (const unsigned long handle : handles)
    if (readAttributeValue(functions, session, handle, CKA_ID) == id) return false;
  return true;
}

// Exactly one key of the requested class must have the id: none throws KeyNotFoundException and
// several throw KeyIdNotUniqueException.
CK_OBJECT_HANDLE findKeyById(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                             const std::vector<unsigned char>& id, bool publicKey) {
  const CK_ATTRIBUTE byId[] = {ckBytes(CKA_ID, id.data(), id.size()),
                               ckAttribute(CKA_CLASS, publicKey ? kPubKeyObj : kPriKeyObj)};
  std::vector<unsigned long> handles;
  checkPkcs11Rv(findObjects(functions, session, {byId, std::size(byId)}, handles));
  if (handles.empty()) BOOST_THROW_EXCEPTION(KeyNotFoundException());
  if (handles.size() > 1) BOOST_THROW_EXCEPTION(KeyIdNotUniqueException());
  return handles.front();
}

// One random draw from the token; a collision is thrown as an internal error, not retried. A zero
// length passes a dummy byte so that the module never sees a null buffer.
std::vector<unsigned char> Pkcs11Device::generateUniqueKeyId(std::size_t length) const {
  std::vector<unsigned char> id(length, 0);
  unsigned char none = 0;
  checkPkcs11Rv(m_functions->C_GenerateRandom(m_session, id.empty() ? &none : id.data(), id.size()));
  if (!isIdUnique(m_functions, m_session, id))
    BOOST_THROW_EXCEPTION(InternalErrorException("Failed to generate random key ID"));
  return id;
}

std::string Pkcs11Device::generateKeyPair(const boost::optional<std::string>& paramSet,
                                          const std::string& marker, const std::vector<unsigned char>& keyId,
                                          PublicKeyAlgorithm algorithm, int signatureSize,
                                          const std::map<std::string, bool>& flags,
                                          const PrivateKeyBase::KeyUsagePeriod& period,
                                          const boost::optional<unsigned long>& convolutionsId) {
  // An id given by the caller must be unique, and an empty one is replaced by 20 random bytes; the
  // returned text is the hex of whichever id was used.
  std::vector<unsigned char> id = keyId;
  if (id.empty())
    id = generateUniqueKeyId(20);
  else if (!isIdUnique(m_functions, m_session, id))
    BOOST_THROW_EXCEPTION(KeyIdNotUniqueException());
  // An open-ended period is allowed; only a start at or after the end is refused.
  if (period.start && period.end && *period.start >= *period.end)
    BOOST_THROW_EXCEPTION(PrivateKeyUsagePeriodValueInvalidException());
  // Missing flags give a non-journal exchange key, so a journal key needs isExchange set to false
  // as well; a GOST exchange key also needs hardware GOST derivation on the token.
  const CK_BBOOL journal = flag(flags, "journal", false) ? CK_TRUE : CK_FALSE;
  const CK_BBOOL isExchange = flag(flags, "isExchange", true) ? CK_TRUE : CK_FALSE;
  if (journal && isExchange) BOOST_THROW_EXCEPTION(KeySpecValueIncompatibleWithGenParamsException());
  if (isExchange && isGost(algorithm) && !isGostVkoSupported())
    BOOST_THROW_EXCEPTION(KeySpecValueNotSupportedByDeviceException());

  // Attributes shared by both halves; id, marker, start and end must outlive C_GenerateKeyPair
  // because the templates point into them. The marker becomes CKA_SUBJECT, which enumerateKeys()
  // filters on.
  std::vector<CK_ATTRIBUTE> publicTemplate = {
      ckBytes(CKA_ID, id.data(), id.size()),
      ckBytes(CKA_SUBJECT, marker.data(), marker.size()),
      ckAttribute(CKA_VQ_JOURNAL_KEY, journal),
      ckAttribute(CKA_TOKEN, ckTrue),
  };
  const std::string start = createCkDate(period.start);
  const std::string end = createCkDate(period.end);
  const std::string noDate = createCkDate(std::nullopt);
  // A date attribute is added only for a bound that was given; an absent bound is left out rather
  // than sent as zeros.
  if (start != noDate) publicTemplate.push_back(ckBytes(CKA_START_DATE, start.data(), start.size()));
  if (end != noDate) publicTemplate.push_back(ckBytes(CKA_END_DATE, end.data(), end.size()));
  // The private template is copied before the usage attributes, so from here each half gets its
  // own: RSA pairs get encrypt and decrypt, all others derive.
  std::vector<CK_ATTRIBUTE> privateTemplate = publicTemplate;
  if (isRsa(algorithm)) {
    publicTemplate.push_back(ckAttribute(CKA_ENCRYPT, isExchange));
    privateTemplate.push_back(ckAttribute(CKA_DECRYPT, isExchange));
  } else {
    publicTemplate.push_back(ckAttribute(CKA_DERIVE, isExchange));
    privateTemplate.push_back(ckAttribute(CKA_DERIVE, isExchange));
  }
  publicTemplate.push_back(ckAttribute(CKA_CLASS, kPubKeyObj));
  privateTemplate.push_back(ckAttribute(CKA_CLASS, kPriKeyObj));

  std::vector<unsigned char> oid;
  // Only the public half carries the curve or parameter set, as CKA_EC_PARAMS for ECDSA and
  // CKA_GOSTR3410_PARAMS for the GOST types; RSA with a parameter set throws inside
  // getOidByParams().
  if (paramSet) {
    oid = getOidByParams(*paramSet, algorithm);
    const CK_ATTRIBUTE_TYPE type =
        algorithm == PUBLIC_KEY_ALGORITHM_ECDSA ? CKA_EC_PARAMS : CKA_GOSTR3410_PARAMS;
    publicTemplate.push_back(ckBytes(type, oid.data(), oid.size()));
  }
  // signatureSize must match the algorithm: 512 for GOST 2001 and 2012 256-bit, 1024 for 2012
  // 512-bit, and for ECDSA 768 with secp384r1, 1056 with secp521r1 and 512 with other curves;
  // ECDSA without a parameter set is not checked. For RSA the value is the modulus length in bits.
  auto requireSize = [signatureSize](int size) {
    if (signatureSize != size) BOOST_THROW_EXCEPTION(BadParamsException("Wrong signature size"));
  };
  const CK_ULONG modulusBits = static_cast<CK_ULONG>(signatureSize);
  CK_MECHANISM mechanism = {0, nullptr, 0};
  switch (algorithm) {
    case PUBLIC_KEY_ALGORITHM_GOST3410_2001:
      requireSize(512);
      mechanism.mechanism = CKM_GOSTR3410_KEY_PAIR_GEN;
      break;
    case PUBLIC_KEY_ALGORITHM_GOST3410_2012_256:
      requireSize(512);
      publicTemplate.push_back(ckBytes(CKA_GOSTR3411_PARAMS, gost3411_2012_256_cryptopro_der_oid,
                                       sizeof gost3411_2012_256_cryptopro_der_oid));
      mechanism.mechanism = CKM_GOSTR3410_KEY_PAIR_GEN;
      break;
    case PUBLIC_KEY_ALGORITHM_GOST3410_2012_512:
      requireSize(1024);
      publicTemplate.push_back(ckBytes(CKA_GOSTR3411_PARAMS, gost3411_2012_512_cryptopro_der_oid,
                                       sizeof gost3411_2012_512_cryptopro_der_oid));
      mechanism.mechanism = CKM_VQ_GOSTR3410_512_KEY_PAIR_GEN;
      break;
    case PUBLIC_KEY_ALGORITHM_RSA:
      publicTemplate.push_back(ckAttribute(CKA_MODULUS_BITS, modulusBits));
      mechanism.mechanism = CKM_RSA_PKCS_KEY_PAIR_GEN;
      break;
    case PUBLIC_KEY_ALGORITHM_ECDSA:
      mechanism.mechanism = CKM_EC_KEY_PAIR_GEN;
      if (paramSet) requireSize(*paramSet == "secp384r1" ? 768 : *paramSet == "secp521r1" ? 1056 : 512);
      break;
    default:
      BOOST_THROW_EXCEPTION(BadParamsException());
  }
  const CK_ULONG convolutions = convolutionsId.value_or(0);
  // Only the private half is bound to the fingerprint set's convolutions id.
  if (convolutionsId) privateTemplate.push_back(ckAttribute(CKA_VQ_CONVOLUTIONS_ID, convolutions));

  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
  // The new handles are not kept; the pair is found again later by its id.
  checkPkcs11Rv(m_functions->C_GenerateKeyPair(m_session, &mechanism, publicTemplate.data(),
                                               publicTemplate.size(), privateTemplate.data(),
                                               privateTemplate.size(), &publicKey, &privateKey));
  return toHex(id.begin(), id.end());
}

// Lists the hex ids of the key objects that findKeyObjects returns for true, skipping objects
// without an id and, when marker is not empty, those whose CKA_SUBJECT differs from the marker
// bytes. The set sorts the ids and collapses repeats, so two halves sharing an id, if both are
// returned, appear once.
std::vector<std::string> Pkcs11Device::enumerateKeys(const std::string& marker) {
  std::vector<unsigned long> handles;
  checkPkcs11Rv(findKeyObjects(m_functions, m_session, true, handles));
  std::set<std::string> ids;
  for (const unsigned long handle : handles) {
    const std::vector<unsigned char> id = readAttributeValue(m_functions, m_session, handle, CKA_ID);
    if (id.empty()) continue;
    if (!marker.empty()) {
      const std::vector<unsigned char> subject =
          readAttributeValue(m_functions, m_session, handle, CKA_SUBJECT);
      if (!std::equal(subject.begin(), subject.end(), marker.begin(), marker.end())) continue;
    }
    ids.insert(toHex(id.begin(), id.end()));
  }
  return {ids.begin(), ids.end()};
}

namespace {

// Text that decodes to no bytes is refused as a key id.
std::vector<unsigned char> keyIdFromText(const std::string& text) {
  std::vector<unsigned char> id = fromHex(text);
  if (id.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  return id;
}

// Once this many entries are cached, the whole wrapped-key cache is dropped at once, not one entry
// at a time.
constexpr std::size_t kMaxWrappedKeys = 64;
// An 8192-bit RSA modulus; a key with a larger attribute is wrapped for every use.
constexpr std::size_t kLargestKeyMaterial = 1024;

// The attributes of a public key object the engine makes its key of, by the key's type;
// none for a type it does not wrap.
std::vector<CK_ATTRIBUTE_TYPE> publicKeyMaterial(int keyNid) {
  switch (keyNid) {
    case NID_rsaEncryption:
      return {CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT};
    case NID_X9_62_id_ecPublicKey:
      return {CKA_KEY_TYPE, CKA_EC_PARAMS, CKA_EC_POINT};
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_2012_256:
      // The 2001 and 2012 256-bit GOST keys include their hash parameters; the 512-bit one does
      // not.
      return {CKA_KEY_TYPE, CKA_GOSTR3410_PARAMS, CKA_GOSTR3411_PARAMS, CKA_VALUE};
    case NID_id_GostR3410_2012_512:
      return {CKA_KEY_TYPE, CKA_GOSTR3410_PARAMS, CKA_VALUE};
    default:
      return {};
  }
}

// The values of `types` on `object`, read in one call into `values` sized as buffers;
// false when any cannot be read so.
bool readMaterial(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                  const std::vector<CK_ATTRIBUTE_TYPE>& types,
                  std::vector<std::vector<unsigned char>>& values) {
  // `values` needs one buffer per type, each sized to the most it may hold; `read` points into
  // them, so a successful call leaves every buffer cut to its value's length, and a value longer
  // than its buffer fails either the call or the size check.
  std::vector<CK_ATTRIBUTE> read;
  for (std::size_t i = 0; i < types.size(); ++i)
    read.push_back({types[i], values[i].data(), values[i].size()});
  if (functions->C_GetAttributeValue(session, object, read.data(), read.size()) != CKR_OK) return false;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i].ulValueLen > values[i].size()) return false;
    values[i].resize(read[i].ulValueLen);
  }
  return true;
}

}  // namespace

// Returns an EVP_PKEY reference that the caller owns. The cache entry for the handle pair is
// reused only while the public key's material reads back byte for byte; a change, a failed read or
// a failed up-ref drops the entry, and the key is wrapped afresh.
EVP_PKEY* Pkcs11Device::wrappedKey(CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey) {
  const auto handles = std::make_pair(privateKey, publicKey);
  const auto cached = m_wrappedKeys.find(handles);
  if (cached != m_wrappedKeys.end()) {
    // Buffers of the sizes read before: a longer value fails the read, a shorter one the
    // comparison.
    const WrappedKey& key = cached->second;
    std::vector<std::vector<unsigned char>> current;
    for (const std::vector<unsigned char>& value : key.values) current.emplace_back(value.size());
    if (readMaterial(m_functions, m_session, publicKey, key.types, current) && current == key.values &&
        EVP_PKEY_up_ref(key.pkey.get()) == 1)
      return key.pkey.get();
    m_wrappedKeys.erase(cached);
  }
  Openssl::Owned<EVP_PKEY, EVP_PKEY_free> pkey(
      wrapTokenKey(Pkcs11Obj(m_functions, m_session, privateKey), privateKey, publicKey));
  WrappedKey entry;
  // A new entry holds its own reference next to the caller's. Types the engine does not wrap, a
  // failed read or a failed up-ref leave the key uncached but still returned, and a full cache is
  // cleared before the insert.
  entry.types = publicKeyMaterial(EVP_PKEY_get_id(pkey.get()));
  entry.values.assign(entry.types.size(), std::vector<unsigned char>(kLargestKeyMaterial));
  if (!entry.types.empty() && readMaterial(m_functions, m_session, publicKey, entry.types, entry.values) &&
      EVP_PKEY_up_ref(pkey.get()) == 1) {
    entry.pkey.reset(pkey.get());
    if (m_wrappedKeys.size() >= kMaxWrappedKeys) m_wrappedKeys.clear();
    m_wrappedKeys.emplace(handles, std::move(entry));
  }
  return pkey.release();
}

// Both halves must exist exactly once under the decoded id. The Owned guard frees the wrapped
// key's reference if PrivateKey construction throws, and lets go only after the key has taken the
// reference.
boost::shared_ptr<PrivateKeyBase> Pkcs11Device::key(const std::string& keyId) {
  std::vector<unsigned char> id = keyIdFromText(keyId);
  const CK_OBJECT_HANDLE handle = findKeyById(m_functions, m_session, id, false);
  const CK_OBJECT_HANDLE publicHandle = findKeyById(m_functions, m_session, id, true);
  Openssl::Owned<EVP_PKEY, EVP_PKEY_free> pkey(wrappedKey(handle, publicHandle));
  auto key = boost::make_shared<PrivateKey>(m_functions, m_session, handle, std::move(id), pkey.get());
  pkey.release();  // the key's now
  return key;
}

// Journal keys are refused before anything is destroyed; the private half goes first, so a failure
// on the public half leaves a public key without its private partner.
void Pkcs11Device::deleteKeyPair(const std::string& keyId) {
  const std::vector<unsigned char> id = keyIdFromText(keyId);
  const CK_OBJECT_HANDLE privateKey = findKeyById(m_functions, m_session, id, false);
  const CK_OBJECT_HANDLE publicKey = findKeyById(m_functions, m_session, id, true);
  for (const CK_OBJECT_HANDLE handle : {privateKey, publicKey})
    if (readByteAttribute(m_functions, m_session, handle, CKA_VQ_JOURNAL_KEY) == CK_TRUE)
      BOOST_THROW_EXCEPTION(KeyPairIsJournalException());
  checkPkcs11Rv(m_functions->C_DestroyObject(m_session, privateKey));
  checkPkcs11Rv(m_functions->C_DestroyObject(m_session, publicKey));
}

// Creates a session object (CKA_TOKEN false), not a token object. EC values are wrapped in a DER
// OCTET STRING for CKA_EC_POINT, and GOST values are sent raw with the hash OID of their key type;
// RSA and unknown types throw BadParamsException after a random id has already been drawn.
std::unique_ptr<PubKey> Pkcs11Device::importPubKey(int keyNid, int paramsetNid,
                                                   std::vector<unsigned char>&& value) {
  const std::vector<unsigned char> id = generateUniqueKeyId(20);
  CK_KEY_TYPE keyType = 0;
  const unsigned char* hashOid = nullptr;
  std::size_t hashOidSize = 0;
  switch (keyNid) {
    case NID_X9_62_id_ecPublicKey:
      keyType = CKK_EC;
      break;
    case NID_id_GostR3410_2001:
      keyType = CKK_GOSTR3410;
      hashOid = gost3411_94_cryptopro_der_oid;
      hashOidSize = sizeof gost3411_94_cryptopro_der_oid;
      break;
    case NID_id_GostR3410_2012_256:
      keyType = CKK_GOSTR3410;
      hashOid = gost3411_2012_256_cryptopro_der_oid;
      hashOidSize = sizeof gost3411_2012_256_cryptopro_der_oid;
      break;
    case NID_id_GostR3410_2012_512:
      keyType = CKK_VQ_GOSTR3410_512;
      hashOid = gost3411_2012_512_cryptopro_der_oid;
      hashOidSize = sizeof gost3411_2012_512_cryptopro_der_oid;
      break;
    default:
      BOOST_THROW_EXCEPTION(BadParamsException());
  }
  // The parameter set becomes its DER object identifier; an unknown NID yields a null object and
  // throws.
  const std::vector<unsigned char> params = derOf(OBJ_nid2obj(paramsetNid), i2d_ASN1_OBJECT);

  std::vector<CK_ATTRIBUTE> attributes = {
      ckAttribute(CKA_CLASS, kPubKeyObj),    ckAttribute(CKA_PRIVATE, ckFalse),
      ckAttribute(CKA_KEY_TYPE, keyType),    ckAttribute(CKA_TOKEN, ckFalse),
      ckBytes(CKA_ID, id.data(), id.size()),
  };
  std::vector<unsigned char> point;
  if (keyType == CKK_EC) {
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> octets(ASN1_OCTET_STRING_new(),
                                                                                 ASN1_OCTET_STRING_free);
    if (!octets || ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size())) != 1)
      BOOST_THROW_EXCEPTION(OpensslException());
    point = derOf(octets.get(), i2d_ASN1_OCTET_STRING);
    attributes.push_back(ckBytes(CKA_EC_PARAMS, params.data(), params.size()));
    attributes.push_back(ckBytes(CKA_EC_POINT, point.data(), point.size()));
  } else {
    attributes.push_back(ckBytes(CKA_GOSTR3410_PARAMS, params.data(), params.size()));
    attributes.push_back(ckBytes(CKA_VALUE, value.data(), value.size()));
    attributes.push_back(ckBytes(CKA_GOSTR3411_PARAMS, hashOid, hashOidSize));
  }
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  checkPkcs11Rv(m_functions->C_CreateObject(m_session, attributes.data(), attributes.size(), &handle));
  // The token takes values no key can be made of; the object must not outlive the failure.
  try {
    return std::make_unique<PubKey>(m_functions, m_session, handle);
  } catch (...) {
    m_functions->C_DestroyObject(m_session, handle);
    throw;
  }
}

// Certificates

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// A DER certificate decoded; null for bytes that are no certificate, without leaving
// their errors on the queue.
X509Ptr decodeCertificate(const std::vector<unsigned char>& der) {
  ERR_set_mark();
  const unsigned char* p = der.data();
  // Empty input never reaches d2i_X509, so an empty value simply yields null.
  X509Ptr x509(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  ERR_pop_to_mark();
  return x509;
}

using Openssl::ErrorMark;

// Both handle caches are cleared completely once they reach this size.
constexpr std::size_t kMaxCachedHandles = 1024;
// Room enough for nearly every certificate and key identifier: larger ones cost a call more.
constexpr std::size_t kUsualCertificateSize = 4096;
constexpr std::size_t kUsualIdSize = 64;

// The length of a certificate object's value and its category, in one call.
CK_ULONG certificateValueLength(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                                CK_OBJECT_HANDLE handle, CK_ULONG& category) {
  // The value is asked for with a null buffer, so only its length comes back, while the category
  // is filled in.
  CK_ATTRIBUTE query[] = {{CKA_VALUE, nullptr, 0}, {CKA_CERTIFICATE_CATEGORY, &category, sizeof category}};
  checkPkcs11Rv(functions->C_GetAttributeValue(session, handle, query, std::size(query)));
  return query[0].ulValueLen;
}

}  // namespace

// Memoises decoding by the full DER bytes, failures included: an undecodable value is stored with
// no handle. The returned reference lasts only until the next call, which may clear the map, so
// callers use it at once.
Pkcs11Device::DecodedCertificate& Pkcs11Device::decodedCertificate(
    const std::vector<unsigned char>& value) const {
  const auto cached = m_certificateHandles.find(value);
  if (cached != m_certificateHandles.end()) return cached->second;
  const X509Ptr x509 = decodeCertificate(value);
  DecodedCertificate decoded;
  if (x509) decoded.handle = Certificate::makeHandle(*x509);
  if (m_certificateHandles.size() >= kMaxCachedHandles) m_certificateHandles.clear();
  return m_certificateHandles.emplace(value, std::move(decoded)).first->second;
}

std::optional<std::string> Pkcs11Device::certificateHandle(const std::vector<unsigned char>& value) const {
  return decodedCertificate(value).handle;
}

std::string Pkcs11Device::importCertificate(Certificate& certificate) {
  std::vector<unsigned long> handles;
  checkPkcs11Rv(findCertificateObjects(m_functions, m_session, handles));
  // Refuses a certificate that X509_cmp finds equal to any stored one; every stored value is
  // decoded for this check, and undecodable ones are ignored.
  for (const unsigned long handle : handles) {
    const X509Ptr stored = decodeCertificate(readAttributeValue(m_functions, m_session, handle, CKA_VALUE));
    if (stored && X509_cmp(stored.get(), certificate.x509()) == 0)
      BOOST_THROW_EXCEPTION(CertificateExistsException());
  }

  unsigned long category = certificate.category();
  std::vector<unsigned char> id;
  // Categories 0 and 1 look for a key object whose wrapped public key matches the certificate's,
  // and a match takes the key's id and category 1. No match is an error for category 1 and turns
  // category 0 into 3; other categories keep theirs and get a fresh random id.
  if (category == 0 || category == 1) {
    EVP_PKEY* certificateKey = certificate.publicKey();
    handles.clear();
    checkPkcs11Rv(findKeyObjects(m_functions, m_session, false, handles));
    bool found = false;
    {
      const ErrorMark mark;
      for (const unsigned long handle : handles) {
        const Pkcs11Obj object(m_functions, m_session, handle);
        vq_eng_p11_session wrapped = object.getWrappedP11Session();
        if (!wrapped) BOOST_THROW_EXCEPTION(InternalErrorException());
        EVP_PKEY* key = vq_eng_p11_key_pair_wrap(wrapped, CK_INVALID_HANDLE, handle);
        vq_eng_p11_session_free(wrapped);
        if (!key) BOOST_THROW_EXCEPTION(InternalErrorException());
        found = EVP_PKEY_cmp(key, certificateKey) == 1;
        EVP_PKEY_free(key);
        if (found) {
          id = object.getId();
          category = 1;
          break;
        }
      }
    }
    if (!found) {
      if (category == 1) BOOST_THROW_EXCEPTION(KeyNotFoundException());
      category = 3;
    }
  }
  if (id.empty()) id = generateUniqueKeyId(20);
  certificate.setId(id);
  // The DER certificate and its DER subject are written with the kApplication tag; the handle
  // returned is the certificate's own.
  const std::vector<unsigned char> der = derOf(certificate.x509(), i2d_X509);
  const std::vector<unsigned char> subject = derOf(X509_get_subject_name(certificate.x509()), i2d_X509_NAME);
  checkPkcs11Rv(createCertificateObject(m_functions, m_session, kApplication, id, category, der, subject));
  return certificate.handle();
}

// Destroys only the first object whose decoded value has the given handle, and undecodable values
// never match; no match throws with the handle attached.
void Pkcs11Device::deleteCertificate(const std::string& handle) {
  std::vector<unsigned long> handles;
  checkPkcs11Rv(findCertificateObjects(m_functions, m_session, handles));
  for (const unsigned long object : handles) {
    if (certificateHandle(readAttributeValue(m_functions, m_session, object, CKA_VALUE)) != handle) continue;
    checkPkcs11Rv(m_functions->C_DestroyObject(m_session, object));
    return;
  }
  BOOST_THROW_EXCEPTION(CertificateNotFoundException() << CertHandleInfo(handle));
}

// Each object's category is checked with a length-only read before its value is fetched, so
// objects of other categories cost one call each; values that do not decode are left out.
std::vector<std::string> Pkcs11Device::enumerateCertificates(unsigned long category) const {
  std::vector<unsigned long> handles;
  checkPkcs11Rv(findCertificateObjects(m_functions, m_session, handles));
  std::vector<std::string> result;
  for (const unsigned long object : handles) {
    CK_ULONG stored = 0;
    const CK_ULONG length = certificateValueLength(m_functions, m_session, object, stored);
    if (stored != category) continue;
    std::vector<unsigned char> value(length, 0);
    CK_ATTRIBUTE read[] = {{CKA_VALUE, value.data(), length},
                           {CKA_CERTIFICATE_CATEGORY, &stored, sizeof stored}};
    checkPkcs11Rv(m_functions->C_GetAttributeValue(m_session, object, read, std::size(read)));
    value.resize(std::min<CK_ULONG>(read[0].ulValueLen, value.size()));
    if (std::optional<std::string> found = certificateHandle(value)) result.push_back(std::move(*found));
  }
  return result;
}

namespace {

// What a certificate lookup reads of an object; `check` adds what tells whether an object
// found by an earlier search is still a certificate that every session sees.
struct CertificateObject {
  std::vector<unsigned char> value;
  std::vector<unsigned char> id;
  // Defaults that fail the checks in certificate(), so an attribute the token does not write
  // counts against the object.
  CK_ULONG category = ~CK_ULONG{0};
  CK_OBJECT_CLASS objectClass = CKO_DATA;
  CK_CERTIFICATE_TYPE type = ~CK_ULONG{0};
  CK_BBOOL isPrivate = CK_TRUE;
};

// The identifier and the category come with the value, all in one call where they fit
// buffers of their usual sizes: every token call counts in a signature.
CK_RV readCertificateObject(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            bool check, CertificateObject& out) {
  // On the stack: the values keep no more heap than they take.
  unsigned char value[kUsualCertificateSize];
  unsigned char id[kUsualIdSize];
  std::vector<CK_ATTRIBUTE> read = {{CKA_VALUE, value, sizeof value},
                                    {CKA_CERTIFICATE_CATEGORY, &out.category, sizeof out.category},
                                    {CKA_ID, id, sizeof id}};
  if (check) {
    read.push_back({CKA_CLASS, &out.objectClass, sizeof out.objectClass});
    read.push_back({CKA_CERTIFICATE_TYPE, &out.type, sizeof out.type});
    read.push_back({CKA_PRIVATE, &out.isPrivate, sizeof out.isPrivate});
  }
  CK_RV rv = functions->C_GetAttributeValue(session, object, read.data(), read.size());
  // Any result but a too-small buffer ends here: the values are copied, cut to the stack buffers,
  // and the code goes back to the caller to judge.
  if (rv != CKR_BUFFER_TOO_SMALL) {
    out.value.assign(value, value + std::min<CK_ULONG>(read[0].ulValueLen, sizeof value));
    out.id.assign(id, id + std::min<CK_ULONG>(read[2].ulValueLen, sizeof id));
    return rv;
  }
  // Otherwise a length query with null value and id buffers, then a read into heap buffers of
  // those sizes: three calls at most.
  read[0] = {CKA_VALUE, nullptr, 0};
  read[2] = {CKA_ID, nullptr, 0};
  rv = functions->C_GetAttributeValue(session, object, read.data(), read.size());
  if (rv != CKR_OK) return rv;
  out.value.assign(read[0].ulValueLen, 0);
  out.id.assign(read[2].ulValueLen, 0);
  read[0] = {CKA_VALUE, out.value.data(), out.value.size()};
  read[2] = {CKA_ID, out.id.data(), out.id.size()};
  rv = functions->C_GetAttributeValue(session, object, read.data(), read.size());
  out.value.resize(std::min<CK_ULONG>(read[0].ulValueLen, out.value.size()));
  out.id.resize(std::min<CK_ULONG>(read[2].ulValueLen, out.id.size()));
  return rv;
}

}  // namespace

// Null when the value's handle is not the one asked for. The decoded X509 stays in the cache entry
// after first use, and one more reference is taken before the pointer goes to Certificate.
boost::shared_ptr<Certificate> Pkcs11Device::certificateIn(CK_OBJECT_HANDLE object, const std::string& handle,
                                                           const std::vector<unsigned char>& value,
                                                           CK_ULONG category,
                                                           std::vector<unsigned char>& id) const {
  DecodedCertificate& decoded = decodedCertificate(value);
  if (decoded.handle != handle) return nullptr;
  if (!decoded.x509) decoded.x509 = std::shared_ptr<X509>(decodeCertificate(value).release(), X509_free);
  if (!decoded.x509 || X509_up_ref(decoded.x509.get()) != 1) BOOST_THROW_EXCEPTION(OpensslException());
  return boost::make_shared<Certificate>(decoded.x509.get(), category,
                                         Pkcs11Obj(m_functions, m_session, object), std::move(id));
}

// A remembered object is used only if it still reads as a public X.509 certificate with the same
// handle; otherwise it is forgotten and every certificate object is searched. The first match is
// remembered, and no match throws BadParamsException, which keyByObjectId() relies on.
boost::shared_ptr<Certificate> Pkcs11Device::certificate(const std::string& handle) const {
  const auto known = m_certificateObjects.find(handle);
  if (known != m_certificateObjects.end()) {
    CertificateObject read;
    if (readCertificateObject(m_functions, m_session, known->second, true, read) == CKR_OK &&
        read.objectClass == CKO_CERTIFICATE && read.type == CKC_X_509 && read.isPrivate == CK_FALSE)
      if (auto found = certificateIn(known->second, handle, read.value, read.category, read.id)) return found;
    m_certificateObjects.erase(known);
  }
  std::vector<unsigned long> handles;
  checkPkcs11Rv(findCertificateObjects(m_functions, m_session, handles));
  for (const unsigned long object : handles) {
    CertificateObject read;
    checkPkcs11Rv(readCertificateObject(m_functions, m_session, object, false, read));
    if (auto found = certificateIn(object, handle, read.value, read.category, read.id)) {
      if (m_certificateObjects.size() >= kMaxCachedHandles) m_certificateObjects.clear();
      m_certificateObjects[handle] = object;
      return found;
    }
  }
  BOOST_THROW_EXCEPTION(BadParamsException() << CertHandleInfo(handle));
}

// Goes through the certificate's stored key id; a certificate without one has no key.
boost::shared_ptr<PrivateKeyBase> Pkcs11Device::key(boost::shared_ptr<Certificate> certificate) {
  const std::vector<unsigned char>& id = certificate->id();
  if (id.empty()) BOOST_THROW_EXCEPTION(KeyNotFoundException());
  return key(toHex(id.begin(), id.end()));
}

// The text is tried as a certificate handle first and then as a hex key id; only
// BadParamsException means it is not a certificate, and other failures pass through.
boost::shared_ptr<PrivateKeyBase> Pkcs11Device::keyByObjectId(const std::string& id) {
  boost::shared_ptr<Certificate> found;
  try {
    found = certificate(id);
  } catch (const BadParamsException&) {
    // Not a certificate handle: the text names a key.
  }
  return found ? key(found) : key(id);
}

// Digest and random numbers

namespace {

// The digest mechanisms; the software forms of the GOST hashes name their parameter set.
const CK_MECHANISM* getHashMech(Pkcs11DeviceBase::HashAlgorithm algorithm, bool useHardware) {
  auto withOid = [](CK_MECHANISM_TYPE type, const unsigned char* oid, std::size_t size) {
    return CK_MECHANISM{type, const_cast<unsigned char*>(oid), static_cast<CK_ULONG>(size)};
  };
  // Static mechanisms keep the returned pointers valid after the call. Hardware forms exist only
  // for the GOST hashes, so MD5 and SHA on the token return null.
  static const CK_MECHANISM gost3411HashHw = {CKM_GOSTR3411, nullptr, 0};
  static const CK_MECHANISM gost3411_12_256HashHw = {CKM_VQ_GOSTR3411_12_256, nullptr, 0};
  static const CK_MECHANISM gost3411_12_512HashHw = {CKM_VQ_GOSTR3411_12_512, nullptr, 0};
  static const CK_MECHANISM gost3411HashSoft =
      withOid(CKM_GOSTR3411, gost3411_94_cryptopro_der_oid, sizeof gost3411_94_cryptopro_der_oid);
  static const CK_MECHANISM gost3411_12_256HashSoft =
      withOid(CKM_VQ_GOSTR3411_12_256, gost3411_2012_256_cryptopro_der_oid,
              sizeof gost3411_2012_256_cryptopro_der_oid);
  static const CK_MECHANISM gost3411_12_512HashSoft =
      withOid(CKM_VQ_GOSTR3411_12_512, gost3411_2012_512_cryptopro_der_oid,
              sizeof gost3411_2012_512_cryptopro_der_oid);
  static const CK_MECHANISM md5HashSoft = {CKM_MD5, nullptr, 0};
  static const CK_MECHANISM sha1HashSoft = {CKM_SHA_1, nullptr, 0};
  static const CK_MECHANISM sha256HashSoft = {CKM_SHA256, nullptr, 0};
  static const CK_MECHANISM sha384HashSoft = {CKM_SHA384, nullptr, 0};
  static const CK_MECHANISM sha512HashSoft = {CKM_SHA512, nullptr, 0};
  switch (algorithm) {
    case Pkcs11DeviceBase::HASH_TYPE_GOST3411_94:
      return useHardware ? &gost3411HashHw : &gost3411HashSoft;
    case Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256:
      return useHardware ? &gost3411_12_256HashHw : &gost3411_12_256HashSoft;
    case Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512:
      return useHardware ? &gost3411_12_512HashHw : &gost3411_12_512HashSoft;
    case Pkcs11DeviceBase::HASH_TYPE_MD5:
      return useHardware ? nullptr : &md5HashSoft;
    case Pkcs11DeviceBase::HASH_TYPE_SHA1:
      return useHardware ? nullptr : &sha1HashSoft;
    case Pkcs11DeviceBase::HASH_TYPE_SHA256:
      return useHardware ? nullptr : &sha256HashSoft;
    case Pkcs11DeviceBase::HASH_TYPE_SHA384:
      return useHardware ? nullptr : &sha384HashSoft;
    case Pkcs11DeviceBase::HASH_TYPE_SHA512:
      return useHardware ? nullptr : &sha512HashSoft;
  }
  return nullptr;
}

}  // namespace

std::vector<unsigned char> Pkcs11Device::digest(const void* data, unsigned long size, HashAlgorithm algorithm,
                                                bool onToken) {
  // A null mechanism means the hash is not offered in that form, and BadParamsException follows.
  const CK_MECHANISM* mechanism = getHashMech(algorithm, onToken);
  if (!mechanism) BOOST_THROW_EXCEPTION(BadParamsException());
  checkPkcs11Rv(m_functions->C_DigestInit(m_session, const_cast<CK_MECHANISM*>(mechanism)));
  // Modules refuse a null input pointer even for no bytes.
  unsigned char none = 0;
  auto* input = size ? static_cast<unsigned char*>(const_cast<void*>(data)) : &none;
  CK_ULONG length = 0;
  // A length query with a null output leaves the PKCS#11 digest operation active, so the second
  // call with the same input completes it.
  checkPkcs11Rv(m_functions->C_Digest(m_session, input, size, nullptr, &length));
  std::vector<unsigned char> hash(length, 0);
  checkPkcs11Rv(m_functions->C_Digest(m_session, input, size, hash.empty() ? &none : hash.data(), &length));
  hash.resize(length);
  return hash;
}

std::vector<unsigned char> Pkcs11Device::getRandom(unsigned long size) {
  std::vector<unsigned char> bytes(size, 0);
  unsigned char none = 0;
  // A zero size passes a dummy byte, as digest() does, so the module never receives a null
  // pointer.
  checkPkcs11Rv(m_functions->C_GenerateRandom(m_session, bytes.empty() ? &none : bytes.data(), size));
  return bytes;
}
