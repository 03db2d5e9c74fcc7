/*
 * Implements the plug-in operations over a shared CryptoBase context. Most public methods take the
 * context's mutex, then resolve the device through deviceById, which brings the device to the
 * login state recorded for it in m_loggedIn. They then hand the work to the Pkcs11DeviceBase,
 * certificate or key object. loggedInDeviceById and loggedOutDeviceById add a login precondition
 * on top of that lookup. Only login, logout, removePin and the PinChangedException path in
 * deviceById change m_loggedIn. Free helpers map hash codes to OpenSSL digest NIDs, build an X509
 * store, format dates and serials, and turn certificate fields into string maps; the templated
 * info getters dispatch on a selector tag and are explicitly instantiated here.
 */
#include "CryptoPluginCore.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>

#include "Crypto.h"
#include "Exception.h"
#include "Hex.h"
#include "PrivateKey.h"
#include "Util.h"
#include "certificatestore/CertificateHashStore.h"

using Lock = boost::mutex::scoped_lock;

// ---- dates ----

std::string PosixTimeToUTCString(const boost::posix_time::ptime& time) {
  std::ostringstream out;
  // The locale owns the facet and frees it along with the locale. The classic base keeps the
  // digits independent of the user's locale. The Z is written as-is and no conversion happens, so
  // callers pass UTC times.
  out.imbue(std::locale(std::locale::classic(), new boost::posix_time::time_facet("%Y-%m-%dT%H:%M:%SZ")));
  out << time;
  return out.str();
}

// ---- hash codes ----

Pkcs11DeviceBase::HashAlgorithm hashTypeFromInt(int value) {
  // Accepts only the eight listed codes and returns the same number as the enum value; any other
  // integer throws BadParamsException("Wrong hash algorithm").
  switch (value) {
    case Pkcs11DeviceBase::HASH_TYPE_GOST3411_94:
    case Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256:
    case Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512:
    case Pkcs11DeviceBase::HASH_TYPE_MD5:
    case Pkcs11DeviceBase::HASH_TYPE_SHA1:
    case Pkcs11DeviceBase::HASH_TYPE_SHA256:
    case Pkcs11DeviceBase::HASH_TYPE_SHA384:
    case Pkcs11DeviceBase::HASH_TYPE_SHA512:
      return static_cast<Pkcs11DeviceBase::HashAlgorithm>(value);
    default:
      BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash algorithm"));
  }
}

// Maps each enum value to its OpenSSL NID. A value outside the eight cases, as a cast from an
// unchecked integer could give, falls past the switch to FunctionFailedException.
int opensslHashAlgorithm(Pkcs11DeviceBase::HashAlgorithm algorithm) {
  switch (algorithm) {
    case Pkcs11DeviceBase::HASH_TYPE_GOST3411_94:
      return NID_id_GostR3411_94;
    case Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256:
      return NID_id_GostR3411_2012_256;
    case Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512:
      return NID_id_GostR3411_2012_512;
    case Pkcs11DeviceBase::HASH_TYPE_MD5:
      return NID_md5;
    case Pkcs11DeviceBase::HASH_TYPE_SHA1:
      return NID_sha1;
    case Pkcs11DeviceBase::HASH_TYPE_SHA256:
      return NID_sha256;
    case Pkcs11DeviceBase::HASH_TYPE_SHA384:
      return NID_sha384;
    case Pkcs11DeviceBase::HASH_TYPE_SHA512:
      return NID_sha512;
  }
  BOOST_THROW_EXCEPTION(FunctionFailedException());
}

namespace {

// Function-local static, built once on the first call, so it does not depend on static
// initialization order. Each GOST key type allows only its matching GOST digest; RSA and EC keys
// allow the five listed non-GOST digests.
const std::map<int, std::set<Pkcs11DeviceBase::HashAlgorithm>>& keyHashMap() {
  using H = Pkcs11DeviceBase;
  static const std::map<int, std::set<H::HashAlgorithm>> map{
      {NID_id_GostR3410_2001, {H::HASH_TYPE_GOST3411_94}},
      {NID_id_GostR3410_2012_256, {H::HASH_TYPE_GOST3411_12_256}},
      {NID_id_GostR3410_2012_512, {H::HASH_TYPE_GOST3411_12_512}},
      {NID_rsaEncryption,
       {H::HASH_TYPE_MD5, H::HASH_TYPE_SHA1, H::HASH_TYPE_SHA256, H::HASH_TYPE_SHA384, H::HASH_TYPE_SHA512}},
      {NID_X9_62_id_ecPublicKey,
       {H::HASH_TYPE_MD5, H::HASH_TYPE_SHA1, H::HASH_TYPE_SHA256, H::HASH_TYPE_SHA384, H::HASH_TYPE_SHA512}},
  };
  return map;
}

}  // namespace

// Checks the key type first, then the hash. Example: an NID_id_GostR3410_2012_256 key with
// HASH_TYPE_SHA256 finds its entry, but that set holds only HASH_TYPE_GOST3411_12_256, so it
// throws "Wrong hash algorithm". An unlisted key NID throws "Wrong key type" whatever the hash.
int opensslHashAlgorithmByKeyType(int keyNid, Pkcs11DeviceBase::HashAlgorithm algorithm) {
  const auto allowed = keyHashMap().find(keyNid);
  if (allowed == keyHashMap().end()) BOOST_THROW_EXCEPTION(BadParamsException("Wrong key type"));
  if (!allowed->second.count(algorithm)) BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash algorithm"));
  return opensslHashAlgorithm(algorithm);
}

// ---- trust store ----

X509StorePtr fillX509Store(const Pkcs11DeviceBase* device, const std::vector<std::string>& caCertificates,
                           const std::vector<std::string>& crls, bool verifyCertificate) {
  // The returned unique_ptr owns the store and frees it with X509_STORE_free on every exit,
  // including each throw below.
  X509StorePtr store(X509_STORE_new(), X509_STORE_free);
  if (!store) BOOST_THROW_EXCEPTION(OpensslException());
  // Token certificates of category 2 are listed up front. They are used both for the empty-input
  // check and to be added at the end.
  const std::vector<std::string> tokenCas = device->enumerateCertificates(2);
  // Caller CAs and token CAs both count. The throw happens only when neither exists and
  // verifyCertificate is set; with verification off, a store without CA certificates is returned.
  if (caCertificates.empty()) {
    if (tokenCas.empty() && verifyCertificate)
      BOOST_THROW_EXCEPTION(
          NoCaCertificatesFoundException("CA certificates not found, but verifyCertificate option is true"));
  } else {
    for (const std::string& text : caCertificates) {
      // Each text is parsed with the same category 2. X509_STORE_add_cert takes its own reference,
      // so the store keeps the certificate after this Certificate is destroyed.
      const Certificate certificate(text, 2);
      if (X509_STORE_add_cert(store.get(), certificate.x509()) != 1)
        BOOST_THROW_EXCEPTION(OpensslException());
    }
  }
  for (const std::string& text : crls) {
    // CRLs arrive as Base64 DER. The store takes its own reference to each one, so the local
    // unique_ptr releases only its own.
    const std::vector<unsigned char> der = Base64::decode(text);
    const std::unique_ptr<X509_CRL, void (*)(X509_CRL*)> crl(deserializeOpensslObject(der, d2i_X509_CRL),
                                                             X509_CRL_free);
    if (X509_STORE_add_crl(store.get(), crl.get()) != 1) BOOST_THROW_EXCEPTION(OpensslException());
  }
  // Token CAs are added after the caller's CAs and CRLs, whether or not the caller gave any CAs.
  for (const std::string& handle : tokenCas)
    if (X509_STORE_add_cert(store.get(), device->certificate(handle)->x509()) != 1)
      BOOST_THROW_EXCEPTION(OpensslException());
  return store;
}

// ---- frame ----

CryptoPluginCore::CryptoPluginCore(CryptoBase* crypto) : m_crypto(crypto) {}

// Passes whether this object holds a login flag for the device, so m_crypto->device returns the
// device in this page's login state. On PinChangedException the flag is dropped before rethrowing,
// so the next lookup asks for a logged-out device.
Pkcs11DeviceBase* CryptoPluginCore::deviceById(unsigned long deviceId) {
  const bool wanted = m_loggedIn.count(deviceId) != 0;
  try {
    return m_crypto->device(deviceId, wanted);
  } catch (const PinChangedException&) {
    m_loggedIn.erase(deviceId);
    throw;
  }
}

// The caller holds m_mutex. Throws NotLoggedInException when the device is not logged in after
// deviceById.
Pkcs11DeviceBase* CryptoPluginCore::loggedInDeviceById(unsigned long deviceId) {
  Pkcs11DeviceBase* device = deviceById(deviceId);
  if (!device->isLoggedIn()) BOOST_THROW_EXCEPTION(NotLoggedInException());
  return device;
}

// The counterpart of loggedInDeviceById, used by login, initPin and unblockUserPin; a device that
// is already logged in throws AlreadyLoggedInException.
Pkcs11DeviceBase* CryptoPluginCore::loggedOutDeviceById(unsigned long deviceId) {
  Pkcs11DeviceBase* device = deviceById(deviceId);
  if (device->isLoggedIn()) BOOST_THROW_EXCEPTION(AlreadyLoggedInException());
  return device;
}

// Runs without m_mutex, so the event pair from m_crypto is only converted here, with the id
// widened to unsigned long.
std::pair<std::string, unsigned long> CryptoPluginCore::waitForDeviceEvent() {
  const auto event = m_crypto->waitForDeviceEvent();
  return {event.first, static_cast<unsigned long>(event.second)};
}

std::vector<unsigned long> CryptoPluginCore::enumerateDevices() {
  Lock lock(m_crypto->m_mutex);
  const auto ids = m_crypto->enumerateDevices();
  return std::vector<unsigned long>(ids.begin(), ids.end());
}

std::map<std::string, std::vector<unsigned long>> CryptoPluginCore::updateDevices() {
  Lock lock(m_crypto->m_mutex);
  // Both keys are always present and stay empty when nothing changed. Any other key returned by
  // updateDevices is added as well, and assign replaces the list rather than appending to it.
  std::map<std::string, std::vector<unsigned long>> changes{{"connected", {}}, {"disconnected", {}}};
  for (const auto& change : m_crypto->updateDevices())
    changes[change.first].assign(change.second.begin(), change.second.end());
  return changes;
}

void CryptoPluginCore::checkBioSupport(unsigned long deviceId) {
  Lock lock(m_crypto->m_mutex);
  deviceById(deviceId)->checkBioSupport();
}

unsigned long CryptoPluginCore::getSingleConvolutionsId(unsigned long deviceId) {
  Lock lock(m_crypto->m_mutex);
  return static_cast<unsigned long>(deviceById(deviceId)->getSingleConvolutionsId());
}

// ---- device information ----

namespace {

// A tag type that turns a selector value into a distinct type, so the matching readInfo overload
// below is picked at compile time. A selector without an overload fails to compile.
template <Pkcs11DeviceBase::DeviceInfo Info>
using InfoTag = std::integral_constant<Pkcs11DeviceBase::DeviceInfo, Info>;

// The same set as the C locale's isspace (space, tab, newline, vertical tab, form feed, carriage
// return), with no dependence on the current locale.
bool isClassicSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Returns the nibble value, or -1, which ends the scan in decimalSerialNumber.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Skips leading whitespace, then reads hex digits up to the first non-hex character. Example: "
// 1A-2" reads 0x1A = 26 and yields "0000000026". An empty or non-hex input yields "0000000000".
std::string decimalSerialNumber(const std::string& serial) {
  size_t pos = 0;
  while (pos < serial.size() && isClassicSpace(serial[pos])) ++pos;
  std::uint64_t value = 0;
  // Before each shift the value is tested against max>>4. When a shift would overflow, the value
  // becomes the maximum and stays there, because the maximum also exceeds that bound. So 17 or
  // more significant hex digits give 18446744073709551615.
  for (int digit; pos < serial.size() && (digit = hexDigit(serial[pos])) >= 0; ++pos)
    value = value > (std::numeric_limits<std::uint64_t>::max() >> 4)
                ? std::numeric_limits<std::uint64_t>::max()
                : (value << 4) | static_cast<unsigned>(digit);
  std::string text = std::to_string(value);
  // Padding only widens short numbers to ten digits; longer numbers are returned whole.
  if (text.size() < 10) text.insert(0, 10 - text.size(), '0');
  return text;
}

namespace {

// Sub-types 1 to 4 get fixed model names. Any other value, including 0, falls back to the device's
// own model string.
std::string modelText(Pkcs11DeviceBase& device) {
  switch (device.sigmaSubType()) {
    case 1:
      return "Velkor Sigma 2.0";
    case 2:
      return "Velkor Sigma 3.0";
    case 3:
      return "Velkor Mini";
    case 4:
      return "Velkor Palm";
    default:
      return device.model();
  }
}

// Each overload reads one property. The numeric ones are cast to unsigned long for the script
// interface, and the serial goes through decimalSerialNumber.
Pkcs11DeviceBase::DeviceType readInfo(Pkcs11DeviceBase& d,
                                      InfoTag<Pkcs11DeviceBase::TOKEN_INFO_DEVICE_TYPE>) {
  return d.type();
}
bool readInfo(Pkcs11DeviceBase& d, InfoTag<Pkcs11DeviceBase::TOKEN_INFO_IS_LOGGED_IN>) {
  return d.isLoggedIn();
}
std::string readInfo(Pkcs11DeviceBase& d, InfoTag<Pkcs11DeviceBase::TOKEN_INFO_LABEL>) {
  return d.label();
}
std::string readInfo(Pkcs11DeviceBase& d, InfoTag<Pkcs11DeviceBase::TOKEN_INFO_MODEL>) {
  return modelText(d);
}
std::string readInfo(Pkcs11DeviceBase& d, InfoTag<Pkcs11DeviceBase::TOKEN_INFO_SERIAL>) {
  return decimalSerialNumber(d.serialNumber());
}
std::string readInfo(Pkcs11DeviceBase& d, InfoTag<Pkcs11DeviceBase::TOKEN_INFO_READER>) {
  return d.reader();
}
unsigned long readInfo(Pkcs11DeviceBase& d, InfoTag<Pkcs11DeviceBase::TOKEN_INFO_FORMATS>) {
  return static_cast<unsigned long>(d.formats());
}
Pkcs11DeviceBase::Features readInfo(Pkcs11DeviceBase& d, InfoTag<Pkcs11DeviceBase::TOKEN_INFO_FEATURES>) {
  return d.features();
}
unsigned long readInfo(Pkcs11DeviceBase& d, InfoTag<Pkcs11DeviceBase::TOKEN_INFO_SPEED>) {
  return static_cast<unsigned long>(d.speed());
}
Pkcs11DeviceBase::Mechanisms readInfo(Pkcs11DeviceBase& d,
                                      InfoTag<Pkcs11DeviceBase::TOKEN_INFO_SUPPORTED_MECHANISMS>) {
  return d.mechanisms();
}
Pkcs11DeviceBase::Pins readInfo(Pkcs11DeviceBase& d, InfoTag<Pkcs11DeviceBase::TOKEN_INFO_PINS_INFO>) {
  return d.pins();
}
bool readInfo(Pkcs11DeviceBase& d, InfoTag<Pkcs11DeviceBase::TOKEN_INFO_FKN_SUPPORTED>) {
  return d.fkn();
}
unsigned long readInfo(Pkcs11DeviceBase& d, InfoTag<Pkcs11DeviceBase::TOKEN_INFO_FREE_MEMORY>) {
  return static_cast<unsigned long>(d.freeMemory());
}
std::string readInfo(Pkcs11DeviceBase& d, InfoTag<Pkcs11DeviceBase::TOKEN_INFO_VENDOR_MODEL_NAME>) {
  return d.vendorModelName();
}
// The only selector that takes an argument, reached through the two-argument getDeviceInfo; the
// one-argument form has no overload for it.
Pkcs11DeviceBase::BioAttempts readInfo(Pkcs11DeviceBase& d,
                                       InfoTag<Pkcs11DeviceBase::TOKEN_INFO_BIO_ATTEMPTS_INFO>,
                                       unsigned long convolutionsId) {
  return d.bioAttempts(convolutionsId);
}

}  // namespace

// Takes the lock, resolves the device for this page's login state and calls the readInfo overload
// chosen by the tag. No selector requires a logged-in device.
template <Pkcs11DeviceBase::DeviceInfo Info>
typename DeviceInfoResult<Info>::type CryptoPluginCore::getDeviceInfo(unsigned long deviceId) {
  Lock lock(m_crypto->m_mutex);
  return readInfo(*deviceById(deviceId), InfoTag<Info>());
}

template <Pkcs11DeviceBase::DeviceInfo Info>
typename DeviceInfoResult<Info>::type CryptoPluginCore::getDeviceInfo(unsigned long deviceId,
                                                                      unsigned long convolutionsId) {
  Lock lock(m_crypto->m_mutex);
  return readInfo(*deviceById(deviceId), InfoTag<Info>(), convolutionsId);
}

// The definitions live in this file, so each selector that callers use must be instantiated here.
// Adding a selector needs a DeviceInfoResult specialization, a readInfo overload and an
// instantiation line, or linking fails.
#define VQ_INSTANTIATE_DEVICE_INFO(info)                  \
  template DeviceInfoResult<Pkcs11DeviceBase::info>::type \
  CryptoPluginCore::getDeviceInfo<Pkcs11DeviceBase::info>(unsigned long);
VQ_INSTANTIATE_DEVICE_INFO(TOKEN_INFO_DEVICE_TYPE)
VQ_INSTANTIATE_DEVICE_INFO(TOKEN_INFO_IS_LOGGED_IN)
VQ_INSTANTIATE_DEVICE_INFO(TOKEN_INFO_LABEL)
VQ_INSTANTIATE_DEVICE_INFO(TOKEN_INFO_MODEL)
VQ_INSTANTIATE_DEVICE_INFO(TOKEN_INFO_SERIAL)
VQ_INSTANTIATE_DEVICE_INFO(TOKEN_INFO_READER)
VQ_INSTANTIATE_DEVICE_INFO(TOKEN_INFO_FORMATS)
VQ_INSTANTIATE_DEVICE_INFO(TOKEN_INFO_FEATURES)
VQ_INSTANTIATE_DEVICE_INFO(TOKEN_INFO_SPEED)
VQ_INSTANTIATE_DEVICE_INFO(TOKEN_INFO_SUPPORTED_MECHANISMS)
VQ_INSTANTIATE_DEVICE_INFO(TOKEN_INFO_PINS_INFO)
VQ_INSTANTIATE_DEVICE_INFO(TOKEN_INFO_FKN_SUPPORTED)
VQ_INSTANTIATE_DEVICE_INFO(TOKEN_INFO_FREE_MEMORY)
VQ_INSTANTIATE_DEVICE_INFO(TOKEN_INFO_VENDOR_MODEL_NAME)
#undef VQ_INSTANTIATE_DEVICE_INFO
template Pkcs11DeviceBase::BioAttempts
CryptoPluginCore::getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_BIO_ATTEMPTS_INFO>(unsigned long, unsigned long);

// ---- binary files ----

std::string CryptoPluginCore::createBinaryFile(unsigned long deviceId, const std::string& name,
                                               const std::vector<unsigned char>& data, bool isPrivate) {
  // Creating and deleting files require a logged-in device; enumerating and reading below use only
  // deviceById.
  Lock lock(m_crypto->m_mutex);
  return loggedInDeviceById(deviceId)->createBinaryFile(name, data, isPrivate);
}

void CryptoPluginCore::deleteBinaryFile(unsigned long deviceId, const std::string& name) {
  Lock lock(m_crypto->m_mutex);
  loggedInDeviceById(deviceId)->deleteBinaryFile(name);
}

std::set<BinaryFileInfo> CryptoPluginCore::enumerateBinaryFiles(unsigned long deviceId) {
  Lock lock(m_crypto->m_mutex);
  return deviceById(deviceId)->enumerateBinaryFiles();
}

std::vector<unsigned char> CryptoPluginCore::readBinaryFile(unsigned long deviceId, const std::string& name) {
  Lock lock(m_crypto->m_mutex);
  return deviceById(deviceId)->readBinaryFile(name);
}

BinaryFileInfo CryptoPluginCore::getBinaryFileInfo(unsigned long deviceId, const std::string& name) {
  // An empty name is rejected before the lock. The whole file set is read and searched with a
  // probe whose second field is false, so the match depends on how BinaryFileInfo compares; the
  // stored entry is what gets returned.
  if (name.empty()) BOOST_THROW_EXCEPTION(BfEmptyNameException());
  Lock lock(m_crypto->m_mutex);
  const std::set<BinaryFileInfo> files = deviceById(deviceId)->enumerateBinaryFiles();
  const auto found = files.find(BinaryFileInfo{name, false});
  if (found == files.end()) BOOST_THROW_EXCEPTION(BfNotFoundException());
  return *found;
}

// ---- PINs and logins ----

void CryptoPluginCore::changePin(unsigned long deviceId, const std::string& oldPin,
                                 const std::string& newPin) {
  // There is no login precondition here, unlike initPin and unblockUserPin, which need a
  // logged-out device.
  Lock lock(m_crypto->m_mutex);
  deviceById(deviceId)->changePin(oldPin, newPin);
}

void CryptoPluginCore::initPin(unsigned long deviceId, const std::string& adminPin,
                               const std::string& newUserPin) {
  Lock lock(m_crypto->m_mutex);
  loggedOutDeviceById(deviceId)->initPin(adminPin, newUserPin);
}

void CryptoPluginCore::unblockUserPin(unsigned long deviceId, const std::string& adminPin) {
  Lock lock(m_crypto->m_mutex);
  loggedOutDeviceById(deviceId)->unblockUserPin(adminPin);
}

// The flag is set only after the device login returns, so a failed PIN leaves this page logged
// out. A device that is already logged in throws AlreadyLoggedInException before any PIN is tried.
void CryptoPluginCore::login(unsigned long deviceId, const std::string& pin) {
  Lock lock(m_crypto->m_mutex);
  loggedOutDeviceById(deviceId)->login(pin);
  m_loggedIn[deviceId] = true;
}

void CryptoPluginCore::logout(unsigned long deviceId) {
  Lock lock(m_crypto->m_mutex);
  // Called only for its check: logging out while not logged in throws NotLoggedInException and
  // leaves the flag map unchanged.
  loggedInDeviceById(deviceId);
  // The device logs out at the next lookup by a page that has not logged in.
  m_loggedIn.erase(deviceId);
}

void CryptoPluginCore::savePin(unsigned long deviceId) {
  Lock lock(m_crypto->m_mutex);
  loggedInDeviceById(deviceId)->savePin();
}

// Only a successful removal clears this page's flag; when nothing was removed, the login state
// stays as it was.
bool CryptoPluginCore::removePin(unsigned long deviceId) {
  Lock lock(m_crypto->m_mutex);
  const bool removed = deviceById(deviceId)->removePin();
  if (removed) m_loggedIn.erase(deviceId);
  return removed;
}

void CryptoPluginCore::formatToken(unsigned long deviceId,
                                   const std::map<std::string, std::string>& options) {
  // A missing adminPin or newUserPin reads as an empty string. These options are read before the
  // lock, but the label fallback needs the device and so is read under it.
  const auto value = [&options](const char* key) {
    const auto found = options.find(key);
    return found == options.end() ? std::string() : found->second;
  };
  const std::string adminPin = value("adminPin");
  const std::string userPin = value("newUserPin");
  Lock lock(m_crypto->m_mutex);
  Pkcs11DeviceBase* device = deviceById(deviceId);
  const auto label = options.find("label");
  // Without a label option, the token keeps its current label.
  device->format(adminPin, userPin, label == options.end() ? device->label() : label->second);
}

// Returns false for a key without fingerprint protection, and true when the key is protected but
// the device has no fingerprint login. Returns false when the fingerprint login uses the key's own
// fingerprint set; a different set throws BioAuthenticatorMismatchException. An object that is not
// a PrivateKey throws InternalErrorException.
bool CryptoPluginCore::isLoginBioRequired(unsigned long deviceId, const std::string& objectId) {
  Lock lock(m_crypto->m_mutex);
  Pkcs11DeviceBase* device = loggedInDeviceById(deviceId);
  const auto key = boost::dynamic_pointer_cast<PrivateKey>(device->keyByObjectId(objectId));
  if (!key) BOOST_THROW_EXCEPTION(InternalErrorException());
  if (!key->isFingerprintProtected()) return false;
  if (!device->isLoggedInBio()) return true;
  if (device->getLoggedInBioConvolutionsId() != key->getConvolutionsId())
    BOOST_THROW_EXCEPTION(BioAuthenticatorMismatchException());
  return false;
}

// ---- certificates ----

std::string CryptoPluginCore::importCertificate(unsigned long deviceId, const std::string& certificate,
                                                unsigned long category) {
  Lock lock(m_crypto->m_mutex);
  // The login check runs before parsing, so an unparsable text on a logged-out device reports
  // NotLoggedInException.
  Pkcs11DeviceBase* device = loggedInDeviceById(deviceId);
  Certificate parsed(certificate, category);
  return device->importCertificate(parsed);
}

std::vector<std::string> CryptoPluginCore::enumerateCertificates(unsigned long deviceId,
                                                                 unsigned long category) {
  Lock lock(m_crypto->m_mutex);
  // Listing certificates needs no login.
  return deviceById(deviceId)->enumerateCertificates(category);
}

std::string CryptoPluginCore::getCertificate(unsigned long deviceId, const std::string& handle) {
  // An empty handle is rejected before the lock is taken or the device is touched.
  if (handle.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  Lock lock(m_crypto->m_mutex);
  return deviceById(deviceId)->certificate(handle)->toPem();
}

namespace {

std::string readCertificateInfo(
    const Certificate& certificate,
    std::integral_constant<CertificateBase::CertificateInfo, CertificateBase::CERT_INFO_SERIAL_NUMBER>) {
  // The serial as colon-separated text, the same form parseCertificate writes to serialNumber.
  return certificate.serialNumber(true, ":");
}

}  // namespace

// Uses the same tag dispatch as getDeviceInfo; only the serial-number selector has an overload and
// an instantiation.
template <CertificateBase::CertificateInfo Info>
std::string CryptoPluginCore::getCertificateInfo(unsigned long deviceId, const std::string& handle) {
  if (handle.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  Lock lock(m_crypto->m_mutex);
  return readCertificateInfo(*deviceById(deviceId)->certificate(handle),
                             std::integral_constant<CertificateBase::CertificateInfo, Info>());
}

template std::string CryptoPluginCore::getCertificateInfo<CertificateBase::CERT_INFO_SERIAL_NUMBER>(
    unsigned long, const std::string&);

// Reads the certificate under the lock and passes it to the private overload, which also runs
// under that lock.
CertFields CryptoPluginCore::parseCertificate(unsigned long deviceId, const std::string& handle) {
  if (handle.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  Lock lock(m_crypto->m_mutex);
  return parseCertificate(boost::shared_ptr<CertificateBase>(deviceById(deviceId)->certificate(handle)));
}

CertFields CryptoPluginCore::parseCertificateFromString(const std::string& certificate) {
  if (certificate.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  Lock lock(m_crypto->m_mutex);
  // Parses the text with category 0 and no device. The lock is still taken because the private
  // overload runs under its caller's lock.
  return parseCertificate(boost::shared_ptr<CertificateBase>(new Certificate(certificate, 0)));
}

// Reading and writing labels require a logged-in device, unlike getCertificate.
std::string CryptoPluginCore::getCertLabel(unsigned long deviceId, const std::string& handle) {
  Lock lock(m_crypto->m_mutex);
  return loggedInDeviceById(deviceId)->certificate(handle)->getLabel();
}

void CryptoPluginCore::setCertLabel(unsigned long deviceId, const std::string& handle,
                                    const std::string& label) {
  Lock lock(m_crypto->m_mutex);
  // The label is passed as a pointer and length over the string's bytes, so embedded zero bytes
  // are kept.
  loggedInDeviceById(deviceId)->certificate(handle)->setLabel(Span<const char>(label.data(), label.size()));
}

void CryptoPluginCore::deleteCertificate(unsigned long deviceId, const std::string& handle) {
  Lock lock(m_crypto->m_mutex);
  loggedInDeviceById(deviceId)->deleteCertificate(handle);
}

namespace {

// A missing storeType throws here; the integer itself is checked by SystemStoreType::fromInt.
CertificateStore::SystemStoreType storeType(const std::map<std::string, int>& options) {
  const auto type = options.find("storeType");
  if (type == options.end()) BOOST_THROW_EXCEPTION(BadParamsException("Wrong system store type"));
  return CertificateStore::SystemStoreType::fromInt(type->second);
}

}  // namespace

std::vector<std::string> CryptoPluginCore::enumerateStoreCertificates(
    const std::map<std::string, int>& options) {
  // Opens a fresh hash store of the chosen type on each call, with no lock and no token.
  return CertificateStore::CertificateHashStore(storeType(options)).enumerateCertificates();
}

std::string CryptoPluginCore::getStoreCertificate(const std::string& handle,
                                                  const std::map<std::string, int>& options) {
  return CertificateStore::CertificateHashStore(storeType(options)).getCertificate(handle);
}

namespace {

// Keeps the entry order. Each entry becomes a two-key map; for example, an entry (CN, Test)
// becomes {rdn: CN, value: Test}.
std::vector<std::map<std::string, std::string>> nameMaps(const CertificateBase::NameEntries& entries) {
  std::vector<std::map<std::string, std::string>> maps;
  maps.reserve(entries.size());
  for (const auto& entry : entries) maps.push_back({{"rdn", entry.first}, {"value", entry.second}});
  return maps;
}

std::vector<std::string> keyUsageNames(std::uint32_t usage) {
  // Each set bit adds its name in table order, not bit order, and bits missing from the table are
  // ignored. Example: 0x80|0x20 = 0xA0 gives digitalSignature, keyEncipherment.
  static const std::pair<std::uint32_t, const char*> kNames[] = {
      {0x80, "digitalSignature"}, {0x40, "nonRepudiation"}, {0x20, "keyEncipherment"},
      {0x10, "dataEncipherment"}, {0x08, "keyAgreement"},   {0x04, "keyCertSign"},
      {0x02, "cRLSign"},          {0x01, "encipherOnly"},   {0x8000, "decipherOnly"},
  };
  std::vector<std::string> names;
  for (const auto& name : kNames)
    if (usage & name.first) names.push_back(name.second);
  return names;
}

}  // namespace

// Private overload; callers hold the lock. Extensions are added only when they carry something, so
// an absent key means the certificate has none of that kind.
CertFields CryptoPluginCore::parseCertificate(const boost::shared_ptr<CertificateBase>& certificate) {
  CertFields fields;
  fields.issuer = nameMaps(certificate->issuer());
  fields.subject = nameMaps(certificate->subject());
  fields.serialNumber = certificate->serialNumber(true, ":");
  fields.validNotBefore = PosixTimeToUTCString(certificate->validNotBefore());
  fields.validNotAfter = PosixTimeToUTCString(certificate->validNotAfter());
  // No extension reads as all bits set, that is -1.
  const std::uint32_t usage = certificate->keyUsage();
  // The signed test skips 0, the all-bits-set value and any value with the top bit set. For
  // example, 0xA0 passes and yields two names.
  if (static_cast<std::int32_t>(usage) > 0) fields.extensions["keyUsage"] = keyUsageNames(usage);
  std::vector<std::string> list = certificate->extKeyUsage();
  if (!list.empty()) fields.extensions["extKeyUsage"] = std::move(list);
  list = certificate->policies();
  if (!list.empty()) fields.extensions["certificatePolicies"] = std::move(list);
  std::string tool = certificate->subjectSignTool();
  if (!tool.empty()) fields.extensions["subjectSignTool"] = {std::move(tool)};
  fields.text = certificate->text();
  return fields;
}

// ---- key pairs ----

Pkcs11DeviceBase::PublicKeyAlgorithm getPublicKeyAlgorithmFromKey(
    const boost::shared_ptr<PrivateKeyBase>& key, const CryptoBase* /*crypto*/) {
  // A null key throws before the NID is read; the crypto argument is not used.
  if (!key) BOOST_THROW_EXCEPTION(BadParamsException());
  switch (EVP_PKEY_get_id(key->getEvpPkey())) {
    case NID_id_GostR3410_2001:
      return Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001;
    case NID_id_GostR3410_2012_256:
      return Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256;
    case NID_id_GostR3410_2012_512:
      return Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512;
    case NID_X9_62_id_ecPublicKey:
      return Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_ECDSA;
    case NID_rsaEncryption:
      // RSA maps by key size. A non-positive size, or a size for which rsaSizeValue returns 0,
      // throws BadParamsException; otherwise the returned value is used as the enum value.
      if (key->getSize() > 0) {
        if (const std::uint64_t value = rsaSizeValue(static_cast<unsigned long>(key->getSize())))
          return static_cast<Pkcs11DeviceBase::PublicKeyAlgorithm>(value);
      }
      BOOST_THROW_EXCEPTION(BadParamsException());
    default:
      BOOST_THROW_EXCEPTION(BadParamsException());
  }
}

namespace {

// Keys from the device must also be Pkcs11Obj for label and id access; a null key or any other
// type throws InternalErrorException.
Pkcs11Obj& tokenObject(const boost::shared_ptr<PrivateKeyBase>& key) {
  auto* object = dynamic_cast<Pkcs11Obj*>(key.get());
  if (!object) BOOST_THROW_EXCEPTION(InternalErrorException());
  return *object;
}

Pkcs11DeviceBase::PublicKeyAlgorithm readKeyInfo(
    const boost::shared_ptr<PrivateKeyBase>& key, const CryptoBase* crypto,
    std::integral_constant<PrivateKeyBase::KeyInfo, PrivateKeyBase::KEY_INFO_ALGORITHM>) {
  return getPublicKeyAlgorithmFromKey(key, crypto);
}

Pkcs11DeviceBase::KeySpec readKeyInfo(
    const boost::shared_ptr<PrivateKeyBase>& key, const CryptoBase* crypto,
    std::integral_constant<PrivateKeyBase::KeyInfo, PrivateKeyBase::KEY_INFO_SPEC>) {
  // The algorithm is held as unsigned so that the RSA size values, which have no named case, reach
  // the default branch.
  const unsigned algorithm = getPublicKeyAlgorithmFromKey(key, crypto);
  bool exchange = false;
  switch (algorithm) {
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001:
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256:
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512:
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_ECDSA:
      // GOST and EC keys count as exchange keys when they may derive, RSA keys when they may
      // decrypt.
      exchange = key->getAttributeBool(PrivateKeyBase::Derive);
      break;
    default:
      // RSA: the plain value or any of the size values.
      if (algorithm == Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA ||
          algorithm >= Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_512)
        exchange = key->getAttributeBool(PrivateKeyBase::Decrypt);
  }
  // Any other algorithm, or a key lacking the relevant attribute, reports sign-only.
  return exchange ? Pkcs11DeviceBase::KEY_SPEC_SIGN_AND_EXCHANGE : Pkcs11DeviceBase::KEY_SPEC_SIGN;
}

PrivateKeyBase::KeyUsagePeriod readKeyInfo(
    const boost::shared_ptr<PrivateKeyBase>& key, const CryptoBase*,
    std::integral_constant<PrivateKeyBase::KeyInfo, PrivateKeyBase::KEY_INFO_USAGE_PERIOD>) {
  return key->getUsagePeriod();
}

}  // namespace

std::vector<std::string> CryptoPluginCore::enumerateKeys(unsigned long deviceId, const std::string& marker) {
  Lock lock(m_crypto->m_mutex);
  return loggedInDeviceById(deviceId)->enumerateKeys(marker);
}

std::string CryptoPluginCore::generateKeyPair(
    unsigned long deviceId, const boost::optional<std::string>& paramSet, const std::string& marker,
    const std::vector<unsigned char>& keyId, Pkcs11DeviceBase::PublicKeyAlgorithm algorithm,
    int signatureSize, const std::map<std::string, bool>& flags, const PrivateKeyBase::KeyUsagePeriod& period,
    const boost::optional<unsigned long>& convolutionsId) {
  // Locks by itself, so it comes before this operation's lock.
  const Pkcs11DeviceBase::Mechanisms mechanisms =
      getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_SUPPORTED_MECHANISMS>(deviceId);
  // The algorithm value is tested as a bit mask against signSoftware, and a zero result throws
  // UnsupportedByTokenException. The lock is released between this check and the generation below.
  if ((static_cast<std::uint64_t>(algorithm) & mechanisms.signSoftware) == 0)
    BOOST_THROW_EXCEPTION(UnsupportedByTokenException());
  Lock lock(m_crypto->m_mutex);
  // Generation itself needs a logged-in device, which is checked only after the mechanism test.
  return loggedInDeviceById(deviceId)->generateKeyPair(paramSet, marker, keyId, algorithm, signatureSize,
                                                       flags, period, convolutionsId);
}

std::string CryptoPluginCore::getKeyLabel(unsigned long deviceId, const std::string& keyId) {
  Lock lock(m_crypto->m_mutex);
  // Key labels go through the key's Pkcs11Obj side and need a logged-in device.
  return tokenObject(loggedInDeviceById(deviceId)->key(keyId)).getLabel();
}

void CryptoPluginCore::setKeyLabel(unsigned long deviceId, const std::string& keyId,
                                   const std::string& label) {
  Lock lock(m_crypto->m_mutex);
  tokenObject(loggedInDeviceById(deviceId)->key(keyId))
      .setLabel(Span<const char>(label.data(), label.size()));
}

template <PrivateKeyBase::KeyInfo Info>
typename KeyInfoResult<Info>::type CryptoPluginCore::getKeyInfo(unsigned long deviceId,
                                                                const std::string& keyId) {
  // An empty key id is rejected before the lock. The selector tag picks the readKeyInfo overload;
  // m_crypto is passed along, though no overload reads it.
  if (keyId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  Lock lock(m_crypto->m_mutex);
  return readKeyInfo(loggedInDeviceById(deviceId)->key(keyId), m_crypto,
                     std::integral_constant<PrivateKeyBase::KeyInfo, Info>());
}

// One instantiation for each selector that has a KeyInfoResult specialization and a readKeyInfo
// overload.
template Pkcs11DeviceBase::PublicKeyAlgorithm
CryptoPluginCore::getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM>(unsigned long, const std::string&);
template Pkcs11DeviceBase::KeySpec CryptoPluginCore::getKeyInfo<PrivateKeyBase::KEY_INFO_SPEC>(
    unsigned long, const std::string&);
template PrivateKeyBase::KeyUsagePeriod CryptoPluginCore::getKeyInfo<PrivateKeyBase::KEY_INFO_USAGE_PERIOD>(
    unsigned long, const std::string&);

void CryptoPluginCore::deleteKeyPair(unsigned long deviceId, const std::string& keyId) {
  Lock lock(m_crypto->m_mutex);
  loggedInDeviceById(deviceId)->deleteKeyPair(keyId);
}

// Finds the key paired with the certificate and returns its object id as hex. An empty handle
// throws before the lock.
std::string CryptoPluginCore::getKeyByCertificate(unsigned long deviceId, const std::string& handle) {
  if (handle.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  Lock lock(m_crypto->m_mutex);
  Pkcs11DeviceBase* device = loggedInDeviceById(deviceId);
  const std::vector<unsigned char> id = tokenObject(device->key(device->certificate(handle))).getId();
  return toHex(id.begin(), id.end());
}

std::string CryptoPluginCore::getPublicKeyValue(unsigned long deviceId, const std::string& keyId,
                                                const std::map<std::string, bool>& /*options*/) {
  // The options are ignored; the key's corresponding public key value is returned as hex.
  if (keyId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  Lock lock(m_crypto->m_mutex);
  const std::vector<unsigned char> value = loggedInDeviceById(deviceId)->key(keyId)->getCorrespPubKeyVal();
  return toHex(value.begin(), value.end());
}
