// A CMS signature as a page hands it to verify: the CMS (DER, given in Base64 as a page
// sends it, or PEM as it is), the signed data when detached, the CA certificate and a
// further certificate (DER or PEM), a CRL (DER), and the options, each part after a
// "\n#part\n" line. Each option letter sets one: 'b' data in Base64, 'n' no chain
// check, 'c' CAdES required, 'h' hardware hash, 't' time stamps verified (under the
// same CA). The device is one without certificates of its own.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "CryptoPluginCore.h"
#include "Exception.h"
#include "TspOptions.h"
#include "engine_env.h"
#include "shelf_crypto.h"

namespace {

fuzz::ShelfCrypto* gCrypto;
CryptoPluginCore* gCore;

bool has(const std::string& letters, char letter) {
  return letters.find(letter) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  loadEngineOrAbort();
  gCrypto = new fuzz::ShelfCrypto;
  gCore = new CryptoPluginCore(gCrypto);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts =
      fuzz::split(std::string(reinterpret_cast<const char*>(data), size), 6);
  const std::string& letters = parts[5];
  const std::map<std::string, bool> options = {{"base64", has(letters, 'b')},
                                               {"verifyCertificate", !has(letters, 'n')},
                                               {"requireCades", has(letters, 'c')},
                                               {"useHardwareHash", has(letters, 'h')}};
  const std::vector<std::string> ca = fuzz::listOf(parts[2], false);
  boost::optional<TspOptions> tsp;
  if (has(letters, 't')) {
    tsp.emplace();
    tsp->CA = ca;
  }
  const std::string cms = parts[0].rfind("-----", 0) == 0 ? parts[0] : fuzz::base64(parts[0]);
  try {
    gCore->verify(1, cms, parts[1], fuzz::listOf(parts[3], false), ca, fuzz::listOf(parts[4], true), options,
                  tsp);
  } catch (const Exception&) {
  }
  ERR_clear_error();
  return 0;
}
