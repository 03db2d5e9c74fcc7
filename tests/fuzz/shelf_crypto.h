#pragma once
// A device without certificates of its own for the verification targets, and the
// splitting of an input into the parts a page passes, each after a "\n#part\n" line.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "CryptoPluginCore.h"
#include "PinCache.h"
#include "Util.h"
#include "idle_crypto.h"

namespace fuzz {

const std::string kSeparator = "\n#part\n";

// Just enough of a module for a device to open a session on slot 1.
inline CK_RV tokenInfo(CK_SLOT_ID, CK_TOKEN_INFO* info) {
  *info = CK_TOKEN_INFO{};
  return CKR_OK;
}
inline CK_RV tokenInfoExtended(CK_SLOT_ID, CK_TOKEN_INFO_EXTENDED*) {
  return CKR_OK;
}
inline CK_RV openSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  *session = 1;
  return CKR_OK;
}
inline CK_RV closeSession(CK_SESSION_HANDLE) {
  return CKR_OK;
}

class ShelfCrypto : public IdleCrypto {
 public:
  ShelfCrypto() {
    m_functions.C_GetTokenInfo = tokenInfo;
    m_functions.C_OpenSession = openSession;
    m_functions.C_CloseSession = closeSession;
    m_extensions.C_EX_GetTokenInfoExtended = tokenInfoExtended;
    m_device = std::make_unique<EmptyDevice>(this);
  }
  CK_FUNCTION_LIST* getFlist() const override { return &m_functions; }
  CK_FUNCTION_LIST_EXTENDED* getFlistEx() const override { return &m_extensions; }
  PinCacheBase* pinCache() override { return &m_cache; }
  Pkcs11DeviceBase* device(unsigned long, bool) override { return m_device.get(); }

 private:
  struct EmptyDevice : Pkcs11Device {
    explicit EmptyDevice(CryptoBase* crypto) : Pkcs11Device(crypto, 1, boost::none) {}
    std::vector<std::string> enumerateCertificates(unsigned long) const override { return {}; }
  };
  mutable CK_FUNCTION_LIST m_functions{};
  mutable CK_FUNCTION_LIST_EXTENDED m_extensions{};
  EmptyPinCache m_cache;
  std::unique_ptr<EmptyDevice> m_device;
};

// The input's first `count` parts; missing ones empty.
inline std::vector<std::string> split(const std::string& input, std::size_t count) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = input.find(kSeparator, from)) != std::string::npos;
       from = at + kSeparator.size())
    parts.push_back(input.substr(from, at - from));
  parts.push_back(input.substr(from));
  parts.resize(count);
  return parts;
}

inline std::string base64(const std::string& der) {
  return Base64::encode(reinterpret_cast<const unsigned char*>(der.data()), der.size());
}

// A certificate part in DER goes in Base64, PEM as it is; a CRL always in Base64.
inline std::vector<std::string> listOf(const std::string& part, bool der) {
  if (part.empty()) return {};
  return {der || part[0] == 0x30 ? base64(part) : part};
}

}  // namespace fuzz
