// A time-stamp response as a page hands it to verifyTsResponse: the response and the
// request it answers (DER, given in Base64 as a page sends them), then the CA
// certificate and a further certificate (DER or PEM) and a CRL (DER), each part after a
// "\n#part\n" line. The device is one without certificates of its own.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "CryptoPluginCore.h"
#include "Exception.h"
#include "PinCache.h"
#include "Util.h"
#include "engine_env.h"
#include "idle_crypto.h"

namespace {

const std::string kSeparator = "\n#part\n";

// Just enough of a module for a device to open a session on slot 1.
CK_RV tokenInfo(CK_SLOT_ID, CK_TOKEN_INFO* info) {
  *info = CK_TOKEN_INFO{};
  return CKR_OK;
}
CK_RV tokenInfoExtended(CK_SLOT_ID, CK_TOKEN_INFO_EXTENDED*) { return CKR_OK; }
CK_RV openSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  *session = 1;
  return CKR_OK;
}
CK_RV closeSession(CK_SESSION_HANDLE) { return CKR_OK; }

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

ShelfCrypto* gCrypto;
CryptoPluginCore* gCore;

std::vector<std::string> split(const std::string& input) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = input.find(kSeparator, from)) != std::string::npos; from = at + kSeparator.size())
    parts.push_back(input.substr(from, at - from));
  parts.push_back(input.substr(from));
  parts.resize(5);
  return parts;
}

std::string base64(const std::string& der) {
  return Base64::encode(reinterpret_cast<const unsigned char*>(der.data()), der.size());
}

// A certificate part in DER goes in Base64, PEM as it is; a CRL always in Base64.
std::vector<std::string> listOf(const std::string& part, bool der) {
  if (part.empty()) return {};
  return {der || part[0] == 0x30 ? base64(part) : part};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  loadEngineOrAbort();
  gCrypto = new ShelfCrypto;
  gCore = new CryptoPluginCore(gCrypto);
  // With VQ_FUZZ_WRITE_SEEDS=DIR: requests as the plug-in makes them (DER), for an
  // authority to answer when the seed corpus is made.
  if (const char* dir = std::getenv("VQ_FUZZ_WRITE_SEEDS")) {
    const struct {
      const char* name;
      unsigned long hash;
      std::map<std::string, bool> flags;
    } requests[] = {{"sha256-cert", 32, {{"cert", true}}}, {"gost256-nonce", 2, {}}, {"sha1-bare", 16, {{"nonce", false}}}};
    for (const auto& r : requests) {
      const std::vector<unsigned char> der = Base64::decode(
          gCore->createTsRequest("stamped", CryptoPluginCore::DATA_FORMAT_PLAIN, r.hash, boost::none, {}, r.flags));
      std::FILE* file = std::fopen((std::string(dir) + "/" + r.name + ".tsq").c_str(), "wb");
      if (!file || std::fwrite(der.data(), 1, der.size(), file) != der.size() || std::fclose(file) != 0) std::abort();
    }
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = split(std::string(reinterpret_cast<const char*>(data), size));
  try {
    gCore->verifyTsResponse(1, base64(parts[0]), base64(parts[1]), listOf(parts[3], false),
                            listOf(parts[2], false), listOf(parts[4], true));
  } catch (const Exception&) {
  }
  ERR_clear_error();
  return 0;
}
